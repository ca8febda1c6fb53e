// The booking of executed tasks through executeRealTask against the fake
// service: submission, queue moves, dashboard reward, metric, timing record,
// notification and audit entry; a refused submission; one type per task; and
// the workload method on its own, which books nothing. The run time booked is
// the host's measure of the work, not the page's time from start to answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { openExecutor, outcome, drive, assertComputed, installHost } from './executor-helpers.mjs';

const rig = useRig();

const VIDEO = { codec: 'vp9', resolution: '720p', bitrate: '2500k', duration: 30, fps: 30, encoded: true, outputSize: 812, checksum: 'c0ffee' };

// One successful run of the automation route, booked end to end. The host
// answers 5000 ms after the start having measured 4 s of work, and its load
// figure is faked, so the metrics show where they come from.
async function bookVideo(t, resultReply) {
  const session = await openExecutor(rig, t);
  const { page, service } = session;
  service.reply('POST', '/compute/tasks/result', resultReply);
  await installHost(page, { systemInfo: { cpu_usage: 37.5 }, run: { result: VIDEO, seconds: 4, afterMs: 5000 } });
  await page.evaluate(() => {
    window.__notified = [];
    notificationManager.notifyTaskComplete = (...args) => { window.__notified.push(args); };
    document.getElementById('total-earnings').textContent = '1.5000';
    globalTaskQueue.addTask({ id: 'v1', type: 'video_encoding', data: { codec: 'vp9', resolution: '720p', bitrate: '2500k', duration: 30 } });
    __track(executeRealTask(globalTaskQueue.getWaitingTasks()[0]));
  });
  assert.deepEqual(await page.evaluate(() => globalTaskQueue.getRunningTasks().map((task) => task.id)), ['v1']);
  await page.clock.runFor(5000);
  return { session, run: await outcome(page) };
}

test('a successful run is submitted, moved to completed, paid on the dashboard, recorded, announced and audited', async (t) => {
  const { session, run } = await bookVideo(t, { json: { success: true } });
  const { page, service } = session;
  assert.equal(run.error, undefined);
  const execution = run.value;

  const [submission] = service.requestsTo('POST', '/compute/tasks/result');
  assert.deepEqual(Object.keys(submission.body).sort(), ['completedAt', 'metrics', 'nodeId', 'result', 'status', 'taskId']);
  assert.deepEqual(submission.body, {
    taskId: 'v1', nodeId: 'node-7', status: 'success', result: execution.result,
    metrics: execution.metrics, completedAt: new Date(CLOCK_START + 5000).toISOString(),
  });
  const { memoryUsage, ...metrics } = execution.metrics;
  assert.deepEqual(metrics, { duration: 4, cpuUsage: 37.5, timestamp: new Date(CLOCK_START + 5000).toISOString() });
  assert.ok(memoryUsage === null || memoryUsage > 0, String(memoryUsage));
  assert.equal(execution.status, 'success');
  assert.deepEqual(execution.result, VIDEO);

  const booked = await page.evaluate(() => ({
    earnings: document.getElementById('total-earnings').textContent,
    completed: globalTaskQueue.getCompletedTasks().map((task) => [task.id, task.result.status]),
    notified: window.__notified,
    metric: dataAnalytics.metrics.tasks,
    timing: performanceMonitor.metrics.map((m) => [m.name, m.duration, m.metadata]),
    audit: auditService.getAuditLogs().map((e) => [e.action, e.user, e.details]),
    shownCompleted: document.getElementById('completed-count').textContent,
    waiting: globalTaskQueue.getWaitingTasks().length,
  }));
  assert.deepEqual(booked, {
    earnings: '1.5160',
    completed: [['v1', 'success']],
    notified: [['v1', '0.0160']],
    metric: [{ id: 'v1', type: 'video_encoding', duration: 4, earnings: '0.0160', status: 'success', timestamp: CLOCK_START + 5000 }],
    timing: [['task_video_encoding', 4000, { taskId: 'v1', success: true }]],
    audit: [['task_complete', 'system', { taskId: 'v1', type: 'video_encoding', earnings: '0.0160' }]],
    shownCompleted: '1',
    // The task was waiting in the queue already and is not queued twice.
    waiting: 0,
  });
  assert.deepEqual((await logLines(page)).filter(([, m]) => m.includes('v1')), [
    ['info', '⚡ 开始执行真实任务: v1 [video_encoding]'],
    ['info', '⚡ 开始执行任务 v1 [video_encoding]'],
    ['success', '✅ 任务 v1 在沙盒中执行成功'],
    ['success', '✅ 任务 v1 执行成功，耗时 4.00秒'],
    ['success', '✅ 任务完成并提交: v1'],
  ]);
});

