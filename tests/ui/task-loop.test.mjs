// The processing loop: how many tasks run at once, what a submission carries
// and what a refused one does, and how long finished and running tasks ran.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import * as tasks from './tasks-helpers.mjs';

const rig = useRig();
const openTasks = (t) => tasks.openTasks(rig, t);
const { norm, START, TWO_SECONDS, TWO_NUMBERS, twoSecondHost, counts, finishedCount, until, taskLogs, queueTasks,
  timeOfDay, recordStarts, tableRows } = tasks;

test('five queued tasks start one, then two, then three at once, never four, in the order they were added', async (t) => {
  const { page, service } = await openTasks(t);
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  await twoSecondHost(page);
  await recordStarts(page);
  await queueTasks(page, [1, 2, 3, 4, 5].map((i) => ({ id: `t${i}`, task_type: 'compute', ...TWO_SECONDS })));

  assert.deepEqual(await counts(page), { running: 1, waiting: 4, completed: 0, failed: 0 });
  await page.clock.runFor(2000);
  await finishedCount(page, 1);
  assert.deepEqual(await counts(page), { running: 2, waiting: 2, completed: 1, failed: 0 });
  await page.clock.runFor(2000);
  await finishedCount(page, 3);
  assert.deepEqual(await counts(page), { running: 2, waiting: 0, completed: 3, failed: 0 });
  await page.clock.runFor(2000);
  await finishedCount(page, 5);

  assert.deepEqual(await page.evaluate(() => window.starts),
    [['t1', 1], ['t2', 1], ['t3', 2], ['t4', 2], ['t5', 3]]);
  assert.deepEqual(await counts(page), { running: 0, waiting: 0, completed: 5, failed: 0 });
  assert.equal(await page.textContent('#completed-tasks'), '5');
  assert.equal(await page.textContent('#completed-count'), '5');
  const submitted = service.requestsTo('POST', '/compute/tasks/result').map((r) => r.body.task_id);
  assert.deepEqual(submitted.sort(), ['t1', 't2', 't3', 't4', 't5']);
});

test('loops started by several pulls share the limit of three running tasks', async (t) => {
  const { page, service } = await openTasks(t);
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  await twoSecondHost(page);
  await recordStarts(page);
  await page.evaluate((task) => {
    const q = window.globalTaskQueue;
    for (let i = 1; i <= 7; i += 1) q.addTask({ id: `p${i}`, task_type: 'compute', ...task });
    // Five pulls arriving together each start a loop of their own.
    for (let i = 0; i < 5; i += 1) processPendingTasks();
  }, TWO_SECONDS);
  assert.deepEqual(await counts(page), { running: 3, waiting: 4, completed: 0, failed: 0 });
  for (let round = 0; round < 3 && (await counts(page)).completed < 7; round += 1) {
    const before = (await counts(page)).completed;
    await page.clock.runFor(2000);
    await finishedCount(page, Math.min(7, before + 3));
  }
  assert.deepEqual(await counts(page), { running: 0, waiting: 0, completed: 7, failed: 0 });
  assert.equal(await page.evaluate(() => Math.max(...window.starts.map(([, running]) => running))), 3);
});

test('a submission carries the workload\'s output under the task key, and an accepted one completes the task and counts it', async (t) => {
  const { page, service } = await openTasks(t);
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  await twoSecondHost(page);
  const cases = [
    { task: { id: 'task-1', fragmentId: 'frag-1', task_type: 'compute' }, key: 'task-1', before: '7', after: '8' },
    { task: { fragmentId: 'frag-2', task_type: 'compute' }, key: 'frag-2', before: '已完成', after: '1' },
    // With no key at all the body has no task_id and the log says undefined.
    { task: { task_type: 'compute' }, key: undefined, before: '1', after: '2' },
  ];
  for (const c of cases) Object.assign(c.task, TWO_SECONDS);
  for (const [i, c] of cases.entries()) {
    await page.evaluate((text) => { document.getElementById('completed-tasks').textContent = text; }, c.before);
    await queueTasks(page, [c.task]);
    await page.clock.runFor(1999);
    assert.equal(service.requestsTo('POST', '/compute/tasks/result').length, i, 'submitted before the run ended');
    await page.clock.runFor(1);
    const request = await service.waitForRequest({ method: 'POST', path: '/compute/tasks/result' }, { nth: i + 1 });
    const expected = {
      result: {
        status: 'completed',
        result: TWO_NUMBERS,
        execution_time: 2000,
      },
    };
    if (c.key !== undefined) expected.task_id = c.key;
    assert.deepEqual(request.body, expected, `body for ${c.key}`);

    await finishedCount(page, i + 1);
    const done = await page.evaluate((n) => window.globalTaskQueue.getCompletedTasks()[n], i);
    assert.equal(done.status, 'completed');
    assert.deepEqual(done.result, expected.result);
    assert.equal(done.endTime - done.startTime, 2000);
    assert.equal(await page.textContent('#completed-tasks'), c.after);
  }
  assert.deepEqual(await taskLogs(page), [
    ['INFO', '开始执行任务: task-1'], ['SUCCESS', '任务完成: task-1'],
    ['INFO', '开始执行任务: frag-2'], ['SUCCESS', '任务完成: frag-2'],
    ['INFO', '开始执行任务: undefined'], ['SUCCESS', '任务完成: undefined'],
  ]);
});

