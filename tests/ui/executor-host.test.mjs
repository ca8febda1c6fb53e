// The task executor in the client: every type goes to the host's run_task
// with its parameters and the limits of the saved settings, the host's result
// is what is submitted and its measured work time is what is paid; a run past
// its time limit ends the host's worker; a host's refusal fails the task and
// nothing of it is submitted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { openExecutor, outcome, installHost, hostCalls, consoleLines } from './executor-helpers.mjs';

const rig = useRig();

// The limits of a machine with nothing saved: six processors, the settings
// form's defaults (80 %, 4 GB, release on, three at a time, arrival order).
const UNSAVED_LIMITS = { threads: 6, cpuPercent: 80, memoryMb: 4096, releaseMemory: true, concurrency: 3, priority: 0 };

async function openHosted(t, plan, storage = {}) {
  const session = await openExecutor(rig, t, { storage: { nodeId: 'node-7', ...storage } });
  await session.page.evaluate(() => {
    Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { get: () => 6, configurable: true });
  });
  await installHost(session.page, plan);
  return session;
}

// One task per type: what the page hands the host as params (the data, with
// the page's defaults where it has them) and a result of the host's shape.
const PER_TYPE = [
  {
    task: { id: 'x-img', type: 'image_processing', data: { operation: 'filter', width: 640, height: 480, format: 'webp', seed: '4821' } },
    params: { operation: 'filter', width: 640, height: 480, format: 'webp', seed: '4821' },
    result: { operation: 'filter', processed: true, width: 640, height: 480, format: 'webp', size: 31, bands: ['ab', 'cd'], checksum: 'f0' },
  },
  {
    task: { id: 'x-stats', type: 'data_analysis', data: { dataset: [3, 1, 2] } },
    params: { dataset: [3, 1, 2] },
    result: { count: 3, sum: 6, mean: 2, median: 2, stdDev: 0.816496580927726, min: 1, max: 3, variance: 0.6666666666666666, analyzed: true },
  },
  {
    task: { id: 'x-ai', type: 'ai_inference', data: { modelType: 'segmentation', seed: '77' } },
    params: { modelType: 'segmentation', seed: '77' },
    result: { modelType: 'segmentation', predictions: [{ class: 'sky', confidence: 0.5 }], topPrediction: { class: 'sky', confidence: 0.5 }, processed: true },
  },
  {
    // Passed as received: the host alone knows which codecs it has.
    task: { id: 'x-vid', type: 'video_encoding', data: { codec: 'vp9', resolution: '480p', bitrate: '900k', duration: 4, seed: '5' } },
    params: { codec: 'vp9', resolution: '480p', bitrate: '900k', duration: 4, seed: '5' },
    result: { codec: 'vp9', resolution: '480p', bitrate: '900k', duration: 4, fps: 30, encoded: true, outputSize: 120, checksum: 'aa' },
  },
  {
    task: { id: 'x-train', type: 'model_training', data: { epochs: 2, batchSize: 16, learningRate: 0.01, seed: '9' } },
    params: { epochs: 2, batchSize: 16, learningRate: 0.01, seed: '9' },
    result: { epochs: 2, batchSize: 16, learningRate: 0.01, trainingHistory: [{ epoch: 1 }, { epoch: 2 }], finalLoss: 0.2, finalAccuracy: 0.9, trained: true },
  },
  {
    task: { id: 'x-sum', type: 'compute' },
    params: { complexity: 1000000 },
    result: { complexity: 1000000, result: -12.5, computed: true, checksum: 'cc' },
  },
  {
    task: { id: 'x-chain', type: 'hash_calculation', data: { input: 'zeq', iterations: 0 } },
    params: { input: 'zeq', algorithm: 'SHA-256', iterations: 1000 },
    result: { algorithm: 'SHA-256', iterations: 1000, input: 'zeq...', hash: 'dd', computed: true },
  },
  {
    task: { id: 'x-pack', type: 'data_compression', data: { input: 'abc' } },
    params: { input: 'abc' },
    result: { originalSize: 3, compressedSize: 4, compressionRatio: '133.33%', compressed: true, checksum: 'ee' },
  },
];

