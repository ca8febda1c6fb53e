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

test('a service that never answers is given up on after four 10 000 ms attempts', async (t) => {
  const session = await openRecorded(t);
  session.service.replyAlways('GET', '/users/earnings', { never: true });
  await startCall(session.page, '/users/earnings');
  for (const [n, wait] of [[1, 1000], [2, 2000], [3, 3000]]) {
    await session.service.waitForRequest({ path: '/users/earnings' }, { nth: n });
    await session.page.clock.runFor(9999);
    assert.equal(await session.page.evaluate(() => window.__outcome), null);
    await session.page.clock.runFor(1);
    await untilConsole(session, `重试 ${n}/3: /users/earnings`);
    await session.page.clock.runFor(wait);
  }
  await session.service.waitForRequest({ path: '/users/earnings' }, { nth: 4 });
  await session.page.clock.runFor(10000);
  const outcome = await settled(session.page);
  assert.ok(outcome.error, 'the call should reject');
  assert.equal(session.service.requestsTo('GET', '/users/earnings').length, 4);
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

// ---- APIClient ----

function startClientRequest(page, endpoint, options) {
  return page.evaluate(([e, o]) => {
    window.__outcome = null;
    apiClient.request(e, o).then(
      (value) => { window.__outcome = { value }; },
      (error) => { window.__outcome = { error: error.message }; },
    );
  }, [endpoint, options]);
}

test('APIClient headers: Content-Type, then custom headers, then the token copy or the stored one', async (t) => {
  const { page } = await rig.open(t, { storage: { token: 'stored' } });
  const result = await page.evaluate(() => {
    const client = new APIClient();
    const fromStorage = client.getHeaders({ 'X-Trace': '1' });
    client.setToken('fresh');
    const afterSet = [client.getHeaders(), localStorage.getItem('token')];
    client.clearToken();
    const afterClear = [client.getHeaders(), localStorage.getItem('token')];
    localStorage.setItem('token', 'later');
    return { fromStorage, keys: Object.keys(fromStorage), afterSet, afterClear, later: client.getHeaders().Authorization };
  });
  assert.deepEqual(result.keys, ['Content-Type', 'X-Trace', 'Authorization']);
  assert.equal(result.fromStorage.Authorization, 'Bearer stored');
  assert.deepEqual(result.afterSet, [{ 'Content-Type': 'application/json', Authorization: 'Bearer fresh' }, 'fresh']);
  assert.deepEqual(result.afterClear, [{ 'Content-Type': 'application/json' }, null]);
  assert.equal(result.later, 'Bearer later');
});

test('APIClient: a 401 clears the token and points the page at #/login; the retry goes out without it', async (t) => {
  const session = await openRecorded(t, { storage: { token: 'tok-3' } });
  const { page, service } = session;
  service.reply('GET', '/users/profile', { status: 401, json: {} }, { json: { success: true, data: 'me' } });
  await startClientRequest(page, '/users/profile', {});
  await untilConsole(session, 'API请求失败 (尝试 1/4)');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('token'), apiClient.token, location.hash]), [null, '', '#/login']);
  await page.clock.runFor(1000);
  assert.deepEqual(await settled(page), { value: { success: true, data: 'me' } });
  const [first, second] = service.requestsTo('GET', '/users/profile');
  assert.equal(first.headers.authorization, 'Bearer tok-3');
  assert.equal(second.headers.authorization, undefined);
});

test('APIClient: a 429 waits Retry-After seconds before the next attempt; on the last attempt it rejects', async (t) => {
  const session = await openRecorded(t);
  const { page, service } = session;
  service.reply('POST', '/compute/tasks/pull',
    { status: 429, headers: { 'Retry-After': '2' }, json: {} },
    { json: { success: true, data: { tasks: [] } } });
  await startClientRequest(page, '/compute/tasks/pull', { method: 'POST', body: { nodeId: 'n' } });
  await until(page, () => window.__fetches.some((f) => f.url.endsWith('/compute/tasks/pull') && f.settled));
  await page.clock.runFor(1999);
  assert.equal((await fetchesTo(page, '/compute/tasks/pull')).length, 1);
  await page.clock.runFor(1);
  assert.deepEqual(await settled(page), { value: { success: true, data: { tasks: [] } } });
  const times = (await fetchesTo(page, '/compute/tasks/pull')).map((f) => f.at);
  assert.deepEqual([times.length, times[1] - times[0]], [2, 2000]);

  service.reply('GET', '/users/wallet', { status: 429, json: {} });
  await startClientRequest(page, '/users/wallet', { retryTimes: 0 });
  assert.deepEqual(await settled(page), { error: '请求过于频繁，请5秒后重试' });
});

test('APIClient error texts: the reply message, else HTTP and the status', async (t) => {
  const session = await openRecorded(t);
  const { page, service } = session;
  const cases = [
    [{ status: 400, json: { error: '不读这个', message: '节点参数错误' } }, '节点参数错误'],
    [{ status: 503, json: { error: '不读这个' } }, 'HTTP 503'],
  ];
  for (const [answer, text] of cases) {
    service.reply('GET', '/system/config', answer);
    await startClientRequest(page, '/system/config', { retryTimes: 0 });
    assert.deepEqual(await settled(page), { error: text });
  }
  // A full address is used as it stands.
  service.reply('GET', '/system/status', { json: { success: true } });
  await startClientRequest(page, `${service.url}/system/status`, { retryTimes: 0 });
  assert.deepEqual(await settled(page), { value: { success: true } });
});

test('productionAPI sends the heartbeat and pull records the automation service relies on', async (t) => {
  const { page, service } = await openPaused(rig, t);
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.replyAlways('POST', '/compute/tasks/pull', { json: { success: true } });
  await page.evaluate(async () => {
    await productionAPI.sendHeartbeat('node-9', { cpuUsage: 33, status: 'busy' });
    await productionAPI.pullTasks('node-9', { cpu: 4, memory: 8, gpu: false });
  });
  const [beat] = service.requestsTo('POST', '/compute/clients/heartbeat');
  assert.deepEqual(beat.body, { nodeId: 'node-9', timestamp: '2024-06-01T08:00:00.000Z', status: 'busy', cpuUsage: 33 });
  assert.deepEqual(Object.keys(beat.body), ['nodeId', 'timestamp', 'status', 'cpuUsage']);
  const [pull] = service.requestsTo('POST', '/compute/tasks/pull');
  assert.deepEqual(pull.body, { nodeId: 'node-9', capabilities: { cpu: 4, memory: 8, gpu: false }, maxTasks: 5 });
});
