// The wallet's actions: transfer and withdrawal go to the service and report
// only what it answered; amounts are checked before anything is sent; sync
// says "synced" only once the figures are in; copying the address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, untilConsole } from './core-helpers.mjs';

const rig = useRig();

const WALLET = { address: 'TRmyWalletAddress0001', balance: '50.0000', totalEarned: '50.0000', totalWithdrawn: '0.0000', computingPower: 10 };
const DEST = 'TRdestination0001';

async function openWallet(t) {
  const session = await openPaused(rig, t, { storage: { token: 'tok-w' } });
  await session.page.evaluate(() => showPage('main-page'));
  return session;
}

function serveWallet(service, wallet = WALLET, rows = []) {
  service.reply('GET', '/blockchain/wallet/info', { json: { success: true, data: wallet } });
  service.reply('GET', '/zeq-transactions', { json: { success: true, data: rows } });
}

// Answers the page's prompt and confirm boxes in order and records every box.
function answerBoxes(page, answers) {
  return page.evaluate((queue) => {
    window.__boxes = [];
    const next = (kind, text) => { window.__boxes.push([kind, text]); return queue.shift(); };
    window.prompt = (text) => next('prompt', text);
    window.confirm = (text) => next('confirm', text);
    window.alert = (text) => { window.__boxes.push(['alert', text]); };
  }, answers);
}

const boxes = (page) => page.evaluate(() => window.__boxes);
const logMessages = (page) => page.evaluate(() => logs.map((l) => [l.level, l.message]));

const ACTIONS = {
  transfer: {
    run: () => showTransfer(),
    endpoint: '/blockchain/wallet/transfer',
    // Address first, then the amount.
    answers: (amount) => [DEST, amount, true],
    prompts: ['请输入收款地址:', '请输入转账金额（ZEQ）:'],
    confirm: (amount) => `确认转账 ${amount} ZEQ 到\n${DEST} ?`,
    working: (amount) => ['info', `💸 正在转账 ${amount} ZEQ...`],
    done: { log: ['success', '✅ 转账成功'], alert: '✅ 转账成功！' },
    failed: '❌ 转账失败: ',
  },
  withdraw: {
    run: () => showWithdraw(),
    endpoint: '/users/withdraw',
    answers: (amount) => [amount, DEST, true],
    prompts: ['请输入提现金额（ZEQ）:', '请输入提现地址:'],
    confirm: (amount) => `确认提现 ${amount} ZEQ 到\n${DEST} ?\n\n手续费: 0.1 ZEQ`,
    working: (amount) => ['info', `💰 正在处理提现 ${amount} ZEQ...`],
    done: { log: ['success', '✅ 提现申请已提交'], alert: '✅ 提现申请已提交！\n\n预计1-3个工作日到账' },
    failed: '❌ 提现失败: ',
  },
};

