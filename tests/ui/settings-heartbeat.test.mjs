// The saved heartbeat settings beyond the periods themselves: power saving
// stretching the automation service's saved periods, and the heartbeat
// time-out of both runners.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { runSettled } from './core-helpers.mjs';
import { openRunning, runnerCounts, RUNNERS, saveWith, SETTLE_STEP_MS } from './settings-helpers.mjs';

const rig = useRig();

test('power saving lengthens the saved periods of the automation service in proportion; the page\'s own keep them', async (t) => {
  const { page, service } = await openRunning(rig, t);
  await saveWith(page, { 'heartbeat-interval': '60', 'task-interval': '120' });
  await page.evaluate(() => powerSaving.enable());
  const since = service.requests.length;
  await runSettled(page, 245_000, SETTLE_STEP_MS);
  assert.deepEqual(runnerCounts(service, since), { mainBeat: 4, autoBeat: 2, mainPull: 2, autoPull: 1 });
});

test('the saved heartbeat time-out is how long each runner waits for a heartbeat reply', async (t) => {
  const { page, service } = await openRunning(rig, t);
  await saveWith(page, { 'heartbeat-timeout': '5', 'auto-heartbeat': false });
  service.replyAlways('POST', '/compute/clients/heartbeat', { never: true });
  const routes = [
    ['mainBeat', () => { sendHeartbeat(); }],
    ['autoBeat', () => { automationService.sendHeartbeat(); }],
  ];
  for (const [kind, send] of routes) {
    const sent = () => service.requests.filter(RUNNERS[kind]).length;
    const before = sent();
    await page.evaluate(send);
    await service.waitForRequest(RUNNERS[kind], { nth: before + 1 });
    // Given up at 5 s, tried again a second later.
    await page.clock.runFor(4999);
    assert.equal(sent(), before + 1, `${kind}: still waiting at 4999 ms`);
    await page.clock.runFor(1001);
    await service.waitForRequest(RUNNERS[kind], { nth: before + 2 });
    assert.equal(sent(), before + 2, kind);
  }
});
