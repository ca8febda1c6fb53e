// The earnings view's figures: period sums on the created_at text, the
// projection for today, the 30-day trend and its chart, the growth rate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openEarnings, showEarnings, figures, earningsReply } from './earnings-helpers.mjs';

const rig = useRig();

test('period sums go by the UTC date at the start of created_at, the total by the reply', async (t) => {
  // Noon UTC on 15 June: half the day has passed.
  const { page } = await openEarnings(rig, t, { time: '2024-06-15T12:00:00Z' });
  const records = [
    { created_at: '2024-06-15T01:00:00Z', amount: 1 },
    // Written with the new local date east of UTC: today by its text, though
    // the moment is still the 14th in UTC.
    { created_at: '2024-06-15T07:30:00+08:00', amount: 2 },
    { created_at: '2024-06-14T23:59:59Z', amount: 4 },
    // Yesterday by its text, though the moment is already the 15th in UTC.
    { created_at: '2024-06-14T20:00:00-08:00', amount: 8 },
    // Exactly seven days back is still in the week; a second earlier is not.
    { created_at: '2024-06-08T12:00:00Z', amount: 16 },
    { created_at: '2024-06-08T11:59:59Z', amount: 32 },
    { created_at: '2024-05-31T23:00:00Z', amount: 64 },
    { amount: 128 },
    // Amounts that are not numbers count as nothing instead of spoiling the sums.
    { created_at: '2024-06-15T02:00:00Z', amount: '256' },
    { created_at: '2024-06-15T03:00:00Z' },
    // A kind the breakdown does not list still counts in every sum.
    { created_at: '2024-06-15T04:00:00Z', amount: 0.5, earnings_type: 'referral_level3' },
  ];
  rig.service.replyAlways('GET', '/users/earnings', earningsReply(records, { total: 0, totalEarnings: 99.5 }));
  await showEarnings(page);

  assert.deepEqual(await figures(page), {
    'total-earnings-detail': '99.5000',
    'today-earnings': '3.5000',
    'estimated-earnings': '7.0000',
    'yesterday-earnings': '12.0000',
    'week-earnings': '31.5000',
    'month-earnings': '63.5000',
    'withdrawable-amount': '99.5000 ZEQ',
    'total-earnings': '99.5000',
  });
  const done = await page.evaluate(() => logs.filter((l) => l.level === 'SUCCESS').map((l) => l.message));
  assert.ok(done.includes('收益数据加载成功: 总收益 99.5000 ZEQ, 今日 3.5000 ZEQ'), done.join('\n'));
});

// Just after midnight the projection divides today's UTC sum by the part of
// that same UTC day that has passed; dividing by the part of the local day
// would turn 1 ZEQ into 144 ten minutes after midnight in UTC+8.
const PROJECTIONS = [
  {
    name: 'ten minutes after UTC midnight',
    timezone: 'UTC', offset: 0,
    time: '2024-06-15T00:10:00Z',
    records: [{ created_at: '2024-06-15T00:05:00Z', amount: 0.1 }],
    today: '0.1000', estimated: '14.4000',
    lastPoint: { date: '2024-06-15', dateLabel: '6/15', amount: 0.1 },
  },
  {
    name: 'ten minutes after local midnight in UTC+8',
    timezone: 'Asia/Shanghai', offset: -480,
    time: '2024-06-14T16:10:00Z',
    records: [
      { created_at: '2024-06-14T10:00:00Z', amount: 1 },
      // Dated with the new local day: not yet today in UTC.
      { created_at: '2024-06-15T00:05:00+08:00', amount: 50 },
    ],
    // 16 h 10 min of the UTC day have passed: 1 × 1440 / 970.
    today: '1.0000', estimated: '1.4845',
    lastPoint: { date: '2024-06-14', dateLabel: '6/14', amount: 1 },
  },
];

test('the projection and the trend labels use the same UTC day as today\'s sum', async (t) => {
  for (const c of PROJECTIONS) {
    const { page } = await openEarnings(rig, t, { time: c.time, timezone: c.timezone });
    assert.equal(await page.evaluate(() => new Date().getTimezoneOffset()), c.offset, `${c.name}: time zone applied`);
    rig.service.replyAlways('GET', '/users/earnings', earningsReply(c.records));
    await showEarnings(page);
    const shown = await figures(page);
    assert.deepEqual([shown['today-earnings'], shown['estimated-earnings']], [c.today, c.estimated], c.name);

    const trend = await page.evaluate((records) => EarningsModules.EarningsTrendAnalyzer
      .generateDailyTrend({ earnings: records }), c.records);
    assert.equal(trend.length, 30, c.name);
    assert.deepEqual(trend[29], c.lastPoint, `${c.name}: today's point`);
    const first = new Date(Date.parse(c.lastPoint.date) - 29 * 86_400_000);
    assert.deepEqual([trend[0].date, trend[0].dateLabel],
      [first.toISOString().slice(0, 10), `${first.getUTCMonth() + 1}/${first.getUTCDate()}`], `${c.name}: oldest point`);
  }
});

