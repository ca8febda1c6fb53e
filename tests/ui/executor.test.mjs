// The task executor without a host (a plain browser): the four types a page
// can compute give the host's results member for member, at once and without
// moving the page clock; the four that need the host's encoders and kernels
// are refused; the reward rates and the start-up lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { sha256, hashChain, assertComputed, openExecutor, outcome } from './executor-helpers.mjs';

const rig = useRig();

// What the client's worker gives for the same parameters
// (`zeq-edge-dorvan --worker`, one request a line). The sum of the general
// computation is compared closely (sin and cos may differ in the last bit
// between engines), everything else exactly.
const WORKER_RESULTS = [
  {
    name: 'data_analysis of six numbers',
    handler: 'analyzeData', data: { dataset: [4, 1, 3, 2, 0.1, 0.2] },
    expected: {
      analyzed: true, count: 6, max: 4, mean: 1.7166666666666666, median: 2, min: 0.1,
      stdDev: 1.4357537702854515, sum: 10.299999999999999, variance: 2.0613888888888887,
    },
  },
  {
    // An odd count, a repeated maximum and a tiny value.
    name: 'data_analysis of five numbers',
    handler: 'analyzeData', data: { dataset: [5, 5, -2.5, 1e-7, 3] },
    expected: {
      analyzed: true, count: 5, max: 5, mean: 2.1000000200000004, median: 3, min: -2.5,
      stdDev: 2.939387677051124, sum: 10.500000100000001, variance: 8.639999916000003,
    },
  },
  {
    name: 'compute of 1000 terms',
    handler: 'performCompute', data: { complexity: 1000 },
    expected: { complexity: 1000, computed: true, result: -5.402788531770377 },
  },
  {
    // More terms than one slice between the page's turns.
    name: 'compute of 60 000 terms',
    handler: 'performCompute', data: { complexity: 60000 },
    expected: { complexity: 60000, computed: true, result: 66.69049147023523 },
  },
  {
    name: 'hash_calculation keeps the algorithm it names but chains SHA-256',
    handler: 'calculateHash', data: { input: 'abc', iterations: 3, algorithm: 'SHA-1' },
    expected: {
      algorithm: 'SHA-1', computed: true, iterations: 3, input: 'abc...',
      hash: '8a5ea91bf4a13afb9e0f2df2193a436d32302804dd3d66f36211b5eb0e869ea6',
    },
  },
  {
    // The cut at 100 UTF-16 units would split the emoji's pair: it goes whole.
    name: 'hash_calculation cuts its input before a character it cannot keep whole',
    handler: 'calculateHash', data: { input: `${'a'.repeat(99)}😀tail`, iterations: 2 },
    expected: {
      algorithm: 'SHA-256', computed: true, iterations: 2, input: `${'a'.repeat(99)}...`,
      hash: '69cb54d7909e1069574beb802a7d0462f68baf10183a49368db34cfca654903e',
    },
  },
  {
    name: 'data_compression of text with spaces and CJK',
    handler: 'compressData', data: { input: 'hello 世界' },
    expected: {
      checksum: '04a9c9692fdab3eb3a209330889aab046a466187b6a0aef1fee03c17de08e44d', compressed: true,
      compressedSize: 36, compressionRatio: '450.00%', originalSize: 8,
    },
  },
  {
    // 180 / 128 is 1.40625 exactly: the host's printf rounds the tie to even,
    // where toFixed would give 140.63.
    name: 'data_compression whose ratio is exactly halfway between two hundredths',
    handler: 'compressData', data: { input: `${'a'.repeat(125)}   ` },
    expected: {
      checksum: '2589b0deb4c8fd6328b9526f827ff5a214fd25de4d127683d901ae11f96cee12', compressed: true,
      compressedSize: 180, compressionRatio: '140.62%', originalSize: 128,
    },
  },
];

function assertMatchesWorker(actual, expected) {
  if (!('result' in expected && 'complexity' in expected)) {
    assert.deepEqual(actual, expected);
    return;
  }
  const { result, checksum, ...rest } = actual;
  const { result: sum, ...expectedRest } = expected;
  assert.deepEqual(rest, expectedRest);
  assert.ok(Math.abs(result - sum) <= 1e-9 * Math.max(1, Math.abs(sum)), `sum ${result}, worker ${sum}`);
  // The checksum is that of the page's own sum, written as JavaScript writes it.
  assert.equal(checksum, sha256(String(result)));
}

// Starts a handler and waits for it in real time: the page clock never moves,
// so a run that waited on a timer would never settle.
async function runHandler(page, handler, data) {
  await page.evaluate(([h, d]) => __track(realTaskExecutor[h](d)), [handler, data]);
  return outcome(page);
}

