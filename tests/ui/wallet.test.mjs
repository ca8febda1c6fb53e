// The wallet tab: figures and transactions as the service sends them, the
// type filter, the row limit, and what a failed load leaves on screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, until, untilConsole } from './core-helpers.mjs';

const rig = useRig();

const WALLET = {
  address: 'TRmyWalletAddress0001',
  balance: '12.3400',
  totalEarned: '40.0000',
  totalWithdrawn: '27.6600',
  computingPower: 4200,
};

// Signed in (a token) but on the page as the tests leave it: the wallet loads
// only when its tab is shown, and the page clock is paused so no start-up
// timer loads it behind the test's back.
async function openWallet(t) {
  const session = await openPaused(rig, t, { storage: { token: 'tok-w' } });
  await session.page.evaluate(() => showPage('main-page'));
  return session;
}

function serveWallet(service, wallet, rows) {
  service.reply('GET', '/blockchain/wallet/info', { json: { success: true, data: wallet } });
  service.reply('GET', '/zeq-transactions', { json: { success: true, data: rows } });
}

// Shows the tab and waits until what it loaded has been drawn.
async function showWalletTab(session) {
  await session.page.evaluate(() => { window.__rowsBefore = window.transactions; switchTab('wallet'); });
  await until(session.page, () => window.transactions !== window.__rowsBefore, undefined, { what: 'wallet drawn' });
}

function figures(page) {
  return page.evaluate(() => Object.fromEntries(
    ['wallet-balance', 'wallet-total-earned', 'wallet-withdrawn', 'wallet-computing-power', 'wallet-address-display']
      .map((id) => [id, document.getElementById(id).textContent])));
}

function rowsShown(page) {
  return page.evaluate(() => [...document.querySelectorAll('#wallet-tx-list tr')].map((tr) => {
    const cells = [...tr.children];
    if (cells.length === 1) return { message: cells[0].textContent, span: cells[0].colSpan };
    const type = cells[1].firstElementChild;
    const status = cells[4].firstElementChild;
    const colour = (el) => getComputedStyle(el).color;
    return {
      time: cells[0].textContent,
      type: type.textContent,
      typeColour: colour(type),
      typeBackground: getComputedStyle(type).backgroundColor,
      address: cells[2].textContent,
      amount: cells[3].textContent,
      amountColour: colour(cells[3]),
      status: status.textContent,
      statusBackground: getComputedStyle(status).backgroundColor,
    };
  }));
}

function statusLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById('wallet-load-status');
    return line.hidden ? null : line.textContent;
  });
}

const GREEN = 'rgb(16, 185, 129)';
const RED = 'rgb(239, 68, 68)';
const GREY = 'rgb(107, 114, 128)';
const SUCCESS_BG = 'rgb(209, 250, 229)';
const PENDING_BG = 'rgb(254, 243, 199)';

