// Acting on single notifications: a click marks one read, its delete button
// removes it, clearing asks first; markup in any text is shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { record, openCentre, counters, rows, listText, stored } from './notifications-helpers.mjs';

const rig = useRig();
const EMPTY = '🔔 暂无通知';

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
