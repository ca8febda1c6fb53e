// The real client under Xvfb against a fuzzing service on the address it was
// built for: a few hundred malformed replies (sign-in replies among them),
// including dropped connections and replies that never end. The host process
// must stay up, the page must still answer WebDriver, and a good reply
// afterwards must be shown.
//
// ZEQ_FUZZ_SEED=<n> repeats a run; the seed is printed.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { Driver, makeProfile, processAlive, sleep, startDisplay, waitFor } from './harness.mjs';
import { builtServicePort } from './service.mjs';
import { SHAPES, malformedReply, streamFor } from '../ui/hostile-helpers.mjs';

const SEED = Number(process.env.ZEQ_FUZZ_SEED ?? 20240601);
const WANTED = 300;
const PREFIX = '/api/v1';

// A sign-in reply that would let the page in is spoilt: the sign-in phase is
// all malformed replies.
function spoilSignIn(reply) {
  try {
    const value = JSON.parse(reply.body);
    if (value && typeof value === 'object' && typeof value.token === 'string' && value.token !== '') {
      return { ...reply, body: JSON.stringify({ ...value, token: 42 }) };
    }
  } catch { /* not JSON: malformed already */ }
  return reply;
}

// The fuzzing service: each route's nth request gets the nth reply of that
// route's own stream; `mode` 'good' answers with `good` instead.
async function startFuzzService(port, good) {
  const state = { mode: 'fuzz', served: 0, kinds: {}, counts: new Map(), held: new Set(), requests: [] };
  const server = http.createServer((req, res) => {
    const origin = req.headers.origin;
    const cors = origin ? { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' } : {};
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        ...cors,
        'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, HEAD, OPTIONS',
        'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || 'Authorization, Content-Type',
        'Access-Control-Max-Age': '600',
      }).end();
      return;
    }
    req.resume();
    req.on('end', () => {
      const path = new URL(req.url, 'http://x').pathname.replace(PREFIX, '') || '/';
      const key = `${req.method} ${path}`;
      state.requests.push(key);
      if (state.mode === 'good') {
        const body = JSON.stringify(good[key] ?? { success: false, error: 'unknown route' });
        res.writeHead(good[key] ? 200 : 404, { ...cors, 'Content-Type': 'application/json' }).end(body);
        return;
      }
      const n = (state.counts.get(key) ?? 0) + 1;
      state.counts.set(key, n);
      let reply = malformedReply(streamFor(SEED, key, n), key, { hugeBytes: 1_000_000 });
      if (key === 'POST /auth/login' && reply.body !== undefined) reply = spoilSignIn(reply);
      state.served += 1;
      state.kinds[reply.kind] = (state.kinds[reply.kind] ?? 0) + 1;
      if (reply.reset) {
        req.socket.destroy();
        return;
      }
      if (reply.never || reply.stall) {
        state.held.add(res);
        res.on('close', () => state.held.delete(res));
        if (reply.stall) {
          res.writeHead(reply.status, { ...cors, ...reply.headers });
          res.flushHeaders();
        }
        return;
      }
      const send = () => {
        if (res.destroyed) return;
        const exposed = Object.keys(reply.headers).filter((h) => h.toLowerCase() !== 'content-type');
        const headers = { ...cors, ...reply.headers, 'Content-Length': Buffer.byteLength(reply.body) };
        if (exposed.length) headers['Access-Control-Expose-Headers'] = exposed.join(', ');
        res.writeHead(reply.status, headers).end(reply.body);
      };
      if (reply.delay) setTimeout(send, reply.delay);
      else send();
    });
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(port, '127.0.0.1', ok);
  });
  return {
    state,
    close() {
      for (const res of state.held) res.destroy();
      server.closeAllConnections();
      return new Promise((ok) => server.close(ok));
    },
  };
}

const GOOD = {
  ...SHAPES,
  'POST /auth/login': { success: true, token: 'tok-e2e', user: { username: 'fuzz' } },
  'POST /compute/clients/register': { success: true, nodeId: 'node-e2e' },
  'GET /compute/tasks/pull': { success: true, data: [] },
  'POST /compute/tasks/pull': { success: true, data: { tasks: [] } },
  'GET /blockchain/wallet/info': { success: true, data: { address: 'TRgood', balance: '77.7700', totalEarned: '80', totalWithdrawn: '2.23', computingPower: 9 } },
};

