// The task sandbox: its records, the time limit that aborts and stops the
// work, and the machine load it samples while the work runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openPaused, logLines, until } from './core-helpers.mjs';

const rig = useRig();

// A stand-in for the host bridge: every call is counted, and the answer to
// get_system_info is whatever window.__hostAnswer() gives at the time.
function fakeHost(page) {
  return page.addInitScript(() => {
    window.__hostCalls = 0;
    window.__hostAnswer = () => Promise.resolve({ cpu_usage: 37.5, memory_used: 123456789 });
    window.__ZEQ__ = {
      invoke(cmd) {
        if (cmd !== 'get_system_info') return Promise.reject(`unexpected command ${cmd}`);
        window.__hostCalls += 1;
        return window.__hostAnswer();
      },
    };
  });
}

async function openSandbox(t, options = {}) {
  const session = await openPaused(rig, t, { beforeLoad: fakeHost, ...options });
  // The performance views ask the host for load figures on timers of their
  // own; they are kept quiet so that only the sandbox's questions are counted.
  await session.page.evaluate(() => { machineLoad.read = () => Promise.resolve(null); });
  return session;
}

// Starts a sandboxed run in the page; its outcome lands in window.__outcomes[name].
function startRun(page, name, taskId, workSource) {
  return page.evaluate(([n, id, source]) => {
    window.__outcomes = window.__outcomes || {};
    // eslint-disable-next-line no-new-func
    const work = new Function(`return (${source});`)();
    securitySandbox.executeInSandbox(id, work).then(
      (result) => { window.__outcomes[n] = { result }; },
      (error) => { window.__outcomes[n] = { error: error.message, sameError: error === window.__thrown }; });
  }, [name, taskId, workSource]);
}

const outcome = (page, name) => page.evaluate((n) => (window.__outcomes || {})[n], name);
const record = (page, id) => page.evaluate((i) => securitySandbox.getSandboxStatus(i) || null, id);
const hostCalls = (page) => page.evaluate(() => window.__hostCalls);
const linesAbout = async (page, id) => (await logLines(page)).filter(([, m]) => m.includes(` ${id} `));

test('a run that ends in 2 s completes with its result, is sampled from the host every second and its record goes 5000 ms later', async (t) => {
  const { page } = await openSandbox(t);
  await page.evaluate(() => Object.defineProperty(performance, 'memory', { configurable: true, value: { usedJSHeapSize: 10000000 } }));
  await startRun(page, 'quick', 'ok-1', `(signal) => {
    window.__signalSeen = signal instanceof AbortSignal && !signal.aborted;
    return new Promise((resolve) => setTimeout(() => resolve({ answer: 42 }), 2000));
  }`);
  // Other scripts may ask the host too; only the sandbox's questions count here.
  const callsBefore = await hostCalls(page);
  assert.equal((await record(page, 'ok-1')).status, 'running');
  assert.deepEqual((await record(page, 'ok-1')).resources,
    { cpuUsage: null, memoryUsage: null, startTime: CLOCK_START }, 'nothing is measured before the first sample');

  await page.clock.runFor(1000);
  await until(page, () => securitySandbox.getSandboxStatus('ok-1').resources.cpuUsage !== null);
  const sampled = (await record(page, 'ok-1')).resources;
  assert.deepEqual([sampled.cpuUsage, sampled.memoryUsage], [37.5, 10000000 / 1048576]);

  await page.clock.runFor(1000);
  await until(page, () => window.__outcomes.quick);
  assert.deepEqual(await outcome(page, 'quick'), { result: { answer: 42 } });
  assert.equal(await page.evaluate(() => window.__signalSeen), true);
  assert.equal((await record(page, 'ok-1')).status, 'completed');
  assert.deepEqual(await linesAbout(page, 'ok-1'), [['success', '✅ 任务 ok-1 在沙盒中执行成功']]);

  const calls = await hostCalls(page);
  assert.equal(calls - callsBefore, 2, 'one sample a second');
  await page.clock.runFor(4999);
  assert.equal((await record(page, 'ok-1')).status, 'completed');
  await page.clock.runFor(1);
  assert.equal(await record(page, 'ok-1'), null);
  assert.equal(await hostCalls(page), calls, 'sampling went on after the work ended');
});

test('at the time limit the run fails with 任务超时 at once, the work is aborted and stops, sampling stops and a late result changes nothing', async (t) => {
  const { page } = await openSandbox(t);
  // One work obeys its signal (and counts its steps); the other ignores it
  // and resolves long after the limit.
  await startRun(page, 'obeys', 'slow-1', `(signal) => new Promise((resolve, reject) => {
    window.__signal = signal;
    window.__steps = 0;
    const id = setInterval(() => {
      if (signal.aborted) { clearInterval(id); reject(signal.reason); return; }
      window.__steps += 1;
    }, 1000);
  })`);
  await startRun(page, 'ignores', 'slow-2', `() => new Promise((resolve) => setTimeout(() => resolve('late result'), 400000))`);

  await page.clock.runFor(299999);
  assert.equal(await outcome(page, 'obeys'), undefined);
  assert.equal(await page.evaluate(() => window.__signal.aborted), false);
  await page.clock.runFor(1);
  await until(page, () => window.__outcomes.obeys && window.__outcomes.ignores);
  assert.equal((await outcome(page, 'obeys')).error, '任务超时');
  assert.equal((await outcome(page, 'ignores')).error, '任务超时');
  assert.deepEqual(await page.evaluate(() => [window.__signal.aborted, window.__signal.reason.message]), [true, '任务超时']);
  for (const id of ['slow-1', 'slow-2']) {
    assert.equal((await record(page, id)).status, 'failed');
    assert.deepEqual(await linesAbout(page, id), [['error', `❌ 沙盒任务 ${id} 执行失败: 任务超时`]]);
  }

  const steps = await page.evaluate(() => window.__steps);
  const calls = await hostCalls(page);
  assert.ok(steps >= 299, String(steps));
  await page.clock.runFor(5000);
  assert.equal(await record(page, 'slow-1'), null);
  // The ignoring work resolves at 400 000 ms: nothing may call that a success.
  await page.clock.runFor(100000);
  assert.equal(await page.evaluate(() => window.__steps), steps, 'the aborted work kept running');
  assert.equal(await hostCalls(page), calls, 'sampling went on after the time limit');
  assert.equal((await outcome(page, 'ignores')).error, '任务超时');
  assert.ok(!(await logLines(page)).some(([, m]) => m.startsWith('✅ 任务 slow-')), 'a late result was logged as a success');
});

