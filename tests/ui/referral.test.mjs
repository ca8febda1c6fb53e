// The referral tab: the account's figures, code and link from the service,
// the referred users, copying, and what a failed load leaves on screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, until } from './core-helpers.mjs';

const rig = useRig();

const SITE = 'https://invite.example.net';
const INFO = { code: 'AB12C', totalReferrals: 59, activeReferrals: 12, totalEarnings: '7.5000', commissionRate: 10 };

async function openReferral(t, config = { referralSiteUrl: SITE }) {
  const session = await openPaused(rig, t, { storage: { token: 'tok-r' }, config });
  await session.page.evaluate(() => showPage('main-page'));
  return session;
}

function serveReferral(service, info, users) {
  service.reply('GET', '/referral/info', { json: { success: true, data: info } });
  service.reply('GET', '/referral/users', { json: { success: true, data: users } });
}

async function showReferralTab(session) {
  await session.page.evaluate(() => { window.__usersBefore = window.referralUsers; switchTab('referral'); });
  await until(session.page, () => window.referralUsers !== window.__usersBefore, undefined, { what: 'referral drawn' });
}

function shown(page) {
  return page.evaluate(() => ({
    count: document.getElementById('referral-count').textContent,
    earnings: document.getElementById('referral-earnings').textContent,
    active: document.getElementById('referral-active').textContent,
    code: document.getElementById('referral-code').textContent,
    link: document.getElementById('referral-link').textContent,
  }));
}

function userRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#referral-user-list tr')].map((tr) => {
    const cells = [...tr.children];
    if (cells.length === 1) return { message: cells[0].textContent, span: cells[0].colSpan };
    const badge = cells[2].firstElementChild;
    return {
      name: cells[0].textContent,
      bold: Number(getComputedStyle(cells[0]).fontWeight) >= 700,
      day: cells[1].textContent,
      status: badge.textContent,
      badge: getComputedStyle(badge).backgroundColor,
      earned: cells[3].textContent,
    };
  }));
}

function statusLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById('referral-load-status');
    return line.hidden ? null : line.textContent;
  });
}

function localDay(iso) {
  const d = new Date(iso);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

test('showing the tab loads the referral figures and the first 20 of 59 users, in service order', async (t) => {
  const session = await openReferral(t);
  const users = Array.from({ length: 59 }, (_, i) => ({
    username: `user_${i}`,
    registeredAt: '2024-03-05T23:30:00Z',
    status: ['active', 'inactive', 'pending'][i % 3],
    contributedEarnings: i === 0 ? 1.5 : '0.2500',
  }));
  serveReferral(session.service, INFO, users);
  await showReferralTab(session);

  assert.equal(session.service.requestsTo('GET', '/referral/info')[0].headers.authorization, 'Bearer tok-r');
  assert.deepEqual(await shown(session.page), {
    count: '59', earnings: '7.5000', active: '12', code: 'AB12C', link: `${SITE}/register?ref=AB12C`,
  });
  const rows = await userRows(session.page);
  assert.deepEqual(rows.map((r) => r.name), users.slice(0, 20).map((u) => u.username));
  assert.ok(rows.every((r) => r.bold && r.day === localDay('2024-03-05T23:30:00Z')));
  assert.deepEqual(rows.slice(0, 3).map(({ status, badge, earned }) => ({ status, badge, earned })), [
    { status: '✅ 活跃', badge: 'rgb(209, 250, 229)', earned: '+1.5 ZEQ' },
    { status: '⭕ 未活跃', badge: 'rgb(243, 244, 246)', earned: '+0.2500 ZEQ' },
    { status: '⭕ 未活跃', badge: 'rgb(243, 244, 246)', earned: '+0.2500 ZEQ' },
  ]);
  assert.equal(await statusLine(session.page), null);
});

test('before any load the link names the configured referral site; no users shows the empty row', async (t) => {
  const session = await openReferral(t, { referralSiteUrl: `${SITE}/` });
  assert.equal((await shown(session.page)).link, `${SITE}/register?ref=XXXXX`);
  serveReferral(session.service, { ...INFO, totalReferrals: 0 }, []);
  await showReferralTab(session);
  assert.deepEqual(await userRows(session.page), [{ message: '暂无推荐用户', span: 4 }]);
  assert.equal((await shown(session.page)).link, `${SITE}/register?ref=AB12C`);
});

async function grantClipboard(session) {
  await session.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.site.origin });
  await session.page.evaluate(() => navigator.clipboard.writeText('before'));
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
const alerts = (session) => session.dialogs.filter((d) => d.type === 'alert').map((d) => d.message);