// Month/day without leading zeros, hours and minutes with, in local time.
function localShort(iso) {
  const d = new Date(iso);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// One service record per case, and the row it must become. The sign follows
// the type, never the number the service sent.
const ROW_CASES = [
  { name: 'earnings', record: { id: 'e1', type: 'earnings', amount: 3, status: 'success', toAddress: 'TRme' },
    row: { type: '任务收益', typeColour: GREEN, amount: '+3.0000 ZEQ', amountColour: GREEN, status: '✅ 成功', statusBackground: SUCCESS_BG, address: 'TRme' } },
  { name: 'withdrawal 12.5', record: { id: 'w1', type: 'withdraw', amount: 12.5, status: 'success', toAddress: 'TRout' },
    row: { type: '提现', typeColour: RED, amount: '-12.5000 ZEQ', amountColour: RED, status: '✅ 成功', statusBackground: SUCCESS_BG, address: 'TRout' } },
  { name: 'transfer out', record: { id: 't1', type: 'transfer', amount: 2.25, status: 'pending', toAddress: 'TRfriend' },
    row: { type: '转账', typeColour: 'rgb(245, 158, 11)', amount: '-2.2500 ZEQ', amountColour: RED, status: '⏳ 处理中', statusBackground: PENDING_BG, address: 'TRfriend' } },
  { name: 'receipt, from address only', record: { txHash: 'h1', type: 'receive', amount: 1, status: 'success', fromAddress: 'TRpayer' },
    row: { type: '收款', typeColour: 'rgb(59, 130, 246)', amount: '+1.0000 ZEQ', amountColour: GREEN, status: '✅ 成功', statusBackground: SUCCESS_BG, address: 'TRpayer' } },
  { name: 'withdrawal fee: money out', record: { id: 'f1', type: 'fee', amount: 0.1, status: 'success', toAddress: 'ZEQ-NETWORK' },
    row: { type: '手续费', typeColour: RED, amount: '-0.1000 ZEQ', amountColour: RED, status: '✅ 成功', statusBackground: SUCCESS_BG, address: 'ZEQ-NETWORK' } },
  { name: 'unknown type with a negative amount', record: { id: 'b1', type: 'bonus', amount: -3, status: 'confirmed', toAddress: 'ZEQ-NETWORK' },
    row: { type: 'bonus', typeColour: GREY, amount: '+3.0000 ZEQ', amountColour: GREEN, status: '⏳ 处理中', statusBackground: PENDING_BG, address: 'ZEQ-NETWORK' } },
  { name: 'withdrawal without an amount', record: { id: 'w2', type: 'withdraw', status: 'success' },
    row: { type: '提现', typeColour: RED, amount: '- ZEQ', amountColour: RED, status: '✅ 成功', statusBackground: SUCCESS_BG, address: '-' } },
];

test('showing the tab loads the wallet at once: figures as sent, each row signed and coloured by its type', async (t) => {
  const session = await openWallet(t);
  const time = '2024-05-31T22:05:00Z';
  const records = ROW_CASES.map((c, i) => ({ ...c.record, createdAt: i === 1 ? undefined : time, timestamp: i === 1 ? time : undefined }));
  serveWallet(session.service, WALLET, records);

  await showWalletTab(session);
  const info = session.service.requestsTo('GET', '/blockchain/wallet/info');
  assert.equal(info.length, 1);
  assert.equal(info[0].headers.authorization, 'Bearer tok-w');

  assert.deepEqual(await figures(session.page), {
    'wallet-balance': '12.3400',
    'wallet-total-earned': '40.0000',
    'wallet-withdrawn': '27.6600',
    'wallet-computing-power': '4200',
    'wallet-address-display': 'TRmyWalletAddress0001',
  });
  const rows = await rowsShown(session.page);
  assert.equal(rows.length, ROW_CASES.length);
  ROW_CASES.forEach((c, i) => {
    const { typeBackground, time: shownTime, ...rest } = rows[i];
    assert.deepEqual(rest, c.row, c.name);
    assert.equal(shownTime, localShort(time), `${c.name}: time`);
    // The badge sits on its own colour at low alpha.
    assert.match(typeBackground, /^rgba\(\d+, \d+, \d+, 0\.0[78]\d*\)$/, `${c.name}: badge background`);
    assert.equal(typeBackground.replace(/^rgba\((\d+, \d+, \d+).*$/, 'rgb($1)'), c.row.typeColour, `${c.name}: badge hue`);
  });
  assert.equal(await statusLine(session.page), null);
});

test('the filter keeps one type, says so when none is left, and "all" brings every row back', async (t) => {
  const session = await openWallet(t);
  serveWallet(session.service, WALLET, [
    { id: 'a', type: 'earnings', amount: 1, status: 'success', toAddress: 'TRa', createdAt: '2024-05-30T10:00:00Z' },
    { id: 'b', type: 'withdraw', amount: 10, status: 'success', toAddress: 'TRb', createdAt: '2024-05-30T11:00:00Z' },
    { id: 'c', type: 'earnings', amount: 2, status: 'success', toAddress: 'TRc', createdAt: '2024-05-30T12:00:00Z' },
  ]);
  await showWalletTab(session);

  const choose = (value) => session.page.selectOption('#wallet-tx-filter', value);
  const addresses = async () => (await rowsShown(session.page)).map((r) => r.address ?? r.message);

  await choose('receive');
  assert.deepEqual(await rowsShown(session.page), [{ message: '暂无符合条件的交易记录', span: 6 }]);
  await choose('earnings');
  assert.deepEqual(await addresses(), ['TRa', 'TRc']);
  await choose('withdraw');
  assert.deepEqual(await addresses(), ['TRb']);
  await choose('all');
  assert.deepEqual(await addresses(), ['TRa', 'TRb', 'TRc']);
});

test('35 service rows: the first 20 of the filtered list, in the order the service sent them', async (t) => {
  const session = await openWallet(t);
  const rows = Array.from({ length: 35 }, (_, i) => ({
    id: `tx${i}`, type: i % 5 === 4 ? 'withdraw' : 'earnings', amount: 1, status: 'success',
    toAddress: `TR${String(i).padStart(2, '0')}`, createdAt: '2024-05-30T10:00:00Z',
  }));
  serveWallet(session.service, WALLET, rows);
  await showWalletTab(session);

  const shown = (await rowsShown(session.page)).map((r) => r.address);
  assert.deepEqual(shown, rows.slice(0, 20).map((r) => r.toAddress));

  await session.page.selectOption('#wallet-tx-filter', 'earnings');
  const earnings = rows.filter((r) => r.type === 'earnings');
  assert.equal(earnings.length, 28);
  assert.deepEqual((await rowsShown(session.page)).map((r) => r.address),
    earnings.slice(0, 20).map((r) => r.toAddress));
});

test('an empty transaction list shows the empty state, and the detail box describes a row', async (t) => {
  const session = await openWallet(t);
  serveWallet(session.service, WALLET, []);
  await showWalletTab(session);
  assert.deepEqual(await rowsShown(session.page), [{ message: '暂无交易记录', span: 6 }]);

  const record = { id: 'tx_w7', type: 'withdraw', amount: 10, status: 'success', toAddress: 'TRdest0000001', createdAt: '2024-05-31T09:30:00Z' };
  serveWallet(session.service, WALLET, [record]);
  await session.page.evaluate(() => loadWalletInfo());
  await session.page.click('#wallet-tx-list .wallet-tx-view');
  await until(session.page, () => true, undefined, { what: 'click handled' });
  const detail = session.dialogs.find((d) => d.message.includes('交易详情'));
  assert.ok(detail, 'the detail box was shown');
  const lines = detail.message.split('\n');
  assert.deepEqual(lines.slice(0, 5), ['', '交易详情', '━'.repeat(20), '', '交易ID: tx_w7']);
  assert.deepEqual(lines.slice(5, 7), ['类型: 提现', '金额: -10.0000 ZEQ']);
  assert.match(lines[7], /^时间: 2024\/5\/31 \d{1,2}:30:00$/);
  assert.deepEqual(lines.slice(8), ['对方地址: TRdest0000001', '状态: 成功']);

  // Rows the service sent without an id still open their own details.
  serveWallet(session.service, WALLET, [
    { type: 'earnings', amount: 1, status: 'success', toAddress: 'TRfirst', createdAt: '2024-05-31T09:30:00Z' },
    { type: 'earnings', amount: 2, status: 'pending', toAddress: 'TRsecond', createdAt: '2024-05-31T09:31:00Z' },
  ]);
  await session.page.evaluate(() => loadWalletInfo());
  await session.page.click('#wallet-tx-list tr:nth-child(2) .wallet-tx-view');
  await until(session.page, () => true, undefined, { what: 'click handled' });
  const second = session.dialogs.filter((d) => d.message.includes('交易详情')).at(-1).message.split('\n');
  assert.deepEqual([second[4], second[6], second[8], second[9]], ['交易ID: -', '金额: +2.0000 ZEQ', '对方地址: TRsecond', '状态: 处理中']);
});

// What a failed load leaves: the figures and rows of the last good load, and
// a line saying what failed.
const FAILURES = [
  {
    name: 'wallet refused',
    serve: (service) => service.reply('GET', '/blockchain/wallet/info', { json: { success: false, error: '服务维护中' } }),
    line: '加载钱包信息失败: 服务维护中',
  },
  {
    name: 'transactions refused',
    serve: (service) => {
      service.reply('GET', '/blockchain/wallet/info', { json: { success: true, data: { ...WALLET, balance: '99.0000' } } });
      service.reply('GET', '/zeq-transactions', { json: { success: false, message: '交易服务不可用' } });
    },
    line: '加载交易记录失败: 交易服务不可用',
    balance: '99.0000',
  },
  {
    name: 'wallet without data',
    serve: (service) => service.reply('GET', '/blockchain/wallet/info', { json: { success: true } }),
    line: '加载钱包信息失败: 服务未返回钱包数据',
  },
];

test('a failed load keeps the last figures and rows and says what failed; the next good load clears the line', async (t) => {
  const session = await openWallet(t);
  const { page, service } = session;
  const row = { id: 'a', type: 'earnings', amount: 5, status: 'success', toAddress: 'TRkeep', createdAt: '2024-05-30T10:00:00Z' };
  serveWallet(service, WALLET, [row]);
  await showWalletTab(session);
  const before = await figures(page);

  for (const failure of FAILURES) {
    failure.serve(service);
    assert.equal(await page.evaluate(() => loadWalletInfo()), false, failure.name);
    assert.equal(await statusLine(page), failure.line, failure.name);
    assert.deepEqual(await figures(page), { ...before, 'wallet-balance': failure.balance ?? before['wallet-balance'] }, failure.name);
    assert.deepEqual((await rowsShown(page)).map((r) => r.address), ['TRkeep'], failure.name);
    // Put the first figures back for the next case.
    serveWallet(service, WALLET, [row]);
    assert.equal(await page.evaluate(() => loadWalletInfo()), true);
    assert.equal(await statusLine(page), null);
  }
  assert.deepEqual(service.unscripted().filter((r) => r.path !== '/health').map((r) => r.path), []);
});

test('a service that never answers: the view that never loaded keeps its empty state and gets the failure line', async (t) => {
  const session = await openWallet(t);
  const { page, service } = session;
  service.replyAlways('GET', '/blockchain/wallet/info', { status: 500, json: { success: false, error: '内部错误' } });
  await page.evaluate(() => { window.__load = loadWalletInfo(); switchTab('wallet'); });
  // callAPI's three retries wait 1, 2 and 3 s.
  for (let retry = 1; retry <= 3; retry += 1) {
    await untilConsole(session, `重试 ${retry}/3`);
    await page.clock.runFor(1000 * retry);
  }
  assert.equal(await page.evaluate(() => window.__load), false);
  // Showing the tab while the first load was under way did not start another.
  assert.equal(service.requestsTo('GET', '/blockchain/wallet/info').length, 4);
  assert.equal(await statusLine(page), '加载钱包信息失败: 内部错误');
  assert.deepEqual(await figures(page), {
    'wallet-balance': '0.0000',
    'wallet-total-earned': '0.0000',
    'wallet-withdrawn': '0.0000',
    'wallet-computing-power': '0',
    'wallet-address-display': '未连接钱包',
  });
  assert.deepEqual(await rowsShown(page), [{ message: '暂无交易记录', span: 6 }]);
});

test('service strings are drawn as text, never as markup', async (t) => {
  const session = await openWallet(t);
  const evil = '<img src=x onerror="window.__hit=1">';
  serveWallet(session.service, { ...WALLET, address: evil, balance: '<b>1</b>' }, [
    { id: evil, type: evil, amount: 1, status: evil, toAddress: evil, createdAt: '2024-05-30T10:00:00Z' },
  ]);
  await showWalletTab(session);

  const shown = await session.page.evaluate(() => ({
    images: document.querySelectorAll('#wallet-tab img, #wallet-tab b').length,
    address: document.getElementById('wallet-address-display').textContent,
    balance: document.getElementById('wallet-balance').textContent,
  }));
  assert.deepEqual(shown, { images: 0, address: evil, balance: '<b>1</b>' });
  const [row] = await rowsShown(session.page);
  assert.equal(row.type, evil);
  assert.equal(row.address, evil);
  assert.equal(row.typeColour, GREY);
  assert.equal(await session.page.evaluate(() => window.__hit), undefined);
});

test('a load on showing the tab needs a stored token; the start-up load comes 3000 ms after the page loaded', async (t) => {
  const signedOut = await openPaused(rig, t);
  await signedOut.page.evaluate(() => { showPage('main-page'); switchTab('wallet'); });
  await signedOut.page.clock.runFor(5000);
  assert.deepEqual(signedOut.service.requestsTo('GET', '/blockchain/wallet/info'), []);

  const session = await openPaused(rig, t, { storage: { token: 'tok-w' } });
  serveWallet(session.service, WALLET, []);
  await session.page.clock.runFor(2999);
  assert.deepEqual(session.service.requestsTo('GET', '/blockchain/wallet/info'), []);
  await session.page.clock.runFor(1);
  await session.service.waitForRequest({ method: 'GET', path: '/zeq-transactions' });
  await until(session.page, () => document.getElementById('wallet-balance').textContent === '12.3400', undefined, { what: 'start-up load' });
});