test('every type runs on the host: its params and limits go to run_task and the host\'s result is submitted as it came', async (t) => {
  const runs = Object.fromEntries(PER_TYPE.map((c, i) => [c.task.type, { result: c.result, seconds: 0.25 * (i + 1), afterMs: 700 }]));
  const { page, service } = await openHosted(t, { runs });
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  // Any workload on the page's thread would show here.
  await page.evaluate(() => {
    window.__pageWork = 0;
    const sin = Math.sin;
    Math.sin = (x) => { window.__pageWork += 1; return sin(x); };
    const hash = encryptionService.hash.bind(encryptionService);
    encryptionService.hash = (text) => { window.__pageWork += 1; return hash(text); };
  });

  for (const [i, c] of PER_TYPE.entries()) {
    await t.test(c.task.type, async () => {
      await page.evaluate((task) => __track(executeRealTask(task)), c.task);
      await page.clock.runFor(700);
      const run = await outcome(page);
      assert.equal(run.error, undefined);
      assert.deepEqual(run.value.result, c.result);
      assert.equal(run.value.metrics.duration, 0.25 * (i + 1));

      const [request] = (await hostCalls(page, 'run_task')).slice(-1);
      assert.deepEqual(request, { taskId: c.task.id, type: c.task.type, params: c.params, limits: UNSAVED_LIMITS, timeLimitMs: 300000 });
      const [submission] = service.requestsTo('POST', '/compute/tasks/result').slice(-1);
      assert.deepEqual([submission.body.taskId, submission.body.result], [c.task.id, c.result]);
    });
  }
  assert.equal(await page.evaluate(() => window.__pageWork), 0, 'a workload ran on the page');
  assert.deepEqual(await hostCalls(page, 'cancel_task'), []);
});

// Saved settings and the limits they give; the task is a compute of 500 000
// terms unless it says otherwise.
const SAVED_LIMITS = [
  {
    name: 'every limit saved',
    saved: { cpuCores: '2', cpuLimit: 35, memoryLimit: 8, autoReleaseMemory: false, maxConcurrent: 5, taskPriority: 'balanced' },
    limits: { threads: 2, cpuPercent: 35, memoryMb: 8192, releaseMemory: false, concurrency: 5, priority: 0 },
  },
  {
    name: 'values beyond the form\'s ranges are held to them',
    saved: { cpuCores: 'auto', cpuLimit: 5, memoryLimit: 64, maxConcurrent: 0 },
    limits: { ...UNSAVED_LIMITS, cpuPercent: 20, memoryMb: 16384, concurrency: 1 },
  },
  {
    name: 'values of the wrong kind count as not saved',
    saved: { cpuCores: '3', cpuLimit: '50', memoryLimit: 2.5, autoReleaseMemory: 'no', taskPriority: 'urgent' },
    limits: UNSAVED_LIMITS,
  },
  {
    name: '高收益优先 gives the type\'s reward rate',
    saved: { taskPriority: 'high' },
    task: { type: 'video_encoding', data: { codec: 'h264', resolution: '720p', bitrate: '2500k', duration: 10, seed: '1' } },
    limits: { ...UNSAVED_LIMITS, priority: 0.004 },
  },
];

test('the limits come from the saved settings read at each task, so a change counts from the next task', async (t) => {
  const { page } = await openHosted(t, { run: { result: { ok: true }, seconds: 1 } });
  for (const c of SAVED_LIMITS) {
    await page.evaluate((saved) => localStorage.setItem('appSettings', JSON.stringify(saved)), c.saved);
    const task = { id: `s-${c.name.length}`, type: 'compute', data: { complexity: 500000 }, ...c.task };
    await page.evaluate((tk) => __track(realTaskExecutor.executeRealTask(tk)), task);
    assert.equal((await outcome(page)).error, undefined, c.name);
    const [request] = (await hostCalls(page, 'run_task')).slice(-1);
    assert.deepEqual(request.limits, c.limits, c.name);
  }
  // A stored value that is no JSON at all.
  await page.evaluate(() => localStorage.setItem('appSettings', '{oops'));
  await page.evaluate(() => __track(realTaskExecutor.executeRealTask({ id: 'broken', type: 'compute' })));
  await outcome(page);
  assert.deepEqual((await hostCalls(page, 'run_task')).at(-1).limits, UNSAVED_LIMITS);
});

test('快速完成优先 puts the smaller work first within a type and across types', async (t) => {
  const { page } = await openHosted(t, { run: { result: { ok: true }, seconds: 1 } }, {
    appSettings: JSON.stringify({ taskPriority: 'fast' }),
  });
  // Listed from the least work to the most.
  const tasks = [
    { id: 'f-pack', type: 'data_compression', data: { input: 'x'.repeat(2000) } },
    { id: 'f-chain', type: 'hash_calculation', data: { input: 'x', iterations: 500 } },
    { id: 'f-small-sum', type: 'compute', data: { complexity: 200000 } },
    { id: 'f-big-sum', type: 'compute', data: { complexity: 1000000 } },
    { id: 'f-img', type: 'image_processing', data: { operation: 'resize', width: 1280, height: 720, format: 'jpeg', seed: '1' } },
    { id: 'f-train', type: 'model_training', data: { epochs: 10, batchSize: 32, learningRate: 0.01, seed: '1' } },
    { id: 'f-vid', type: 'video_encoding', data: { codec: 'h264', resolution: '1080p', bitrate: '5000k', duration: 60, seed: '1' } },
  ];
  for (const task of tasks) {
    await page.evaluate((tk) => __track(realTaskExecutor.executeRealTask(tk)), task);
    assert.equal((await outcome(page)).error, undefined, task.id);
  }
  const priorities = (await hostCalls(page, 'run_task')).map((r) => [r.taskId, r.limits.priority]);
  assert.ok(priorities.every(([, p]) => p < 0), JSON.stringify(priorities));
  const byPriority = [...priorities].sort((a, b) => b[1] - a[1]).map(([id]) => id);
  assert.deepEqual(byPriority, tasks.map((task) => task.id));
});

