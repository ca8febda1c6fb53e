// A fuzzing service: well over a thousand malformed replies, drawn from a
// seeded PRNG, across every route the page calls (sign-in included): wrong
// types, missing envelopes, HTML, empty and huge bodies, odd status codes,
// slow, stalled and missing replies and dropped connections, while the
// page's timers run on its clock and every tab is shown. No error may escape
// the page, and afterwards good replies are shown again.
//
// ZEQ_FUZZ_SEED=<n> repeats a run; the seed is printed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openMachine, until } from './core-helpers.mjs';
import { SHAPES, streamFor, malformedReply, watchMarkup, markupSeen } from './hostile-helpers.mjs';

const rig = useRig();
const SEED = Number(process.env.ZEQ_FUZZ_SEED ?? 20240601);
const WANTED = 1000;
const TABS = ['dashboard', 'tasks', 'earnings', 'logs', 'performance', 'history', 'settings', 'wallet',
  'referral', 'diagnostics', 'notifications', 'updates'];

const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

// A sign-in reply that would let the page in is no malformed reply: its
// token is spoilt (the good sign-in comes at the end of that phase).
function spoilSignIn(reply) {
  try {
    const value = JSON.parse(reply.body);
    if (value && typeof value === 'object' && typeof value.token === 'string' && value.token !== '') {
      value.token = 42;
      return { ...reply, body: JSON.stringify(value) };
    }
  } catch { /* not JSON: malformed already */ }
  return reply;
}

/**
 * Puts the fuzzer between the page and the fake service. Each request to the
 * service gets the next reply of its route's own stream; a dropped connection
 * is the browser's own network error, anything else the fake service sends
 * (the reply travels to it by an id header). `fuzz.on = false` lets requests
 * through to the service's scripted replies.
 */
async function installFuzzer(session) {
  const { page, service } = session;
  const fuzz = { on: true, served: 0, kinds: {}, counts: new Map(), pending: new Map(), nextId: 1 };
  const base = new URL(service.url);
  await page.route((url) => url.origin === base.origin, async (route) => {
    const request = route.request();
    if (!fuzz.on) { await route.continue().catch(() => {}); return; }
    const path = new URL(request.url()).pathname.replace(/^\/api\/v1/, '') || '/';
    const key = `${request.method()} ${path}`;
    const n = (fuzz.counts.get(key) ?? 0) + 1;
    fuzz.counts.set(key, n);
    let reply = malformedReply(streamFor(SEED, key, n), key);
    if (key === 'POST /auth/login' && reply.body !== undefined) reply = spoilSignIn(reply);
    fuzz.served += 1;
    fuzz.kinds[reply.kind] = (fuzz.kinds[reply.kind] ?? 0) + 1;
    if (reply.reset) { await route.abort(reply.reset).catch(() => {}); return; }
    const id = String(fuzz.nextId++);
    fuzz.pending.set(id, reply);
    await route.continue({ headers: { ...request.headers(), 'x-fuzz-id': id } }).catch(() => {});
  });
  fuzz.attach = () => service.setDefault((record) => {
    const reply = fuzz.pending.get(record.headers['x-fuzz-id']);
    if (!reply) return { status: 404, json: { success: false, error: 'unscripted' } };
    fuzz.pending.delete(record.headers['x-fuzz-id']);
    const { status, headers, body, delay, stall, never } = reply;
    return { status, headers, body, delay, stall, never };
  });
  fuzz.attach();
  return fuzz;
}

// Moves the page clock on in steps, giving replies a moment of real time
// between steps; stalled and missing replies are left to the page's time-outs.
async function tick(page, ms, step = 2000) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await pause(15);
  }
}

// Moves the page clock on a second at a time until `fn` holds in the page, for
// at most `limitMs` of page time. The page's fetches settle in real time, so on
// a loaded machine a reply can land after the clock steps that were meant for
// it, and the next pull is then a whole interval away.
async function tickUntil(page, fn, what, limitMs = 120_000) {
  for (let spent = 0; spent <= limitMs; spent += 1000) {
    if (await page.evaluate(fn)) return;
    await page.clock.runFor(1000);
    await pause(50);
  }
  throw new Error(`page never reached: ${what} within ${limitMs / 1000} s of page time`);
}

