// Power saving: the "节能模式" switch lengthens the automation service's
// heartbeat and pull to 60 s at once (its running timers are restarted), and
// unticking it brings back 30 s; the main heartbeat and pull keep theirs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openMachine, runSettled } from './core-helpers.mjs';
import { serveSession } from './sign-in-helpers.mjs';
import { setSwitch, logOf, recordNotifications } from './advanced-helpers.mjs';

const rig = useRig();

// Seconds after start-up of each recorded request of one kind: the
// automation service's pull (POST) and heartbeat (its record counts running
// tasks), and the main pull (GET with the node id).
function secondsOf(page, kind) {
  return page.evaluate(([start, wanted]) => {
    const kinds = {
      automationPull: (f) => f.url.endsWith('/compute/tasks/pull') && f.method === 'POST',
      automationBeat: (f) => f.url.endsWith('/compute/clients/heartbeat') && String(f.body).includes('"activeTasks"'),
      mainPull: (f) => f.url.includes('/compute/tasks/pull?') && f.method === 'GET',
    };
    return window.__fetches.filter(kinds[wanted]).map((f) => (f.at - start) / 1000);
  }, [CLOCK_START, kind]);
}

test('power saving restarts the automation timers at 60 s at once, and 30 s again when it is turned off', async (t) => {
  const { page } = await openMachine(rig, t, {
    storage: { token: 'tok-power', nodeId: 'node-power', user: { username: 'alice' } },
    beforeLoad: async (p) => {
      serveSession(rig.service);
      await recordNotifications(p);
    },
  });
  await page.click('.nav-item[data-tab="settings"]');
  await page.click('#settings-tab .settings-tab-btn[data-tab="advanced"]');

  await runSettled(page, 10000, 5000);
  await setSwitch(page, 'enable-power-saving', true);
  await runSettled(page, 65000, 5000);
  await setSwitch(page, 'enable-power-saving', false);
  await runSettled(page, 35000, 5000);

  // Started 3 s after load; on at 10 s, off at 75 s.
  assert.deepEqual(await secondsOf(page, 'automationPull'), [3, 70, 105]);
  assert.deepEqual(await secondsOf(page, 'automationBeat'), [3, 70, 105]);
  assert.deepEqual(await secondsOf(page, 'mainPull'), [0, 30, 60, 90]);

  assert.deepEqual(await page.evaluate(() => [PRODUCTION_CONFIG.HEARTBEAT_INTERVAL, PRODUCTION_CONFIG.TASK_PULL_INTERVAL]), [30000, 30000]);
  assert.deepEqual((await logOf(page, ['info'])).map(([, m]) => m).filter((m) => m.includes('节能模式')),
    ['🌿 节能模式已启用', '⚡ 节能模式已禁用']);
  assert.deepEqual(await page.evaluate(() => window.__shown.filter((n) => n.title === '节能模式')),
    [{ title: '节能模式', body: '已启用节能模式，降低资源消耗' }]);
});

test('turning power saving on twice or off while off changes nothing', async (t) => {
  const { page } = await openMachine(rig, t);
  const states = await page.evaluate(() => {
    const seen = [];
    const read = () => [powerSaving.enabled, PRODUCTION_CONFIG.HEARTBEAT_INTERVAL, PRODUCTION_CONFIG.TASK_PULL_INTERVAL];
    powerSaving.disable();
    seen.push(read());
    powerSaving.enable();
    powerSaving.enable();
    seen.push(read());
    powerSaving.toggle();
    seen.push(read());
    return seen;
  });
  assert.deepEqual(states, [[false, 30000, 30000], [true, 60000, 60000], [false, 30000, 30000]]);
  assert.deepEqual((await logOf(page, ['info'])).map(([, m]) => m).filter((m) => m.includes('节能模式')),
    ['🌿 节能模式已启用', '⚡ 节能模式已禁用']);
});
