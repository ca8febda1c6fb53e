// The earnings view's withdrawal button and its export of the records held.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { useRig } from './harness.mjs';
import { until } from './core-helpers.mjs';
import { openEarnings, showEarnings, earningsReply } from './earnings-helpers.mjs';

const rig = useRig();
const NOW = '2024-06-15T12:00:00Z';

// Scripted answers for the page's prompt and confirm boxes, recording what
// each asked; alerts go to the rig's dialog record.
function scriptDialogs(page, answers, confirmed = true) {
  return page.evaluate(([list, yes]) => {
    window.__asked = [];
    window.prompt = (text) => { window.__asked.push(['prompt', text]); return list.shift() ?? null; };
    window.confirm = (text) => { window.__asked.push(['confirm', text]); return yes; };
  }, [answers, confirmed]);
}

const asked = (page) => page.evaluate(() => window.__asked);
const withdrawals = () => rig.service.requestsTo('POST', '/users/withdraw');

const AMOUNT_PROMPT = ['prompt', '请输入提现金额（ZEQ）:'];

test('amounts below 10 or not numbers get the minimum message and send nothing', async (t) => {
  const session = await openEarnings(rig, t, { time: NOW });
  const { page } = session;
  const cases = [
    { answer: '9.99', alert: '最小提现额度为 10 ZEQ' },
    { answer: 'abc', alert: '最小提现额度为 10 ZEQ' },
    { answer: '-20', alert: '最小提现额度为 10 ZEQ' },
    { answer: 'Infinity', alert: '最小提现额度为 10 ZEQ' },
    { answer: '', alert: null },
    { answer: null, alert: null },
  ];
  for (const c of cases) {
    session.dialogs.length = 0;
    await scriptDialogs(page, [c.answer]);
    await page.evaluate(() => openWithdraw());
    assert.deepEqual(await asked(page), [AMOUNT_PROMPT], `${c.answer}: only the amount asked`);
    assert.deepEqual(session.dialogs.map((d) => d.message), c.alert ? [c.alert] : [], `${c.answer}`);
  }
  assert.equal(withdrawals().length, 0);
});

test('an accepted withdrawal of 10 is sent with its address and reported as submitted', async (t) => {
  const session = await openEarnings(rig, t, { time: NOW });
  const { page } = session;
  rig.service.reply('POST', '/users/withdraw', { json: { success: true, data: { balance: '2.4000' } } });
  rig.service.replyAlways('GET', '/users/earnings', earningsReply([], { total: 12.5 }));
  await scriptDialogs(page, ['10', ' TXaddr-1 ']);
  await page.evaluate(() => openWithdraw());

  assert.deepEqual(await asked(page), [
    AMOUNT_PROMPT,
    ['prompt', '请输入提现地址:'],
    ['confirm', '确认提现 10 ZEQ 到\nTXaddr-1 ?\n\n手续费: 0.1 ZEQ'],
  ]);
  const [sent] = withdrawals();
  const { requestId, ...fields } = sent.body;
  assert.deepEqual(fields, { amount: 10, address: 'TXaddr-1' });
  // The id the service books the withdrawal under once, through every retry.
  assert.match(requestId, /^[0-9a-f]{32}$/);
  assert.equal(sent.headers.authorization, 'Bearer tok-e');
  assert.deepEqual(session.dialogs.map((d) => d.message), ['✅ 提现申请已提交']);
  const lines = await page.evaluate(() => logs.map((l) => [l.level, l.message]));
  assert.ok(lines.some(([l, m]) => l === 'INFO' && m === '申请提现 10 ZEQ'));
  assert.ok(lines.some(([l, m]) => l === 'SUCCESS' && m === '✅ 提现申请已提交'));
  // The figures are fetched again after the withdrawal.
  await until(page, () => document.getElementById('withdrawable-amount').textContent === '12.5000 ZEQ',
    undefined, { what: 'view reloaded' });
});

