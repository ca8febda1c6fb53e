// The account views in the real host against the reference service: after
// tasks ran, the earnings, wallet, referral and history tabs show what the
// service's store holds; a withdrawal made through the host's own dialogs is
// booked and listed; one above the balance is refused with the service's
// text; the copied referral link is on the system clipboard.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { Driver, makeProfile, waitFor } from './harness.mjs';
import { builtServicePort, useDisplayAndService } from './service.mjs';

const execFileP = promisify(execFile);

const rig = useDisplayAndService();

const WITHDRAWAL_ADDRESS = 'TExternalE2E000001';

// Books `units` ten-thousandths of a ZEQ for the account straight into the
// store, as the network's other rewards would be booked.
async function creditBonus(email, units) {
  const sql = `INSERT INTO earnings(user_id, amount_units, earnings_type, description, created_ms)
    SELECT id, ${units}, 'bonus', 'e2e bonus', ${Date.now()} FROM users WHERE email = '${email}'`;
  await execFileP('sqlite3', ['-cmd', '.timeout 10000', path.join(rig.service.dataDir, 'service.db'), sql]);
}

async function serviceData(route, token) {
  const reply = await rig.service.call('GET', route, { token });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  return reply.body.data;
}

// Loads a view in the page and reads it, then asks the service; tasks keep
// finishing meanwhile, so a pair read across a new booking is read again.
async function agree(driver, { load, read, expected, what }) {
  let last;
  await waitFor(async () => {
    const loaded = await driver.executeAsync(`await ${load}; return (${read})();`);
    if (!loaded.ok) throw new Error(loaded.error);
    last = { shown: loaded.value, service: await expected() };
    return JSON.stringify(last.shown) === JSON.stringify(last.service);
  }, { timeout: 60000, interval: 1000, what: `${what}: ${JSON.stringify(last)}` }).catch((error) => {
    throw new Error(`${error.message}; last read ${JSON.stringify(last)}`);
  });
  return last.shown;
}

// Waits for the host's next dialog, checks its text and answers it: a text for
// a prompt, true to accept, false to dismiss.
async function answerDialog(driver, text, answer = true) {
  const shown = await waitFor(() => driver.sessionRequest('GET', '/alert/text').catch(() => null),
    { timeout: 30000, what: `the dialog "${text}"` });
  assert.equal(shown, text);
  if (typeof answer === 'string') await driver.sessionRequest('POST', '/alert/text', { text: answer });
  await driver.sessionRequest('POST', answer === false ? '/alert/dismiss' : '/alert/accept', {});
}

