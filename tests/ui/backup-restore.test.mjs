// "📥 恢复数据" with the full backup: the client's own file restores its
// settings; a foreign, damaged or oversized file changes nothing and says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openAdvanced, alerts, nthAlert } from './advanced-helpers.mjs';
import { useRig } from './harness.mjs';

const rig = useRig();

// The host's file chooser answers with window.__picked (null: nothing picked).
function stubFileChooser(page) {
  return page.addInitScript(() => {
    window.__picked = null;
    window.__ZEQ__ = {
      invoke: async (cmd) => (cmd === 'choose_file' && window.__picked !== null ? { name: 'backup.json', text: window.__picked } : null),
    };
  });
}

function saveNodeName(page, name) {
  return page.evaluate((value) => {
    document.getElementById('node-name').value = value;
    saveAllSettings();
  }, name);
}

function state(page) {
  return page.evaluate(() => ({ stored: localStorage.getItem('appSettings'), field: document.getElementById('node-name').value }));
}

// Picks `text` in the chooser, presses the button and waits for its answer.
async function restore(session, text) {
  const before = alerts(session).length;
  await session.page.evaluate((picked) => { window.__picked = picked; }, text);
  await session.page.click('#settings-tab button:text-is("📥 恢复数据")');
  return nthAlert(session, before + 1);
}

test('the client\'s own full backup restores its settings; anything else changes nothing', async (t) => {
  const session = await openAdvanced(rig, t, { beforeLoad: stubFileChooser });
  const { page } = session;
  await page.clock.runFor(500);
  await saveNodeName(page, 'alpha');
  const own = await page.evaluate(() => backupRestore.createFullBackup());
  await saveNodeName(page, 'beta');
  const kept = await state(page);
  assert.equal(JSON.parse(kept.stored).nodeName, 'beta');

  const changed = (edit) => {
    const copy = structuredClone(own);
    edit(copy);
    return JSON.stringify(copy, null, 2);
  };
  const refused = [
    ['not JSON', '{"version": "1.0.0", "data": '],
    ['a foreign object', JSON.stringify({ hello: 'world' })],
    ['a list', '[]'],
    ['an unknown key in data', changed((b) => { b.data.token = 'x'; })],
    ['a setting of the wrong kind', changed((b) => { b.data.settings.maxConcurrent = 'many'; })],
    ['a setting missing', changed((b) => { delete b.data.settings.nodeName; })],
    ['logs that are no list', changed((b) => { b.data.logs = 'none'; })],
    ['audit entries that are no list', changed((b) => { b.data.auditLogs = {}; })],
    ['wallet data that is a list', changed((b) => { b.data.walletData = []; })],
    ['referral data that is text', changed((b) => { b.data.referralData = 'x'; })],
    ['a node id that is a number', changed((b) => { b.data.nodeId = 7; })],
    ['no time', changed((b) => { delete b.timestamp; })],
    ['over the size bound', changed((b) => { b.data.logs.push({ level: 'INFO', message: 'x'.repeat(1100000) }); })],
  ];
  for (const [name, text] of refused) {
    const said = await restore(session, text);
    assert.match(said, /^❌/, `${name}: ${said}`);
    assert.deepEqual(await state(page), kept, name);
  }

  const said = await restore(session, JSON.stringify(own, null, 2));
  assert.doesNotMatch(said, /^❌/, said);
  const after = await state(page);
  assert.equal(after.field, 'alpha');
  assert.deepEqual(JSON.parse(after.stored), own.data.settings);
});