test('a refused or failed withdrawal shows the service\'s text and never says submitted', async (t) => {
  const session = await openEarnings(rig, t, { time: NOW });
  const { page } = session;
  const cases = [
    { name: 'refused', reply: { json: { success: false, error: '余额不足' } }, alert: '❌ 提现失败: 余额不足' },
    { name: 'refused with a message only', reply: { json: { success: false, message: '地址无效' } }, alert: '❌ 提现失败: 地址无效' },
    {
      name: 'rate-limited',
      reply: { status: 429, headers: { 'Retry-After': '9' }, json: {} },
      alert: '❌ 提现失败: 请求过于频繁，请9秒后重试',
    },
  ];
  for (const c of cases) {
    session.dialogs.length = 0;
    rig.service.reply('POST', '/users/withdraw', c.reply);
    await scriptDialogs(page, ['25.5', 'TXaddr-2']);
    await page.evaluate(() => openWithdraw());
    assert.deepEqual(session.dialogs.map((d) => d.message), [c.alert], c.name);
  }
  const bodies = withdrawals().map((r) => r.body);
  assert.deepEqual(bodies.map((b) => [b.amount, b.address]), Array(3).fill([25.5, 'TXaddr-2']));
  assert.equal(new Set(bodies.map((b) => b.requestId)).size, 3, 'each withdrawal asked for is a request of its own');
  const messages = await page.evaluate(() => logs.map((l) => l.message));
  assert.ok(!messages.some((m) => m.includes('已提交')), messages.join('\n'));
  assert.ok(messages.includes('提现失败: 余额不足'));
  assert.equal(rig.service.requestsTo('GET', '/users/earnings').length, 0, 'nothing reloaded after a refusal');
});

test('a declined confirmation or an empty address sends nothing', async (t) => {
  const session = await openEarnings(rig, t, { time: NOW });
  const { page } = session;
  await scriptDialogs(page, ['50', '  ']);
  await page.evaluate(() => openWithdraw());
  assert.deepEqual(await asked(page), [AMOUNT_PROMPT, ['prompt', '请输入提现地址:']]);
  await scriptDialogs(page, ['50', 'TXaddr-3'], false);
  await page.evaluate(() => openWithdraw());
  assert.equal((await asked(page)).length, 3);
  assert.equal(withdrawals().length, 0);
  assert.deepEqual(session.dialogs, []);
});

test('the export saves the records held as a UTF-8 CSV with a byte-order mark', async (t) => {
  const session = await openEarnings(rig, t, { time: NOW });
  const { page } = session;
  // Before any load there is nothing to export.
  await page.evaluate(() => exportEarnings());
  assert.deepEqual(session.dialogs.map((d) => d.message), ['暂无收益记录可导出']);

  const records = [
    { created_at: '2024-06-15T01:02:03Z', earnings_type: 'mining', amount: 1.5, task_id: 'task-0123456789abcdef', description: '含"引号", 和逗号' },
    { created_at: '2024-06-14T08:00:00Z', type: 'bonus', amount: 'n/a' },
    ...Array.from({ length: 50 }, (_, i) => ({ created_at: '2024-06-10T00:00:00Z', earnings_type: 'bonus', amount: i })),
  ];
  rig.service.reply('GET', '/users/earnings', earningsReply(records));
  await showEarnings(page);
  // A later failed load keeps the records held.
  rig.service.reply('GET', '/users/earnings', { json: { success: false } });
  await page.evaluate(() => loadEarningsData());

  const [download] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => exportEarnings())]);
  assert.equal(download.suggestedFilename(), `zeq-earnings-${Date.parse(NOW)}.csv`);
  const bytes = await readFile(await download.path());
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const lines = bytes.subarray(3).toString('utf8').split('\r\n');
  assert.equal(lines.length, 1 + records.length + 1, 'a header, every record held, a closing line break');
  assert.deepEqual(lines.slice(0, 3), [
    '"时间","类型","金额","任务ID","描述"',
    '"2024/6/15 01:02:03","挖矿","1.5000","task-0123456789abcdef","含""引号"", 和逗号"',
    '"2024/6/14 08:00:00","其他","-","-","-"',
  ]);
  assert.equal(lines[52], '"2024/6/10 00:00:00","奖金","49.0000","-","-"');
  assert.equal(lines.at(-1), '');
});
