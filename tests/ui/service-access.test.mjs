// The service access layer: callAPI's headers, retries, waits and error texts,
// and the APIClient that the automation service sends through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { recordFetches, fetchesTo, untilConsole, until, openPaused } from './core-helpers.mjs';

const rig = useRig();

function openRecorded(t, options = {}) {
  return openPaused(rig, t, { ...options, beforeLoad: recordFetches });
}

// Starts callAPI in the page; the outcome is read later with settled().
function startCall(page, endpoint, method, body) {
  return page.evaluate(([e, m, b]) => {
    window.__outcome = null;
    callAPI(e, m, b).then(
      (value) => { window.__outcome = { value }; },
      (error) => { window.__outcome = { error: error.message }; },
    );
  }, [endpoint, method, body]);
}

function settled(page) {
  return until(page, () => window.__outcome, undefined, { what: 'the call settled' });
}

// Lets a failing call run through its three retries: each wait is run on the
// page clock only once the call has announced it.
async function runThroughRetries(session, endpoint) {
  for (const [n, wait] of [[1, 1000], [2, 2000], [3, 3000]]) {
    await untilConsole(session, `重试 ${n}/3: ${endpoint}`);
    await session.page.clock.runFor(wait);
  }
  return settled(session.page);
}

test('a 429 rejects at once with the Retry-After text and is never retried', async (t) => {
  const cases = [
    { answer: { status: 429, headers: { 'Retry-After': '120' }, json: { success: false } }, text: '请求过于频繁，请120秒后重试' },
    { answer: { status: 429, json: { success: false } }, text: '请求过于频繁，请60秒后重试' },
    { answer: { status: 429, headers: { 'Retry-After': 'soon' }, json: {} }, text: '请求过于频繁，请60秒后重试' },
    // Any failure whose text says "过于频繁" is treated like a 429.
    { answer: { status: 503, json: { error: '请求过于频繁，稍后再试' } }, text: '请求过于频繁，稍后再试' },
  ];
  const { page, service } = await openRecorded(t);
  for (const [i, c] of cases.entries()) {
    const path = `/limited/${i}`;
    service.replyAlways('GET', path, c.answer);
    await startCall(page, path);
    assert.deepEqual(await settled(page), { error: c.text });
    await page.clock.runFor(10000);
    assert.equal(service.requestsTo('GET', path).length, 1, c.text);
  }
});

test('a failing reply is tried four times with waits of 1000, 2000 and 3000 ms, then rejects with its text', async (t) => {
  const cases = [
    { answer: { status: 500, json: { success: false, error: '服务内部错误' } }, text: '服务内部错误' },
    { answer: { status: 400, json: { success: false, error: '首选错误', message: '次选消息' } }, text: '首选错误' },
    { answer: { status: 400, json: { success: false, message: '参数不正确' } }, text: '参数不正确' },
    { answer: { status: 502, json: { success: false } }, text: '请求失败' },
  ];
  const session = await openRecorded(t);
  for (const [i, c] of cases.entries()) {
    const path = `/failing/${i}`;
    session.service.replyAlways('GET', path, c.answer);
    await startCall(session.page, path);
    assert.deepEqual(await runThroughRetries(session, path), { error: c.text });

    const times = (await fetchesTo(session.page, path)).map((f) => f.at);
    assert.equal(times.length, 4, c.text);
    assert.deepEqual(times.slice(1).map((at, i) => at - times[i]), [1000, 2000, 3000], c.text);
  }
});

test('a body that is not JSON fails with the platform text after the retries', async (t) => {
  const session = await openRecorded(t);
  session.service.replyAlways('GET', '/system/status', { status: 200, body: '<html>gateway</html>' });
  await startCall(session.page, '/system/status');
  const outcome = await runThroughRetries(session, '/system/status');
  assert.match(outcome.error, /JSON/);
  assert.equal(session.service.requestsTo('GET', '/system/status').length, 4);
});

