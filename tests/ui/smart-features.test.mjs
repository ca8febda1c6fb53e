// Task analytics (modules/analytics.js) and the assistant (modules/ai_assistant.js)
// of the smart services that smart-features.js starts.
//
// The browser runs in a time zone eight hours east of UTC, so a day counted
// from UTC midnight instead of local midnight lands in the wrong trend entry.
process.env.TZ = 'Asia/Shanghai';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openPaused } from './core-helpers.mjs';

const rig = useRig();

const HOUR = 3600000;
const DAY = 24 * HOUR;

// Records a metric at each given clock time, in order.
async function recordAt(page, rows) {
  for (const row of rows) {
    await page.clock.setSystemTime(row.at);
    await page.evaluate((m) => dataAnalytics.recordTaskMetric(m), row.metric);
  }
}

test('suggestions follow the rules in order and diagnoses come from the fixed table', async (t) => {
  const { page } = await openPaused(rig, t);

  const suggestionCases = [
    { context: { type: 'task', cpuUsage: 90 }, types: ['task', 'optimization'] },
    { context: { type: 'earnings', cpuUsage: 80 }, types: ['earnings'] },
    { context: { type: 'earnings', cpuUsage: 81 }, types: ['optimization', 'earnings'] },
    // The settings pane's fixed context: no rule applies.
    { context: { type: 'general', cpuUsage: 50, memoryUsage: 60 }, types: [] },
  ];
  for (const c of suggestionCases) {
    const got = await page.evaluate((ctx) => aiAssistant.getSuggestions(ctx), c.context);
    assert.deepEqual(got.map((s) => s.type), c.types, JSON.stringify(c.context));
  }
  assert.deepEqual(await page.evaluate(() => aiAssistant.getSuggestions({ type: 'task' })), [{
    type: 'task', title: '推荐高收益任务', description: '图像处理任务平均收益较高，建议优先执行', action: 'switch_to_image_processing',
  }]);

  const diagnosisCases = [
    ['high_cpu', 'CPU使用率过高', ['并发任务过多', '后台程序占用', '任务类型不匹配'], ['降低并发数', '关闭其他程序', '调整任务优先级']],
    ['network_slow', '网络速度慢', ['网络拥塞', '服务器负载高', '本地网络问题'], ['切换网络', '等待高峰期过去', '联系网络运营商']],
    ['task_failed', '任务执行失败', ['任务数据损坏', '资源不足', '超时'], ['重试任务', '增加资源', '联系技术支持']],
    ['disk_full', '未知问题', ['需要进一步分析'], ['查看日志', '运行诊断', '联系客服']],
    // A name every object carries is still an unknown issue.
    ['toString', '未知问题', ['需要进一步分析'], ['查看日志', '运行诊断', '联系客服']],
  ];
  for (const [issue, problem, causes, solutions] of diagnosisCases) {
    assert.deepEqual(await page.evaluate((i) => aiAssistant.diagnoseIssue(i), issue), { problem, causes, solutions }, issue);
  }
});

test('the metric list keeps only the newest 1000, each stamped when recorded', async (t) => {
  const { page } = await openPaused(rig, t);
  const kept = await page.evaluate(() => {
    for (let i = 0; i < 1001; i++) {
      dataAnalytics.recordTaskMetric({ id: `t${i}`, type: 'compute', duration: 1, earnings: '0.0010', status: 'success', timestamp: 0 });
    }
    const tasks = dataAnalytics.metrics.tasks;
    return { length: tasks.length, first: tasks[0].id, last: tasks.at(-1).id, stamp: tasks.at(-1).timestamp };
  });
  assert.deepEqual(kept, { length: 1000, first: 't1', last: 't1000', stamp: CLOCK_START });
});