// Records the page's canvas calls, so the chart's points can be read back.
function recordArcs(page) {
  return page.evaluate(() => {
    window.__arcs = [];
    const arc = CanvasRenderingContext2D.prototype.arc;
    CanvasRenderingContext2D.prototype.arc = function (x, y, r, ...rest) {
      if (this.canvas.id === 'earnings-trend-chart') window.__arcs.push([x, y, r]);
      return arc.call(this, x, y, r, ...rest);
    };
  });
}

test('the trend has 30 days oldest first, drawn as 30 points on an 800 × 300 chart', async (t) => {
  const { page } = await openEarnings(rig, t, { time: '2024-06-15T12:00:00Z' });
  const records = [
    { created_at: '2024-06-15T08:00:00Z', amount: 2 },
    { created_at: '2024-06-15T09:00:00Z', amount: 2 },
    { created_at: '2024-06-10T09:00:00Z', amount: 1 },
    { created_at: '2024-05-17T00:00:00Z', amount: 3 },
    // The 31st day back is outside the trend.
    { created_at: '2024-05-16T23:00:00Z', amount: 7 },
  ];
  const trend = await page.evaluate((list) => EarningsModules.EarningsTrendAnalyzer
    .generateDailyTrend({ earnings: list }, 30), records);
  assert.equal(trend.length, 30);
  assert.deepEqual(trend[0], { date: '2024-05-17', dateLabel: '5/17', amount: 3 });
  assert.deepEqual(trend[24], { date: '2024-06-10', dateLabel: '6/10', amount: 1 });
  assert.deepEqual(trend[29], { date: '2024-06-15', dateLabel: '6/15', amount: 4 });
  assert.equal(trend.reduce((sum, p) => sum + p.amount, 0), 8);

  // Drawn: the largest day (4) at the top of the plot, empty days on the bottom line.
  await recordArcs(page);
  rig.service.replyAlways('GET', '/users/earnings', earningsReply(records));
  await showEarnings(page);
  const arcs = await page.evaluate(() => window.__arcs);
  assert.equal(arcs.length, 30);
  assert.deepEqual(arcs[0], [50, 250 - 3 / 4 * 200, 5]);
  assert.deepEqual(arcs[29], [750, 50, 5]);
  assert.deepEqual(arcs[1], [50 + 700 / 29, 250, 5]);
});

test('with no records the trend is 30 empty days on the bottom line', async (t) => {
  const { page } = await openEarnings(rig, t, { time: '2024-06-15T12:00:00Z' });
  await recordArcs(page);
  // A reply without an earnings list at all.
  rig.service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 12.5 } } });
  await showEarnings(page);
  const arcs = await page.evaluate(() => window.__arcs);
  assert.equal(arcs.length, 30);
  assert.deepEqual(arcs.map(([, y]) => y), Array(30).fill(250), 'scale of at least 1 keeps empty days at the bottom');
  assert.deepEqual([arcs[0][0], arcs[29][0]], [50, 750]);
  assert.deepEqual(await figures(page), {
    'total-earnings-detail': '12.5000',
    'today-earnings': '0.0000',
    'estimated-earnings': '0.0000',
    'yesterday-earnings': '0.0000',
    'week-earnings': '0.0000',
    'month-earnings': '0.0000',
    'withdrawable-amount': '12.5000 ZEQ',
    'total-earnings': '12.5000',
  });
});

test('the growth rate is text with one decimal, or the number 0 without yesterday', async (t) => {
  const { page } = await openEarnings(rig, t, { time: '2024-06-15T12:00:00Z' });
  const cases = [
    { today: 5, yesterday: 4, rate: '25.0' },
    { today: 3, yesterday: 4, rate: '-25.0' },
    { today: 0, yesterday: 3, rate: '-100.0' },
    { today: 5, yesterday: 0, rate: 0 },
  ];
  for (const c of cases) {
    const rate = await page.evaluate(({ today, yesterday }) => EarningsModules.EarningsTrendAnalyzer.calculateGrowthRate({
      earnings: [
        { created_at: '2024-06-15T01:00:00Z', amount: today },
        { created_at: '2024-06-14T01:00:00Z', amount: yesterday },
      ],
    }), c);
    assert.strictEqual(rate, c.rate, `today ${c.today}, yesterday ${c.yesterday}`);
  }
});
