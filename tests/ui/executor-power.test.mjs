// Power saving in the client: while "节能模式" is on and the host says the
// machine runs on battery, no new task starts; the tasks wait, none is lost,
// and they start when mains power is back or power saving is turned off. The
// host is asked at most every 30 s, and only while power saving is on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { openExecutor, installHost, hostCalls } from './executor-helpers.mjs';

const rig = useRig();

const HELD = '🔋 使用电池供电，节能模式暂停新任务';
const MAINS_BACK = '🔌 已接通电源，恢复执行新任务';
const SAVING_OFF = '▶️ 节能模式已关闭，恢复执行新任务';
const BATTERY = { onBattery: true, known: true };
const MAINS = { onBattery: false, known: true };
const SUM = { complexity: 1000, result: 1.5, computed: true, checksum: 'ab' };

async function openPowered(t, power, { saving = true } = {}) {
  const session = await openExecutor(rig, t);
  const { page, service } = session;
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  await installHost(page, { power, run: { result: SUM, seconds: 1 } });
  if (saving) await page.evaluate(() => powerSaving.enable());
  return session;
}

// Hands tasks to the automation route; window.__outcomes[id] says how each ended.
function startTasks(page, ids) {
  return page.evaluate((list) => {
    window.__outcomes = window.__outcomes || {};
    for (const id of list) {
      window.__outcomes[id] = 'pending';
      executeRealTask({ id, type: 'compute', data: { complexity: 1000 } })
        .then(() => { window.__outcomes[id] = 'done'; }, (e) => { window.__outcomes[id] = e.message; });
    }
  }, ids);
}

const outcomes = (page) => page.evaluate(() => window.__outcomes);
const powerLines = async (page) => (await logLines(page)).map(([, m]) => m).filter((m) => [HELD, MAINS_BACK, SAVING_OFF].includes(m));

async function untilOutcomes(page, wanted) {
  for (let i = 0; i < 200; i++) {
    const now = await outcomes(page);
    if (Object.values(now).every((o) => o !== 'pending')) break;
    await new Promise((ok) => setTimeout(ok, 20));
  }
  assert.deepEqual(await outcomes(page), wanted);
}

test('on battery new tasks wait, listed as waiting; the host is asked every 30 s; with mains power back they run and are submitted', async (t) => {
  const { page, service } = await openPowered(t, BATTERY);
  await startTasks(page, ['b1', 'b2']);
  await new Promise((ok) => setTimeout(ok, 100));

  assert.deepEqual(await outcomes(page), { b1: 'pending', b2: 'pending' });
  assert.deepEqual(await hostCalls(page, 'run_task'), []);
  assert.deepEqual(await page.evaluate(() => [
    globalTaskQueue.getWaitingTasks().map((task) => task.id), globalTaskQueue.getRunningTasks().length, realTaskExecutor.holdsNewWork(),
  ]), [['b1', 'b2'], 0, true]);
  assert.equal((await hostCalls(page, 'get_power_state')).length, 1);

  // Still on battery after 30 s and 60 s: asked again each time, logged once.
  await page.clock.runFor(29000);
  assert.equal((await hostCalls(page, 'get_power_state')).length, 1);
  await page.clock.runFor(1000);
  assert.equal((await hostCalls(page, 'get_power_state')).length, 2);
  await page.clock.runFor(30000);
  assert.equal((await hostCalls(page, 'get_power_state')).length, 3);
  // A task arriving while held waits with the others, without a question of its own.
  await startTasks(page, ['b3']);
  await new Promise((ok) => setTimeout(ok, 100));
  assert.equal((await hostCalls(page, 'get_power_state')).length, 3);
  assert.deepEqual(await hostCalls(page, 'run_task'), []);
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result'), []);
  assert.deepEqual(await powerLines(page), [HELD]);

  await page.evaluate((mains) => { window.__hostPlan.power = mains; }, MAINS);
  await page.clock.runFor(30000);
  await untilOutcomes(page, { b1: 'done', b2: 'done', b3: 'done' });
  assert.deepEqual((await hostCalls(page, 'run_task')).map((r) => r.taskId).sort(), ['b1', 'b2', 'b3']);
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result').map((r) => r.body.taskId).sort(), ['b1', 'b2', 'b3']);
  assert.deepEqual(await powerLines(page), [HELD, MAINS_BACK]);
  assert.equal(await page.evaluate(() => realTaskExecutor.holdsNewWork()), false);
});

test('turning power saving off while held lets the waiting tasks start within a second', async (t) => {
  const { page, service } = await openPowered(t, BATTERY);
  await startTasks(page, ['o1']);
  await page.clock.runFor(5000);
  assert.deepEqual(await outcomes(page), { o1: 'pending' });
  await page.evaluate(() => powerSaving.disable());
  await page.clock.runFor(1000);
  await untilOutcomes(page, { o1: 'done' });
  assert.deepEqual(await powerLines(page), [HELD, SAVING_OFF]);
  assert.equal(service.requestsTo('POST', '/compute/tasks/result').length, 1);
});

test('the queue route holds its task too, and runs and submits it when mains power is back', async (t) => {
  const { page, service } = await openPowered(t, BATTERY);
  await page.evaluate(() => {
    globalTaskQueue.addTask({ id: 'q1', type: 'compute', data: { complexity: 1000 } });
    processPendingTasks();
  });
  await page.clock.runFor(60000);
  assert.deepEqual(await hostCalls(page, 'run_task'), []);
  assert.equal(await page.evaluate(() => globalTaskQueue.getFailedTasks().length), 0);
  await page.evaluate((mains) => { window.__hostPlan.power = mains; }, MAINS);
  await page.clock.runFor(30000);
  await page.waitForFunction(() => globalTaskQueue.getCompletedTasks().length === 1);
  const [submission] = service.requestsTo('POST', '/compute/tasks/result');
  assert.deepEqual([submission.body.task_id, submission.body.result.result], ['q1', SUM]);
});

// Situations in which nothing is held, and how often the host is asked.
const NOT_HELD = [
  { name: 'power saving on, on mains power', power: MAINS, saving: true, asked: 1 },
  { name: 'power saving on, the host cannot tell', power: { onBattery: true, known: false }, saving: true, asked: 1 },
  { name: 'power saving off, on battery', power: BATTERY, saving: false, asked: 0 },
];

test('nothing is held on mains power, when the host cannot tell, or with power saving off', async (t) => {
  for (const c of NOT_HELD) {
    await t.test(c.name, async (st) => {
      const { page } = await openPowered(st, c.power, { saving: c.saving });
      // Two tasks within 30 s: one question at most.
      await startTasks(page, ['n1']);
      await untilOutcomes(page, { n1: 'done' });
      await page.clock.runFor(10000);
      await startTasks(page, ['n2']);
      await untilOutcomes(page, { n1: 'done', n2: 'done' });
      assert.equal((await hostCalls(page, 'get_power_state')).length, c.asked);
      assert.deepEqual(await powerLines(page), []);
    });
  }
});
