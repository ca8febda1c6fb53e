// The notification centre's view: the empty state, relative times, counters
// and the filter, and marking all read, kept across a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { record, openCentre, counters, rows, listText, stored, setFilter } from './notifications-helpers.mjs';

const rig = useRig();
const EMPTY = '🔔 暂无通知';

test('with nothing stored the list shows its empty state and every counter 0', async (t) => {
  const { page } = await openCentre(rig, t, undefined);
  assert.equal(await listText(page), EMPTY);
  assert.deepEqual(await counters(page), ['0', '0', '0', '0']);
  assert.equal(await stored(page), null, 'opening the tab writes nothing');
});

test('relative times: just now, minutes, hours, days, then the date; newest first, and they age while shown', async (t) => {
  const MINUTE = 60;
  const HOUR = 3600;
  const DAY = 86400;
  const cases = [
    // [seconds ago, shown]
    [-30, '刚刚'], // a clock set back since the entry was made
    [0, '刚刚'],
    [59, '刚刚'],
    [MINUTE, '1分钟前'],
    [HOUR - 1, '59分钟前'],
    [HOUR, '1小时前'],
    [DAY - 1, '23小时前'],
    [DAY, '1天前'],
    [6 * DAY + 23 * HOUR, '6天前'],
    [7 * DAY, null], // the local date text
  ];
  // Stored oldest first: the view must sort them.
  const list = cases.map(([ago], i) => record(`n${i}`, 'system', ago)).reverse();
  const { page } = await openCentre(rig, t, list);
  const dateText = await page.evaluate((at) => new Date(at).toLocaleDateString(), CLOCK_START - 7 * DAY * 1000);

  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => r.id), cases.map((_, i) => `n${i}`));
  assert.deepEqual(shown.map((r) => r.time), cases.map(([, text]) => text ?? dateText));

  await page.clock.runFor(60000);
  const later = await rows(page);
  assert.deepEqual(later.slice(0, 4).map((r) => r.time), ['刚刚', '1分钟前', '1分钟前', '2分钟前']);
});

test('counters count by kind, the filter narrows the list, and unread shows the empty state after marking all read', async (t) => {
  const list = [
    record('a', 'task', 10, { read: true }),
    record('b', 'task', 20),
    record('c', 'earning', 30),
    record('d', 'warning', 40, { read: true }),
    record('e', 'system', 50),
  ];
  const { page } = await openCentre(rig, t, list);
  assert.deepEqual(await counters(page), ['5', '2', '1', '1']);

  const filters = [
    ['all', ['a', 'b', 'c', 'd', 'e']],
    ['unread', ['b', 'c', 'e']],
    ['task', ['a', 'b']],
    ['earning', ['c']],
    ['warning', ['d']],
    ['system', ['e']],
  ];
  for (const [filter, ids] of filters) {
    await setFilter(page, filter);
    assert.deepEqual((await rows(page)).map((r) => r.id), ids, filter);
  }
  assert.deepEqual((await rows(page)).map((r) => [r.kind, r.unread]), [['系统通知', true]]);

  await setFilter(page, 'unread');
  await page.click('button:has-text("✅ 全部标记已读")');
  assert.equal(await listText(page), EMPTY);
  assert.deepEqual(await counters(page), ['5', '2', '1', '1'], 'marking read removes nothing');
  assert.ok((await logLines(page)).some(([level, m]) => level === 'success' && m === '✅ 所有通知已标记为已读'));
  assert.deepEqual((await stored(page)).map((n) => n.read), [true, true, true, true, true]);

  // Read state is kept across a restart.
  await page.reload();
  await page.evaluate(() => { showPage('main-page'); switchTab('notifications'); });
  await setFilter(page, 'unread');
  assert.equal(await listText(page), EMPTY);
  await setFilter(page, 'all');
  assert.deepEqual((await rows(page)).map((r) => r.unread), [false, false, false, false, false]);
});

test('an entry of a type the centre does not know is filed under 系统通知, and the entries after it still appear', async (t) => {
  const { page } = await openCentre(rig, t, [record('old', 'task', 60)]);
  // Names an object carries on its own chain are no kinds either.
  const unknown = ['alien', 'TASK', '', 'toString', '__proto__', 'constructor', 42, null, { type: 'task' }];
  const added = await page.evaluate((types) => types.map((type, i) => {
    const entry = NotificationCenter.add({ type, title: `t${i}`, message: `m${i}` });
    return entry && entry.type;
  }), unknown);
  assert.deepEqual(added, unknown.map(() => 'system'));
  await page.evaluate(() => NotificationCenter.add({ message: '没有类型' }));
  await page.evaluate(() => NotificationCenter.add({ type: 'earning', title: '收益到账', message: '+1.0000 ZEQ' }));

  const filed = unknown.map((_, i) => ['系统通知', `m${i}`]).reverse();
  const shown = async () => (await rows(page)).map((r) => [r.kind, r.message]);
  assert.deepEqual(await shown(), [['收益通知', '+1.0000 ZEQ'], ['系统通知', '没有类型'], ...filed, ['任务通知', '消息 old']]);
  assert.deepEqual(await counters(page), [String(unknown.length + 3), '1', '1', '0']);
  await setFilter(page, 'system');
  assert.deepEqual(await shown(), [['系统通知', '没有类型'], ...filed]);

  // Filed as system, they are stored as such and come back after a restart.
  assert.deepEqual((await stored(page)).map((n) => n.type), ['earning', 'system', ...unknown.map(() => 'system'), 'task']);
  await page.reload();
  await page.evaluate(() => { showPage('main-page'); switchTab('notifications'); });
  assert.equal((await rows(page)).length, unknown.length + 3);
});