// The page's loads and sends, started as the page's own timers and tabs
// would start them; their promises settle in the page.
function kickEverything(page, round) {
  return page.evaluate((r) => {
    const calls = [
      () => sendHeartbeat(), () => pullTasks(), () => loadEarningsSummary(), () => loadEarningsData(),
      () => loadWalletInfo(), () => loadReferralInfo(), () => loadTaskHistory(),
      () => window.automationService.sendHeartbeat(), () => window.automationService.pullAndProcessTasks(),
    ];
    const quiet = (p) => p.catch(() => {});
    calls.push(() => quiet(window.productionAPI.getWalletInfo()), () => quiet(window.productionAPI.getTaskHistory()));
    if (r % 3 === 0) calls.push(() => quiet(window.UpdateCheck.check()));
    if (r % 5 === 0) calls.push(() => checkForUpdates(), () => registerNode('fuzz'));
    if (r % 7 === 0) calls.push(() => runFullDiagnostics());
    calls.forEach((call) => { call(); });
  }, round);
}

async function signInAttempt(page) {
  await page.evaluate(() => {
    document.getElementById('email').value = 'fuzz@zeq.local';
    document.getElementById('password').value = 'pw';
    document.getElementById('login-btn').click();
  });
  // Retries and time-outs run on the page clock.
  for (let i = 0; i < 40; i += 1) {
    await tick(page, 2000, 2000);
    if (await page.evaluate(() => !document.getElementById('login-btn').disabled)) return;
  }
  throw new Error('the sign-in never ended');
}

// The page opened with the seeded Math.random and the markup watcher, the
// fuzzer in place; `storage` as in rig.open.
async function openFuzzed(t, storage) {
  const session = await openMachine(rig, t, {
    navigate: false,
    storage,
    config: { version: '1.0.0' },
    beforeLoad: async (page) => {
      await watchMarkup(page);
      // The page's own random draws follow the seed too.
      await page.addInitScript((seed) => {
        let a = seed >>> 0;
        Math.random = () => {
          a = (a + 0x6D2B79F5) >>> 0;
          let x = Math.imul(a ^ (a >>> 15), a | 1);
          x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
          return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
        };
      }, SEED);
    },
  });
  const fuzz = await installFuzzer(session);
  await session.goto();
  return { session, fuzz };
}

async function assertNothingRan(session) {
  const seen = await markupSeen(session.page);
  assert.equal(seen.pwned, undefined, 'a payload ran');
  assert.deepEqual(seen.markup, [], 'service markup reached the document');
  session.assertNoPageErrors();
}

const mainPageVisible = () => getComputedStyle(document.getElementById('main-page')).display === 'block';
const mainPageShown = (page) => page.evaluate(mainPageVisible);

test(`sign-in replies fuzzed (seed ${SEED}): none lets the page in or breaks it, and a good one then signs in`, async (t) => {
  t.diagnostic(`fuzz seed ${SEED}`);
  console.log(`fuzz seed ${SEED} (ZEQ_FUZZ_SEED repeats it)`);
  const { session, fuzz } = await openFuzzed(t);
  const { page, service } = session;

  // The island's probes are fuzzed too.
  for (let i = 0; i < 25; i += 1) await signInAttempt(page);
  t.diagnostic(`malformed replies: ${fuzz.served} ${JSON.stringify(fuzz.kinds)}`);
  assert.ok(fuzz.counts.get('POST /auth/login') >= 25);
  assert.equal(await mainPageShown(page), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null, 'no session stored');

  fuzz.on = false;
  service.reply('POST', '/auth/login', { json: { success: true, token: 'tok-f', user: { username: 'fuzz' } } });
  service.reply('POST', '/compute/clients/register', { json: { success: true, nodeId: 'node-f' } });
  service.setDefault(() => ({ status: 503, json: { success: false, error: 'later' } }));
  await signInAttempt(page);
  await until(page, () => localStorage.getItem('nodeId') === 'node-f', undefined, { what: 'signed in' });
  assert.equal(await mainPageShown(page), true);
  await assertNothingRan(session);
});

