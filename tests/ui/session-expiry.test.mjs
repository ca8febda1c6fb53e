// A session the service stops accepting while the client works: the sign-in
// page comes back with the reason, the page's loops stop, and signing in again
// in the same page starts them once more, not twice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { until } from './core-helpers.mjs';
import { signInAndRegister } from './host-machine.mjs';
import { serveSignIn, submitSignIn } from './sign-in-helpers.mjs';

const rig = useRig();

const visible = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';

function loopRequests(service) {
  return {
    heartbeats: service.requestsTo('POST', '/compute/clients/heartbeat').length,
    pulls: service.requestsTo('GET', '/compute/tasks/pull').length,
    refreshes: service.requestsTo('GET', '/users/earnings').length,
  };
}

function grown(before, after) {
  return Object.fromEntries(Object.keys(before).map((k) => [k, after[k] - before[k]]));
}

test('a 401 on the signed-in page brings back sign-in and stops the loops; signing in again runs each loop once', async (t) => {
  const { page, service } = await signInAndRegister(rig, t, { hardwareConcurrency: 4 });
  await until(page, visible, 'main-page', { what: 'the main page' });

  service.replyAlways('POST', '/compute/clients/heartbeat', { status: 401, json: { success: false, error: 'expired' } });
  await page.clock.runFor(30000);
  await until(page, visible, 'login-page', { what: 'the sign-in page after the 401' });
  assert.equal(await page.evaluate(() => document.getElementById('error-message').textContent), '登录已过期，请重新登录');
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);

  // The refused heartbeat's own retries run out; after that nothing of the
  // old session goes out any more.
  await page.clock.runFor(20000);
  const stopped = loopRequests(service);
  await page.clock.runFor(120000);
  assert.deepEqual(grown(stopped, loopRequests(service)), { heartbeats: 0, pulls: 0, refreshes: 0 });

  serveSignIn(service);
  await submitSignIn(page);
  await until(page, visible, 'main-page', { what: 'the main page after signing in again' });
  await page.clock.runFor(1000);
  const restarted = loopRequests(service);
  await page.clock.runFor(60000);
  // Heartbeat and pull every 30 s, the dashboard every 5 s: a second set of
  // timers left over from the first session would double each figure.
  assert.deepEqual(grown(restarted, loopRequests(service)), { heartbeats: 2, pulls: 2, refreshes: 12 });
});