test('the copy buttons put the code and the link with ref on the clipboard', async (t) => {
  const session = await openReferral(t);
  await grantClipboard(session);
  serveReferral(session.service, INFO, []);
  await showReferralTab(session);

  await session.page.click('button[onclick="copyReferralLink()"]');
  await until(session.page, () => logs.some((l) => l.message === '📋 推荐链接已复制'), undefined, { what: 'link copied' });
  const link = new URL(await clipboard(session.page));
  assert.equal(link.origin + link.pathname, `${SITE}/register`);
  assert.equal(link.searchParams.get('ref'), 'AB12C');

  await session.page.click('button[onclick="copyReferralCode()"]');
  await until(session.page, () => logs.some((l) => l.message === '📋 推荐码已复制'), undefined, { what: 'code copied' });
  assert.equal(await clipboard(session.page), 'AB12C');
  assert.deepEqual(alerts(session), ['✅ 推荐链接已复制到剪贴板', '✅ 推荐码已复制到剪贴板']);
});

test('a referral object without a code shows "-" and leaves both copy buttons without effect', async (t) => {
  const session = await openReferral(t);
  await grantClipboard(session);
  const { code, ...noCode } = INFO;
  serveReferral(session.service, noCode, []);
  await showReferralTab(session);

  const view = await shown(session.page);
  assert.equal(view.code, '-');
  assert.equal(view.link, '-');
  assert.equal(view.count, '59');
  await session.page.evaluate(async () => { await copyReferralLink(); await copyReferralCode(); });
  assert.equal(await clipboard(session.page), 'before');
  assert.deepEqual(alerts(session), []);
});

test('a failed load keeps the last figures and users and says what failed; the next good load clears the line', async (t) => {
  const session = await openReferral(t);
  const { page, service } = session;
  const users = [{ username: 'keeper', registeredAt: '2024-03-05T10:00:00Z', status: 'active', contributedEarnings: '1.0000' }];
  serveReferral(service, INFO, users);
  await showReferralTab(session);
  const before = await shown(page);

  const failures = [
    { serve: () => service.reply('GET', '/referral/info', { json: { success: false, error: '推荐服务维护中' } }), line: '加载推荐信息失败: 推荐服务维护中' },
    {
      serve: () => {
        service.reply('GET', '/referral/info', { json: { success: true, data: INFO } });
        service.reply('GET', '/referral/users', { json: { success: true, data: { users: [] } } });
      },
      line: '加载推荐用户失败: 服务未返回推荐用户',
    },
  ];
  for (const failure of failures) {
    failure.serve();
    assert.equal(await page.evaluate(() => loadReferralInfo()), false);
    assert.equal(await statusLine(page), failure.line);
    assert.deepEqual(await shown(page), before);
    assert.deepEqual((await userRows(page)).map((r) => r.name), ['keeper']);
  }
  serveReferral(service, INFO, users);
  assert.equal(await page.evaluate(() => loadReferralInfo()), true);
  assert.equal(await statusLine(page), null);
});

test('service strings are drawn as text, never as markup', async (t) => {
  const session = await openReferral(t);
  const evil = '<img src=x onerror="window.__hit=1">';
  // '&', '#' and '+' would each change what the link says if spliced in raw.
  const code = `${evil}&ref=X+1#y`;
  serveReferral(session.service, { ...INFO, code, totalReferrals: '<b>9</b>' }, [
    { username: evil, registeredAt: 'not a date', status: evil, contributedEarnings: '<i>5</i>' },
  ]);
  await showReferralTab(session);

  const view = await shown(session.page);
  assert.equal(view.code, code);
  assert.equal(view.count, '<b>9</b>');
  // The code is a query value: escaped in the link, not spliced into it.
  const link = new URL(view.link);
  assert.deepEqual([...link.searchParams], [['ref', code]]);
  assert.equal(link.hash, '');
  assert.deepEqual(await userRows(session.page), [{
    name: evil, bold: true, day: '-', status: '⭕ 未活跃', badge: 'rgb(243, 244, 246)', earned: '+<i>5</i> ZEQ',
  }]);
  assert.equal(await session.page.evaluate(() => document.querySelectorAll('#referral-tab img, #referral-tab b, #referral-tab i').length), 0);
  assert.equal(await session.page.evaluate(() => window.__hit), undefined);
});

test('the start-up load comes 3500 ms after the page loaded, and only with a stored token', async (t) => {
  const signedOut = await openPaused(rig, t);
  await signedOut.page.clock.runFor(5000);
  await signedOut.page.evaluate(() => { showPage('main-page'); switchTab('referral'); });
  assert.deepEqual(signedOut.service.requestsTo('GET', '/referral/info'), []);

  const session = await openPaused(rig, t, { storage: { token: 'tok-r' } });
  serveReferral(session.service, INFO, []);
  await session.page.clock.runFor(3499);
  assert.deepEqual(session.service.requestsTo('GET', '/referral/info'), []);
  await session.page.clock.runFor(1);
  await session.service.waitForRequest({ method: 'GET', path: '/referral/users' });
  await until(session.page, () => document.getElementById('referral-code').textContent === 'AB12C', undefined, { what: 'start-up load' });
});
