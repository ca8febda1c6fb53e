// The processor count the node reports and the dashboard shows. Inside the
// host it comes from the host's get_system_info, since the host's web view
// has no navigator.hardwareConcurrency; the web view's own figure, or 4, is
// kept for a page without a host or a host that cannot answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, until } from './core-helpers.mjs';

const rig = useRig();

const USER = { username: 'alice', email: 'alice@zeq.local' };

const TWO_PROCESSORS = {
  cpu_cores: 2, cpu_usage: 12.5, hostname: 'box', memory_free: 1024, memory_total: 4096,
  memory_usage: 75, memory_used: 3072, platform: 'linux',
};

// The machine's navigator figures and, unless `host` is undefined, a host
// bridge as the host's init script defines it. `host` is what get_system_info
// does: { answer }, { fail }, { never: true } or { onDemand: true } (answers
// when the test calls window.__answerHost()).
function machine(page, { hardwareConcurrency, host }) {
  return page.addInitScript(({ cores, host }) => {
    Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { get: () => cores, configurable: true });
    Object.defineProperty(Navigator.prototype, 'deviceMemory', { get: () => undefined, configurable: true });
    if (!host) return;
    window.__hostCalls = [];
    const invoke = (cmd, args) => {
      window.__hostCalls.push([cmd, args]);
      if (cmd !== 'get_system_info') return Promise.reject(`unknown command ${cmd}`);
      if (host.fail) return Promise.reject(host.fail);
      if (host.never) return new Promise(() => {});
      if (host.onDemand) return new Promise((resolve) => { window.__answerHost = () => resolve(host.answer); });
      return Promise.resolve(host.answer);
    };
    Object.defineProperty(window, '__ZEQ__', { value: Object.freeze({ invoke }) });
  }, { cores: hardwareConcurrency, host });
}

function serveSignIn(service) {
  service.reply('POST', '/auth/login', { json: { success: true, token: 'tok-a', user: USER } });
  service.reply('POST', '/compute/clients/register', { json: { success: true, nodeId: 'node-1' } });
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.replyAlways('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
  service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0, earnings: [] } } });
}

async function submitSignIn(page) {
  await page.fill('#email', USER.email);
  await page.fill('#password', 'pw');
  await page.click('#login-btn');
}

function shownCores(page) {
  return page.evaluate(() => {
    const row = document.querySelector('#system-info .system-info-row');
    return row ? row.lastElementChild.textContent : null;
  });
}

async function signInAndRegister(t, c) {
  const session = await openPaused(rig, t, { beforeLoad: (p) => machine(p, c) });
  serveSignIn(session.service);
  await submitSignIn(session.page);
  const register = await session.service.waitForRequest({ method: 'POST', path: '/compute/clients/register' });
  return { ...session, register };
}

function registeredCores(register) {
  const { body } = register;
  return [body.cpuCores, body.computePower, body.capabilities.cpu.cores];
}

test('inside a host the registration, the heartbeat and the dashboard carry the host\'s processor count', async (t) => {
  // The web view's own figure differs, so the test sees which one is used.
  const { page, service, register } = await signInAndRegister(t, { hardwareConcurrency: 6, host: { answer: TWO_PROCESSORS } });
  assert.deepEqual(registeredCores(register), [2, 200, 2]);
  await until(page, () => getComputedStyle(document.getElementById('main-page')).display !== 'none');
  assert.equal(await shownCores(page), '2 核');
  const beat = await service.waitForRequest({ method: 'POST', path: '/compute/clients/heartbeat' });
  assert.equal(beat.body.compute_power, 200);
  // Asked once, when the page loaded, whatever reads the figure later.
  assert.deepEqual(await page.evaluate(() => window.__hostCalls), [['get_system_info', {}]]);
});

test('the registration carries the host\'s count; a host that cannot give one leaves the web view\'s figure or 4', async (t) => {
  const cases = [
    { what: 'a host with two processors', hardwareConcurrency: undefined, host: { answer: TWO_PROCESSORS }, cores: 2 },
    { what: 'the command fails', hardwareConcurrency: undefined, host: { fail: '主机忙' }, cores: 4 },
    { what: 'a count that is no number', hardwareConcurrency: 6, host: { answer: { ...TWO_PROCESSORS, cpu_cores: '2' } }, cores: 6 },
    { what: 'an answer of null', hardwareConcurrency: undefined, host: { answer: null }, cores: 4 },
  ];
  for (const c of cases) {
    const { register } = await signInAndRegister(t, c);
    assert.deepEqual(registeredCores(register), [c.cores, c.cores * 100, c.cores], c.what);
  }
});

test('a host that never answers holds the registration for at most a second, then the fallback is sent', async (t) => {
  const { page, service } = await openPaused(rig, t, {
    beforeLoad: (p) => machine(p, { hardwareConcurrency: undefined, host: { never: true } }),
  });
  serveSignIn(service);
  await submitSignIn(page);
  await service.waitForRequest({ method: 'POST', path: '/auth/login' });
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