test('a service that never answers, or stalls after its headers, is given up on after four 10 000 ms attempts with 请求超时', async (t) => {
  const session = await openRecorded(t);
  for (const [i, answer] of [{ never: true }, { stall: true }].entries()) {
    const path = `/users/earnings/${i}`;
    session.service.replyAlways('GET', path, answer);
    await startCall(session.page, path);
    for (const [n, wait] of [[1, 1000], [2, 2000], [3, 3000]]) {
      await session.service.waitForRequest({ path }, { nth: n });
      await session.page.clock.runFor(9999);
      assert.equal(await session.page.evaluate(() => window.__outcome), null);
      await session.page.clock.runFor(1);
      await untilConsole(session, `重试 ${n}/3: ${path}`);
      await session.page.clock.runFor(wait);
    }
    await session.service.waitForRequest({ path }, { nth: 4 });
    await session.page.clock.runFor(10000);
    assert.deepEqual(await settled(session.page), { error: '请求超时' }, JSON.stringify(answer));
    assert.equal(session.service.requestsTo('GET', path).length, 4);
  }
});

test('a 401 drops the stored token; the retries go out without Authorization', async (t) => {
  const session = await openRecorded(t, { storage: { token: 'tok-1', nodeId: 'node-7', user: { username: 'bob' } } });
  const { page, service } = session;
  service.reply('GET', '/referral/info',
    { status: 401, json: { success: false, error: 'expired' } },
    { json: { success: true, data: { code: 'R1' } } });
  await startCall(page, '/referral/info');
  await untilConsole(session, '重试 1/3: /referral/info');
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
  await page.clock.runFor(1000);
  assert.deepEqual(await settled(page), { value: { success: true, data: { code: 'R1' } } });

  const [first, second] = service.requestsTo('GET', '/referral/info');
  assert.equal(first.headers.authorization, 'Bearer tok-1');
  assert.equal(second.headers.authorization, undefined);
  // Only the token goes: the user and the node id stay.
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('user'), localStorage.getItem('nodeId')]),
    ['{"username":"bob"}', 'node-7']);
});

test('four 401 replies end in the expiry text', async (t) => {
  const session = await openRecorded(t, { storage: { token: 'tok-1' } });
  session.service.replyAlways('GET', '/wallet', { status: 401, json: {} });
  await startCall(session.page, '/wallet');
  assert.deepEqual(await runThroughRetries(session, '/wallet'), { error: '登录已过期，请重新登录' });
});

test('every request carries Content-Type; a GET has no body, a POST its JSON', async (t) => {
  const session = await openRecorded(t, { storage: { token: 'tok-2' } });
  const { page, service } = session;
  service.replyAlways('GET', '/compute/tasks/history', { json: { success: true, data: [] } });
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });

  await startCall(page, '/compute/tasks/history?page=2');
  assert.deepEqual(await settled(page), { value: { success: true, data: [] } });
  await startCall(page, '/compute/tasks/result', 'POST', { task_id: 't1', result: { ok: 1 } });
  assert.deepEqual(await settled(page), { value: { success: true } });

  const [get] = service.requestsTo('GET', '/compute/tasks/history');
  assert.equal(get.headers['content-type'], 'application/json');
  assert.equal(get.headers.authorization, 'Bearer tok-2');
  assert.equal(get.rawBody, '');
  assert.equal(get.search, '?page=2');
  const [post] = service.requestsTo('POST', '/compute/tasks/result');
  assert.equal(post.headers['content-type'], 'application/json');
  assert.deepEqual(post.body, { task_id: 't1', result: { ok: 1 } });
});

test('a 2xx reply with success false resolves; it is not an error', async (t) => {
  const session = await openRecorded(t);
  session.service.reply('POST', '/auth/login', { json: { success: false, error: '密码错误' } });
  await startCall(session.page, '/auth/login', 'POST', { email: 'a', password: 'b' });
  assert.deepEqual(await settled(session.page), { value: { success: false, error: '密码错误' } });
  assert.equal(session.service.requestsTo('POST', '/auth/login').length, 1);
});

test('the base URL comes from ZEQ_CONFIG and falls back to the built-in default', async (t) => {
  const configured = await rig.open(t);
  assert.deepEqual(await configured.page.evaluate(() => [API_BASE_URL, PRODUCTION_CONFIG.BASE_URL]),
    [configured.service.url, configured.service.url]);

  const session = await openPaused(rig, t, {
    beforeLoad: async (page) => {
      // Nothing may leave the page here: the default address is a real port.
      await page.route('**/*', (route) => (route.request().url().startsWith(rig.site.origin) ? route.continue() : route.abort()));
      await page.addInitScript(() => { delete window.ZEQ_CONFIG; });
    },
  });
  assert.deepEqual(await session.page.evaluate(() => [API_BASE_URL, PRODUCTION_CONFIG.BASE_URL]),
    ['http://127.0.0.1:8790/api/v1', 'http://127.0.0.1:8790/api/v1']);
});
