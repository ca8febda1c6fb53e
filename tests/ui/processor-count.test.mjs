// The processor count the node reports and the dashboard shows. Inside the
// host it comes from the host's get_system_info, since the host's web view
// has no navigator.hardwareConcurrency; the web view's own figure, or 4, is
// kept for a page without a host or a host that cannot answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, until, waitForLog } from './core-helpers.mjs';
import { TWO_PROCESSORS, machine, signInAndRegister, registeredCores } from './host-machine.mjs';
import { USER, serveSignIn, submitSignIn } from './sign-in-helpers.mjs';

const rig = useRig();

function shownCores(page) {
  return page.evaluate(() => {
    const row = document.querySelector('#system-info .system-info-row');
    return row ? row.lastElementChild.textContent : null;
  });
}

test('inside a host the registration, the heartbeat and the dashboard carry the host\'s processor count', async (t) => {
  // The web view's own figure differs, so the test sees which one is used.
  const { page, service, register } = await signInAndRegister(rig, t, { hardwareConcurrency: 6, host: { answer: TWO_PROCESSORS } });
  assert.deepEqual(registeredCores(register), [2, 200, 2]);
  await until(page, () => getComputedStyle(document.getElementById('main-page')).display !== 'none');
  assert.equal(await shownCores(page), '2 核');
  const beat = await service.waitForRequest({ method: 'POST', path: '/compute/clients/heartbeat' });
  assert.equal(beat.body.compute_power, 200);
  // Asked once for the count, when the page loaded, whatever reads the figure
  // later; the one other call is the dashboard's load reading after sign-in.
  await until(page, () => document.getElementById('cpu-usage').textContent === '12.5%');
  assert.deepEqual(await page.evaluate(() => window.__hostCalls), [['get_system_info', {}], ['get_system_info', {}]]);
});

test('a host that never answers holds the registration for at most a second, then the fallback is sent', async (t) => {
  const { page, service } = await openPaused(rig, t, {
    beforeLoad: (p) => machine(p, { hardwareConcurrency: undefined, host: { never: true } }),
  });
  serveSignIn(service);
  await submitSignIn(page);
  // The wait for the host starts once the sign-in reply is in; the clock may
  // only move on from then.
  await waitForLog(page, '正在注册节点...');
  await page.clock.runFor(999);
  assert.equal(service.requestsTo('POST', '/compute/clients/register').length, 0);
  await page.clock.runFor(1);
  const register = await service.waitForRequest({ method: 'POST', path: '/compute/clients/register' });
  assert.equal(register.body.cpuCores, 4);
});

test('a restored session\'s dashboard is drawn again when the host answers after it, and the automation pull carries the host\'s count', async (t) => {
  const { page, service } = await openPaused(rig, t, {
    storage: { token: 'tok-r', user: USER, nodeId: 'node-r' },
    beforeLoad: (p) => machine(p, { hardwareConcurrency: undefined, host: { answer: TWO_PROCESSORS, onDemand: true } }),
  });
  serveSignIn(service);
  service.replyAlways('POST', '/compute/tasks/pull', { json: { success: true, data: { tasks: [] } } });
  assert.equal(await shownCores(page), '4 核');
  await page.evaluate(() => window.__answerHost());
  await until(page, () => document.querySelector('#system-info .system-info-row').lastElementChild.textContent === '2 核',
    undefined, { what: 'the dashboard shows 2 核', limit: 5000 });

  // The automation service of a restored session starts 3000 ms after load.
  await page.clock.runFor(3000);
  const pull = await service.waitForRequest({ method: 'POST', path: '/compute/tasks/pull' });
  assert.deepEqual(pull.body.capabilities, { cpu: 2, memory: 8, gpu: false });
});
