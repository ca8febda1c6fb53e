// Saved heartbeat and task-pull settings drive both runners of a restored
// session at once: the page's background services and the automation
// service. Each case sets the controls, saves, and counts what the service
// is sent over the next 125 s of the page's clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { runSettled } from './core-helpers.mjs';
import { openRunning, runnerCounts, saveWith, SETTLE_STEP_MS } from './settings-helpers.mjs';

const rig = useRig();

const WINDOW_MS = 125_000;

test('heartbeat and pull periods and switches take effect when saved, in both runners', async (t) => {
  const { page, service } = await openRunning(rig, t);
  const cases = [
    { name: 'saved as shown', set: {}, expect: { mainBeat: 4, autoBeat: 4, mainPull: 4, autoPull: 4 } },
    { name: 'heartbeat every 60 s', set: { 'heartbeat-interval': '60' }, expect: { mainBeat: 2, autoBeat: 2, mainPull: 4, autoPull: 4 } },
    { name: 'no automatic heartbeat', set: { 'auto-heartbeat': false }, expect: { mainBeat: 0, autoBeat: 0, mainPull: 4, autoPull: 4 } },
    { name: 'heartbeat back on, pull every 40 s', set: { 'auto-heartbeat': true, 'heartbeat-interval': '30', 'task-interval': '40' }, expect: { mainBeat: 4, autoBeat: 4, mainPull: 3, autoPull: 3 } },
    { name: 'no automatic pull', set: { 'auto-pull': false }, expect: { mainBeat: 4, autoBeat: 4, mainPull: 0, autoPull: 0 } },
    // A value outside the field's range is stored as typed but run within it.
    { name: 'pull back on at 5 s, run at 10 s', set: { 'auto-pull': true, 'task-interval': '5' }, expect: { mainBeat: 4, autoBeat: 4, mainPull: 12, autoPull: 12 } },
  ];
  for (const { name, set, expect } of cases) {
    await saveWith(page, set);
    // Nothing is sent early: the new timers start at the save.
    const since = service.requests.length;
    await runSettled(page, WINDOW_MS, SETTLE_STEP_MS);
    assert.deepEqual(runnerCounts(service, since), expect, name);
  }
});
