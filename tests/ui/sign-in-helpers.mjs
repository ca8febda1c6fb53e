// Signing in through the page's form, and the service replies a sign-in and
// the signed-in page need. Not a test file itself.
import { until } from './core-helpers.mjs';

export const USER = { username: 'alice', email: 'alice@zeq.local' };

/** Fills the sign-in form and presses its button. */
export async function submitSignIn(page, { email = USER.email, password = 'pw' } = {}) {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('#login-btn');
}

/** Waits until the sign-in button is back (enabled, reading 登 录): the sign-in has ended, either way. */
export function untilSignInEnded(page) {
  return until(page, () => {
    const b = document.getElementById('login-btn');
    return !b.disabled && b.textContent === '登 录';
  }, undefined, { what: 'sign-in finished' });
}

/** Submits the form and waits until the sign-in has ended. */
export async function signIn(page, credentials) {
  await submitSignIn(page, credentials);
  await untilSignInEnded(page);
}

/** What the signed-in page asks of the service at once: heartbeats, pulls (none), earnings. */
export function serveSignedIn(service, { total = 0 } = {}) {
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.replyAlways('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
  service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total, earnings: [] } } });
}

/** Replies for everything a restored session asks of the service on its own, the automation route's pulls among it. */
export function serveSession(service) {
  serveSignedIn(service);
  service.replyAlways('POST', '/compute/tasks/pull', { json: { success: true, data: { tasks: [] } } });
}

/** A service that accepts one sign-in and node registration, then everything serveSignedIn answers. */
export function serveSignIn(service, { user = USER, token = 'tok-a', nodeId = 'node-1', total = 0 } = {}) {
  service.reply('POST', '/auth/login', { json: { success: true, token, user } });
  service.reply('POST', '/compute/clients/register', { json: { success: true, nodeId } });
  serveSignedIn(service, { total });
}
