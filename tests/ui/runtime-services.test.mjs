// The page-wide runtime services, part one: cache, scheduler, text packing,
// worker pool and timing records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openPaused, logLines, until, untilConsole } from './core-helpers.mjs';

const rig = useRig();

test('the cache keeps the newest 100 keys in insertion order, and an entry lives exactly its ttl', async (t) => {
  const { page } = await openPaused(rig, t);
  const fill = await page.evaluate(() => {
    const empty = cacheManager.getStats();
    for (let i = 1; i <= 101; i += 1) cacheManager.set(`k${i}`, i);
    const after101 = { k1: cacheManager.get('k1'), k2: cacheManager.get('k2'), k101: cacheManager.get('k101'), stats: cacheManager.getStats() };
    // Setting a key again gives it a new value but not a new place.
    cacheManager.set('k2', 'two');
    cacheManager.set('k102', 102);
    return { empty, after101, k2: cacheManager.get('k2'), k3: cacheManager.get('k3'), size: cacheManager.cache.size };
  });
  assert.deepEqual(fill.empty, { size: 0, maxSize: 100, usage: '0.0%' });
  assert.deepEqual(fill.after101, { k1: null, k2: 2, k101: 101, stats: { size: 100, maxSize: 100, usage: '100.0%' } });
  assert.deepEqual([fill.k2, fill.k3, fill.size], [null, 3, 100], 'a re-set key moved to the back of the eviction order');

  await page.evaluate(() => {
    cacheManager.clear();
    cacheManager.set('short', 'v', 1000);
    cacheManager.set('long', 'w');
  });
  assert.deepEqual((await logLines(page)).at(-1), ['info', '🧹 缓存已清空']);
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => cacheManager.get('short')), 'v', 'valid at the very ms of its expiry');
  await page.clock.runFor(1);
  assert.deepEqual(await page.evaluate(() => [cacheManager.get('short'), cacheManager.cache.has('short'), cacheManager.getStats().usage]),
    [null, false, '1.0%']);
  await page.clock.runFor(300000 - 1001);
  assert.equal(await page.evaluate(() => cacheManager.get('long')), 'w');
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => cacheManager.get('long')), null, 'the default ttl is five minutes');
});

test('the scheduler scores by weight, revenue and duration and hands out the highest first, ties in the order added', async (t) => {
  const { page } = await openPaused(rig, t);
  const got = await page.evaluate(() => {
    const given = { id: 'a' };
    smartScheduler.addTask(given);
    smartScheduler.addTask({ id: 'low-rich', estimatedRevenue: 20 }, 'low');
    smartScheduler.addTask({ id: 'high-plain' }, 'high');
    smartScheduler.addTask({ id: 'high-est', estimatedRevenue: 0.5, estimatedDuration: 180 }, 'high');
    smartScheduler.addTask({ id: 'odd' }, 'urgent');
    const scores = Object.fromEntries(smartScheduler.queue.map((s) => [s.id, s.score.toFixed(4)]));
    const length = smartScheduler.getQueueLength();
    const order = [];
    for (let next = smartScheduler.getNextTask(); next; next = smartScheduler.getNextTask()) order.push(next.id);
    // The same tie added the other way round.
    smartScheduler.addTask({ id: 'high-plain' }, 'high');
    smartScheduler.addTask({ id: 'low-rich', estimatedRevenue: 20 }, 'low');
    const first = smartScheduler.getNextTask();
    smartScheduler.getNextTask();
    return { scores, length, order, empty: smartScheduler.getNextTask() === undefined, given, first };
  });
  assert.deepEqual(got.scores, {
    a: '250.0000', 'low-rich': '350.0000', 'high-plain': '350.0000', 'high-est': '305.2778', odd: '250.0000',
  });
  assert.equal(got.length, 5);
  assert.deepEqual(got.order, ['low-rich', 'high-plain', 'high-est', 'a', 'odd']);
  assert.equal(got.empty, true);
  assert.deepEqual(got.given, { id: 'a' }, 'the given task was changed instead of copied');
  assert.deepEqual([got.first.id, got.first.priority, got.first.weight, got.first.addedAt], ['high-plain', 'high', 3, CLOCK_START]);
});

