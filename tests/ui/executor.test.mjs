// The task executor's workloads: each handler's result with a small `data`
// and with its defaults, the two generators, the reward rates and the
// start-up lines. The page clock is paused, so every wait is exact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import {
  HEX64, sha256, hashChain, packed, assertComputed, openExecutor, outcome, drive, stillRunning,
} from './executor-helpers.mjs';

const rig = useRig();

// Each handler with a small `data` and with its defaults. `waits` is the
// handler's whole timer wait: the run must not settle a millisecond before it.
const HANDLER_CASES = [
  {
    name: 'processImage with its parameters waits by operation and echoes them',
    handler: 'processImage', data: { operation: 'enhance', width: 640, height: 480, format: 'png' }, waits: 3000,
    check: (r) => {
      const { size, checksum, ...rest } = r;
      assert.deepEqual(rest, { operation: 'enhance', processed: true, width: 640, height: 480, format: 'png' });
      assert.ok(Number.isInteger(size) && size >= 1000 && size < 6000, String(size));
      assert.match(checksum, HEX64);
    },
  },
  {
    name: 'processImage with an operation it does not know waits 2000 ms',
    handler: 'processImage', data: { operation: 'sharpen' }, waits: 2000,
    check: (r) => assert.deepEqual([r.operation, r.width, r.height, r.format], ['sharpen', 1920, 1080, 'jpeg']),
  },
  {
    name: 'processImage by default draws its operation and takes 1920 × 1080 jpeg',
    handler: 'processImage', data: undefined, waits: null,
    check: (r) => {
      assert.ok(['resize', 'filter', 'enhance', 'compress'].includes(r.operation), r.operation);
      assert.deepEqual([r.width, r.height, r.format, r.processed], [1920, 1080, 'jpeg', true]);
      assert.match(r.checksum, HEX64);
    },
  },
  {
    name: 'analyzeData on [1, 2, 3, 4]',
    handler: 'analyzeData', data: { dataset: [4, 1, 3, 2] }, waits: 2000,
    check: (r) => assert.deepEqual(r, {
      count: 4, sum: 10, mean: 2.5, median: 3, stdDev: Math.sqrt(1.25), min: 1, max: 4, variance: 1.25, analyzed: true,
    }),
  },
  {
    name: 'analyzeData by default analyses 1000 numbers in [0, 100)',
    handler: 'analyzeData', data: {}, waits: 2000,
    check: (r) => {
      assert.equal(r.count, 1000);
      assert.ok(r.min >= 0 && r.max < 100 && r.min <= r.median && r.median <= r.max, JSON.stringify(r));
      assert.ok(Math.abs(r.mean - r.sum / 1000) < 1e-9 && Math.abs(r.stdDev ** 2 - r.variance) < 1e-9);
      assert.equal(r.analyzed, true);
    },
  },
  {
    name: 'runAIInference gives five predictions, highest confidence first',
    handler: 'runAIInference', data: { modelType: 'detection' }, waits: 3000,
    check: (r) => {
      assert.equal(r.modelType, 'detection');
      assert.deepEqual(r.predictions.map((p) => p.class).sort(), ['class_0', 'class_1', 'class_2', 'class_3', 'class_4']);
      const confidences = r.predictions.map((p) => p.confidence);
      assert.deepEqual(confidences, [...confidences].sort((a, b) => b - a));
      assert.ok(r.predictions.every((p) => p.confidence >= 0 && p.confidence < 1 && p.score >= 0 && p.score < 100));
      assert.deepEqual(r.topPrediction, r.predictions[0]);
      assert.match(r.inferenceTime, /^[12]\.\d{3}$/);
      assert.equal(r.processed, true);
    },
  },
  {
    name: 'runAIInference by default classifies',
    handler: 'runAIInference', data: undefined, waits: 3000,
    check: (r) => assert.deepEqual([r.modelType, r.predictions.length], ['classification', 5]),
  },
  {
    name: 'encodeVideo with its parameters echoes them',
    handler: 'encodeVideo', data: { codec: 'vp9', resolution: '720p', bitrate: '2500k', duration: 30 }, waits: 5000,
    check: (r) => {
      const { outputSize, checksum, ...rest } = r;
      assert.deepEqual(rest, { codec: 'vp9', resolution: '720p', bitrate: '2500k', duration: 30, fps: 30, encoded: true });
      assert.ok(Number.isInteger(outputSize) && outputSize >= 10000 && outputSize < 60000, String(outputSize));
      assert.match(checksum, HEX64);
    },
  },
  {
    name: 'encodeVideo by default: h264, 1080p, 5000k, 60 s',
    handler: 'encodeVideo', data: undefined, waits: 5000,
    check: (r) => assert.deepEqual([r.codec, r.resolution, r.bitrate, r.duration], ['h264', '1080p', '5000k', 60]),
  },
  {
    name: 'trainModel records one history entry per 500 ms epoch',
    handler: 'trainModel', data: { epochs: 3, batchSize: 8, learningRate: 0.1 }, waits: 1500,
    check: (r) => {
      assert.deepEqual([r.epochs, r.batchSize, r.learningRate, r.trained], [3, 8, 0.1, true]);
      assert.deepEqual(r.trainingHistory.map((e) => e.epoch), [1, 2, 3]);
      r.trainingHistory.forEach((e, k) => {
        const decay = Math.exp(-k / 5);
        assert.ok(e.loss >= 0.1 && e.loss < decay + 0.1 && e.accuracy <= 1 && e.accuracy > 1 - decay, JSON.stringify(e));
        assert.equal(e.val_loss, e.loss * 1.1);
        assert.equal(e.val_accuracy, e.accuracy * 0.95);
      });
      assert.deepEqual([r.finalLoss, r.finalAccuracy], [r.trainingHistory[2].loss, r.trainingHistory[2].accuracy]);
    },
  },
  {
    name: 'trainModel by default: 10 epochs, batch 32, rate 0.001',
    handler: 'trainModel', data: { epochs: 0 }, waits: 5000,
    check: (r) => assert.deepEqual([r.epochs, r.batchSize, r.learningRate, r.trainingHistory.length], [10, 32, 0.001, 10]),
  },
  {
    name: 'calculateHash chains SHA-256 whatever algorithm it names',
    handler: 'calculateHash', data: { input: 'abc', algorithm: 'SHA-1', iterations: 3 }, waits: null,
    check: (r) => assert.deepEqual(r, {
      algorithm: 'SHA-1', iterations: 3, input: 'abc...', hash: hashChain('abc', 3), computed: true,
    }),
  },
  {
    name: 'calculateHash with iterations 0 runs the default 1000 links',
    handler: 'calculateHash', data: { input: 'abc', iterations: 0 }, waits: null,
    check: (r) => assert.deepEqual([r.algorithm, r.iterations, r.hash], ['SHA-256', 1000, hashChain('abc', 1000)]),
  },
  {
    name: 'calculateHash by default chains its own random input 1000 times',
    handler: 'calculateHash', data: undefined, waits: null,
    check: (r, startedAt) => {
      const input = r.input.slice(0, -3);
      assert.deepEqual(Object.keys(JSON.parse(input)), ['random', 'timestamp']);
      assert.equal(JSON.parse(input).timestamp, startedAt);
      assert.equal(r.hash, hashChain(input, 1000));
    },
  },
  {
    name: 'compressData packs its input',
    handler: 'compressData', data: { input: 'hello 世界' }, waits: 1000,
    check: (r) => {
      const out = packed('hello 世界');
      assert.deepEqual(r, {
        originalSize: 8, compressedSize: out.length,
        compressionRatio: `${(out.length / 8 * 100).toFixed(2)}%`, compressed: true, checksum: sha256(out),
      });
    },
  },
  {
    name: 'compressData by default packs 10 000 letters and digits into 13 336 characters',
    handler: 'compressData', data: undefined, waits: 1000,
    check: (r) => {
      assert.deepEqual([r.originalSize, r.compressedSize, r.compressionRatio, r.compressed], [10000, 13336, '133.36%', true]);
      assert.match(r.checksum, HEX64);
    },
  },
  {
    name: 'performCompute sums √i · sin i · cos i',
    handler: 'performCompute', data: { complexity: 25000 }, waits: null,
    check: (r) => assertComputed(r, 25000),
  },
  {
    name: 'performCompute by default sums a million terms',
    handler: 'performCompute', data: undefined, waits: null,
    check: (r) => assertComputed(r, 1000000),
  },
];

