// Sign-in and node registration.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openPaused, logLines, waitForLog, visiblePage, storageOf, errorBox, loginButton } from './core-helpers.mjs';
import { USER, submitSignIn, untilSignInEnded, signIn, serveSignIn } from './sign-in-helpers.mjs';

const rig = useRig();

test('an empty e-mail or password is refused before anything is sent', async (t) => {
  const { page, service } = await openPaused(rig, t);
  for (const [email, password] of [['', ''], ['a@zeq.local', ''], ['', 'pw']]) {
    await submitSignIn(page, { email, password });
    assert.equal(await errorBox(page), '请输入邮箱和密码', `${email}/${password}`);
    assert.deepEqual(await loginButton(page), { disabled: false, text: '登 录' });
  }
  assert.equal(service.requestsTo('POST', '/auth/login').length, 0);
});

test('while a sign-in is under way its button is disabled and reads 登录中...', async (t) => {
  const { page, service } = await openPaused(rig, t);
  service.reply('POST', '/auth/login', { never: true });
  await submitSignIn(page);
  await service.waitForRequest({ method: 'POST', path: '/auth/login' });
  assert.deepEqual(await loginButton(page), { disabled: true, text: '登录中...' });
  await page.locator('#login-btn').click({ force: true });
  assert.equal(service.requestsTo('POST', '/auth/login').length, 1);
});

