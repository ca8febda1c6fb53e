// APIClient, the client the automation service sends through, and the
// request functions of window.productionAPI.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { recordFetches, fetchesTo, untilConsole, until, openPaused } from './core-helpers.mjs';

const rig = useRig();

function openRecorded(t, options = {}) {
  return openPaused(rig, t, { ...options, beforeLoad: recordFetches });
}

function settled(page) {
  return until(page, () => window.__outcome, undefined, { what: 'the request settled' });
}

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

test('APIClient: a reply whose headers do not come within the time-out rejects with 请求超时 after the retries', async (t) => {
  const session = await openRecorded(t);
  const { page, service } = session;
  service.replyAlways('GET', '/system/status', { never: true });
  await startClientRequest(page, '/system/status', { timeout: 5000, retryTimes: 1 });
  await service.waitForRequest({ path: '/system/status' });
  await page.clock.runFor(4999);
  assert.equal(await page.evaluate(() => window.__outcome), null);
  await page.clock.runFor(1);
  await untilConsole(session, 'API请求失败 (尝试 1/2)');
  await page.clock.runFor(1000);
  await service.waitForRequest({ path: '/system/status' }, { nth: 2 });
  await page.clock.runFor(5000);
  assert.deepEqual(await settled(page), { error: '请求超时' });
});