// One page for the whole file: the handlers are called directly and share
// nothing, and the other checks only read.
test('the executor\'s workloads, generators, rates and start-up lines', async (t) => {
  const session = await openExecutor(rig, t);
  const { page } = session;

  for (const c of HANDLER_CASES) {
    await t.test(c.name, async () => {
      const startedAt = await page.evaluate(([handler, data]) => {
        __track(realTaskExecutor[handler](data));
        return Date.now();
      }, [c.handler, c.data]);
      let run;
      if (c.waits === null) {
        run = await drive(page);
      } else {
        await page.clock.runFor(c.waits - 1);
        assert.ok(await stillRunning(page), 'settled before its wait had passed');
        await page.clock.runFor(1);
        run = await outcome(page);
      }
      assert.equal(run.error, undefined);
      c.check(run.value, startedAt);
    });
  }

  await t.test('generateSampleData and generateLargeString draw from their ranges', async () => {
    const drawn = await page.evaluate(() => ({
      numbers: realTaskExecutor.generateSampleData(500),
      text: realTaskExecutor.generateLargeString(5000),
    }));
    assert.equal(drawn.numbers.length, 500);
    assert.ok(drawn.numbers.every((x) => x >= 0 && x < 100));
    assert.equal(new Set(drawn.numbers).size, 500);
    assert.match(drawn.text, /^[A-Za-z0-9]{5000}$/);
    // All 62 letters and digits turn up in 5000 draws.
    assert.equal(new Set(drawn.text).size, 62);
  });

  await t.test('calculateEarnings pays by type per second with exactly 4 decimals', async () => {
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

  await t.test('the script announces itself and the eight types, and isSupported knows exactly those', async () => {
    const texts = session.consoleMessages.map((m) => m.text);
    assert.ok(texts.includes('✅ 真实任务执行引擎已加载'));
    assert.ok(texts.includes('📋 支持的任务类型: image_processing, data_analysis, ai_inference, video_encoding, '
      + 'model_training, compute, hash_calculation, data_compression'));
    const supported = await page.evaluate(() => ['compute', 'hash_calculation', 'Compute', 'task_compute', '', undefined]
      .map((type) => realTaskExecutor.isSupported(type)));
    assert.deepEqual(supported, [true, true, false, false, false, false]);
  });
});