test('compress and decompress round-trip any text, including non-ASCII; failures hand the text back unchanged', async (t) => {
  const session = await openPaused(rig, t);
  const { page } = session;
  const texts = ['', 'abc', 'a b&c=d%/?#\n\t', '边缘算力 ZEQ ✓ 😀', 'x'.repeat(3) + '\u00e9\u0000'];
  const got = await page.evaluate((list) => list.map((text) => {
    const packed = compressionService.compress(text);
    return { packed, back: compressionService.decompress(packed) };
  }), texts);
  texts.forEach((text, i) => {
    assert.equal(got[i].back, text, JSON.stringify(text));
    assert.equal(got[i].packed, Buffer.from(encodeURIComponent(text), 'latin1').toString('base64'), JSON.stringify(text));
  });
  assert.equal(got[0].packed, '');
  assert.equal(got[1].packed, 'YWJj');

  const large = await page.evaluate(() => {
    const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
    const input = Array.from({ length: 10000 }, (_, i) => letters[(i * 7) % letters.length]).join('');
    const packed = compressionService.compress(input);
    return { length: packed.length, ratio: (packed.length / input.length * 100).toFixed(2) + '%', same: compressionService.decompress(packed) === input };
  });
  assert.deepEqual(large, { length: 13336, ratio: '133.36%', same: true });

  const failures = await page.evaluate(() => ({
    surrogate: compressionService.compress('a\uD800b') === 'a\uD800b',
    notBase64: compressionService.decompress('@@ not base64 @@'),
    notUri: compressionService.decompress(btoa('%E4%B8')),
  }));
  assert.deepEqual(failures, { surrogate: true, notBase64: '@@ not base64 @@', notUri: btoa('%E4%B8') });
  await untilConsole(session, '压缩失败:');
  await untilConsole(session, '解压失败:', { nth: 2 });

  const objects = await page.evaluate(() => {
    const value = { task: '压缩', list: [1, 'two', null], nested: { ok: true } };
    const back = compressionService.decompressObject(compressionService.compressObject(value));
    let raised = null;
    try { compressionService.decompressObject(compressionService.compress('not json')); } catch (error) { raised = error.name; }
    return { back, raised };
  });
  assert.deepEqual(objects, { back: { task: '压缩', list: [1, 'two', null], nested: { ok: true } }, raised: 'SyntaxError' });
});

test('the worker pool runs four at once; the fifth starts when one ends', async (t) => {
  const { page } = await openPaused(rig, t);
  await page.evaluate(() => {
    Math.random = () => 0;
    window.__done = [];
    for (let i = 1; i <= 5; i += 1) workerPool.execute({ id: i }).then((r) => window.__done.push([i, r]));
  });
  const state = () => page.evaluate(() => [workerPool.activeWorkers, workerPool.taskQueue.length, window.__done.length]);
  assert.deepEqual(await state(), [4, 1, 0]);
  await page.clock.runFor(999);
  assert.deepEqual(await state(), [4, 1, 0]);
  await page.clock.runFor(1);
  await until(page, () => window.__done.length === 4);
  assert.deepEqual(await state(), [1, 0, 4]);
  await page.clock.runFor(1000);
  await until(page, () => window.__done.length === 5);
  assert.deepEqual(await page.evaluate(() => window.__done), [1, 2, 3, 4, 5].map((i) => [i, { status: 'success', result: 'Task completed' }]));
  assert.deepEqual(await state(), [0, 0, 5]);
});

test('timing records keep the newest 100; measure records successes and failures and passes the outcome on', async (t) => {
  const { page } = await openPaused(rig, t);
  const got = await page.evaluate(() => {
    const empty = performanceMonitor.getStats();
    for (let i = 1; i <= 101; i += 1) performanceMonitor.record(i % 2 ? 'task_compute' : 'task_data_analysis', i);
    return {
      empty,
      length: performanceMonitor.metrics.length,
      newest: performanceMonitor.metrics[0],
      oldest: performanceMonitor.metrics.at(-1).duration,
      compute: performanceMonitor.getStats('task_compute'),
      all: performanceMonitor.getStats(),
      none: performanceMonitor.getStats('task_video_encoding'),
    };
  });
  assert.equal(got.empty, null);
  assert.equal(got.length, 100);
  assert.deepEqual(got.newest, { name: 'task_compute', duration: 101, metadata: {}, timestamp: CLOCK_START });
  assert.equal(got.oldest, 2);
  assert.deepEqual(got.compute, { avg: 52, min: 3, max: 101, count: 50 });
  assert.deepEqual(got.all, { avg: 51.5, min: 2, max: 101, count: 100 });
  assert.equal(got.none, null);

  await page.evaluate(() => {
    window.__measured = {};
    performanceMonitor.measure('ok', () => new Promise((resolve) => setTimeout(() => resolve('value'), 250)))
      .then((v) => { window.__measured.ok = v; });
    performanceMonitor.measure('bad', () => new Promise((resolve, reject) => setTimeout(() => reject(new Error('坏了')), 400)))
      .catch((e) => { window.__measured.bad = e.message; });
  });
  await page.clock.runFor(400);
  await until(page, () => window.__measured.bad);
  assert.deepEqual(await page.evaluate(() => window.__measured), { ok: 'value', bad: '坏了' });
  assert.deepEqual(await page.evaluate(() => performanceMonitor.metrics.slice(0, 2).map((m) => [m.name, m.duration, m.metadata])), [
    ['bad', 400, { status: 'error', error: '坏了' }],
    ['ok', 250, { status: 'success' }],
  ]);
});
