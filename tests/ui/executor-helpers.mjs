// Helpers shared by the task executor's UI tests. Not a test file itself.
//
// The page clock is paused: a scripted host's answers come only when a test
// moves the clock, and a run's outcome is kept in the page (window.__run) so
// the test can read it without awaiting a promise that needs the clock to move.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { until } from './core-helpers.mjs';

export const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

export const HEX64 = /^[0-9a-f]{64}$/;

/** The SHA-256 chain the hash workload must produce. */
export function hashChain(input, links) {
  let hash = sha256(input);
  for (let i = 0; i < links; i++) hash = sha256(hash + i);
  return hash;
}

/** The text packing of the compression workload, computed here. */
export const packed = (text) => Buffer.from(encodeURIComponent(text), 'utf8').toString('base64');

/**
 * Checks the general computation's sum against node's. The two engines'
 * sin and cos may differ in the last bit, so the sum is compared closely
 * rather than exactly; the checksum must be that of the page's own sum.
 */
export function assertComputed(result, complexity) {
  let expected = 0;
  for (let i = 0; i < complexity; i++) expected += Math.sqrt(i) * Math.sin(i) * Math.cos(i);
  assert.ok(Math.abs(result.result - expected) <= 1e-9 * Math.max(1, Math.abs(expected)),
    `sum ${result.result}, expected ${expected}`);
  assert.deepEqual(result, { complexity, result: result.result, computed: true, checksum: sha256(String(result.result)) });
}

/** rig.open with the clock paused, a node id stored and the run recorder installed. */
export async function openExecutor(rig, t, options = {}) {
  const session = await rig.open(t, { clock: true, storage: { nodeId: 'node-7' }, ...options });
  await session.page.evaluate(() => {
    window.__track = (promise) => {
      window.__run = { settled: false };
      promise.then(
        (value) => { window.__run = { settled: true, value, at: Date.now() }; },
        (error) => { window.__run = { settled: true, error: error && error.message, at: Date.now() }; });
    };
  });
  return session;
}

export const runState = (page) => page.evaluate(() => window.__run);

/** Waits in real time, without moving the page clock, until the run settles. */
export function outcome(page) {
  return until(page, () => window.__run.settled && window.__run, undefined, { what: 'the run settled' });
}

/** Moves the clock in steps until the run settles (workloads with many short waits). */
export async function drive(page, step = 50, limit = 2000) {
  for (let i = 0; i < limit; i++) {
    const run = await runState(page);
    if (run.settled) return run;
    await page.clock.runFor(step);
  }
  throw new Error('the run never settled');
}

/** True when the run has not settled: one whose wait has not passed cannot, however long we look. */
export async function stillRunning(page) {
  await new Promise((ok) => setTimeout(ok, 100));
  return !(await runState(page)).settled;
}

/** The page's console lines containing `text`. */
export const consoleLines = (session, text) =>
  session.consoleMessages.filter((m) => m.text.includes(text)).map((m) => m.text);

/**
 * The host bridge as the client's init script defines it, scripted. Runs in
 * the page (page.evaluate or page.addInitScript). Every call is recorded in
 * window.__hostCalls as [command, args]; window.__hostPlan says what the host
 * does and may be changed at any time:
 *   runs: { [type]: answer }, run: the answer for other types; an answer is
 *     { result, seconds, cpuSeconds, afterMs } (resolved after afterMs of page
 *     time), { fail: text, afterMs } or { never: true };
 *   power: what get_power_state answers ({ onBattery: false, known: true });
 *   systemInfo: what get_system_info answers;
 *   record: false keeps no record of the calls (a long run would pile them up).
 * cancel_task ends the named run as the host does: its run_task rejects with
 * "任务已取消".
 */
export function hostScript(plan) {
  window.__hostCalls = [];
  window.__hostPlan = plan;
  const pending = new Map();
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const invoke = (command, args) => {
    const now = window.__hostPlan;
    if (now.record !== false) window.__hostCalls.push([command, copy(args)]);
    switch (command) {
      case 'get_system_info':
        return Promise.resolve(copy(now.systemInfo ?? null));
      case 'get_power_state':
        return Promise.resolve(copy(now.power ?? { onBattery: false, known: true }));
      case 'cancel_task': {
        const run = pending.get(args.taskId);
        if (run) run.reject(new Error('任务已取消'));
        return Promise.resolve(null);
      }
      case 'run_task': {
        const answer = (now.runs && now.runs[args.type]) || now.run;
        if (!answer) return Promise.reject(new Error(`no answer scripted for ${args.type}`));
        return new Promise((resolve, reject) => {
          const settle = () => {
            pending.delete(args.taskId);
            if (answer.fail) reject(new Error(answer.fail));
            else resolve({ result: copy(answer.result), seconds: answer.seconds, cpuSeconds: answer.cpuSeconds ?? answer.seconds });
          };
          pending.set(args.taskId, { reject: (e) => { pending.delete(args.taskId); reject(e); } });
          if (answer.never) return;
          if (answer.afterMs) setTimeout(settle, answer.afterMs);
          else settle();
        });
      }
      default:
        return Promise.reject(new Error(`unknown command ${command}`));
    }
  };
  window.__ZEQ__ = { invoke };
}

/** Installs the scripted host in a loaded page. */
export const installHost = (page, plan = {}) => page.evaluate(hostScript, plan);

/** Installs the scripted host before the page's scripts run. */
export const installHostBeforeLoad = (page, plan = {}) => page.addInitScript(hostScript, plan);

/** The recorded host calls of one command, their arguments only. */
export const hostCalls = (page, command) =>
  page.evaluate((c) => window.__hostCalls.filter(([name]) => name === c).map(([, args]) => args), command);
