// What the notification centre keeps whatever it is given: the newest 200
// entries with bounded texts, and a damaged or foreign stored value.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { KEY, record, openCentre, counters, rows, listText, stored } from './notifications-helpers.mjs';

const rig = useRig();
const EMPTY = '🔔 暂无通知';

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
    { name: 'too large', value: JSON.stringify([good]) + ' '.repeat(1100000) },
    {
      name: 'entries of another shape around a good one',
      value: JSON.stringify([1, 'x', null, { ...good, id: 5 }, { ...good, type: 'alien' }, { ...good, time: 'yesterday' },
        { ...good, read: 'no' }, good]),
      keeps: ['ok'],
    },
  ];
  // The first value is there when the page opens; each later one is written
  // by the page itself and so is there at once for its next document.
  const session = await openCentre(rig, t, cases[0].value);
  const { page } = session;
  for (const [i, c] of cases.entries()) {
    if (i > 0) {
      await page.evaluate(([key, value]) => localStorage.setItem(key, value), [KEY, c.value]);
      await page.reload();
      await page.evaluate(() => { showPage('main-page'); switchTab('notifications'); });
    }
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
