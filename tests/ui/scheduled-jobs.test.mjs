// Scheduled jobs made by script: ids kept apart when made in the same
// millisecond, a failing job logged and repeated, stop and removal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openMain, logOf } from './advanced-helpers.mjs';

const rig = useRig();
const MINUTE = 60000;

test('two jobs made in the same millisecond stay two jobs and both run', async (t) => {
  const { page } = await openMain(rig, t);
  const ids = await page.evaluate(() => {
    window.__runs = { a: 0, b: 0 };
    return [
      scheduledTasks.schedule('a', '*/1 * * * *', () => { window.__runs.a += 1; }),
      scheduledTasks.schedule('b', '*/1 * * * *', () => { window.__runs.b += 1; }),
    ];
  });
  assert.notEqual(ids[0], ids[1]);
  assert.deepEqual(await page.evaluate(() => [...scheduledTasks.scheduledTasks.values()].map((job) => job.name)), ['a', 'b']);
  await page.clock.runFor(2 * MINUTE);
  assert.deepEqual(await page.evaluate(() => window.__runs), { a: 2, b: 2 });
});

test('a failing job is logged and keeps repeating; a stopped job stops and a removed one is gone', async (t) => {
  const { page } = await openMain(rig, t);
  const [failing, stopped, removed] = await page.evaluate(() => {
    window.__runs = { stopped: 0, removed: 0 };
    return [
      scheduledTasks.schedule('坏', '*/1 * * * *', () => { throw new Error('磁盘已满'); }),
      scheduledTasks.schedule('停', '*/1 * * * *', () => { window.__runs.stopped += 1; }),
      scheduledTasks.schedule('删', '*/1 * * * *', () => { window.__runs.removed += 1; }),
    ];
  });
  await page.clock.runFor(MINUTE);
  await page.evaluate(([s, r]) => { scheduledTasks.stopTask(s); scheduledTasks.removeTask(r); }, [stopped, removed]);
  await page.clock.runFor(2 * MINUTE);

  assert.deepEqual(await page.evaluate(() => window.__runs), { stopped: 1, removed: 1 });
  const lines = (await logOf(page, ['info', 'error'])).filter(([, m]) => !m.includes('"停" 已执行') && !m.includes('"删" 已执行'));
  assert.deepEqual(lines, [
    ['error', '❌ 定时任务 "坏" 执行失败: 磁盘已满'],
    ['info', '⏸️ 定时任务 "停" 已停止'],
    ['info', '⏸️ 定时任务 "删" 已停止'],
    ['info', '🗑️ 定时任务已删除'],
    ['error', '❌ 定时任务 "坏" 执行失败: 磁盘已满'],
    ['error', '❌ 定时任务 "坏" 执行失败: 磁盘已满'],
  ]);
  assert.deepEqual(await page.evaluate(([f, s, r]) => [
    scheduledTasks.scheduledTasks.get(f).enabled, scheduledTasks.scheduledTasks.get(s).enabled, scheduledTasks.scheduledTasks.has(r),
  ], [failing, stopped, removed]), [true, false, false]);
});