test('a refused sign-in shows the reply error, else 登录失败, and stores nothing', async (t) => {
  const { page, service } = await openPaused(rig, t);
  const cases = [
    [{ success: false, error: '邮箱或密码错误' }, '邮箱或密码错误'],
    [{ success: false, error: '<img src="x" onerror="window.__injected = 1">密码错误' }, '<img src="x" onerror="window.__injected = 1">密码错误'],
    [{ success: false }, '登录失败'],
    [{ message: '没有 success 字段' }, '登录失败'],
  ];
  for (const [reply, shown] of cases) {
    service.reply('POST', '/auth/login', { json: reply });
    await signIn(page);
    assert.equal(await errorBox(page), shown);
  }
  assert.deepEqual(await storageOf(page), {});
  assert.deepEqual(await visiblePage(page), ['login-page']);
  assert.equal(service.requestsTo('POST', '/compute/clients/register').length, 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
});

test('a failed sign-in call shows 登录异常 with the error text', async (t) => {
  const { page, service } = await openPaused(rig, t);
  const cases = [
    [{ status: 429, headers: { 'Retry-After': '30' }, json: {} }, '登录异常: 请求过于频繁，请30秒后重试'],
    // A reply that claims success without a token or a user must not leave a
    // half-stored session behind.
    [{ json: { success: true, user: USER } }, '登录异常: 登录响应无效'],
    [{ json: { success: true, token: 'tok-x' } }, '登录异常: 登录响应无效'],
  ];
  for (const [answer, shown] of cases) {
    service.reply('POST', '/auth/login', answer);
    await signIn(page);
    assert.equal(await errorBox(page), shown);
    assert.deepEqual(await storageOf(page), {});
  }
});

test('an unreachable service ends in 登录异常 after the four attempts', async (t) => {
  const session = await openPaused(rig, t);
  const { page, service } = session;
  service.replyAlways('POST', '/auth/login', { status: 500, json: { error: '服务维护中' } });
  await submitSignIn(page);
  for (const [n, wait] of [[1, 1000], [2, 2000], [3, 3000]]) {
    await service.waitForRequest({ path: '/auth/login' }, { nth: n });
    assert.deepEqual(await loginButton(page), { disabled: true, text: '登录中...' });
    await waitForRetry(session, n);
    await page.clock.runFor(wait);
  }
  await untilSignInEnded(page);
  assert.equal(await errorBox(page), '登录异常: 服务维护中');
  assert.equal(service.requestsTo('POST', '/auth/login').length, 4);
});

async function waitForRetry(session, n) {
  const deadline = Date.now() + 15000;
  while (!session.consoleMessages.some((m) => m.text === `重试 ${n}/3: /auth/login`)) {
    if (Date.now() > deadline) throw new Error(`retry ${n} never announced`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

test('a node registration refused by the service keeps the session but stays on the sign-in page', async (t) => {
  const { page, service } = await openPaused(rig, t);
  service.reply('POST', '/auth/login', { json: { success: true, token: 'tok-a', user: USER } });
  service.reply('POST', '/compute/clients/register', { json: { success: false, error: '节点已存在' } });
  await signIn(page);

  assert.equal(await errorBox(page), '节点注册失败，请重试');
  assert.deepEqual(await visiblePage(page), ['login-page']);
  const stored = await storageOf(page);
  assert.equal(stored.token, 'tok-a');
  assert.deepEqual(JSON.parse(stored.user), USER);
  assert.equal(stored.nodeId, undefined);
  assert.equal(stored.username, 'alice');
  const lines = await logLines(page);
  assert.deepEqual(lines.slice(-3), [['SUCCESS', '用户 alice 登录成功'], ['INFO', '正在注册节点...'], ['ERROR', '节点注册失败']]);
  // No background service was started.
  await page.clock.runFor(31000);
  assert.equal(service.requestsTo('POST', '/compute/clients/heartbeat').length, 0);
  assert.equal(service.requestsTo('GET', '/compute/tasks/pull').length, 0);
  assert.equal(await page.textContent('#status-badge'), '未连接');
});

test('a node registration call that fails logs its error before 节点注册失败', async (t) => {
  const { page, service } = await openPaused(rig, t);
  service.reply('POST', '/auth/login', { json: { success: true, token: 'tok-a', user: USER } });
  service.reply('POST', '/compute/clients/register', { status: 429, json: {} });
  await signIn(page);
  assert.equal(await errorBox(page), '节点注册失败，请重试');
  assert.deepEqual((await logLines(page)).slice(-2),
    [['ERROR', '节点注册失败: 请求过于频繁，请60秒后重试'], ['ERROR', '节点注册失败']]);
});

test('a successful sign-in registers the node, opens the main page and starts the background services in order', async (t) => {
  const { page, service } = await openPaused(rig, t);
  serveSignIn(service, { nodeId: 'node-42', total: 3 });
  await signIn(page, { password: ' pass word ' });

  assert.deepEqual(await visiblePage(page), ['main-page']);
  assert.equal(await errorBox(page), null);
  assert.equal(await page.textContent('#status-badge'), '已连接');

  const [login] = service.requestsTo('POST', '/auth/login');
  assert.deepEqual(login.body, { email: USER.email, password: ' pass word ' });
  assert.equal(login.headers.authorization, undefined);

  const stored = await storageOf(page);
  assert.equal(stored.token, 'tok-a');
  assert.deepEqual(JSON.parse(stored.user), USER);
  assert.equal(stored.nodeId, 'node-42');
  assert.equal(stored.username, 'alice');
  assert.deepEqual(JSON.parse(stored.loginHistory),
    [{ email: USER.email, username: 'alice', time: new Date(CLOCK_START).toISOString() }]);

  await waitForLog(page, '拉取到 0 个任务');
  const lines = (await logLines(page)).map(([level, message]) => `${level} ${message}`);
  const start = lines.indexOf('SUCCESS 用户 alice 登录成功');
  assert.deepEqual(lines.slice(start, start + 10), [
    'SUCCESS 用户 alice 登录成功',
    'INFO 正在注册节点...',
    'SUCCESS 节点注册成功: node-42',
    'INFO 启动心跳机制...',
    'INFO 启动后台服务...',
    'SUCCESS 心跳机制已启动（30秒间隔）',
    'INFO 正在拉取任务...',
    'SUCCESS 任务拉取已启动（30秒间隔）',
    'SUCCESS 仪表盘自动更新已启动（5秒间隔）',
    'INFO 加载仪表盘数据...',
  ]);
  assert.ok(lines.includes('INFO 心跳发送成功 - CPU: 0.0%, 内存: 0.0%'));

  // The service's node id is the one every later call uses.
  const [beat] = service.requestsTo('POST', '/compute/clients/heartbeat');
  assert.equal(beat.body.nodeId, 'node-42');
  assert.equal(beat.headers.authorization, 'Bearer tok-a');
  const [pull] = service.requestsTo('GET', '/compute/tasks/pull');
  assert.deepEqual(pull.query, { nodeId: 'node-42' });
});

test('the registration record is built from the web view navigator, with fallbacks', async (t) => {
  const GiB = 1024 * 1024 * 1024;
  const machines = [
    {
      navigator: { platform: 'Linux x86_64', hardwareConcurrency: 6, deviceMemory: 16 },
      expected: {
        id: `dorvan-Linux x86_64-${CLOCK_START}`, username: 'alice', node_name: 'Linux x86_64-dorvan-client',
        platform: 'Linux x86_64', cpuCores: 6, memoryTotal: 16 * GiB, memoryFree: Math.floor(16 * GiB * 0.6),
        gpuCount: 0, gpuAvailable: false, computePower: 600,
        capabilities: { cpu: { cores: 6, avgSpeedGHz: 2.5 }, memory: { total: 16 * GiB } },
      },
    },
    {
      navigator: { platform: '', hardwareConcurrency: 'absent', deviceMemory: 'absent' },
      expected: {
        id: `dorvan-unknown-${CLOCK_START}`, username: 'alice', node_name: 'unknown-dorvan-client',
        platform: 'web', cpuCores: 4, memoryTotal: 8 * GiB, memoryFree: Math.floor(8 * GiB * 0.6),
        gpuCount: 0, gpuAvailable: false, computePower: 400,
        capabilities: { cpu: { cores: 4, avgSpeedGHz: 2.5 }, memory: { total: 8 * GiB } },
      },
    },
  ];
  for (const machine of machines) {
    const { page, service } = await openPaused(rig, t, {
      beforeLoad: (p) => p.addInitScript((values) => {
        for (const [name, value] of Object.entries(values)) {
          // 'absent' stands for a figure the web view does not offer.
          const shown = value === 'absent' ? undefined : value;
          Object.defineProperty(Navigator.prototype, name, { get: () => shown, configurable: true });
        }
      }, machine.navigator),
    });
    service.reply('POST', '/auth/login', { json: { success: true, token: 'tok-a', user: USER } });
    // Without a nodeId in the reply the generated id stays.
    service.reply('POST', '/compute/clients/register', { json: { success: true } });
    await signIn(page);
    const [register] = service.requestsTo('POST', '/compute/clients/register');
    assert.deepEqual(register.body, machine.expected);
    assert.equal((await storageOf(page)).nodeId, machine.expected.id);
    assert.ok((await logLines(page)).some(([, m]) => m === `节点注册成功: ${machine.expected.id}`));
  }
});

test('the sign-in history keeps the five newest records and survives a damaged entry', async (t) => {
  const old = [1, 2, 3, 4, 5].map((n) => ({ email: `u${n}@zeq.local`, username: `u${n}`, time: `2024-05-0${n}T00:00:00.000Z` }));
  const cases = [
    [JSON.stringify(old), ['alice', 'u1', 'u2', 'u3', 'u4']],
    ['{not json', ['alice']],
    ['{"an":"object"}', ['alice']],
  ];
  const { page, service } = await openPaused(rig, t);
  for (const [history, usernames] of cases) {
    await page.evaluate((h) => localStorage.setItem('loginHistory', h), history);
    service.reply('POST', '/auth/login', { json: { success: true, token: 'tok-a', user: USER } });
    // A refused registration keeps the sign-in page up for the next case.
    service.reply('POST', '/compute/clients/register', { json: { success: false } });
    await signIn(page);
    const stored = JSON.parse((await storageOf(page)).loginHistory);
    assert.deepEqual(stored.map((r) => r.username), usernames, history);
  }
});

