// The page-wide runtime services, part two: health checks, event bus,
// checkpoints and the script's start-up lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { useRig, CLOCK_START } from './harness.mjs';
import { openPaused, logLines, until, untilConsole, recordFetches, runSettled, fetchesTo } from './core-helpers.mjs';

const rig = useRig();

// A loopback port with nothing listening on it.
async function closedPort() {
  const server = net.createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

test('health checks while the service is down: the API check is unhealthy after the retries, local storage healthy, a raising check is an error', async (t) => {
  const port = await closedPort();
  const { page } = await openPaused(rig, t, {
    config: { serviceUrl: `http://127.0.0.1:${port}/api/v1` },
    beforeLoad: recordFetches,
  });
  await page.evaluate(() => {
    healthCheck.registerCheck('磁盘', () => { throw new Error('磁盘不可读'); });
    healthCheck.registerCheck('内存', () => Promise.resolve(0));
    window.__results = null;
    healthCheck.runAllChecks().then((results) => { window.__results = results; });
  });
  // callAPI waits 1000, 2000 and 3000 ms between its four attempts.
  for (let i = 0; i < 20 && !(await page.evaluate(() => window.__results)); i += 1) {
    await runSettled(page, 1000);
  }
  const results = await until(page, () => window.__results);
  assert.deepEqual(results.map(({ name, status, error }) => ({ name, status, error })), [
    { name: 'API连接', status: 'unhealthy', error: undefined },
    { name: '本地存储', status: 'healthy', error: undefined },
    { name: '磁盘', status: 'error', error: '磁盘不可读' },
    { name: '内存', status: 'unhealthy', error: undefined },
  ]);
  assert.equal((await fetchesTo(page, '/system/status', 'GET')).length, 4);
  assert.ok(results.every((r) => !Number.isNaN(Date.parse(r.timestamp)) && r.timestamp.endsWith('Z')));
  assert.equal(await page.evaluate(() => localStorage.getItem('test')), null);
});

test('with the service up both default checks are healthy; the periodic check warns with the count of problems until stopped', async (t) => {
  const { page, service } = await openPaused(rig, t);
  service.replyAlways('GET', '/system/status', { json: { success: true, data: { status: 'ok' } } });
  const results = await page.evaluate(() => healthCheck.runAllChecks());
  assert.deepEqual(results.map((r) => [r.name, r.status]), [['API连接', 'healthy'], ['本地存储', 'healthy']]);
  assert.equal(results[0].timestamp, new Date(CLOCK_START).toISOString());

  const warnings = async () => (await logLines(page)).filter(([level]) => level === 'warn').map(([, m]) => m);
  await page.evaluate(() => {
    healthCheck.registerCheck('磁盘', () => false);
    healthCheck.registerCheck('网络', () => { throw new Error('无网络'); });
    // Started twice, as a switch flipped on twice would: one stop must end it.
    healthCheck.startPeriodicCheck(5000);
    healthCheck.startPeriodicCheck(5000);
  });
  await page.clock.runFor(5000);
  await until(page, () => logs.some((l) => l.level === 'warn'));
  assert.deepEqual(await warnings(), ['⚠️ 健康检查发现 2 个问题']);
  await page.evaluate(() => healthCheck.stopPeriodicCheck());
  const asked = service.requestsTo('GET', '/system/status').length;
  await page.clock.runFor(20000);
  assert.equal(service.requestsTo('GET', '/system/status').length, asked, 'a periodic run went on after the stop');
  assert.deepEqual(await warnings(), ['⚠️ 健康检查发现 2 个问题']);

  await page.evaluate(() => healthCheck.startPeriodicCheck());
  await page.clock.runFor(59999);
  assert.equal(service.requestsTo('GET', '/system/status').length, asked);
  await page.clock.runFor(1);
  await service.waitForRequest({ method: 'GET', path: '/system/status' }, { nth: asked + 1 });
});

test('the event bus calls callbacks in order, once per subscription, and a raising one does not stop the rest', async (t) => {
  const session = await openPaused(rig, t);
  const got = await session.page.evaluate(() => {
    const calls = [];
    const a = (d) => calls.push(['a', d]);
    const b = () => { throw new Error('坏回调'); };
    const c = (d) => calls.push(['c', d]);
    eventBus.on('task', a);
    eventBus.on('task', b);
    eventBus.on('task', a);
    eventBus.on('task', c);
    eventBus.emit('task', 1);
    eventBus.off('task', a);
    eventBus.emit('task', 2);
    eventBus.off('never', a);
    eventBus.emit('never', 3);
    return calls;
  });
  assert.deepEqual(got, [['a', 1], ['a', 1], ['c', 1], ['a', 2], ['c', 2]]);
  await untilConsole(session, '事件处理错误 [task]:', { nth: 2 });
});

test('checkpoints are stored as JSON, restored from storage, cleared, and an unreadable one raises', async (t) => {
  const session = await openPaused(rig, t, { storage: { checkpoint_broken: '{"epoch": 3' } });
  const got = await session.page.evaluate(() => {
    resumeManager.saveCheckpoint('t1', { epoch: 4, loss: 0.25 });
    const stored = localStorage.getItem('checkpoint_t1');
    resumeManager.checkpoints.clear();
    const restored = resumeManager.restoreCheckpoint('t1');
    const entry = resumeManager.checkpoints.get('t1');
    resumeManager.clearCheckpoint('t1');
    let raised = null;
    try { resumeManager.restoreCheckpoint('broken'); } catch (error) { raised = error.name; }
    return {
      stored, restored, entry,
      afterClear: [resumeManager.restoreCheckpoint('t1'), localStorage.getItem('checkpoint_t1'), resumeManager.checkpoints.has('t1')],
      raised,
    };
  });
  assert.deepEqual(got, {
    stored: '{"epoch":4,"loss":0.25}',
    restored: { epoch: 4, loss: 0.25 },
    entry: { progress: { epoch: 4, loss: 0.25 }, timestamp: CLOCK_START },
    afterClear: [null, null, false],
    raised: 'SyntaxError',
  });
  await untilConsole(session, '💾 任务 t1 检查点已保存');
  await untilConsole(session, '🔄 任务 t1 从检查点恢复');
});

test('the script announces its eight services and keeps its performanceMonitor through the page load', async (t) => {
  const session = await openPaused(rig, t);
  await untilConsole(session, '• 数据压缩: ✅');
  const texts = session.consoleMessages.map((m) => m.text);
  const start = texts.indexOf('✨ 高级功能模块已加载');
  assert.deepEqual(texts.slice(start, start + 9), [
    '✨ 高级功能模块已加载', '• 多线程处理: ✅', '• 智能缓存: ✅', '• 智能调度: ✅', '• 断点续传: ✅',
    '• 健康检查: ✅', '• 性能监控: ✅', '• 事件总线: ✅', '• 数据压缩: ✅',
  ]);
  assert.deepEqual(await session.page.evaluate(() => [
    performanceMonitor instanceof PerformanceMonitor, typeof performanceMonitor.record,
    healthCheck.checks.map((c) => c.name), healthCheck.checkInterval,
  ]), [true, 'function', ['API连接', '本地存储'], null]);
});
