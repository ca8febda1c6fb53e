// The performance tab's figure cards and system block: the machine's figures
// from the host, rates from its interface counters, the island's latency and
// running time, and "—" where nothing was measured.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines, stubTaskPipeline, until } from './core-helpers.mjs';
import { machineFacts, openPerformance, setHostAnswer, texts, tickUntil } from './performance-host.mjs';

const rig = useRig();

const CARD_IDS = ['perf-cpu', 'cpu-cores-mini', 'perf-memory', 'memory-detail', 'perf-gpu', 'perf-download', 'perf-upload'];

test('the cards show the host\'s figures, and network rates once two counter readings are in', async (t) => {
  // 1 250 000 bytes a second received is 10 Mbps; 62 500 sent is 0.5 Mbps.
  const { page } = await openPerformance(rig, t, {
    host: machineFacts({ cpu: 42.5, usedGiB: 3, totalGiB: 4, received: 7e9, sent: 1e9, perMs: { received: 1250, sent: 62.5 } }),
  });
  assert.deepEqual(await texts(page, CARD_IDS), ['0%', '-核心', '0%', '0/0 GB', 'N/A', '0', '0'], 'the markup');

  // The first tick, 500 ms after load, has a single counter reading: no rate yet.
  await tickUntil(page, 500, () => document.getElementById('perf-cpu').textContent !== '0%', undefined, 'the first tick');
  assert.deepEqual(await texts(page, CARD_IDS), ['42.5%', '6核心', '75.0%', '3.00/4.00 GB', 'N/A', '—', '—']);

  await setHostAnswer(page, machineFacts({ cpu: 7, usedGiB: 1.5, totalGiB: 16, received: 7e9, sent: 1e9, perMs: { received: 1250, sent: 62.5 } }));
  await tickUntil(page, 2000, () => document.getElementById('perf-download').textContent !== '—', undefined, 'a rate');
  assert.deepEqual(await texts(page, CARD_IDS), ['7.0%', '6核心', '9.4%', '1.50/16.00 GB', 'N/A', '10.0', '0.5']);
  // The sampler's record of the same figures: rates as text with two decimals.
  await page.clock.runFor(2000);
  await until(page, () => performanceCollector.getHistory('network').length > 0);
  const network = await page.evaluate(() => performanceCollector.getHistory('network').at(-1));
  assert.deepEqual([network.download, network.upload], ['10.00', '0.50']);
});

test('the latency card copies the island, "超时" included; tasks and running time follow the queue and the island', async (t) => {
  const { page } = await openPerformance(rig, t, {
    beforeLoad: () => rig.service.reply('GET', '/health', { never: true }),
  });
  await stubTaskPipeline(page, { running: 2, waiting: 3 });
  // The island's markup reads "0ms" before any probe has answered: no measurement.
  assert.deepEqual(await page.evaluate(() => [document.getElementById('ping').textContent, machineLoad.latency()]), ['0ms', null]);
  // Its first probe, started at load, times out after 3000 ms.
  await tickUntil(page, 3000, () => document.getElementById('ping').textContent === '超时', undefined, 'the island timed out');
  // The cards tick at 500 ms after load and every 2000 ms from then.
  await tickUntil(page, 1500, () => document.getElementById('perf-ping').textContent === '超时', undefined, 'the card copied it');
  assert.deepEqual(await page.evaluate(() => [machineLoad.latency(), document.getElementById('perf-tasks').textContent]), [null, '2']);
  // The next probe, about 6000 ms after load, is answered (at once on the paused clock).
  await tickUntil(page, 1500, () => document.getElementById('ping').textContent === '0ms', undefined, 'an answered probe');
  assert.equal(await page.evaluate(() => machineLoad.latency()), 0);

  // 1 h 2 min 5 s after start the island reads 01:02:05; the card keeps hours and minutes.
  // The island writes it at its next second, the card copies it at its next tick after that.
  await page.evaluate(() => { startTime = Date.now() - 3725000; });
  await tickUntil(page, 2500, () => document.getElementById('perf-uptime').textContent !== '00:00', undefined, 'the uptime');
  assert.match(await page.textContent('#runtime'), /^01:02:0\d$/);
  assert.equal(await page.textContent('#perf-uptime'), '01:02');
});

function systemRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#system-details-perf .perf-info-row')]
    .map((row) => [...row.children].map((cell) => cell.textContent)));
}

test('the system block: node id cut to 16 characters, a shorter one shown whole, none as 未注册, all as text', async (t) => {
  const { page, service } = await openPerformance(rig, t);
  const machine = await page.evaluate(() => [navigator.platform, `${screen.width} x ${screen.height}`]);
  const cases = [
    { id: 'node-7', shown: 'node-7...' },
    { id: '0123456789abcdefXYZ', shown: '0123456789abcdef...' },
    { id: null, shown: '未注册...' },
    { id: '<b>n</b>', shown: '<b>n</b>...' },
  ];
  for (const c of cases) {
    await page.evaluate((id) => { nodeId = id; }, c.id);
    await page.clock.runFor(2000);
    await until(page, (shown) => document.querySelector('#system-details-perf .perf-info-node')?.textContent === shown, c.shown,
      { what: c.shown });
    assert.deepEqual(await systemRows(page), [
      ['操作系统', machine[0]], ['浏览器', 'Chrome'], ['分辨率', machine[1]],
      ['节点ID', c.shown], ['节点状态', '在线'], ['服务器', new URL(service.url).host],
    ], String(c.id));
  }
  assert.equal(await page.evaluate(() => document.querySelectorAll('#system-details-perf b').length), 0);
});

test('without a host every load figure reads "—", no bar or sample is recorded and the alerter stays silent', async (t) => {
  const { page } = await openPerformance(rig, t, { host: false });
  await page.evaluate(() => Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { get: () => 3 }));
  // Every loop has run at least twice.
  await page.clock.runFor(4500);
  await until(page, () => document.getElementById('perf-cpu').textContent === '—', undefined, { what: 'the cards ran' });
  assert.deepEqual(await texts(page, [...CARD_IDS, 'cpu-gauge-value', 'memory-gauge-value']),
    ['—', '3核心', '—', '—', 'N/A', '—', '—', '—', '—']);
  assert.deepEqual(await page.evaluate(() => [
    document.querySelectorAll('.chart-bar').length, cpuHistory.length, memoryHistory.length,
    performanceCollector.history.cpu.length, performanceCollector.history.memory.length,
  ]), [0, 0, 0, 0, 0]);
  assert.deepEqual((await logLines(page)).filter(([level]) => level === 'WARN'), []);
});