test('a run past the time limit ends the host\'s worker with cancel_task, fails with "任务超时" and is never booked', async (t) => {
  const session = await openHosted(t, { run: { never: true } });
  const { page, service } = session;
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  await page.evaluate(() => {
    securitySandbox.setResourceLimits({ timeout: 1200 });
    __track(executeRealTask({ id: 'slow', type: 'model_training', data: { epochs: 10, batchSize: 16, learningRate: 0.01, seed: '3' } }));
  });
  await page.clock.runFor(1199);
  assert.deepEqual(await hostCalls(page, 'cancel_task'), []);
  await page.clock.runFor(1);
  const run = await outcome(page);
  assert.equal(run.error, '任务超时');
  assert.equal(run.at, CLOCK_START + 1200);
  assert.deepEqual(await hostCalls(page, 'cancel_task'), [{ taskId: 'slow' }]);
  assert.equal((await hostCalls(page, 'run_task'))[0].timeLimitMs, 1200);

  // The host's own rejection of the cancelled run comes after and changes nothing.
  await page.clock.runFor(10000);
  await new Promise((ok) => setTimeout(ok, 200));
  const lines = (await logLines(page)).filter(([, m]) => m.includes('slow'));
  assert.deepEqual(lines.filter(([level]) => level !== 'info'), [
    ['error', '❌ 沙盒任务 slow 执行失败: 任务超时'],
    ['error', '❌ 任务 slow 执行失败: 任务超时'],
    ['error', '❌ 任务失败: slow - 任务超时'],
  ]);
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result'), []);
  const booked = await page.evaluate(() => ({
    earnings: document.getElementById('total-earnings').textContent,
    metrics: dataAnalytics.metrics.tasks.length,
    failed: globalTaskQueue.getFailedTasks().map((task) => [task.id, task.error]),
  }));
  assert.deepEqual(booked, { earnings: '0.0000', metrics: 0, failed: [['slow', '任务超时']] });
});

// What the host may answer instead of a result, and the text the task fails with.
const REFUSALS = [
  { answer: { fail: '任务内存超出限制（上限 4096 MB）' }, error: '任务内存超出限制（上限 4096 MB）' },
  { answer: { fail: '此客户端不支持 h265 编码' }, error: '此客户端不支持 h265 编码' },
  { answer: { fail: '任务参数无效: width' }, error: '任务参数无效: width' },
  { answer: { result: null, seconds: 1 }, error: '客户端返回的任务结果无效' },
  { answer: { result: [1, 2], seconds: 1 }, error: '客户端返回的任务结果无效' },
];

test('a host\'s refusal fails the task with the host\'s text and nothing of it is submitted or paid', async (t) => {
  const { page, service } = await openHosted(t, {});
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  for (const [i, c] of REFUSALS.entries()) {
    const id = `r${i}`;
    await page.evaluate((answer) => { window.__hostPlan = { run: answer }; }, c.answer);
    await page.evaluate((key) => __track(executeRealTask({ id: key, type: 'video_encoding', data: { codec: 'h265' } })), id);
    assert.equal((await outcome(page)).error, c.error, id);
  }
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result'), []);
  const state = await page.evaluate(() => ({
    failed: globalTaskQueue.getFailedTasks().map((task) => task.error),
    completed: globalTaskQueue.getCompletedTasks().length,
    earnings: document.getElementById('total-earnings').textContent,
    audit: auditService.getAuditLogs().map((e) => e.action),
  }));
  assert.deepEqual(state, {
    failed: REFUSALS.map((c) => c.error),
    completed: 0,
    earnings: '0.0000',
    audit: Array(REFUSALS.length).fill('task_failed'),
  });
});

test('the handlers called on their own hand the task to the host too, under a name of their own', async (t) => {
  const session = await openHosted(t, { run: { result: { fine: true }, seconds: 2 } });
  const { page } = session;
  const results = await page.evaluate(() => Promise.all([
    realTaskExecutor.performCompute({ complexity: 10 }),
    realTaskExecutor.analyzeData({ dataset: [1] }),
  ]));
  assert.deepEqual(results, [{ fine: true }, { fine: true }]);
  const ids = (await hostCalls(page, 'run_task')).map((r) => r.taskId);
  assert.equal(new Set(ids).size, 2);
  assert.ok(ids.every((id) => typeof id === 'string' && id.length > 0), JSON.stringify(ids));
  assert.equal(consoleLines(session, '执行通用计算任务').length, 1);
});
