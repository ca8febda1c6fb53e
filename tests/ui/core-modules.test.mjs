// The core modules under window.ZEQ: each view module may load before or after
// the others (they reach one another only when called), and the one block of
// page globals, at the end of auth.js which loads after them all, names the
// core's own objects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';

const rig = useRig();

// The modules that reach the rest of the core only when called.
const MODULES = [
  ['devtools', 'view'], ['settings', 'settings'], ['wallet', 'wallet'], ['ai_assistant', 'assistant'],
  ['analytics', 'analytics'], ['notifications', 'notifications'], ['tasks', 'tasks'],
  ['scheduler', 'scheduler'], ['automation', 'automation'], ['diagnostics', 'diagnostics'], ['sync', 'sync'],
  ['plugins', 'plugins'],
];

// The service, log, node and dashboard modules, which build on one another as
// they load, and auth.js, whose end is the list of page globals.
const BASE = ['logger', 'api', 'node', 'dashboard'];

// A page of the site's origin with no script of its own.
async function openBlank(t) {
  const session = await rig.open(t, { navigate: false });
  const blank = session.url('/core-modules-blank');
  await session.page.route(blank, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>core</title>' }));
  await session.page.goto(blank);
  return session;
}

async function load(session, files) {
  for (const file of files) {
    await session.page.addScriptTag({ url: session.url(`/modules/${file}.js`) });
  }
}

test('the core modules load in reverse order, and what one asks of another works once all are in', async (t) => {
  const session = await openBlank(t);
  const { page } = session;
  await page.evaluate(() => localStorage.setItem('appSettings', JSON.stringify({ cpuLimit: 500, taskPriority: 'odd' })));
  await load(session, MODULES.map(([file]) => file).reverse());
  await load(session, BASE.concat('auth'));

  const found = await page.evaluate((members) => ({
    members: members.filter((name) => !window.ZEQ[name]),
    // The settings store reads through the view tools; the money flow's
    // amount reading and the least withdrawal are the wallet's.
    cpuLimit: ZEQ.settings.savedOr('cpuLimit', 0),
    priority: ZEQ.settings.savedOr('taskPriority', 'fallback'),
    amounts: ['12abc', ' 2.5 ', '0', ''].map((text) => ZEQ.wallet.parseAmount(text)),
    least: ZEQ.wallet.MIN_WITHDRAWAL,
    aliases: window.ServiceViews === ZEQ.view && window.clientSettings === ZEQ.settings.client
      && window.NotificationManager === ZEQ.notifications.NotificationManager
      && window.BackupRestoreSystem === ZEQ.sync.BackupRestoreSystem
      && window.KeyboardShortcuts === ZEQ.plugins.KeyboardShortcuts
      && window.GlobalSearch === ZEQ.plugins.GlobalSearch
      && window.callAPI === ZEQ.api.callAPI,
  }), MODULES.map(([, member]) => member).concat('log', 'api', 'node', 'dashboard', 'auth'));

  assert.deepEqual(found.members, [], 'namespace members missing');
  assert.equal(found.cpuLimit, 100, 'an integer is held to its field\'s range');
  assert.equal(found.priority, 'fallback', 'a choice the field does not offer is not used');
  assert.deepEqual(found.amounts, [null, 2.5, null, null]);
  assert.equal(found.least, 10);
  assert.equal(found.aliases, true, 'the page globals are the core\'s own objects');
  assert.deepEqual(session.pageErrors.map((e) => e.message), []);
});
