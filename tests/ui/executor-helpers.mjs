// Helpers shared by the task executor's UI tests. Not a test file itself.
//
// The page clock is paused: a workload's waits pass only when a test moves
// the clock, and its outcome is kept in the page (window.__run) so the test
// can read it without awaiting a promise that needs the clock to move.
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
