// The queue route runs each pulled task's real workload through the executor
// and submits the handler's output in the queue's own shape; a task that is
// refused, times out, is refused by the host, needs a host there is not, or
// finds no executor fails and submits nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { until, logLines } from './core-helpers.mjs';
import { sha256, hashChain, packed, assertComputed, installHost, hostCalls } from './executor-helpers.mjs';

const rig = useRig();

// A page on the main view with a node id set but no stored session, so no
// background service runs: the only pull is the one the test starts.
async function openQueue(t, tasks) {
  const session = await rig.open(t, { clock: true });
  const { page, service } = session;
  service.reply('GET', '/compute/tasks/pull', { json: { success: true, data: tasks } });
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true, data: { paid: true } } });
  await page.evaluate(() => {
    showPage('main-page');
    nodeId = 'node-q';
  });
  return session;
}

function pull(page) {
  return page.evaluate(() => pullTasks());
}

const finished = (page, n) => until(page, (want) => {
  const q = window.globalTaskQueue;
  return q.getCompletedTasks().length + q.getFailedTasks().length >= want;
}, n, { what: `${n} finished task(s)` });

// Moves the clock a millisecond at a time, so each workload's waits pass as
// they come, until `n` tasks have finished.
async function driveUntilFinished(page, n, limit = 5000) {
  for (let i = 0; i < limit; i++) {
    const done = await page.evaluate(() => {
      const q = window.globalTaskQueue;
      return q.getCompletedTasks().length + q.getFailedTasks().length;
    });
    if (done >= n) return;
    await page.clock.runFor(i < 50 ? 1 : 50);
  }
  throw new Error(`${n} tasks never finished`);
}

const queueLines = async (page) => (await logLines(page))
  .filter(([, m]) => /^(开始执行任务|任务完成|任务失败): /.test(m));

const COMPRESSED_INPUT = 'zeq-边缘算力 '.repeat(20);

// One pulled task per type, with the output its handler must have computed.
const WORKLOADS = [
  {
    task: { id: 'q-sum', type: 'compute', task_type: 'compute', data: { complexity: 20000 } },
    check: (result) => assertComputed(result, 20000),
  },
  {
    task: { id: 'q-stats', type: 'data_analysis', task_type: 'data_analysis', data: { dataset: [4, 1, 3, 2] } },
    check: (result) => assert.deepEqual(result, {
      count: 4, sum: 10, mean: 2.5, median: 3, stdDev: Math.sqrt(1.25), min: 1, max: 4, variance: 1.25, analyzed: true,
    }),
  },
  {
    task: { id: 'q-chain', type: 'hash_calculation', task_type: 'hash_calculation', data: { input: 'abc', algorithm: 'SHA-256', iterations: 3 } },
    check: (result) => assert.deepEqual(result, {
      algorithm: 'SHA-256', iterations: 3, input: 'abc...', hash: hashChain('abc', 3), computed: true,
    }),
  },
  {
    task: { id: 'q-pack', type: 'data_compression', task_type: 'data_compression', data: { input: COMPRESSED_INPUT } },
    check: (result) => {
      const out = packed(COMPRESSED_INPUT);
      assert.deepEqual(result, {
        originalSize: COMPRESSED_INPUT.length,
        compressedSize: out.length,
        compressionRatio: (out.length / COMPRESSED_INPUT.length * 100).toFixed(2) + '%',
        compressed: true,
        checksum: sha256(out),
      });
    },
  },
];