test(`${WANTED}+ malformed replies to a signed-in page (seed ${SEED}): no error escapes, and good replies are shown afterwards`, async (t) => {
  t.diagnostic(`fuzz seed ${SEED}`);
  const { session, fuzz } = await openFuzzed(t, { token: 'tok-f', user: { username: 'fuzz' }, nodeId: 'node-f' });
  const { page, service } = session;
  assert.equal(await mainPageShown(page), true);

  const started = Date.now();
  let round = 0;
  for (; fuzz.served < WANTED && round < 200; round += 1) {
    await page.evaluate((tab) => switchTab(tab), TABS[round % TABS.length]);
    // A 401 drops the token, as it should; the next round's loads are asked with one again.
    await page.evaluate(() => { if (!localStorage.getItem('token')) localStorage.setItem('token', 'tok-f'); });
    await kickEverything(page, round);
    // Long enough for a call's three retries (1 + 2 + 3 s).
    await tick(page, 6000, 3000);
  }
  t.diagnostic(`${round} rounds in ${Date.now() - started} ms`);
  t.diagnostic(`malformed replies: ${fuzz.served} ${JSON.stringify(fuzz.kinds)}`);
  assert.ok(fuzz.served >= WANTED, `only ${fuzz.served} malformed replies`);
  assert.equal(Object.keys(fuzz.kinds).length, 13, `every kind of malformed reply was sent: ${JSON.stringify(fuzz.kinds)}`);
  await assertNothingRan(session);

  // Good replies again. Everything the fuzz left hanging times out on the page clock first.
  fuzz.on = false;
  service.setDefault((record) => {
    const shape = GOOD[`${record.method} ${record.path}`];
    return shape ? { json: shape } : { status: 404, json: { success: false, error: 'unscripted' } };
  });
  await page.evaluate(() => localStorage.setItem('token', 'tok-f'));
  await tick(page, 60_000, 10_000);
  // A 401 that arrived while the main page showed ended the session there: the
  // sign-in page came back and the page's loops stopped, as they should. The
  // user signs in again, which starts them anew.
  if (!(await mainPageShown(page))) {
    t.diagnostic('a 401 ended the session during the fuzz: signing in again');
    await signInAttempt(page);
    await until(page, mainPageVisible, undefined, { what: 'the main page after signing in again' });
  }

  // A view's load still waiting on a reply the fuzz stalled is joined, not
  // repeated, until the request's own time-out (10 s of page time) ends it:
  // the good figures must be shown within that, with the page's clock running.
  await page.evaluate(() => switchTab('wallet'));
  await tickUntil(page, () => document.getElementById('wallet-balance').textContent === '77.7700', 'the good wallet balance', 30_000);
  await page.evaluate(() => switchTab('earnings'));
  await tickUntil(page, () => document.getElementById('total-earnings-detail').textContent === '55.5000', 'the good earnings total', 30_000);
  // The dashboard refresh and the task loop run: a good task is pulled, run and booked.
  await page.evaluate(() => switchTab('dashboard'));
  await tickUntil(page, () => document.getElementById('total-earnings').textContent === '55.5000', 'the dashboard total');
  await tickUntil(page, () => window.globalTaskQueue.getCompletedTasks().some((task) => task.id === 'good-task'),
    'the good task completed');
  assert.ok(service.requestsTo('POST', '/compute/tasks/result').some((r) => r.body?.task_id === 'good-task'));
  await assertNothingRan(session);
});

// What the service answers once the fuzz is over, with figures the fuzz never sends.
const GOOD = {
  ...SHAPES,
  'POST /compute/clients/register': { success: true, nodeId: 'node-f' },
  'GET /compute/tasks/pull': { success: true, data: [{ id: 'good-task', type: 'data_analysis', task_type: 'data_analysis', data: { dataset: [4, 1] } }] },
  'POST /compute/tasks/pull': { success: true, data: { tasks: [] } },
  'GET /users/earnings': { success: true, data: { total: 55.5, earnings: [] } },
  'GET /blockchain/wallet/info': { success: true, data: { address: 'TRgood', balance: '77.7700', totalEarned: '80', totalWithdrawn: '2.23', computingPower: 9 } },
};