test('without a host the page computes the four plain types as the host does, without waiting', async (t) => {
  const { page } = await openExecutor(rig, t);
  for (const c of WORKER_RESULTS) {
    await t.test(c.name, async () => {
      const run = await runHandler(page, c.handler, c.data);
      assert.equal(run.error, undefined);
      assertMatchesWorker(run.value, c.expected);
    });
  }

  await t.test('missing members take the defaults: a million terms, 1000 links of SHA-256', async () => {
    const sum = await runHandler(page, 'performCompute', undefined);
    assert.equal(sum.error, undefined);
    assertComputed(sum.value, 1000000);
    const chain = await runHandler(page, 'calculateHash', { input: 'abc', iterations: 0, algorithm: '' });
    assert.deepEqual(chain.value, { algorithm: 'SHA-256', iterations: 1000, input: 'abc...', hash: hashChain('abc', 1000), computed: true });
  });
});

test('without a host a plain type missing its material is refused, and nothing is made up for it', async (t) => {
  const { page } = await openExecutor(rig, t);
  const cases = [
    ['analyzeData', undefined, '任务参数无效: dataset'],
    ['analyzeData', { dataset: [] }, '任务参数无效: dataset'],
    ['calculateHash', { iterations: 5 }, '任务参数无效: input'],
    ['compressData', {}, '任务参数无效: input'],
    // A lone surrogate has no UTF-8 form, so there is nothing to pack.
    ['compressData', { input: 'ab\uD800c' }, '任务参数无效: input'],
  ];
  for (const [handler, data, error] of cases) {
    const run = await runHandler(page, handler, data);
    assert.equal(run.error, error, `${handler} ${JSON.stringify(data)}`);
  }
});

test('without a host the picture, video and network types fail at once and are never submitted', async (t) => {
  const session = await openExecutor(rig, t);
  const { page, service } = session;
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  const NEEDS_HOST = '此任务类型需要在ZEQ客户端中运行';
  const tasks = [
    { id: 'h-img', type: 'image_processing', data: { operation: 'resize', width: 640, height: 480, format: 'png', seed: '1' } },
    { id: 'h-ai', type: 'ai_inference', data: { modelType: 'detection', seed: '2' } },
    { id: 'h-vid', type: 'video_encoding' },
    { id: 'h-train', type: 'model_training', data: { epochs: 3 } },
  ];
  for (const task of tasks) {
    await page.evaluate((tk) => __track(executeRealTask(tk)), task);
    assert.equal((await outcome(page)).error, NEEDS_HOST, task.type);
  }
  const handlers = await page.evaluate(async () => {
    const out = [];
    for (const name of ['processImage', 'runAIInference', 'encodeVideo', 'trainModel']) {
      out.push(await realTaskExecutor[name]({}).then(() => 'ran', (e) => e.message));
    }
    return out;
  });
  assert.deepEqual(handlers, Array(4).fill(NEEDS_HOST));

  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result'), []);
  const state = await page.evaluate(() => ({
    sandboxes: securitySandbox.getAllSandboxes().length,
    queued: globalTaskQueue.getAllTasks().length,
    audit: auditService.getAuditLogs().map((e) => [e.action, e.details.taskId, e.details.error]),
    canRun: ['image_processing', 'compute', 'data_compression'].map((type) => realTaskExecutor.canRun(type)),
  }));
  assert.deepEqual(state, {
    sandboxes: 0,
    queued: 0,
    audit: tasks.map((task) => ['task_failed', task.id, NEEDS_HOST]).reverse(),
    canRun: [false, true, true],
  });
  assert.ok((await page.evaluate(() => logs.map((l) => l.message))).includes(`❌ 任务失败: h-vid - ${NEEDS_HOST}`));
});

test('calculateEarnings pays by type per second with exactly 4 decimals', async (t) => {
  const { page } = await openExecutor(rig, t);
  const cases = [
    ['video_encoding', 5000, '0.0200'],
    ['model_training', 1234, '0.0062'],
    ['quantum', 1000, '0.0010'],
    [undefined, 1000, '0.0010'],
    ['compute', 1000, '0.0010'],
    ['image_processing', 3000, '0.0030'],
    ['data_analysis', 2000, '0.0040'],
    ['ai_inference', 3000, '0.0090'],
    ['hash_calculation', 10000, '0.0150'],
    ['data_compression', 10000, '0.0120'],
  ];
  const got = await page.evaluate((rows) => rows.map(([type, ms]) => realTaskExecutor.calculateEarnings(type, ms)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test('the script announces itself and the eight types, and isSupported knows exactly those', async (t) => {
  const session = await openExecutor(rig, t);
  const texts = session.consoleMessages.map((m) => m.text);
  assert.ok(texts.includes('✅ 真实任务执行引擎已加载'));
  assert.ok(texts.includes('📋 支持的任务类型: image_processing, data_analysis, ai_inference, video_encoding, '
    + 'model_training, compute, hash_calculation, data_compression'));
  const supported = await session.page.evaluate(() => ['compute', 'hash_calculation', 'Compute', 'task_compute', '', undefined]
    .map((type) => realTaskExecutor.isSupported(type)));
  assert.deepEqual(supported, [true, true, false, false, false, false]);
});