test('pulled tasks run their real workloads and submit the output with the measured time', async (t) => {
  const { page, service } = await openQueue(t, WORKLOADS.map((w) => w.task));
  await page.evaluate(() => { document.getElementById('completed-tasks').textContent = '3'; });
  await pull(page);
  await driveUntilFinished(page, WORKLOADS.length);

  const submissions = service.requestsTo('POST', '/compute/tasks/result');
  assert.deepEqual(submissions.map((r) => r.body.task_id).sort(), WORKLOADS.map((w) => w.task.id).sort());
  // What the executor measured for each run, in ms.
  const measured = Object.fromEntries(await page.evaluate(() => performanceMonitor.metrics
    .filter((m) => m.metadata.success).map((m) => [m.metadata.taskId, m.duration])));
  for (const w of WORKLOADS) {
    const { body } = submissions.find((r) => r.body.task_id === w.task.id);
    assert.deepEqual(Object.keys(body).sort(), ['result', 'task_id']);
    assert.deepEqual(Object.keys(body.result).sort(), ['execution_time', 'result', 'status'], w.task.id);
    assert.equal(body.result.status, 'completed');
    w.check(body.result.result);
    assert.equal(typeof measured[w.task.id], 'number', `no measurement for ${w.task.id}`);
    assert.equal(body.result.execution_time, measured[w.task.id], w.task.id);
  }

  const state = await page.evaluate(() => ({
    completed: globalTaskQueue.getCompletedTasks().map((task) => [task.id, task.result.result]),
    failed: globalTaskQueue.getFailedTasks().length,
    figure: document.getElementById('completed-tasks').textContent,
  }));
  assert.equal(state.failed, 0);
  assert.equal(state.figure, '7');
  for (const [id, result] of state.completed) {
    assert.deepEqual(result, submissions.find((r) => r.body.task_id === id).body.result.result);
  }
  const lines = await queueLines(page);
  for (const w of WORKLOADS) {
    assert.deepEqual(lines.filter(([, m]) => m.endsWith(` ${w.task.id}`)),
      [['INFO', `开始执行任务: ${w.task.id}`], ['SUCCESS', `任务完成: ${w.task.id}`]]);
  }
});

// Each task fails before its workload starts; the next queued task still runs.
const REFUSED = [
  { task: { id: 'huge-sum', type: 'compute', data: { complexity: 1e12 } }, error: '任务参数超出限制: complexity' },
  { task: { id: 'huge-training', type: 'model_training', data: { epochs: 1e9 } }, error: '任务参数超出限制: epochs' },
  { task: { id: 'odd-type', type: 'quantum', task_type: 'quantum' }, error: '不支持的任务类型: quantum' },
  // A key that is no text cannot name the task to the service.
  { task: { id: { toString: 1 }, type: 'compute' }, name: 'id-not-text', shown: '-', error: '任务标识无效' },
];

test('a task whose parameters are refused fails with the executor\'s text and submits nothing', async (t) => {
  for (const c of REFUSED) {
    const shown = c.shown ?? c.task.id;
    await t.test(c.name ?? shown, async (st) => {
      const { page, service } = await openQueue(st, [c.task, { id: 'after', type: 'data_analysis', data: { dataset: [1, 2] } }]);
      await pull(page);
      await finished(page, 1);
      await page.clock.runFor(10000);
      await finished(page, 2);

      assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result').map((r) => r.body.task_id), ['after']);
      const state = await page.evaluate(() => ({
        failed: globalTaskQueue.getFailedTasks().map((task) => [task.id, task.error]),
        completed: globalTaskQueue.getCompletedTasks().map((task) => task.id),
        figure: document.getElementById('completed-tasks').textContent,
      }));
      assert.deepEqual(state, { failed: [[c.task.id, c.error]], completed: ['after'], figure: '1' });
      assert.deepEqual((await queueLines(page)).slice(0, 3), [
        ['INFO', `开始执行任务: ${shown}`],
        ['ERROR', `任务失败: ${shown} - ${c.error}`],
        ['INFO', '开始执行任务: after'],
      ]);
    });
  }
});

test('on the host a pulled task submits the host\'s result with the host\'s measured time', async (t) => {
  const RESULT = { modelType: 'detection', predictions: [], topPrediction: null, processed: true };
  const { page, service } = await openQueue(t, [{ id: 'q-ai', type: 'ai_inference', data: { modelType: 'detection', seed: '12' } }]);
  await installHost(page, { run: { result: RESULT, seconds: 1.5, afterMs: 4000 } });
  await pull(page);
  await until(page, () => globalTaskQueue.getRunningTasks().length === 1, undefined, { what: 'the task running' });
  await page.clock.runFor(4000);
  await finished(page, 1);
  const [submission] = service.requestsTo('POST', '/compute/tasks/result');
  assert.deepEqual(submission.body, { task_id: 'q-ai', result: { status: 'completed', result: RESULT, execution_time: 1500 } });
  assert.deepEqual((await hostCalls(page, 'run_task')).map((r) => [r.taskId, r.type, r.params]),
    [['q-ai', 'ai_inference', { modelType: 'detection', seed: '12' }]]);
});

