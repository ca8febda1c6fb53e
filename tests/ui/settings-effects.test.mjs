// Saved settings that take effect: the task queue's limit and the desktop
// notifications.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openSettings, saveWith } from './settings-helpers.mjs';

const rig = useRig();

test('the saved concurrency is the queue\'s limit at once; waiting tasks start when it is raised', async (t) => {
  const { page } = await openSettings(rig, t);
  // Tasks that run until the test ends, so the running count shows the limit.
  await page.evaluate(() => {
    realTaskExecutor.executeRealTask = () => new Promise(() => {});
    for (let i = 1; i <= 4; i++) globalTaskQueue.addTask({ id: `t${i}`, task_type: 'hash' });
  });
  const running = () => page.evaluate(() => globalTaskQueue.getRunningTasks().length);
  // Each processing loop starts one task while there is room (every pull and
  // every finished task starts a loop); five loops fill whatever room there is.
  const moreLoops = () => page.evaluate(() => { for (let i = 0; i < 5; i++) processPendingTasks(); });
  const cases = [
    // typed, the limit, running once saved, running after more loops
    ['1', 1, 1, 1],
    ['2', 2, 2, 2],
    // Stored as typed, held to the field's 1 to 10.
    ['50', 10, 3, 4],
  ];
  for (const [typed, limit, afterSave, afterLoops] of cases) {
    await saveWith(page, { 'max-concurrent': typed });
    assert.equal(await page.evaluate(() => globalTaskQueue.maxConcurrent), limit, typed);
    // A raised limit starts a waiting task at once.
    assert.equal(await running(), afterSave, `${typed}: once saved`);
    await moreLoops();
    assert.equal(await running(), afterLoops, `${typed}: after more loops`);
    // A queue made later (the next start) takes the saved limit too.
    assert.equal(await page.evaluate(() => new TaskQueue().maxConcurrent), limit, typed);
  }
});

test('each notification setting switches its own desktop notifications on and off', async (t) => {
  const { page } = await openSettings(rig, t, {
    beforeLoad: (p) => p.addInitScript(() => {
      window.__shown = [];
      class FakeNotification {
        constructor(title) { window.__shown.push(title); }
        addEventListener() {}
      }
      FakeNotification.permission = 'granted';
      FakeNotification.requestPermission = async () => 'granted';
      window.Notification = FakeNotification;
    }),
  });
  const cases = [
    ['notify-task', () => notificationManager.notifyTaskComplete('t1', '0.5000'), '任务完成'],
    ['notify-earning', () => notificationManager.notifyEarnings('1.2500'), '收益到账'],
    ['notify-error', () => notificationManager.notifyWarning('磁盘已满'), '⚠️ 警告'],
  ];
  for (const [id, send, title] of cases) {
    for (const on of [false, true]) {
      await saveWith(page, { [id]: on });
      await page.evaluate(() => { window.__shown.length = 0; });
      await page.evaluate(send);
      assert.deepEqual(await page.evaluate(() => window.__shown), on ? [title] : [], `${id} ${on}`);
    }
  }
});