for (const [name, action] of Object.entries(ACTIONS)) {
  test(`${name} accepted by the service: the request carries the amount and address, success is reported and the wallet reloaded`, async (t) => {
    const session = await openWallet(t);
    const { page, service } = session;
    service.reply('POST', action.endpoint, { json: { success: true, data: { balance: '39.9000' } } });
    serveWallet(service, { ...WALLET, balance: '39.9000' }, [
      { id: 'tx1', type: name, amount: 10, status: 'success', toAddress: DEST, createdAt: '2024-06-01T07:59:00Z' },
    ]);
    await answerBoxes(page, action.answers('10'));

    await page.evaluate(action.run);
    const [sent] = service.requestsTo('POST', action.endpoint);
    const { requestId, ...fields } = sent.body;
    assert.deepEqual(fields, { amount: 10, address: DEST });
    assert.match(requestId, /^[0-9a-f]{32}$/);
    assert.equal(sent.headers.authorization, 'Bearer tok-w');
    assert.deepEqual(await boxes(page), [
      ...action.prompts.map((text) => ['prompt', text]),
      ['confirm', action.confirm('10')],
      ['alert', action.done.alert],
    ]);
    const log = await logMessages(page);
    assert.deepEqual(log.slice(-2), [action.working('10'), action.done.log]);
    // The figures shown are the service's after the booking, not worked out here.
    assert.equal(await page.textContent('#wallet-balance'), '39.9000');
    assert.equal(service.requestsTo('GET', '/zeq-transactions').length, 1);
  });

  test(`${name} refused or failed: the service's text is shown, nothing reported as done, nothing reloaded`, async (t) => {
    const session = await openWallet(t);
    const { page, service } = session;
    const refusals = [
      { answer: { json: { success: false, error: '余额不足' } }, text: '余额不足' },
      { answer: { json: { success: false, message: '提现地址格式不正确' } }, text: '提现地址格式不正确' },
      { answer: { status: 429, headers: { 'Retry-After': '30' }, json: { success: false } }, text: '请求过于频繁，请30秒后重试' },
    ];
    // Answered, so that a reload after a refusal would be seen rather than hang.
    service.replyAlways('GET', '/blockchain/wallet/info', { json: { success: true, data: WALLET } });
    service.replyAlways('GET', '/zeq-transactions', { json: { success: true, data: [] } });
    for (const refusal of refusals) {
      service.reply('POST', action.endpoint, refusal.answer);
      await answerBoxes(page, action.answers('10'));
      await page.evaluate(action.run);
      const shown = await boxes(page);
      assert.deepEqual(shown.at(-1), ['alert', action.failed + refusal.text], refusal.text);
      assert.deepEqual((await logMessages(page)).at(-1), ['error', action.failed + refusal.text], refusal.text);
    }
    assert.equal(service.requestsTo('POST', action.endpoint).length, refusals.length);
    const log = (await logMessages(page)).map(([, m]) => m);
    assert.ok(!log.includes(action.done.log[1]), 'no success was logged');
    assert.deepEqual(service.requestsTo('GET', '/blockchain/wallet/info'), []);
    assert.equal(await page.textContent('#wallet-balance'), '0.0000');
  });

  test(`${name} whose replies are lost: every retry carries the same request id, a new action a new one, and the wallet shows what the service holds`, async (t) => {
    const session = await openWallet(t);
    const { page, service } = session;
    service.replyAlways('GET', '/blockchain/wallet/info', { json: { success: true, data: { ...WALLET, balance: '39.9000' } } });
    service.replyAlways('GET', '/zeq-transactions', { json: { success: true, data: [] } });
    const lost = { status: 502, json: { success: false, error: '网关错误' } };
    // The first action: three replies lost, the fourth arrives. The second: all four lost.
    for (const answer of [lost, lost, lost, { json: { success: true, data: {} } }, lost, lost, lost, lost]) {
      service.reply('POST', action.endpoint, answer);
    }
    let readsBefore = 0;
    for (const round of [1, 2]) {
      readsBefore = service.requestsTo('GET', '/blockchain/wallet/info').length;
      await answerBoxes(page, action.answers('10'));
      const done = page.evaluate(action.run);
      for (const [n, wait] of [[1, 1000], [2, 2000], [3, 3000]]) {
        await untilConsole(session, `重试 ${n}/3: ${action.endpoint}`, { nth: round });
        await page.clock.runFor(wait);
      }
      await done;
    }
    const ids = service.requestsTo('POST', action.endpoint).map((r) => r.body.requestId);
    assert.equal(ids.length, 8);
    assert.equal(new Set(ids.slice(0, 4)).size, 1, 'one id through the first action');
    assert.equal(new Set(ids.slice(4)).size, 1, 'one id through the second action');
    assert.notEqual(ids[0], ids[4]);
    assert.deepEqual((await boxes(page)).at(-1), ['alert', action.failed + '网关错误']);
    // Unanswered, the request may have been booked: the wallet is read again.
    assert.equal(service.requestsTo('GET', '/blockchain/wallet/info').length, readsBefore + 1);
    assert.equal(await page.textContent('#wallet-balance'), '39.9000');
  });
}

// Amount answers that must stop the action before anything is sent.
const BAD_AMOUNTS = [
  { answer: null, why: 'cancelled' },
  { answer: '', why: 'empty' },
  { answer: '   ', why: 'blank' },
  { answer: 'abc', why: 'not a number' },
  { answer: '12abc', why: 'number with trailing text' },
  { answer: '0', why: 'zero' },
  { answer: '-5', why: 'negative' },
  { answer: 'Infinity', why: 'infinite' },
];

