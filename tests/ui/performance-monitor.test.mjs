// The sampling loop and its alerter on the host's figures, how often the host
// is asked, and the responsiveness helpers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { logLines, until } from './core-helpers.mjs';
import { machineFacts, openPerformance, setHostAnswer } from './performance-host.mjs';

const rig = useRig();

function warnings(page) {
  return logLines(page).then((lines) => lines.filter(([level]) => level === 'WARN').map(([, message]) => message));
}

test('the alerter warns above 80 % processor and 85 % memory, never at them, processor first, again while high', async (t) => {
  const cases = [
    { cpu: 80, used: 85, want: [] },
    { cpu: 80.1, used: 50, want: ['CPU使用率过高: 80.1%'] },
    { cpu: 10, used: 85.1, want: ['内存使用率过高: 85.1%'] },
    { cpu: 99.5, used: 90, want: ['CPU使用率过高: 99.5%', '内存使用率过高: 90%'] },
    { cpu: 99.5, used: 90, want: ['CPU使用率过高: 99.5%', '内存使用率过高: 90%'] },
  ];
  const { page } = await openPerformance(rig, t);
  // The loop started on the page's load event: a sample every 2000 ms.
  for (const [i, c] of cases.entries()) {
    await setHostAnswer(page, machineFacts({ cpu: c.cpu, usedGiB: c.used, totalGiB: 100 }));
    const before = (await warnings(page)).length;
    await page.clock.runFor(2000);
    await until(page, (n) => performanceCollector.history.cpu.length === n, i + 1, { what: `sample ${i + 1}` });
    assert.deepEqual((await warnings(page)).slice(before), c.want, JSON.stringify(c));
    assert.deepEqual(await page.evaluate(() => performanceAlerter.alerts.map((a) => [a.type, a.level])),
      c.want.map((m) => [m.startsWith('CPU') ? 'cpu' : 'memory', 'warning']));
  }
});

test('a figure going high files one performance warning in the notification centre, not one per sample', async (t) => {
  const { page } = await openPerformance(rig, t);
  const warningsFiled = () => page.evaluate(() => JSON.parse(localStorage.getItem('notifications') || '[]')
    .filter((n) => n.title === '性能告警').map((n) => [n.type, n.message]).reverse());
  const samples = [[90, 50], [95, 50], [10, 90], [10, 50], [85, 50]];
  for (const [i, [cpu, used]] of samples.entries()) {
    await setHostAnswer(page, machineFacts({ cpu, usedGiB: used, totalGiB: 100 }));
    await page.clock.runFor(2000);
    await until(page, (n) => performanceCollector.history.cpu.length === n, i + 1, { what: `sample ${i + 1}` });
  }
  assert.deepEqual(await warningsFiled(), [
    ['warning', 'CPU使用率过高: 90%'],
    ['warning', '内存使用率过高: 90%'],
    ['warning', 'CPU使用率过高: 85%'],
  ]);
});

test('one sampling loop however often it is started, and the host asked at most once a second by all the views together', async (t) => {
  const { page } = await openPerformance(rig, t);
  await page.evaluate(() => { startPerformanceMonitoring(); startPerformanceMonitoring(); });
  // Cards, trend and sampler each read every 2000 ms: 15 reads in 10 s.
  await page.clock.runFor(10000);
  await until(page, () => performanceCollector.history.cpu.length >= 5, undefined, { what: 'five samples' });
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => performanceCollector.history.cpu.length), 5);

  // The first call is the processor count's, made once as the page loads.
  const load = (await page.evaluate(() => window.__hostCalls.map((c) => c.at))).slice(1).map((at) => at - CLOCK_START);
  assert.ok(load.length >= 5 && load.length <= 11, `host asked at ${load}`);
  load.slice(1).forEach((at, k) => assert.ok(at - load[k] >= 1000, `host asked at ${load}`));
});

test('throttle runs at once and drops calls within the limit; debounce runs once after the last call', async (t) => {
  const { page } = await openPerformance(rig, t, { host: false });
  await page.evaluate(() => {
    window.__record = { start: Date.now(), throttled: [], debounced: [] };
    const target = { name: 'me' };
    const throttled = PerformanceOptimizer.throttle(function (n) { __record.throttled.push([Date.now(), n, this.name]); }, 1000);
    const debounced = PerformanceOptimizer.debounce((n) => __record.debounced.push([Date.now(), n]), 1000);
    window.__call = (n) => { throttled.call(target, n); debounced(n); };
  });
  // Calls at 0, 500 and 1200 ms, then the clock runs to 2200 ms.
  for (const [n, wait] of [['a', 500], ['b', 700], ['c', 1000]]) {
    await page.evaluate((x) => __call(x), n);
    await page.clock.runFor(wait);
  }
  const ran = await page.evaluate(() => ({
    throttled: __record.throttled.map(([at, n, name]) => [at - __record.start, n, name]),
    debounced: __record.debounced.map(([at, n]) => [at - __record.start, n]),
  }));
  assert.deepEqual(ran.throttled, [[0, 'a', 'me'], [1200, 'c', 'me']]);
  assert.deepEqual(ran.debounced, [[2200, 'c']]);
});

test('buttons and inputs of the loaded page give press and focus feedback; ones added later do not', async (t) => {
  const { page } = await openPerformance(rig, t, { host: false });
  const style = (selector) => page.evaluate((s) => {
    const element = document.querySelector(s);
    return [element.style.transform, element.style.opacity];
  }, selector);
  await page.dispatchEvent('#login-btn', 'mousedown');
  assert.deepEqual(await style('#login-btn'), ['scale(0.98)', '0.9']);
  await page.dispatchEvent('#login-btn', 'mouseleave');
  assert.deepEqual(await style('#login-btn'), ['scale(1)', '1']);
  await page.dispatchEvent('#login-btn', 'mousedown');
  await page.dispatchEvent('#login-btn', 'mouseup');
  assert.deepEqual(await style('#login-btn'), ['scale(1)', '1']);

  await page.focus('#email');
  assert.deepEqual(await page.evaluate(() => {
    const shown = getComputedStyle(email);
    return [email.style.transform, shown.transitionProperty, shown.transitionDuration, shown.transitionTimingFunction];
  }), ['scale(1.01)', 'all', '0.15s', 'ease']);
  await page.evaluate(() => email.blur());
  assert.equal(await page.evaluate(() => email.style.transform), 'scale(1)');

  await page.evaluate(() => {
    const late = document.createElement('button');
    late.id = 'late-button';
    document.body.appendChild(late);
  });
  await page.dispatchEvent('#late-button', 'mousedown');
  assert.deepEqual(await style('#late-button'), ['', '']);
});
