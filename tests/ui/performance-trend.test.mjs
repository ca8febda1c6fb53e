// The performance tab's trend bars and rings, fed tick by tick from the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { until } from './core-helpers.mjs';
import { machineFacts, openPerformance, setHostAnswer } from './performance-host.mjs';

const rig = useRig();

function bars(page, id) {
  return page.evaluate((containerId) => [...document.getElementById(containerId).children].map((bar) => ({
    height: parseFloat(bar.style.height),
    value: bar.dataset.value,
    label: bar.querySelector('.chart-bar-value')?.textContent,
    colours: [bar.style.getPropertyValue('--bar-color'), bar.style.getPropertyValue('--bar-color-light')],
    delay: bar.style.animationDelay,
    classes: bar.className,
  })), id);
}

test('after 31 ticks the trend holds 30 bars without the first, scaled to the largest; equal values stand at full height', async (t) => {
  // The processor figure of tick i is i %; memory stays at 75 % throughout.
  const { page } = await openPerformance(rig, t, { host: machineFacts({ cpu: 1, usedGiB: 3, totalGiB: 4 }) });
  // The trend ticks 1000 ms after load and every 2000 ms from then.
  let step = 1000;
  for (let i = 1; i <= 31; i += 1) {
    await setHostAnswer(page, machineFacts({ cpu: i, usedGiB: 3, totalGiB: 4 }));
    await page.clock.runFor(step);
    await until(page, (n) => cpuHistory.at(-1) === n, i, { what: `tick ${i}` });
    step = 2000;
  }

  const cpu = await bars(page, 'cpu-trend-bars');
  assert.equal(cpu.length, 30);
  assert.deepEqual(cpu.map((b) => b.value), Array.from({ length: 30 }, (_, k) => `${k + 2}.0%`));
  assert.deepEqual(cpu.map((b) => b.label), cpu.map((b) => b.value));
  // The style keeps about six digits.
  cpu.forEach((b, k) => assert.ok(Math.abs(b.height - (k + 2) / 31 * 100) < 1e-3, `bar ${k}: ${b.height}`));
  assert.deepEqual(cpu[0].colours, ['#3b82f6', '#60a5fa']);
  assert.deepEqual([cpu[0].delay, cpu[29].delay], ['0s', '1.45s']);
  assert.equal(cpu[0].classes, 'chart-bar stat-card-animated');

  const memory = await bars(page, 'memory-trend-bars');
  assert.equal(memory.length, 30);
  assert.ok(memory.every((b) => b.height === 100 && b.value === '75.0%'), JSON.stringify(memory[0]));
  assert.deepEqual(memory[0].colours, ['#10b981', '#34d399']);

  // The rings show the latest figures and fill to them.
  assert.deepEqual(await page.evaluate(() => ['cpu-gauge-value', 'memory-gauge-value'].map((id) => {
    const value = document.getElementById(id);
    return [value.textContent, value.closest('.circular-progress').style.getPropertyValue('--progress')];
  })), [['31.0%', '31'], ['75.0%', '75']]);
});

test('a ring rolls its number for 600 ms; an idle machine\'s 0 % is a figure, not a gap', async (t) => {
  const { page } = await openPerformance(rig, t, { host: machineFacts({ cpu: 0, usedGiB: 1, totalGiB: 4 }) });
  await page.clock.runFor(1000);
  await until(page, () => cpuHistory.length === 1, undefined, { what: 'the first tick' });
  const rolled = () => page.evaluate(() => document.getElementById('cpu-gauge-value').classList.contains('number-roll'));
  assert.equal(await rolled(), true);
  assert.deepEqual(await page.evaluate(() => [cpuHistory[0], document.getElementById('cpu-gauge-value').textContent]), [0, '0.0%']);
  await page.clock.runFor(599);
  assert.equal(await rolled(), true);
  await page.clock.runFor(1);
  assert.equal(await rolled(), false);
});