test('a refused submission fails the task with "结果提交失败" and pays nothing', async (t) => {
  const { session, run } = await bookVideo(t, { json: { success: false, error: '结果校验失败' } });
  const { page, service } = session;
  assert.equal(run.error, '结果提交失败');
  assert.equal(service.requestsTo('POST', '/compute/tasks/result').length, 1);
  const booked = await page.evaluate(() => ({
    earnings: document.getElementById('total-earnings').textContent,
    failed: globalTaskQueue.getFailedTasks().map((task) => [task.id, task.error]),
    notified: window.__notified,
    audit: auditService.getAuditLogs().map((e) => [e.action, e.details]),
  }));
  assert.deepEqual(booked, {
    earnings: '1.5000',
    failed: [['v1', '结果提交失败']],
    notified: [],
    audit: [['task_failed', { taskId: 'v1', error: '结果提交失败' }]],
  });
  assert.deepEqual((await logLines(page)).at(-1), ['error', '❌ 任务失败: v1 - 结果提交失败']);
});

test('a task with only task_type runs as "compute" in every record', async (t) => {
  const { page, service } = await openExecutor(rig, t);
  service.reply('POST', '/compute/tasks/result', { json: { success: true } });
  await page.evaluate(() => __track(executeRealTask({ id: 'c1', task_type: 'hash_calculation', data: { complexity: 20000 } })));
  const run = await drive(page, 1);
  assert.equal(run.error, undefined);
  assertComputed(run.value.result, 20000);
  const records = await page.evaluate(() => ({
    timing: performanceMonitor.metrics.map((m) => m.name),
    metric: dataAnalytics.metrics.tasks.map((m) => m.type),
    audit: auditService.getAuditLogs().map((e) => e.details.type),
  }));
  assert.deepEqual(records, { timing: ['task_compute'], metric: ['compute'], audit: ['compute'] });
  assert.ok((await logLines(page)).some(([, m]) => m === '⚡ 开始执行真实任务: c1 [compute]'));
});

test('the workload method runs on its own: it returns the result and submits and books nothing', async (t) => {
  const { page, service } = await openExecutor(rig, t);
  await page.evaluate(() => {
    document.getElementById('total-earnings').textContent = '2.0000';
    __track(realTaskExecutor.executeRealTask({ id: 'q1', type: 'data_analysis', data: { dataset: [1, 2, 3, 4] } }));
  });
  // Computed on the page with its clock standing still: no time was padded.
  const run = await outcome(page);
  assert.equal(run.error, undefined);
  assert.equal(run.value.status, 'success');
  assert.deepEqual([run.value.result.median, run.value.result.mean, run.value.result.variance], [3, 2.5, 1.25]);
  assert.equal(run.value.metrics.duration, 0);
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result'), []);
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('total-earnings').textContent, auditService.getAuditLogs().length,
  ]), ['2.0000', 0]);
});

test('a task handed straight to executeRealTask, as the automation route does, is listed as running and then completed', async (t) => {
  const { page, service } = await openExecutor(rig, t);
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  await installHost(page, { run: { result: { analyzed: true }, seconds: 2, afterMs: 2000 } });
  await page.evaluate(() => __track(executeRealTask({ id: 'a1', type: 'data_analysis', data: { dataset: [2, 1] } })));
  const lists = () => page.evaluate(() => [globalTaskQueue.getWaitingTasks(), globalTaskQueue.getRunningTasks(),
    globalTaskQueue.getCompletedTasks()].map((list) => list.map((task) => task.id)));
  assert.deepEqual(await lists(), [[], ['a1'], []]);
  await page.clock.runFor(2000);
  assert.equal((await outcome(page)).error, undefined);
  assert.deepEqual(await lists(), [[], [], ['a1']]);
  // A task whose parameters are refused never joins the queue.
  await page.evaluate(() => __track(executeRealTask({ id: 'big', type: 'model_training', data: { epochs: 1e9 } })));
  assert.match((await outcome(page)).error, /^任务参数超出限制: epochs$/);
  assert.deepEqual(await lists(), [[], [], ['a1']]);
});
