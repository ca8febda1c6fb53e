// The dashboard's processor and memory figures, and so the heartbeat's load,
// are the machine's as the host measures them; without a host they say "—".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines, until } from './core-helpers.mjs';
import { serveSession } from './sign-in-helpers.mjs';
import { machineFacts, openPerformance, setHostAnswer, texts } from './performance-host.mjs';

const rig = useRig();

const LOAD_IDS = ['cpu-usage', 'memory-usage'];

test('a restored session\'s dashboard shows the host\'s figures, follows them every 5000 ms, and the heartbeat sends what it shows', async (t) => {
  // Figures outside the ranges sample values would fall in.
  const { page, service } = await openPerformance(rig, t, {
    storage: { token: 'tok', user: { username: 'alice' }, nodeId: 'node-l' },
    host: machineFacts({ cpu: 87.5, usedGiB: 3, totalGiB: 4 }),
    beforeLoad: () => serveSession(rig.service),
  });
  await until(page, () => document.getElementById('cpu-usage').textContent !== '0%', undefined,
    { what: 'the first dashboard refresh' });
  assert.deepEqual(await texts(page, LOAD_IDS), ['87.5%', '75.0%']);
  assert.ok((await logLines(page)).some(([level, message]) => level === 'INFO'
    && message === '系统状态更新 - CPU: 87.5%, 内存: 75.0%'));

  await setHostAnswer(page, machineFacts({ cpu: 3.25, usedGiB: 1, totalGiB: 8 }));
  await page.clock.runFor(5000);
  await until(page, () => document.getElementById('cpu-usage').textContent === '3.3%', undefined,
    { what: 'the refresh 5000 ms later' });
  assert.deepEqual(await texts(page, LOAD_IDS), ['3.3%', '12.5%']);

  await page.evaluate(() => sendHeartbeat());
  const beats = service.requestsTo('POST', '/compute/clients/heartbeat').filter((r) => 'current_load' in r.body);
  const last = beats.at(-1).body;
  assert.equal(last.current_load, 3.3);
  assert.equal(last.memory_free, Math.floor(last.memory_total * 87.5 / 100));
});

test('without a host, or with one that refuses, the dashboard says "—" and the heartbeat reports no load', async (t) => {
  const cases = [
    { name: 'no host', host: false },
    { name: 'the host refuses', host: { fail: '无法读取系统信息: test' } },
  ];
  for (const c of cases) {
    const { page, service } = await openPerformance(rig, t, { host: c.host });
    serveSession(service);
    await page.evaluate(() => { nodeId = 'node-n'; });
    await page.evaluate(() => loadDashboardData());
    assert.deepEqual(await texts(page, LOAD_IDS), ['—', '—'], c.name);
    assert.deepEqual((await logLines(page)).at(-1), ['INFO', '系统状态更新 - CPU: —, 内存: —'], c.name);

    await page.evaluate(() => sendHeartbeat());
    const beat = service.requestsTo('POST', '/compute/clients/heartbeat').at(-1).body;
    assert.equal(beat.current_load, 0, c.name);
    assert.equal(beat.memory_free, beat.memory_total, c.name);
  }
});
