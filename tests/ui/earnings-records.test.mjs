// The earnings view's lists: the breakdown by kind, the history table and the
// ranking rows, with every service string drawn as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openEarnings, showEarnings, earningsReply } from './earnings-helpers.mjs';

const rig = useRig();
const NOW = '2024-06-15T12:00:00Z';

function breakdown(page) {
  return page.evaluate(() => [...document.querySelectorAll('#earnings-type-distribution > *')].map((row) => {
    const amount = row.querySelector('.earnings-kind-amount');
    return amount
      ? [row.querySelector('.earnings-kind-label').textContent, row.querySelector('.earnings-kind-count').textContent,
        amount.textContent, getComputedStyle(amount).color, getComputedStyle(row).borderLeftColor]
      : [row.textContent];
  }));
}

test('the breakdown lists the kinds with earnings in the fixed order, each in its colour', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  // Service order is not the breakdown's order.
  const records = [
    { type: 'bonus', amount: 1 },
    { earnings_type: 'mining', amount: 2 },
    { earnings_type: 'task_reward', amount: 5 },
    { amount: 3 },
    { earnings_type: 'referral_level3', amount: 4 },
    { earnings_type: 'task_reward', amount: 5.25 },
    { earnings_type: 'referral_level1', amount: 0 },
    { earnings_type: 'mining', type: 'bonus', amount: 'x' },
  ];
  rig.service.replyAlways('GET', '/users/earnings', earningsReply(records));
  await showEarnings(page);
  assert.deepEqual(await breakdown(page), [
    ['任务完成', '1 笔', '3.0000 ZEQ', 'rgb(102, 126, 234)', 'rgb(102, 126, 234)'],
    ['任务奖励', '2 笔', '10.2500 ZEQ', 'rgb(16, 185, 129)', 'rgb(16, 185, 129)'],
    ['挖矿奖励', '2 笔', '2.0000 ZEQ', 'rgb(245, 158, 11)', 'rgb(245, 158, 11)'],
    ['额外奖励', '1 笔', '1.0000 ZEQ', 'rgb(236, 72, 153)', 'rgb(236, 72, 153)'],
  ]);
  const classified = await page.evaluate((list) => EarningsModules.EarningsTypeClassifier.classify(list), records);
  assert.deepEqual(Object.keys(classified),
    ['task_completion', 'task_reward', 'referral_level1', 'referral_level2', 'mining', 'bonus']);
  assert.deepEqual(classified.referral_level1, { label: '一级推荐', amount: 0, count: 1, color: '#3b82f6' });
});

test('without earnings the breakdown says 暂无数据 and the history 暂无收益记录, before and after a load', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  const empties = () => page.evaluate(() => ['earnings-type-distribution', 'earnings-history']
    .map((id) => document.getElementById(id).textContent.trim()));
  assert.deepEqual(await empties(), ['暂无数据', '暂无收益记录'], 'never loaded');
  // Records whose amounts are all 0 or not numbers give no breakdown row.
  rig.service.replyAlways('GET', '/users/earnings', earningsReply([{ earnings_type: 'mining', amount: 0 }]));
  await showEarnings(page);
  const [distribution] = await empties();
  assert.equal(distribution, '暂无数据');

  rig.service.replyAlways('GET', '/users/earnings', earningsReply([]));
  await page.evaluate(() => loadEarningsData());
  assert.deepEqual(await empties(), ['暂无数据', '暂无收益记录'], 'loaded, empty');
});

function historyRows(page) {
  return page.evaluate(() => ({
    head: [...document.querySelectorAll('#earnings-history th')].map((th) => th.textContent),
    rows: [...document.querySelectorAll('#earnings-history tbody tr')]
      .map((tr) => [...tr.children].map((td) => td.textContent)),
  }));
}

