// The real client under Xvfb against the reference service, with faults put
// in between by a proxy on the port the client was built for: replies held
// past the client's time-out, a spell of 500s, a spell of 429s, the service
// killed (the client shows it is offline and keeps running) and started again
// on the same store, and a spell of 401s. After each the client works again
// without a reload: heartbeats and pulls succeed and new results are
// acknowledged. At the end every result the service acknowledged is booked
// exactly once in its store.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';

import { Driver, freePort, makeProfile, processAlive, sleep, startDisplay, waitFor } from './harness.mjs';
import { builtServicePort } from './service.mjs';
import { serviceProcess, startFaultProxy } from './tools/fault-proxy.mjs';

const execFileP = promisify(execFile);

const EMAIL = 'demo@zeq.local';
// The shortest periods the settings allow, so a recovery shows within seconds.
const SETTINGS = { heartbeatInterval: 10, taskInterval: 10 };

const screen = {};
before(async () => { Object.assign(screen, await startDisplay()); });
after(async () => { await screen.stop?.(); });

const isSuccess = (e) => e.status === 200 && !e.substituted && e.reply && e.reply.success === true;
const acknowledged = (exchanges) => exchanges.filter((e) => e.path === '/compute/tasks/result' && isSuccess(e));

// Waits until, after `since`, a heartbeat and a pull have succeeded and a new
// result has been acknowledged.
async function recovered(proxy, since, what) {
  const later = () => proxy.exchanges.filter((e) => e.at >= since);
  await waitFor(() => {
    const seen = later();
    return seen.some((e) => e.path === '/compute/clients/heartbeat' && isSuccess(e))
      && seen.some((e) => e.path === '/compute/tasks/pull' && isSuccess(e))
      && acknowledged(seen).length > 0;
  }, { timeout: 90000, interval: 250, what: `the client to work again after ${what}` });
}

async function sql(dbFile, query) {
  const { stdout } = await execFileP('sqlite3', ['-readonly', '-separator', '|', dbFile, query]);
  return stdout.trim().split('\n').filter(Boolean).map((line) => line.split('|'));
}