test('a task past its time limit fails with "任务超时", its host worker is ended, and nothing of it is submitted or logged as done later', async (t) => {
  const session = await openQueue(t, [{ id: 'slow', type: 'model_training', data: { epochs: 10, batchSize: 16, learningRate: 0.01, seed: '4' } }]);
  const { page, service } = session;
  await installHost(page, { run: { never: true } });
  await page.evaluate(() => securitySandbox.setResourceLimits({ timeout: 1200 }));
  await pull(page);
  await until(page, () => globalTaskQueue.getRunningTasks().length === 1, undefined, { what: 'the task running' });
  await page.clock.runFor(1200);
  await finished(page, 1);
  assert.deepEqual(await hostCalls(page, 'cancel_task'), [{ taskId: 'slow' }]);

  await page.clock.runFor(20000);
  await new Promise((ok) => setTimeout(ok, 200));
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result'), []);
  assert.deepEqual(await queueLines(page), [['INFO', '开始执行任务: slow'], ['ERROR', '任务失败: slow - 任务超时']]);
  assert.ok(!(await logLines(page)).some(([level, m]) => level.toLowerCase() === 'success' && m.includes('slow')));
  const state = await page.evaluate(() => ({
    failed: globalTaskQueue.getFailedTasks().map((task) => [task.id, task.error]),
    completed: globalTaskQueue.getCompletedTasks().length,
    figure: document.getElementById('completed-tasks').textContent,
  }));
  assert.deepEqual(state, { failed: [['slow', '任务超时']], completed: 0, figure: '0' });
});

test('a task the host refuses fails with the host\'s text and submits nothing; the next task still runs', async (t) => {
  const { page, service } = await openQueue(t, [
    { id: 'h265', type: 'video_encoding', data: { codec: 'h265', resolution: '720p', bitrate: '2500k', duration: 10, seed: '8' } },
    { id: 'after', type: 'compute', data: { complexity: 10 } },
  ]);
  await installHost(page, {
    runs: { video_encoding: { fail: '此客户端不支持 h265 编码', afterMs: 300 } },
    run: { result: { complexity: 10, result: 1, computed: true, checksum: 'ab' }, seconds: 0.5, afterMs: 300 },
  });
  await pull(page);
  await driveUntilFinished(page, 2);
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result').map((r) => r.body.task_id), ['after']);
  assert.deepEqual(await queueLines(page), [
    ['INFO', '开始执行任务: h265'], ['ERROR', '任务失败: h265 - 此客户端不支持 h265 编码'],
    ['INFO', '开始执行任务: after'], ['SUCCESS', '任务完成: after'],
  ]);
});

test('without a host the picture, video and network tasks fail with their text and submit nothing', async (t) => {
  const heavy = [
    { id: 'nh-img', type: 'image_processing', data: { operation: 'resize', width: 64, height: 64, format: 'png', seed: '1' } },
    { id: 'nh-ai', type: 'ai_inference', data: { modelType: 'classification', seed: '1' } },
    { id: 'nh-vid', type: 'video_encoding', data: { codec: 'vp9', resolution: '480p', bitrate: '900k', duration: 2, seed: '1' } },
    { id: 'nh-train', type: 'model_training', data: { epochs: 2, batchSize: 16, learningRate: 0.01, seed: '1' } },
  ];
  const { page, service } = await openQueue(t, [...heavy, { id: 'plain', type: 'data_analysis', data: { dataset: [1, 2] } }]);
  await pull(page);
  await driveUntilFinished(page, 5);
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result').map((r) => r.body.task_id), ['plain']);
  const failed = await page.evaluate(() => globalTaskQueue.getFailedTasks().map((task) => [task.id, task.error]));
  assert.deepEqual(failed, heavy.map((task) => [task.id, '此任务类型需要在ZEQ客户端中运行']));
});

test('without the executor a task fails with a clear text and nothing is submitted', async (t) => {
  const { page, service } = await openQueue(t, [{ id: 'orphan', type: 'compute', data: { complexity: 10 } }]);
  await page.evaluate(() => { window.realTaskExecutor = undefined; });
  await pull(page);
  await finished(page, 1);
  await page.clock.runFor(10000);
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result'), []);
  assert.deepEqual(await queueLines(page),
    [['INFO', '开始执行任务: orphan'], ['ERROR', '任务失败: orphan - 任务执行引擎不可用，无法执行任务']]);
});