test('the history shows the first 50 records in service order with their labels', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  const labelled = [
    { created_at: '2024-06-15T01:02:03Z', earnings_type: 'task_completion', amount: 1.5, task_id: 'task-0123456789abcdef', description: '图像处理' },
    { created_at: '2024-06-14T23:00:00Z', earnings_type: 'mining', amount: 2 },
    { created_at: '2024-06-14T22:00:00Z', earnings_type: 'bonus', amount: 0.25 },
    { created_at: '2024-06-14T21:00:00Z', earnings_type: 'referral_level3', amount: 3 },
    // Only a type: the breakdown counts it as a bonus, the history names no kind.
    { created_at: '2024-06-14T20:00:00Z', type: 'bonus', amount: 4 },
    // An amount that is not a number is drawn as "-" and does not stop the table.
    { created_at: '2024-06-14T19:00:00Z', earnings_type: 'task_reward', amount: 'abc' },
    { earnings_type: 'referral_level1' },
  ];
  const filler = Array.from({ length: 44 }, (_, i) => ({
    created_at: '2024-06-10T00:00:00Z', earnings_type: 'referral_level2', amount: i, description: `row ${7 + i}`,
  }));
  rig.service.replyAlways('GET', '/users/earnings', earningsReply([...labelled, ...filler]));
  await showEarnings(page);

  const { head, rows } = await historyRows(page);
  assert.deepEqual(head, ['时间', '类型', '金额', '任务ID', '描述']);
  assert.equal(rows.length, 50);
  assert.deepEqual(rows.slice(0, 7), [
    ['2024/6/15 01:02:03', '任务完成', '+1.5000 ZEQ', 'task-0123456...', '图像处理'],
    ['2024/6/14 23:00:00', '挖矿', '+2.0000 ZEQ', '-', '-'],
    ['2024/6/14 22:00:00', '奖金', '+0.2500 ZEQ', '-', '-'],
    ['2024/6/14 21:00:00', 'referral_level3', '+3.0000 ZEQ', '-', '-'],
    ['2024/6/14 20:00:00', '其他', '+4.0000 ZEQ', '-', '-'],
    ['2024/6/14 19:00:00', '任务奖励', '-', '-', '-'],
    ['-', '一级推荐', '-', '-', '-'],
  ]);
  assert.deepEqual(rows[49], ['2024/6/10 00:00:00', '二级推荐', '+42.0000 ZEQ', '-', 'row 49']);
});

const HOSTILE = '<img src=x onerror="window.__injected=1">';

test('service strings in the history, the failure line and the ranking are drawn as text', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  rig.service.replyAlways('GET', '/users/earnings', earningsReply([
    { created_at: '2024-06-15T01:00:00Z', earnings_type: `<b>${HOSTILE}</b>`, amount: 1, task_id: HOSTILE, description: HOSTILE },
  ]));
  await showEarnings(page);
  const cells = await page.evaluate(() => [...document.querySelectorAll('#earnings-history tbody td')].map((td) => td.textContent));
  assert.deepEqual(cells.slice(1), [`<b>${HOSTILE}</b>`, '+1.0000 ZEQ', `${HOSTILE.slice(0, 12)}...`, HOSTILE]);

  // A refusal's text goes into the view's status line.
  rig.service.reply('GET', '/users/earnings', { json: { success: false, error: HOSTILE } });
  await page.evaluate(() => loadEarningsData());
  const status = await page.evaluate(() => document.getElementById('earnings-status').textContent);
  assert.ok(status.includes(HOSTILE), status);

  const ranking = await page.evaluate((name) => {
    const list = EarningsModules.EarningsRanking.renderRanking([
      { user_id: 'u1', username: name, total_earnings: 12.5 },
    ], 'u1');
    document.getElementById('earnings-history').appendChild(list);
    return list.textContent;
  }, HOSTILE);
  assert.ok(ranking.includes(`${HOSTILE} (我)`), ranking);

  assert.equal(await page.evaluate(() => document.querySelectorAll('#earnings-tab img, #earnings-tab b').length), 0);
});

test('ranking rows carry medals, then positions, and mark the signed-in user', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  const rows = await page.evaluate(() => {
    const list = EarningsModules.EarningsRanking.renderRanking([
      { user_id: 7, username: 'ann', total_earnings: 40 },
      { user_id: 8, username: 'bo', total_earnings: 30.12346 },
      { user_id: 9, username: 'cy', total_earnings: 20 },
      { user_id: 10, username: 'di', total_earnings: 10 },
      { user_id: 11, username: 'ed', total_earnings: 5 },
    ], 10);
    document.getElementById('earnings-tab').appendChild(list);
    return [...list.children].map((row) => [
      [...row.children].map((c) => c.textContent),
      getComputedStyle(row).fontWeight,
      getComputedStyle(row).backgroundColor,
      getComputedStyle(row).borderLeftColor,
    ]);
  });
  const plain = ['600', 'rgb(249, 250, 251)', 'rgb(229, 231, 235)'];
  assert.deepEqual(rows, [
    [['🥇', 'ann', '40.0000 ZEQ'], ...plain],
    [['🥈', 'bo', '30.1235 ZEQ'], ...plain],
    [['🥉', 'cy', '20.0000 ZEQ'], ...plain],
    [['4.', 'di (我)', '10.0000 ZEQ'], '700', 'rgb(240, 253, 244)', 'rgb(16, 185, 129)'],
    [['5.', 'ed', '5.0000 ZEQ'], ...plain],
  ]);
});
