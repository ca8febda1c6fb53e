// Scheduled jobs made through "⏰ 创建定时任务": asked for, confirmed, and run
// every N minutes on the page's clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openAdvanced, clickButton, answerPrompts, alerts, logOf } from './advanced-helpers.mjs';

const rig = useRig();
const MINUTE = 60000;

// The minutes after the start at which each named job's action logged its
// line: a log entry carries the page clock's time.
function minutesRun(page, names) {
  return page.evaluate(([start, minute, wanted]) => Object.fromEntries(wanted.map((name) => [name,
    logs.filter((l) => l.message === `⏰ 定时任务"${name}"执行`).map((l) => (Date.parse(l.timestamp) - start) / minute)])),
  [CLOCK_START, MINUTE, names]);
}

test('a job made through the button runs at its interval and repeats; an interval that is no number means every minute', async (t) => {
  const session = await openAdvanced(rig, t);
  const { page } = session;
  await page.evaluate(() => { logs.length = 0; });
  const jobs = [
    // [name, interval answered, minutes it runs at within the first 10]
    ['五分钟', '5', [5, 10]],
    ['abc任务', 'abc', [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ['零', '0', [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    // Longer than a browser timer can wait: it must wait, not fire at once.
    ['很久', '99999999', []],
  ];
  for (const [name, interval] of jobs) {
    await answerPrompts(page, [name, interval]);
    await clickButton(page, '⏰ 创建定时任务');
  }
  assert.deepEqual(await page.evaluate(() => window.__prompts),
    [['请输入定时任务名称:', null], ['请输入执行间隔（分钟）:', '60']]);
  assert.deepEqual(alerts(session), jobs.map(([name, interval]) => `✅ 定时任务已创建\n\n名称：${name}\n间隔：每${interval}分钟`));
  assert.deepEqual((await logOf(page, ['success'])).map(([, m]) => m),
    jobs.map(([name]) => `⏰ 定时任务 "${name}" 已添加`));

  // Nothing runs a moment before the first minute is up.
  await page.clock.runFor(MINUTE - 1);
  assert.deepEqual(await logOf(page, ['info']), []);
  await page.clock.runFor(1);
  assert.deepEqual(await logOf(page, ['info']), [
    ['info', '⏰ 定时任务"abc任务"执行'], ['info', '⏰ 定时任务 "abc任务" 已执行'],
    ['info', '⏰ 定时任务"零"执行'], ['info', '⏰ 定时任务 "零" 已执行'],
  ]);

  await page.clock.runFor(9 * MINUTE);
  assert.deepEqual(await minutesRun(page, jobs.map(([name]) => name)),
    Object.fromEntries(jobs.map(([name, , minutes]) => [name, minutes])));
});

test('an empty or cancelled answer schedules nothing', async (t) => {
  const session = await openAdvanced(rig, t);
  const { page } = session;
  for (const answers of [[null], [''], ['名称', null], ['名称', '']]) {
    await answerPrompts(page, answers);
    await clickButton(page, '⏰ 创建定时任务');
  }
  assert.equal(await page.evaluate(() => scheduledTasks.scheduledTasks.size), 0);
  assert.deepEqual(alerts(session), []);
});