test('task statistics count the metrics recorded less than a period ago', async (t) => {
  const { page } = await openPaused(rig, t);
  const now = CLOCK_START;
  const metric = (id, duration, earnings, status = 'success') => ({ id, type: 'compute', duration, earnings, status });
  await recordAt(page, [
    { at: now - 31 * DAY, metric: metric('a', 100, '8.0000') },
    { at: now - 30 * DAY, metric: metric('b', 100, '4.0000') },          // exactly a month old: outside
    { at: now - 29 * DAY, metric: metric('c', 6, '2.0000') },
    { at: now - 7 * DAY + 1, metric: metric('d', 4, '1.0000') },
    { at: now - DAY, metric: metric('e', 3, '0.5000') },                 // exactly a day old: outside
    { at: now - DAY + 1, metric: metric('f', 2, '0.2500') },
    { at: now - HOUR, metric: metric('g', 5, '0.0000', 'failed') },
    { at: now, metric: metric('h', 2, '0.1250') },
  ]);
  await page.clock.setSystemTime(now);

  const day = { total: 3, success: 2, failed: 1, avgDuration: 3, totalEarnings: 0.375 };
  const cases = [
    ['day', day],
    ['week', { total: 5, success: 4, failed: 1, avgDuration: 16 / 5, totalEarnings: 1.875 }],
    ['month', { total: 6, success: 5, failed: 1, avgDuration: 22 / 6, totalEarnings: 3.875 }],
    ['year', day],
    [undefined, day],
  ];
  for (const [period, expected] of cases) {
    assert.deepEqual(await page.evaluate((p) => dataAnalytics.getTaskStats(p), period), expected, String(period));
  }

  // An hour later the metric recorded just inside the day has left it.
  await page.clock.setSystemTime(now + HOUR);
  assert.deepEqual(await page.evaluate(() => dataAnalytics.getTaskStats('day')),
    { total: 2, success: 1, failed: 1, avgDuration: 3.5, totalEarnings: 0.125 });
});

test('with no metrics the statistics are zero', async (t) => {
  const { page } = await openPaused(rig, t);
  assert.deepEqual(await page.evaluate(() => dataAnalytics.getTaskStats('week')),
    { total: 0, success: 0, failed: 0, avgDuration: 0, totalEarnings: 0 });
});

test('the reward trend has one entry per local day, today last, empty days included', async (t) => {
  const { page } = await openPaused(rig, t);
  // The rig's clock starts at 16:00 local time on 1 June 2024.
  assert.equal(await page.evaluate((now) => new Date(now).getTimezoneOffset(), CLOCK_START), -480);

  const localMidnight = (day) => Date.UTC(2024, 4, day) - 8 * HOUR;   // 0:00 in UTC+8 of that May day
  const metric = (id, earnings) => ({ id, type: 'compute', duration: 1, earnings, status: 'success' });
  await recordAt(page, [
    { at: localMidnight(26) - 1, metric: metric('before', '9.0000') },   // 25 May, 23:59:59.999
    { at: localMidnight(26), metric: metric('first', '0.5000') },
    { at: localMidnight(31) + DAY - 1, metric: metric('late', '0.2500') },
    { at: localMidnight(32), metric: metric('midnight', '0.1250') },      // 1 June, 0:00
    { at: CLOCK_START, metric: metric('now', '0.0625') },
  ]);
  await page.clock.setSystemTime(CLOCK_START);

  const dates = await page.evaluate(() => [26, 27, 28, 29, 30, 31, 32].map((d) => new Date(2024, 4, d).toLocaleDateString()));
  const expected = [[0.5, 1], [0, 0], [0, 0], [0, 0], [0, 0], [0.25, 1], [0.1875, 2]]
    .map(([earnings, tasks], i) => ({ date: dates[i], earnings, tasks }));
  assert.deepEqual(await page.evaluate(() => dataAnalytics.getEarningsTrend()), expected);
  assert.deepEqual(await page.evaluate(() => dataAnalytics.getEarningsTrend(2)), expected.slice(5));
});