test('after slow, failing, refusing, stopped and restarted service the client works again and every acknowledged result is booked once',
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async (t) => {
    const dataDir = await mkdtemp(path.join(os.tmpdir(), 'zeq-e2e-faults-'));
    const password = randomBytes(9).toString('base64url');
    const servicePort = await freePort();
    const service = serviceProcess({ port: servicePort, dataDir, password });
    await service.start();
    const proxy = await startFaultProxy({ port: builtServicePort(), upstreamPort: servicePort });
    const profile = await makeProfile();
    const driver = await Driver.start(screen.display, profile);
    const phases = [];
    try {
      const pid = await driver.clientPid();
      await driver.execute('localStorage.setItem("appSettings", arguments[0]); return true', JSON.stringify(SETTINGS));
      await driver.submitSignIn(EMAIL, password);
      await driver.waitForScript('return getComputedStyle(document.getElementById("main-page")).display === "block"',
        { timeout: 30000, what: 'the main page' });
      await recovered(proxy, 0, 'signing in');

      // Each fault lasts a while, then the proxy passes requests on again.
      const spell = async (name, fault, ms) => {
        const started = Date.now();
        proxy.fault = fault;
        await sleep(ms);
        proxy.fault = null;
        const ended = Date.now();
        await recovered(proxy, ended, name);
        phases.push(`${name}: ${((ended - started) / 1000).toFixed(0)} s of fault, working again after ${((Date.now() - ended) / 1000).toFixed(0)} s`);
        assert.ok(processAlive(pid), `the client process ended during ${name}`);
      };

      // Replies held past the client's 10 s time-out: the service books what
      // it got, the client gives up on the reply and sends the result again.
      await spell('replies held 11 s', { delay: 11000 }, 15000);
      await spell('500 for every request', { status: 500, json: { success: false, error: '服务内部错误' } }, 12000);
      await spell('429 for every request', {
        status: 429, headers: { 'Retry-After': '2' }, json: { success: false, error: '请求过于频繁' },
      }, 12000);

      // A crash: the page says it is offline and keeps running, and picks up
      // again once the service is back on the same store.
      const killed = Date.now();
      await service.stop('SIGKILL');
      await driver.waitForScript('return document.getElementById("status-badge").textContent === "未连接"',
        { timeout: 60000, interval: 250, what: 'the offline badge' });
      assert.equal(await driver.execute('return document.getElementById("heartbeat-status").textContent'), '心跳异常');
      assert.ok(processAlive(pid), 'the client process ended while the service was down');
      await service.start();
      const restarted = Date.now();
      await recovered(proxy, restarted, 'the service restarted');
      await driver.waitForScript('return document.getElementById("status-badge").textContent === "已连接"',
        { timeout: 30000, interval: 250, what: 'the connected badge' });
      phases.push(`service down ${((restarted - killed) / 1000).toFixed(0)} s, working again after ${((Date.now() - restarted) / 1000).toFixed(0)} s`);

      // A 401 says the session is over: the page drops its token and goes back
      // to the sign-in page with the reason; signing in again in the same page
      // (no reload) starts the work again.
      await driver.execute('window.__samePage = true; return true');
      proxy.fault = { status: 401, json: { success: false, error: '未授权' } };
      const refused = Date.now();
      await driver.waitForScript('return getComputedStyle(document.getElementById("login-page")).display !== "none"',
        { timeout: 60000, interval: 250, what: 'the sign-in page after a 401' });
      assert.equal(await driver.execute('return document.getElementById("error-message").textContent'), '登录已过期，请重新登录');
      proxy.fault = null;
      const signedInAgain = Date.now();
      await driver.type('#password', password);
      await driver.click('#login-btn');
      await driver.waitForScript('return getComputedStyle(document.getElementById("main-page")).display === "block"',
        { timeout: 30000, what: 'the main page again' });
      await recovered(proxy, signedInAgain, 'signing in again');
      assert.equal(await driver.execute('return window.__samePage === true'), true, 'the page was reloaded');
      phases.push(`401: sign-in page after ${((signedInAgain - refused) / 1000).toFixed(0)} s, working again ${((Date.now() - signedInAgain) / 1000).toFixed(0)} s after signing in`);

      assert.equal(await driver.execute('return 6 * 7'), 42);
      assert.ok(processAlive(pid), 'the client process is still running at the end');
    } finally {
      phases.forEach((line) => t.diagnostic(line));
      await driver.stop();
      await proxy.close();
      await service.stop();
      await profile.dispose();
    }

    // The store, read after the service has stopped.
    try {
      const db = path.join(dataDir, 'service.db');
      const acks = acknowledged(proxy.exchanges);
      const ackedIds = new Set(acks.map((e) => e.taskId));
      const firstTime = new Map();
      for (const e of acks) if (e.reply.data && e.reply.data.duplicate === false) firstTime.set(e.taskId, (firstTime.get(e.taskId) ?? 0) + 1);
      const done = new Set((await sql(db, "SELECT id FROM tasks WHERE state = 'done'")).map(([id]) => id));
      const booked = new Map((await sql(db,
        "SELECT task_id, COUNT(*) FROM earnings WHERE earnings_type = 'task_completion' GROUP BY task_id"))
        .map(([id, n]) => [id, Number(n)]));
      const paid = new Set(acks.filter((e) => e.reply.data && e.reply.data.paid).map((e) => e.taskId));
      const resent = acks.filter((e) => e.reply.data && e.reply.data.duplicate === true).length;
      t.diagnostic(`${ackedIds.size} results acknowledged (${resent} acknowledgements of a result sent again), ${done.size} tasks done in the store`);

      assert.ok(ackedIds.size >= 6, `only ${ackedIds.size} results acknowledged`);
      for (const id of ackedIds) {
        assert.ok(done.has(id), `${id} was acknowledged but is not done in the store`);
        assert.equal(booked.get(id) ?? 0, paid.has(id) ? 1 : 0, `${id} is booked ${booked.get(id) ?? 0} times`);
        // None when the service booked it and was killed before its reply went out.
        assert.ok((firstTime.get(id) ?? 0) <= 1, `${id} was acknowledged as new ${firstTime.get(id)} times`);
      }
      for (const [id, n] of booked) assert.equal(n, 1, `${id} is booked ${n} times`);
    } finally {
      await rm(dataDir, { recursive: true, force: true });
    }
  });