function clipboardText() {
  return execFileP('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: rig.screen.display } })
    .then((out) => out.stdout);
}

test('the account views show the service\'s figures; withdrawals and the referral link work in the real host',
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async () => {
    // Someone signed up with the demo account's code, and 20 ZEQ to withdraw from.
    const owner = await rig.service.call('POST', '/auth/login', { body: { email: rig.service.email, password: rig.service.password } });
    const { code } = await serviceData('/referral/info', owner.body.token);
    const friend = await rig.service.call('POST', '/auth/register', {
      body: { email: 'friend@example.com', username: 'friend-e2e', password: 'friend-pass-1', referralCode: code },
    });
    assert.equal(friend.body.success, true, JSON.stringify(friend.body));
    await creditBonus(rig.service.email, 200000);

    const profile = await makeProfile();
    const driver = await Driver.start(rig.screen.display, profile);
    try {
      await driver.submitSignIn(rig.service.email, rig.service.password);
      await driver.waitForScript('return Number(document.getElementById("completed-tasks").textContent) >= 1',
        { timeout: 120000, interval: 500, what: 'a completed task' });
      const token = await driver.execute('return localStorage.getItem("token")');

      await driver.execute('switchTab("earnings")');
      await agree(driver, {
        what: 'earnings total and record count',
        load: 'loadEarningsData()',
        read: `() => [document.getElementById('total-earnings-detail').textContent,
          document.querySelectorAll('#earnings-history tbody tr, #earnings-history .earnings-history-row').length > 0]`,
        expected: async () => [(await serviceData('/users/earnings', token)).total.toFixed(4), true],
      });

      await driver.execute('switchTab("wallet")');
      await agree(driver, {
        what: 'wallet balance, totals and transactions',
        load: 'loadWalletInfo()',
        read: `() => [document.getElementById('wallet-balance').textContent,
          document.getElementById('wallet-total-earned').textContent,
          document.getElementById('wallet-tx-list').querySelectorAll('tr').length]`,
        expected: async () => {
          const wallet = await serviceData('/blockchain/wallet/info', token);
          const rows = await serviceData('/zeq-transactions', token);
          return [wallet.balance, wallet.totalEarned, Math.min(rows.length, 20)];
        },
      });

      // A withdrawal of 10 through the host's own prompt and confirm boxes.
      await driver.execute('setTimeout(() => showWithdraw(), 0)');
      await answerDialog(driver, '请输入提现金额（ZEQ）:', '10');
      await answerDialog(driver, '请输入提现地址:', WITHDRAWAL_ADDRESS);
      await answerDialog(driver, `确认提现 10 ZEQ 到\n${WITHDRAWAL_ADDRESS} ?\n\n手续费: 0.1 ZEQ`);
      await answerDialog(driver, '✅ 提现申请已提交！\n\n预计1-3个工作日到账');
      const booked = (await serviceData('/zeq-transactions', token)).filter((tx) => tx.type === 'withdraw');
      assert.deepEqual(booked.map((tx) => [tx.amount, tx.toAddress]), [[10, WITHDRAWAL_ADDRESS]]);
      const rows = await driver.waitForScript(`
        const rows = [...document.querySelectorAll('#wallet-tx-list tr')].map((tr) => [...tr.cells].map((c) => c.textContent));
        return rows.some((r) => r[1] === '提现') && rows;`, { timeout: 30000, what: 'the withdrawal in the list' });
      const withdrawal = rows.find((r) => r[1] === '提现');
      assert.equal(withdrawal[2], WITHDRAWAL_ADDRESS);
      assert.equal(withdrawal[3], '-10.0000 ZEQ');
      assert.ok(rows.some((r) => r[1] === '手续费' && r[3] === '-0.1000 ZEQ'), JSON.stringify(rows));

      // One above the balance: the service's refusal, and nothing booked.
      await driver.execute('setTimeout(() => showWithdraw(), 0)');
      await answerDialog(driver, '请输入提现金额（ZEQ）:', '1000000');
      await answerDialog(driver, '请输入提现地址:', WITHDRAWAL_ADDRESS);
      await answerDialog(driver, `确认提现 1000000 ZEQ 到\n${WITHDRAWAL_ADDRESS} ?\n\n手续费: 0.1 ZEQ`);
      await answerDialog(driver, '❌ 提现失败: 余额不足（提现另收手续费 0.1 ZEQ）');
      assert.equal((await serviceData('/zeq-transactions', token)).filter((tx) => tx.type === 'withdraw').length, 1);

      await driver.execute('switchTab("referral")');
      await agree(driver, {
        what: 'referral figures and users',
        load: 'loadReferralInfo()',
        read: `() => [document.getElementById('referral-count').textContent,
          document.getElementById('referral-code').textContent,
          [...document.querySelectorAll('#referral-user-list tr')].map((tr) => tr.cells[0].textContent)]`,
        expected: async () => {
          const info = await serviceData('/referral/info', token);
          const users = await serviceData('/referral/users', token);
          return [String(info.totalReferrals), info.code, users.map((u) => u.username)];
        },
      });
      const link = await driver.execute('return document.getElementById("referral-link").textContent');
      assert.ok(link.endsWith(`/register?ref=${encodeURIComponent(code)}`), link);
      await driver.execute('setTimeout(() => copyReferralLink(), 0)');
      await answerDialog(driver, '✅ 推荐链接已复制到剪贴板');
      assert.equal(await clipboardText(), link);

      await driver.execute('switchTab("history")');
      await agree(driver, {
        what: 'history counts and earnings',
        load: 'loadTaskHistory()',
        read: `() => [Number(document.getElementById('history-success').textContent)
            + Number(document.getElementById('history-failed').textContent),
          document.getElementById('history-earnings').textContent]`,
        expected: async () => {
          const items = await serviceData('/compute/tasks/history', token);
          const earned = items.reduce((sum, item) => sum + (typeof item.earnings === 'number' ? item.earnings : 0), 0);
          return [items.length, '¥' + earned.toFixed(2)];
        },
      });
    } finally {
      await driver.stop();
    }
  });
