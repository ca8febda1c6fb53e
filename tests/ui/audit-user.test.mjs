// The audit entries of executed tasks name the signed-in user: sign-in keeps
// the user record's name in local storage, a restored session gets it too,
// and sign-out forgets it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, until, storageOf, visiblePage } from './core-helpers.mjs';
import { openExecutor, drive } from './executor-helpers.mjs';

const rig = useRig();

// What a signed-in page asks of the service besides the tasks' results.
function serveSignedIn(service) {
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.replyAlways('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
  service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0, earnings: [] } } });
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
}

async function signIn(page, service, user) {
  service.reply('POST', '/auth/login', { json: { success: true, token: 'tok-u', user } });
  service.reply('POST', '/compute/clients/register', { json: { success: true, nodeId: 'node-u' } });
  serveSignedIn(service);
  await page.fill('#email', 'someone@zeq.local');
  await page.fill('#password', 'pw');
  await page.click('#login-btn');
  await until(page, () => !document.getElementById('login-btn').disabled, undefined, { what: 'sign-in finished' });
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
  await signIn(page, service, { username: 'alice', email: 'alice@zeq.local' });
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
    await signIn(page, service, c.user);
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