test('a failing work marks the record failed, logs it and passes the same error on', async (t) => {
  const { page } = await openSandbox(t);
  await startRun(page, 'fails', 'bad-1', `() => new Promise((resolve, reject) => setTimeout(() => {
    window.__thrown = new Error('训练失败');
    reject(window.__thrown);
  }, 1500))`);
  await page.clock.runFor(1500);
  await until(page, () => window.__outcomes.fails);
  assert.deepEqual(await outcome(page, 'fails'), { error: '训练失败', sameError: true });
  assert.equal((await record(page, 'bad-1')).status, 'failed');
  assert.deepEqual(await linesAbout(page, 'bad-1'), [['error', '❌ 沙盒任务 bad-1 执行失败: 训练失败']]);
  const calls = await hostCalls(page);
  await page.clock.runFor(3000);
  assert.equal(await hostCalls(page), calls, 'sampling went on after the work failed');
});

test('the machine-load sample holds only measured figures: the host processor figure and the page heap in MB, else null', async (t) => {
  const { page } = await openSandbox(t);
  const cases = [
    { name: 'host answers', host: 'ok', heap: 52428800, want: { cpuUsage: 37.5, memoryUsage: 50 } },
    { name: 'host refuses', host: 'reject', heap: 1048576, want: { cpuUsage: null, memoryUsage: 1 } },
    { name: 'figure is text', host: 'text', heap: null, want: { cpuUsage: null, memoryUsage: null } },
    { name: 'answer is null', host: 'null', heap: Number.NaN, want: { cpuUsage: null, memoryUsage: null } },
    { name: 'no host', host: 'none', heap: 0, want: { cpuUsage: null, memoryUsage: 0 } },
  ];
  for (const c of cases) {
    const got = await page.evaluate(async ({ host, heap }) => {
      window.__hostAnswer = {
        ok: () => Promise.resolve({ cpu_usage: 37.5 }),
        reject: () => Promise.reject('请求失败: bridge down'),
        text: () => Promise.resolve({ cpu_usage: '37.5' }),
        null: () => Promise.resolve(null),
      }[host];
      if (host === 'none') delete window.__ZEQ__;
      Object.defineProperty(performance, 'memory', {
        configurable: true,
        value: heap === null ? undefined : { usedJSHeapSize: heap },
      });
      return sampleMachineLoad();
    }, { host: c.host, heap: c.heap });
    assert.deepEqual(got, c.want, c.name);
  }
});

test('lowered limits warn on measured figures above them and never on missing ones', async (t) => {
  const { page } = await openSandbox(t);
  await page.evaluate(() => securitySandbox.setResourceLimits({ cpu: 50, memory: 40 }));
  assert.deepEqual(await page.evaluate(() => securitySandbox.resourceLimits), { cpu: 50, memory: 40, timeout: 300000 });
  assert.deepEqual((await logLines(page)).at(-1), ['info', '🔧 沙盒资源限制已更新']);

  await page.evaluate(() => {
    window.__hostAnswer = () => Promise.resolve({ cpu_usage: 65.26 });
    Object.defineProperty(performance, 'memory', { configurable: true, value: { usedJSHeapSize: 41.25 * 1048576 } });
  });
  await startRun(page, 'hot', 'hot-1', `() => new Promise((resolve) => setTimeout(resolve, 1500))`);
  await page.clock.runFor(1000);
  await until(page, () => logs.some((l) => l.level === 'warn'));
  assert.deepEqual((await logLines(page)).filter(([level]) => level === 'warn'), [
    ['warn', '⚠️ 任务 hot-1 CPU使用率过高: 65.3%'],
    ['warn', '⚠️ 任务 hot-1 内存使用过高: 41.3MB'],
  ]);

  // Nothing measurable: the figures read null and nothing is said.
  await page.evaluate(() => {
    window.__hostAnswer = () => Promise.reject('请求失败');
    Object.defineProperty(performance, 'memory', { configurable: true, value: undefined });
  });
  await startRun(page, 'blind', 'blind-1', `() => new Promise((resolve) => setTimeout(resolve, 2500))`);
  await page.clock.runFor(2000);
  await until(page, () => window.__outcomes.hot);
  assert.deepEqual((await record(page, 'blind-1')).resources,
    { cpuUsage: null, memoryUsage: null, startTime: CLOCK_START + 1000 });
  assert.equal((await logLines(page)).filter(([level]) => level === 'warn').length, 2);
});
