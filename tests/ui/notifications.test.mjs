// The notification centre's view: relative times, counters and filter, read
// state, deletion and clearing, all kept in local storage; markup shown as
// text; the 200-entry bound; a damaged stored value.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { KEY, record, openCentre, counters, rows, listText, stored, setFilter } from './notifications-helpers.mjs';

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

test('a click on a row marks only it read; its delete button removes it without marking anything read', async (t) => {
  const list = [
    record('t1', 'task', 10),
    record('w1', 'warning', 20),
    record('t2', 'task', 30),
  ];
  const { page } = await openCentre(rig, t, list);

  await page.click('.notif-item[data-id="w1"] .notif-delete');
  assert.deepEqual((await rows(page)).map((r) => [r.id, r.unread]), [['t1', true], ['t2', true]]);
  assert.deepEqual(await counters(page), ['2', '2', '0', '0']);
  assert.deepEqual((await stored(page)).map((n) => [n.id, n.read]), [['t1', false], ['t2', false]]);

  await page.click('.notif-item[data-id="t2"] .notif-message');
  assert.deepEqual((await rows(page)).map((r) => [r.id, r.unread]), [['t1', true], ['t2', false]]);
  assert.deepEqual((await stored(page)).map((n) => [n.id, n.read]), [['t1', false], ['t2', true]]);

  // An unread item deleted: the other keeps its state.
  await page.click('.notif-item[data-id="t1"] .notif-delete');
  assert.deepEqual((await rows(page)).map((r) => [r.id, r.unread]), [['t2', false]]);
  assert.deepEqual(await counters(page), ['1', '1', '0', '0']);
});

test('clearing asks first: refused it keeps everything, accepted it empties the list, the counters and the stored list', async (t) => {
  const list = [record('a', 'task', 10), record('b', 'earning', 20), record('c', 'warning', 30)];
  const session = await openCentre(rig, t, list);
  const { page } = session;

  await page.evaluate(() => {
    window.__asked = [];
    window.confirm = (text) => { window.__asked.push(text); return false; };
  });
  await page.click('button:has-text("🗑️ 清空所有")');
  assert.deepEqual(await page.evaluate(() => window.__asked), ['确定要清空所有通知吗？']);
  assert.deepEqual(await counters(page), ['3', '1', '1', '1']);
  assert.equal((await stored(page)).length, 3);

  await page.evaluate(() => { window.confirm = () => true; });
  await page.click('button:has-text("🗑️ 清空所有")');
  assert.deepEqual(await counters(page), ['0', '0', '0', '0']);
  assert.equal(await listText(page), EMPTY);
  assert.deepEqual(await stored(page), []);
  assert.ok((await logLines(page)).some(([level, m]) => level === 'info' && m === '🗑️ 所有通知已清空'));
});

test('markup in a stored or added notification is shown as text', async (t) => {
  const hostile = '<img src=x onerror="window.__ran=1">';
  const { page } = await openCentre(rig, t, [record('s', 'warning', 5, { message: hostile, title: '<b>加粗</b>' })]);
  await page.evaluate((text) => NotificationCenter.add({ type: 'task', title: '<i>t</i>', message: text + '<script>window.__ran=2</script>' }), hostile);

  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => [r.title, r.message]), [
    ['<i>t</i>', hostile + '<script>window.__ran=2</script>'],
    ['<b>加粗</b>', hostile],
  ]);
  assert.deepEqual(await page.evaluate(() => [
    document.querySelectorAll('#notifications-list img, #notifications-list b, #notifications-list i, #notifications-list script').length,
    window.__ran,
  ]), [0, undefined]);
});

test('the list keeps the newest 200, stored or added, and bounds the length of each text', async (t) => {
  // 250 stored, one a minute, the newest first.
  const list = Array.from({ length: 250 }, (_, i) => record(`n${i}`, 'task', 60 * (i + 1)));
  const { page } = await openCentre(rig, t, list);
  assert.deepEqual(await counters(page), ['200', '200', '0', '0']);
  let shown = await rows(page);
  assert.equal(shown.length, 200);
  assert.deepEqual([shown[0].id, shown[199].id], ['n0', 'n199']);

  await page.evaluate(() => NotificationCenter.add({ type: 'earning', title: 't'.repeat(5000), message: 'm'.repeat(100000) }));
  shown = await rows(page);
  assert.equal(shown.length, 200);
  assert.deepEqual([shown[0].kind, shown[1].id, shown[199].id], ['收益通知', 'n0', 'n198']);
  assert.deepEqual(await counters(page), ['200', '199', '1', '0']);

  const kept = await stored(page);
  assert.equal(kept.length, 200);
  assert.deepEqual([kept[1].id, kept[199].id], ['n0', 'n198']);
  assert.ok(kept[0].title.length <= 100 && kept[0].title.length > 0, `title of ${kept[0].title.length}`);
  assert.ok(kept[0].message.length <= 500 && kept[0].message.length > 0, `message of ${kept[0].message.length}`);
});

test('a damaged or foreign stored value opens as an empty list with a warning and is replaced on the next change', async (t) => {
  const good = record('ok', 'task', 10, { message: '留下的' });
  const cases = [
    { name: 'not JSON', value: '[{"id": "x", ' },
    { name: 'an object', value: JSON.stringify({ id: 'x', type: 'task' }) },
    { name: 'null', value: 'null' },
    { name: 'entries of another shape', value: JSON.stringify([1, 'x', null, { id: 'y', type: 'alien', message: 'm', time: good.time, read: false }, { ...good, time: 'yesterday' }, { ...good, read: 'no' }]) },
    { name: 'too large', value: JSON.stringify([good]) + ' '.repeat(1100000) },
    { name: 'one good entry among bad ones', value: JSON.stringify([{ ...good, id: 5 }, good]), keeps: ['ok'] },
  ];
  // One page, reloaded over each value: storage written by the page itself is
  // there at once for its next document.
  const session = await openCentre(rig, t, undefined);
  const { page } = session;
  for (const c of cases) {
    await page.evaluate(([key, value]) => localStorage.setItem(key, value), [KEY, c.value]);
    await page.reload();
    await page.evaluate(() => { showPage('main-page'); switchTab('notifications'); });
    const kept = c.keeps ?? [];
    assert.deepEqual((await rows(page)).map((r) => r.id), kept, c.name);
    if (!kept.length) assert.equal(await listText(page), EMPTY, c.name);
    assert.deepEqual(session.pageErrors, [], c.name);
    const warnings = (await logLines(page)).filter(([level, m]) => level === 'WARN' && m.includes('通知记录'));
    assert.equal(warnings.length, 1, `${c.name}: ${JSON.stringify(warnings)}`);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), KEY), c.value, `${c.name}: nothing written before a change`);

    await page.evaluate(() => NotificationCenter.add({ type: 'system', message: '新的' }));
    const after = await stored(page);
    assert.ok(Array.isArray(after), c.name);
    assert.deepEqual(after.map((n) => n.message), ['新的', ...kept.map(() => '留下的')], c.name);
  }
});
