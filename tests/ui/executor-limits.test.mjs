// The task executor's refusals and its time limit: an unsupported type and
// parameters that would hang or exhaust the page are refused before anything
// runs; a run on the page past its time limit fails, stops working and is
// never booked (the host's side of the time limit is in executor-host).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { openExecutor, outcome, consoleLines, installHost } from './executor-helpers.mjs';

const rig = useRig();

test('an unsupported type fails with its text before anything runs, and is booked as failed', async (t) => {
  const session = await openExecutor(rig, t);
  const { page, service } = session;
  await page.evaluate(() => {
    window.globalTaskQueue.addTask({ id: 'u1', type: 'quantum', task_type: 'compute' });
    __track(executeRealTask(window.globalTaskQueue.getWaitingTasks()[0]));
  });
  const run = await outcome(page);
  assert.equal(run.error, '不支持的任务类型: quantum');
  assert.deepEqual((await logLines(page)).filter(([, m]) => m.includes('u1')), [['error', '❌ 任务失败: u1 - 不支持的任务类型: quantum']]);
  const state = await page.evaluate(() => ({
    sandbox: securitySandbox.getSandboxStatus('u1') ?? null,
    waiting: globalTaskQueue.getWaitingTasks().map((task) => task.status),
    audit: auditService.getAuditLogs({ action: 'task_failed' }).map((e) => [e.user, e.details]),
  }));
  assert.deepEqual(state, {
    sandbox: null,
    waiting: ['waiting'],
    audit: [['system', { taskId: 'u1', error: '不支持的任务类型: quantum' }]],
  });
  assert.deepEqual(consoleLines(session, '创建沙盒'), []);
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result'), []);
});

// Parameters the service might hand out that would hang or exhaust the page,
// or that are of the wrong kind.
const REFUSED = [
  ['compute', { complexity: 1e12 }, '任务参数超出限制: complexity'],
  ['compute', { complexity: '1000' }, '任务参数无效: complexity'],
  ['compute', { complexity: -5 }, '任务参数无效: complexity'],
  ['data_analysis', { dataset: 'big' }, '任务参数超出限制: dataset', 100001],
  ['data_analysis', { dataset: [1, '2', 3] }, '任务参数无效: dataset'],
  ['data_analysis', { dataset: [1, null] }, '任务参数无效: dataset'],
  ['data_analysis', { dataset: [] }, '任务参数无效: dataset'],
  ['model_training', { epochs: 1e9 }, '任务参数超出限制: epochs'],
  ['model_training', { epochs: -3 }, '任务参数无效: epochs'],
  ['model_training', { learningRate: 'fast' }, '任务参数无效: learningRate'],
  ['hash_calculation', { iterations: 1e7 }, '任务参数超出限制: iterations'],
  ['hash_calculation', { input: { text: 'abc' } }, '任务参数无效: input'],
  ['data_compression', { input: 'long' }, '任务参数超出限制: input', 1048577],
  ['image_processing', { width: '1920' }, '任务参数无效: width'],
  ['compute', 'complexity=5', '任务参数无效: data'],
  // What the work is made of has no default.
  ['data_analysis', { dataset: null }, '任务参数无效: dataset'],
  ['hash_calculation', { iterations: 10 }, '任务参数无效: input'],
  ['data_compression', undefined, '任务参数无效: input'],
  // Without a host, a type only the host runs.
  ['video_encoding', { codec: 'h264', duration: 10 }, '此任务类型需要在ZEQ客户端中运行'],
];

test('an oversized or ill-typed parameter is refused before the run starts', async (t) => {
  const session = await openExecutor(rig, t);
  const { page } = session;
  const refusals = await page.evaluate(async (cases) => {
    const out = [];
    for (const [type, given, , size] of cases) {
      let data = given;
      if (size && given.dataset) data = { dataset: new Array(size).fill(1) };
      if (size && given.input) data = { input: 'a'.repeat(size) };
      try {
        await realTaskExecutor.executeRealTask({ id: `p-${out.length}`, type, data });
        out.push('ran');
      } catch (e) {
        out.push(e.message);
      }
    }
    return out;
  }, REFUSED);
  assert.deepEqual(refusals, REFUSED.map((c) => c[2]));
  assert.deepEqual(consoleLines(session, '开始真实执行任务'), []);
  assert.deepEqual(await page.evaluate(() => securitySandbox.getAllSandboxes().length), 0);
});

test('parameters at their bounds are accepted', async (t) => {
  const { page } = await openExecutor(rig, t);
  // The picture, video and network types are checked as the client would
  // check them: with a host.
  await installHost(page, {});
  const faults = await page.evaluate(() => [
    { type: 'compute', data: { complexity: 1e8 } },
    { type: 'data_analysis', data: { dataset: new Array(100000).fill(0.5) } },
    { type: 'model_training', data: { epochs: 1000, batchSize: 64, learningRate: 0.0005 } },
    { type: 'hash_calculation', data: { input: 'x'.repeat(1048576), iterations: 1e6, algorithm: 'SHA-256' } },
    { type: 'data_compression', data: { input: 'y'.repeat(1048576) } },
    // False-like members fall back to their defaults and are not refused.
    { type: 'compute', data: { complexity: 0 } },
    { type: 'hash_calculation', data: { input: 'abc', iterations: 0, algorithm: '' } },
  ].map((task) => {
    try {
      realTaskExecutor.checkTask(task);
      return null;
    } catch (e) {
      return e.message;
    }
  }));
  assert.deepEqual(faults, [null, null, null, null, null, null, null]);
});

test('a run on the page past the time limit fails with "任务超时", stops computing and is never booked', async (t) => {
  const { page, service } = await openExecutor(rig, t);
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  // Counts the terms summed; a hundred million take seconds, the limit 50 ms.
  await page.evaluate(() => {
    window.__terms = 0;
    const sin = Math.sin;
    Math.sin = (x) => { window.__terms += 1; return sin(x); };
    securitySandbox.setResourceLimits({ timeout: 50 });
    __track(executeRealTask({ id: 'slow', type: 'compute', data: { complexity: 1e8 } }));
  });
  await page.clock.runFor(50);
  const run = await outcome(page);
  assert.equal(run.error, '任务超时');
  assert.equal(run.at, CLOCK_START + 50);

  // The sum stops at its next turn and never goes on.
  const counted = [];
  for (let i = 0; i < 3; i++) {
    await new Promise((ok) => setTimeout(ok, 150));
    counted.push(await page.evaluate(() => window.__terms));
  }
  assert.ok(counted[0] < 1e8, `${counted[0]} terms summed`);
  assert.equal(counted[2], counted[0], `the sum went on after its time limit: ${counted}`);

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
    timing: performanceMonitor.metrics.map((m) => [m.name, m.metadata]),
  }));
  assert.deepEqual(booked, {
    earnings: '0.0000',
    metrics: 0,
    timing: [['task_compute', { taskId: 'slow', success: false, error: '任务超时' }]],
  });
});
