// One pulled task's whole road in a restored session: the page's own pull
// queues it, the loop runs and submits it, and the dashboard and the tasks tab
// show the outcome.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { installHostBeforeLoad } from './executor-helpers.mjs';
import { TWO_NUMBERS } from './tasks-helpers.mjs';

const rig = useRig();

// Paused a minute after install, before the page opens, so the pause never
// lands in the installed clock's past.
const START = CLOCK_START + 60000;

const SESSION = { token: 'tok-1', user: { email: 'node@example.com' }, nodeId: 'node-1' };

async function openRestored(t, pullReply, resultReply) {
  const session = await rig.open(t, { clock: { paused: false }, navigate: false, storage: SESSION });
  const { page, service } = session;
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0, earnings: [] } } });
  service.reply('GET', '/compute/tasks/pull', pullReply);
  service.replyAlways('POST', '/compute/tasks/result', resultReply);
  // The client's host runs an analysis in 2000 ms of page time and anything
  // else in 1000 ms.
  await installHostBeforeLoad(page, {
    runs: { data_analysis: { result: TWO_NUMBERS, seconds: 2, afterMs: 2000 } },
    run: { result: { computed: true }, seconds: 1, afterMs: 1000 },
  });
  await page.clock.pauseAt(START);
  await session.goto();
  return session;
}

function taskLines(page) {
  return page.evaluate(() => logs
    .filter((l) => /^(任务加入队列|开始执行任务|任务完成|任务失败): /.test(l.message))
    .map((l) => [l.level, l.message]));
}

test('a pulled task is queued, run for its workload\'s time, submitted, counted and listed', async (t) => {
  const { page, service } = await openRestored(t,
    { json: { success: true, data: { tasks: [{ id: 'road-1', type: 'data_analysis', task_type: 'data_analysis', data: { dataset: [2, 1] }, reward: '0.5000' }] } } },
    { json: { success: true } });

  const pull = await service.waitForRequest({ method: 'GET', path: '/compute/tasks/pull' });
  assert.equal(pull.query.nodeId, 'node-1');
  await page.waitForFunction(() => window.globalTaskQueue.getRunningTasks().length === 1);
  assert.equal(await page.textContent('#running-count'), '1');

  await page.clock.runFor(2000);
  const submission = await service.waitForRequest({ method: 'POST', path: '/compute/tasks/result' });
  assert.equal(submission.headers.authorization, 'Bearer tok-1');
  assert.equal(submission.body.task_id, 'road-1');
  await page.waitForFunction(() => document.getElementById('completed-tasks').textContent === '1');

  assert.deepEqual(await taskLines(page), [
    ['INFO', '任务加入队列: road-1 (data_analysis)'],
    ['INFO', '开始执行任务: road-1'],
    ['SUCCESS', '任务完成: road-1'],
  ]);
  const shown = await page.evaluate(() => ({
    counts: ['running-count', 'waiting-count', 'completed-count', 'failed-count']
      .map((id) => document.getElementById(id).textContent),
    row: [...document.querySelectorAll('#all-tasks-table tbody tr')].map((tr) =>
      [...tr.cells].slice(0, 6).map((c) => c.textContent)),
  }));
  assert.deepEqual(shown.counts, ['0', '0', '1', '0']);
  assert.equal(shown.row.length, 1);
  assert.deepEqual([shown.row[0][0], shown.row[0][1], shown.row[0][2], shown.row[0][4], shown.row[0][5]],
    ['road-1...', 'data_analysis', '已完成', '2秒', '0.5000 ZEQ']);
});

test('a pulled task whose result is refused ends failed and is counted as failed, not completed', async (t) => {
  const { page, service } = await openRestored(t,
    { json: { success: true, data: [{ id: 'road-2', task_type: 'compute' }] } },
    { json: { success: false } });
  await page.waitForFunction(() => window.globalTaskQueue.getRunningTasks().length === 1);
  await page.clock.runFor(2000);
  await service.waitForRequest({ method: 'POST', path: '/compute/tasks/result' });
  await page.waitForFunction(() => window.globalTaskQueue.getFailedTasks().length === 1);

  assert.equal(await page.textContent('#completed-tasks'), '0');
  assert.equal(await page.textContent('#failed-count'), '1');
  assert.deepEqual((await taskLines(page)).at(-1), ['ERROR', '任务失败: road-2 - 结果提交失败']);
});
