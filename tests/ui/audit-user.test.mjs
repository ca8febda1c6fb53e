// The audit entries of executed tasks name the signed-in user: sign-in keeps
// the user record's name in local storage, a restored session gets it too,
// and sign-out forgets it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, storageOf, visiblePage } from './core-helpers.mjs';
import { serveSignIn, serveSignedIn, signIn } from './sign-in-helpers.mjs';
import { openExecutor, drive } from './executor-helpers.mjs';

const rig = useRig();

// The tasks' results, besides what a signed-in page asks of the service.
function serveResults(service) {
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
}

async function signInAs(page, service, user) {
  serveSignIn(service, { user, token: 'tok-u', nodeId: 'node-u' });
  serveResults(service);
  await signIn(page, { email: 'someone@zeq.local' });
}

// Runs one small task through the automation route's booking and gives the
// user its audit entry names.
async function auditedUserOfTask(page, id) {
  await page.evaluate((taskId) => __track(executeRealTask({ id: taskId, type: 'compute', data: { complexity: 100 } })), id);
  const run = await drive(page, 1);
  assert.equal(run.error, undefined);
  const entry = await page.evaluate(() => auditService.getAuditLogs()[0]);
  assert.deepEqual([entry.action, entry.details.taskId], ['task_complete', id]);
  return entry.user;
}

test('a task run after sign-in is audited under the user, and after sign-out under no one', async (t) => {
  const { page, service } = await openExecutor(rig, t, { storage: {} });
  await signInAs(page, service, { username: 'alice', email: 'alice@zeq.local' });
  assert.deepEqual(await visiblePage(page), ['main-page']);
  assert.equal((await storageOf(page)).username, 'alice');

  assert.equal(await auditedUserOfTask(page, 'c1'), 'alice');
  assert.equal(JSON.parse((await storageOf(page)).audit_logs)[0].user, 'alice');

  await page.evaluate(() => switchTab('settings'));
  await Promise.all([page.waitForEvent('load'), page.click('#logout-btn')]);
  assert.deepEqual(await storageOf(page), {});
  await page.evaluate(() => {
    window.__track = (promise) => {
      window.__run = { settled: false };
      promise.then((value) => { window.__run = { settled: true, value }; },
        (error) => { window.__run = { settled: true, error: error && error.message }; });
    };
  });
  assert.equal(await auditedUserOfTask(page, 'c2'), 'system');
});

test('only a name that is text is kept, and it replaces whatever an earlier session left', async (t) => {
  // The earlier session ended without a sign-out (an expired token), so its name is still there.
  const cases = [
    { user: { username: 'bob' }, stored: 'bob', audited: 'bob' },
    { user: { username: { toString: 1 } }, stored: undefined, audited: 'system' },
    { user: { email: 'nameless@zeq.local' }, stored: undefined, audited: 'system' },
  ];
  for (const c of cases) {
    const label = JSON.stringify(c.user);
    const { page, service } = await openExecutor(rig, t, { storage: { username: 'mallory' } });
    await signInAs(page, service, c.user);
    // The sign-in goes on whatever the name is.
    assert.deepEqual(await visiblePage(page), ['main-page'], label);
    assert.equal((await storageOf(page)).username, c.stored, label);
    assert.equal(await auditedUserOfTask(page, 't1'), c.audited, label);
  }
});

test('a restored session stored without the name gets it, and the automation route audits its tasks under it', async (t) => {
  const { page, service } = await openPaused(rig, t, {
    storage: { token: 'tok-r', user: { username: 'carol' }, nodeId: 'node-r', username: 'mallory' },
    beforeLoad: () => {
      serveSignedIn(rig.service);
      serveResults(rig.service);
      rig.service.reply('POST', '/compute/tasks/pull',
        { json: { success: true, data: { tasks: [{ id: 'a1', type: 'compute', data: { complexity: 100 } }] } } });
      rig.service.replyAlways('POST', '/compute/tasks/pull', { json: { success: true, data: { tasks: [] } } });
    },
  });
  assert.equal((await storageOf(page)).username, 'carol');

  // The automation service starts 3000 ms after start-up and runs what it pulled.
  await page.clock.runFor(3000);
  for (let i = 0; i < 2000 && !(await page.evaluate(() => auditService.getAuditLogs().length)); i++) {
    await page.clock.runFor(1);
  }
  const audit = await page.evaluate(() => auditService.getAuditLogs().map((e) => [e.action, e.user, e.details.taskId]));
  assert.deepEqual(audit, [['task_complete', 'carol', 'a1']]);
  const [submission] = service.requestsTo('POST', '/compute/tasks/result');
  assert.equal(submission.body.taskId, 'a1');
});