// The loads and sends the page's timers and tabs start, all at once.
const KICK = `
  const tabs = ['dashboard', 'tasks', 'earnings', 'logs', 'performance', 'history', 'settings', 'wallet',
    'referral', 'diagnostics', 'notifications', 'updates'];
  switchTab(tabs[arguments[0] % tabs.length]);
  if (!localStorage.getItem('token')) localStorage.setItem('token', 'tok-e2e');
  sendHeartbeat(); pullTasks(); loadEarningsSummary(); loadEarningsData();
  loadWalletInfo(); loadReferralInfo(); loadTaskHistory();
  window.automationService.sendHeartbeat(); window.automationService.pullAndProcessTasks();
  window.UpdateCheck.check().catch(() => {});
  if (arguments[0] % 10 === 0) runFullDiagnostics();
  return true;`;

const screen = {};
before(async () => { Object.assign(screen, await startDisplay()); });
after(async () => { await screen.stop?.(); });

test(`the host stays up through ${WANTED}+ malformed replies (seed ${SEED}) and the page still answers`,
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async (t) => {
    t.diagnostic(`fuzz seed ${SEED}`);
    console.log(`fuzz seed ${SEED} (ZEQ_FUZZ_SEED repeats it)`);
    const service = await startFuzzService(builtServicePort(), GOOD);
    const profile = await makeProfile();
    const driver = await Driver.start(screen.display, profile);
    try {
      const pid = await driver.clientPid();
      // What escapes the page's own handling, from here on.
      await driver.execute(`window.__escaped = [];
        window.addEventListener('error', (e) => window.__escaped.push(String(e.message)));
        window.addEventListener('unhandledrejection', (e) => window.__escaped.push(String(e.reason && e.reason.message || e.reason)));
        return true`);
      // Sign-in attempts, each answered by the fuzz (retries included).
      for (let i = 0; i < 4; i += 1) {
        await driver.submitSignIn('fuzz@zeq.local', 'pw');
        await sleep(200);
        await driver.waitForScript('return !document.getElementById("login-btn").disabled',
          { timeout: 60000, interval: 250, what: 'the sign-in to end' });
      }
      const signInReplies = service.state.served;
      assert.ok(signInReplies > 0);
      assert.equal(await driver.execute('return getComputedStyle(document.getElementById("main-page")).display'), 'none');

      // A good sign-in, then the fuzz on every route of the signed-in page.
      service.state.mode = 'good';
      await driver.submitSignIn('fuzz@zeq.local', 'pw');
      await driver.waitForScript('return getComputedStyle(document.getElementById("main-page")).display === "block"',
        { timeout: 30000, what: 'the main page' });
      service.state.mode = 'fuzz';
      for (let round = 0; service.state.served < signInReplies + WANTED; round += 1) {
        assert.ok(round < 400, `only ${service.state.served} replies after ${round} rounds`);
        await driver.execute(KICK, round);
        await sleep(300);
      }
      t.diagnostic(`malformed replies: ${service.state.served} (${signInReplies} to sign-in) ${JSON.stringify(service.state.kinds)}`);

      // Good replies again: whatever the fuzz left hanging times out in the
      // page (10 s per attempt), then the wallet tab shows the good balance.
      service.state.mode = 'good';
      for (const res of service.state.held) res.destroy();
      assert.ok(processAlive(pid), 'the client process is still running');
      assert.equal(await driver.execute('return 6 * 7'), 42);
      await driver.execute('switchTab("dashboard"); localStorage.setItem("token", "tok-e2e"); return true');
      const balance = await waitFor(async () => {
        await driver.execute('switchTab("dashboard"); switchTab("wallet"); return true');
        await sleep(1000);
        const shown = await driver.execute('return document.getElementById("wallet-balance").textContent');
        return shown === '77.7700' && shown;
      }, { timeout: 90000, interval: 500, what: 'the good wallet balance' });
      assert.equal(balance, '77.7700');
      assert.deepEqual(await driver.execute('return window.__escaped'), [], 'errors escaped the page');
      assert.equal(await driver.execute('return typeof window.__pwned'), 'undefined');
      assert.ok(processAlive(pid), 'the client process is still running at the end');
    } finally {
      await driver.stop();
      await service.close();
      await profile.dispose();
    }
  });