test('invalid amounts are refused before anything is sent, in both transfer and withdrawal', async (t) => {
  const session = await openWallet(t);
  const { page, service } = session;
  for (const [name, action] of Object.entries(ACTIONS)) {
    // Answered, so that an amount sent by mistake is seen rather than retried.
    service.replyAlways('POST', action.endpoint, { json: { success: false, error: '不应发送' } });
    for (const bad of BAD_AMOUNTS) {
      await answerBoxes(page, action.answers(bad.answer));
      await page.evaluate(action.run);
      const shown = await boxes(page);
      assert.deepEqual(shown.at(-1), ['alert', '❌ 请输入有效的金额'], `${name}: ${bad.why}`);
      assert.ok(!shown.some(([kind]) => kind === 'confirm'), `${name}: ${bad.why} was not confirmed`);
    }
    assert.deepEqual(service.requestsTo('POST', action.endpoint), [], name);
  }
});

test('an amount in exponent form is sent as its number and confirmed as entered; a declined confirmation or no address sends nothing', async (t) => {
  const session = await openWallet(t);
  const { page, service } = session;
  service.reply('POST', '/blockchain/wallet/transfer', { json: { success: true, data: {} } });
  serveWallet(service);
  await answerBoxes(page, [DEST, '1e3', true]);
  await page.evaluate(() => showTransfer());
  assert.deepEqual((await boxes(page))[2], ['confirm', `确认转账 1e3 ZEQ 到\n${DEST} ?`]);
  assert.deepEqual(service.requestsTo('POST', '/blockchain/wallet/transfer').map((r) => [r.body.amount, r.body.address]), [[1000, DEST]]);

  const stops = [
    { run: () => showTransfer(), answers: [DEST, '5', false] },
    { run: () => showTransfer(), answers: [null] },
    { run: () => showTransfer(), answers: ['  '] },
    { run: () => showWithdraw(), answers: ['5', DEST, false] },
    { run: () => showWithdraw(), answers: ['5', null] },
  ];
  for (const stop of stops) {
    await answerBoxes(page, stop.answers);
    await page.evaluate(stop.run);
    assert.ok(!(await boxes(page)).some(([kind]) => kind === 'alert'), JSON.stringify(stop.answers));
  }
  assert.equal(service.requestsTo('POST', '/blockchain/wallet/transfer').length, 1);
  assert.deepEqual(service.requestsTo('POST', '/users/withdraw'), []);
});

test('sync reports the balance synced only when the load succeeded', async (t) => {
  const session = await openWallet(t);
  const { page, service } = session;
  serveWallet(service);
  await page.evaluate(() => syncWalletBalance());
  assert.deepEqual((await logMessages(page)).slice(-2), [['info', '🔄 正在同步钱包余额...'], ['success', '✅ 钱包余额已同步']]);

  service.reply('GET', '/blockchain/wallet/info', { json: { success: false, error: '服务维护中' } });
  await page.evaluate(() => syncWalletBalance());
  assert.deepEqual((await logMessages(page)).slice(-2), [
    ['info', '🔄 正在同步钱包余额...'],
    ['error', '❌ 钱包余额同步失败: 加载钱包信息失败: 服务维护中'],
  ]);
  assert.equal(await page.textContent('#wallet-balance'), '50.0000');
});

test('the address goes to the clipboard once the wallet is loaded; before that the button does nothing', async (t) => {
  const session = await openWallet(t);
  const { page, service, context, site } = session;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.origin });
  await page.evaluate(() => navigator.clipboard.writeText('before'));

  await answerBoxes(page, []);
  await page.evaluate(() => copyWalletAddress());
  assert.deepEqual(await boxes(page), []);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'before');

  serveWallet(service);
  await page.evaluate(() => loadWalletInfo());
  await page.evaluate(() => copyWalletAddress());
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), WALLET.address);
  assert.deepEqual(await boxes(page), [['alert', '✅ 钱包地址已复制到剪贴板']]);
  assert.deepEqual((await logMessages(page)).at(-1), ['success', '📋 钱包地址已复制']);

  await page.evaluate(() => showReceive());
  assert.deepEqual((await boxes(page)).at(-1), ['alert', `📥 收款地址\n\n${WALLET.address}\n\n请将此地址分享给付款方`]);
});