test('a submission answered with success false fails the task with "结果提交失败", counts nothing, and the next task starts', async (t) => {
  const { page, service } = await openTasks(t);
  service.reply('POST', '/compute/tasks/result', { json: { success: false, error: '结果校验未通过' } });
  await twoSecondHost(page);
  await queueTasks(page, [{ id: 'bad', task_type: 'compute', ...TWO_SECONDS }, { id: 'next', task_type: 'compute', ...TWO_SECONDS }]);
  assert.deepEqual(await counts(page), { running: 1, waiting: 1, completed: 0, failed: 0 });

  await page.clock.runFor(2000);
  await finishedCount(page, 1);
  const failed = await page.evaluate(() => window.globalTaskQueue.getFailedTasks());
  assert.deepEqual(failed.map((f) => [f.id, f.status, f.error]), [['bad', 'failed', '结果提交失败']]);
  assert.equal(failed[0].endTime - failed[0].startTime, 2000);
  assert.deepEqual(await counts(page), { running: 1, waiting: 0, completed: 0, failed: 1 });
  assert.equal(await page.textContent('#completed-tasks'), '0');
  assert.equal(await page.textContent('#failed-count'), '1');
  assert.deepEqual(await taskLogs(page), [
    ['INFO', '开始执行任务: bad'], ['ERROR', '任务失败: bad - 结果提交失败'], ['INFO', '开始执行任务: next'],
  ]);
  // A failed task is never submitted again.
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result').map((r) => r.body.task_id), ['bad']);
});

test('a submission the service refuses fails the task with the service\'s text, shown as text in the detail window', async (t) => {
  const session = await openTasks(t);
  const { page, service } = session;
  const refusal = '<img src=x onerror="window.injected=1">节点已被停用';
  service.replyAlways('POST', '/compute/tasks/result', { status: 400, json: { success: false, error: refusal } });
  await queueTasks(page, [{ id: 'refused', task_type: 'compute' }]);
  await page.clock.runFor(2000);
  // callAPI tries four times, 1000, 2000 and 3000 ms apart, before it gives up.
  // Each wait starts only once the page has seen the refusal and said so.
  const path = { method: 'POST', path: '/compute/tasks/result' };
  for (const [retry, wait] of [[1, 1000], [2, 2000], [3, 3000]]) {
    await until(() => session.consoleMessages.some((m) => m.text === `重试 ${retry}/3: /compute/tasks/result`), `retry ${retry}`);
    assert.equal((await counts(page)).failed, 0);
    await page.clock.runFor(wait);
    await service.waitForRequest(path, { nth: retry + 1 });
  }
  await finishedCount(page, 1);
  assert.equal(service.requestsTo('POST', '/compute/tasks/result').length, 4);
  const failed = await page.evaluate(() => window.globalTaskQueue.getFailedTasks()[0]);
  assert.equal(failed.error, refusal);
  assert.deepEqual((await taskLogs(page)).at(-1), ['ERROR', `任务失败: refused - ${refusal}`]);

  await page.click('#all-tasks-table button:has-text("查看")');
  const overlay = page.locator('.task-detail-overlay');
  assert.equal(norm(await overlay.locator('.task-detail-error').textContent()), refusal);
  assert.equal(await overlay.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
});

test('a finished row shows its end time minus its start time; a running row and card count up to now', async (t) => {
  const { page, service } = await openTasks(t);
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  // The host answers the inference 3000 ms after it starts.
  await twoSecondHost(page, { ai_inference: { result: { processed: true }, seconds: 3, afterMs: 3000 } });
  await queueTasks(page, [{ id: 'finished', task_type: 'compute', type: 'ai_inference' }]);
  await page.clock.runFor(3500);
  await finishedCount(page, 1);
  // A second task is put to running by hand so that it runs as long as the test likes.
  await page.evaluate(() => {
    window.globalTaskQueue.addTask({ id: 'long', task_type: 'ai_inference' });
    window.globalTaskQueue.moveToRunning('long');
  });
  await page.clock.runFor(65000);
  await page.evaluate(() => updateTaskDisplay());

  const rows = await tableRows(page);
  assert.deepEqual(rows.map((r) => [r[0], r[2], r[3], r[4]]), [
    ['long...', '运行中', await timeOfDay(page, START + 3500), '1分5秒'],
    ['finished...', '已完成', await timeOfDay(page, START), '3秒'],
  ]);
  assert.equal(norm(await page.textContent('#running-tasks-list .task-running-time')), '运行时长: 1分5秒');
});

test('formatDuration of the tasks view', async (t) => {
  const { page } = await openTasks(t);
  const cases = [[0, '0秒'], [999, '0秒'], [59999, '59秒'], [65000, '1分5秒'], [3599999, '59分59秒'], [3600000, '1小时0分'], [7384000, '2小时3分']];
  const got = await page.evaluate((list) => list.map(([ms]) => formatDuration(ms)), cases);
  assert.deepEqual(got, cases.map(([, text]) => text));
});
