// The status island: running time, task counts, the latency probe and the
// heartbeat indicator.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, until, recordFetches, fetchesTo, stubTaskPipeline, runSettled } from './core-helpers.mjs';

const rig = useRig();

const GREEN = 'rgb(16, 185, 129)';
const ORANGE = 'rgb(245, 158, 11)';
const RED = 'rgb(239, 68, 68)';

function ping(page) {
  return page.evaluate(() => {
    const e = document.getElementById('ping');
    return [e.textContent, e.style.color];
  });
}

// Health probes answer after a delay on the page clock, fail, or never answer
// (until their abort signal fires), as window.__probe says; other requests
// go out as usual.
function scriptedProbes(page) {
  return page.addInitScript(() => {
    window.__probe = { delay: 0 };
    const realFetch = window.fetch.bind(window);
    window.fetch = (input, init = {}) => {
      if (!String(input).endsWith('/health')) return realFetch(input, init);
      const plan = window.__probe;
      return new Promise((resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        if (plan.fail) reject(new TypeError('Failed to fetch'));
        else if (!plan.never) setTimeout(() => resolve(new Response('{}', { status: 404 })), plan.delay);
      });
    };
  });
}

// Starts one probe under the given plan, runs the clock and waits for it.
async function probe(page, plan, run) {
  await page.evaluate((p) => { window.__probe = p; window.__pinged = testPing(); }, plan);
  await page.clock.runFor(run);
  await page.evaluate(() => window.__pinged);
  return ping(page);
}

test('the running time counts from the script\'s start: 01:02:05 after 3 725 000 ms', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: scriptedProbes });
  assert.equal(await page.textContent('#runtime'), '00:00:00');
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#runtime'), '00:00:01');
  await page.clock.fastForward(3725000 - 1000 - 1000);
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#runtime'), '01:02:05');
  // Hours are not wrapped.
  assert.equal(await page.evaluate(() => formatIslandRuntime(100 * 3600000 + 59999)), '100:00:59');
});

test('the task item shows the running and waiting counts of the global queue', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: scriptedProbes });
  // With the task scripts in the page the first tick already replaced the markup's text.
  assert.equal(await page.textContent('#task-status'), '0运行 0等待');
  await stubTaskPipeline(page, { running: 2, waiting: 3 });
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#task-status'), '2运行 3等待');
});

test('the probe colours its latency: green below 100 ms, orange below 300 ms, red from 300 ms', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: scriptedProbes });
  const cases = [[80, GREEN], [99, GREEN], [100, ORANGE], [250, ORANGE], [299, ORANGE], [300, RED], [2999, RED]];
  for (const [delay, colour] of cases) {
    assert.deepEqual(await probe(page, { delay }, delay), [`${delay}ms`, colour], String(delay));
  }
});

test('a failed probe or one unanswered for 3000 ms shows 超时 in red', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: scriptedProbes });
  // Let the probe started at load answer first.
  await page.clock.runFor(1);
  assert.deepEqual(await ping(page), ['0ms', GREEN]);
  assert.deepEqual(await probe(page, { fail: true }, 0), ['超时', RED]);
  assert.deepEqual(await probe(page, { delay: 20 }, 20), ['20ms', GREEN]);

  await page.evaluate(() => { window.__probe = { never: true }; window.__pinged = testPing(); });
  await page.clock.runFor(2999);
  assert.deepEqual(await ping(page), ['20ms', GREEN]);
  await page.clock.runFor(1);
  await page.evaluate(() => window.__pinged);
  assert.deepEqual(await ping(page), ['超时', RED]);
});

test('any reply of the service counts, a 404 included; the probe carries no token', async (t) => {
  const { page, service } = await openPaused(rig, t, {
    storage: { token: 'secret' },
    beforeLoad: async (p) => {
      await recordFetches(p);
      rig.service.reply('GET', '/health', { status: 404, json: { error: 'not here' } });
    },
  });
  await until(page, () => window.__fetches.every((f) => f.settled));
  // The clock is paused, so the round trip reads 0 ms; the colour shows it was measured.
  assert.deepEqual(await ping(page), ['0ms', GREEN]);
  const [health] = service.requestsTo('GET', '/health');
  assert.equal(health.headers.authorization, undefined);
  assert.equal(health.headers['content-type'], undefined);
});

test('a probe starts at once and then every six seconds of one-second ticks', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: recordFetches });
  await runSettled(page, 18000);
  const times = (await fetchesTo(page, '/health')).map((f) => f.at);
  assert.deepEqual(times.map((at) => at - times[0]), [0, 6000, 12000, 18000]);
});

test('the heartbeat indicator follows the reported outcome', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: scriptedProbes });
  const indicator = () => page.evaluate(() => {
    const dot = document.getElementById('node-pulse');
    return [document.getElementById('heartbeat-status').textContent, dot.style.background, dot.style.boxShadow];
  });
  assert.deepEqual(await indicator(), ['心跳正常', '', '']);
  for (const [success, expected] of [
    [false, ['心跳异常', RED, `${RED} 0px 0px 8px`]],
    [true, ['心跳正常', GREEN, `${GREEN} 0px 0px 8px`]],
  ]) {
    await page.evaluate((s) => updateHeartbeatStatus(s), success);
    assert.deepEqual(await indicator(), expected, String(success));
  }
});

test('the dot and the heart change state only on the island tick, together, once a second', async (t) => {
  const { page } = await openPaused(rig, t);
  await page.evaluate(() => showPage('main-page'));
  const states = () => page.evaluate(() => ['#node-pulse', '.heartbeat-icon'].map((selector) => {
    const element = document.querySelector(selector);
    return element.getAnimations().map((a) => a.playState).join() + ' ' + getComputedStyle(element).transform;
  }));
  // Sampled every 100 ms for 4 s: each element changes at the same instants,
  // and those are a whole second apart.
  const changes = [[], []];
  let last = await states();
  for (let at = 100; at <= 4000; at += 100) {
    await page.clock.runFor(100);
    const now = await states();
    now.forEach((state, i) => {
      assert.match(state, /^paused /, 'no animation runs on its own clock');
      if (state !== last[i]) changes[i].push(at);
    });
    last = now;
  }
  assert.deepEqual(changes[1], changes[0], 'the heart changes with the dot');
  assert.ok(changes[0].length >= 3, `the dot changes every second: ${changes[0]}`);
  changes[0].slice(1).forEach((at, i) => assert.equal(at - changes[0][i], 1000));
});
