// What the updates tab refuses to report as "已是最新" or to open: a service
// that fails or cannot be reached, a reply without a usable version, a
// download address that is no web page or that the host's opener refuses, an
// address a later answer took back, and a page without a host version.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines, until } from './core-helpers.mjs';
import { alerts, nthAlert, answerConfirms } from './settings-helpers.mjs';
import { CHECK, FAILED, hostOpener, latestIs, openUpdates, opened, tab } from './updates-helpers.mjs';

const rig = useRig();

// Clicks the button and lets the page's retry waits pass until the
// check's dialog `n` has been shown.
async function checkUntilAlert(session, n) {
  await session.page.click(CHECK);
  for (let step = 0; alerts(session).length < n; step++) {
    if (step > 200) throw new Error(`alert #${n} never came; shown: ${JSON.stringify(alerts(session))}`);
    await session.page.clock.runFor(250);
    await new Promise((ok) => setTimeout(ok, 20));
  }
  return alerts(session)[n - 1];
}

async function assertFailed(page, reason, what) {
  const shown = await tab(page);
  assert.equal(shown.status, '检查失败', what);
  assert.equal(shown.color, FAILED, what);
  assert.deepEqual((await logLines(page)).at(-1), ['error', `❌ 检查更新失败: ${reason}`], what);
}

test('a refusing, failing or malformed reply is a failed check, never "已是最新", and its text is not run', async (t) => {
  const session = await openUpdates(rig, t);
  const { page, service } = session;
  await answerConfirms(page, true);
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const cases = [
    ['the service refuses', [{ json: { success: false, error: '版本服务维护中' } }], '版本服务维护中'],
    ['no data', [{ json: { success: true } }], '服务返回的版本号无效'],
    ['a number for the version', [{ json: { success: true, data: { latestVersion: 2 } } }], '服务返回的版本号无效'],
    ['markup for the version', [{ json: { success: true, data: { latestVersion: hostile } } }], '服务返回的版本号无效'],
    ['a huge version', [{ json: { success: true, data: { latestVersion: `v${'1.'.repeat(50000)}1` } } }], '服务返回的版本号无效'],
    ['a pre-release label', [{ json: { success: true, data: { latestVersion: '9.0.0-beta' } } }], '服务返回的版本号无效'],
    ['down after every retry', Array(4).fill({ status: 503, json: { error: '服务暂不可用' } }), '服务暂不可用'],
  ];
  let n = 0;
  for (const [what, answers, reason] of cases) {
    service.reply('GET', '/system/version', ...answers);
    n += 1;
    assert.equal(await checkUntilAlert(session, n), `❌ 检查更新失败: ${reason}`, what);
    await assertFailed(page, reason, what);
  }
  assert.equal(service.requestsTo('GET', '/system/version').length, cases.length + 3);
  assert.deepEqual(await page.evaluate(() => window.__confirms), []);
  assert.deepEqual(await opened(page), []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#updates-tab img').count(), 0);
});

test('an unreachable service is a failed check once the retries are spent', async (t) => {
  const session = await openUpdates(rig, t, { config: { serviceUrl: 'http://127.0.0.1:9/api/v1' } });
  const text = await checkUntilAlert(session, 1);
  assert.match(text, /^❌ 检查更新失败: .+/);
  await assertFailed(session.page, text.replace('❌ 检查更新失败: ', ''), 'unreachable');
});

test('a newer version whose download address is no web page is reported, and nothing is opened', async (t) => {
  const session = await openUpdates(rig, t);
  const { page, service } = session;
  await answerConfirms(page, true);
  const addresses = [
    'javascript:window.__pwned=1',
    ' javascript:window.__pwned=1',
    'data:text/html,<script>window.__pwned=1</script>',
    'file:///etc/passwd',
    'zeq://localhost/index.html',
    42,
  ];
  let n = 0;
  for (const downloadUrl of addresses) {
    latestIs(service, { latestVersion: '0.2.0', downloadUrl });
    n += 1;
    assert.equal(await checkUntilAlert(session, n), '发现新版本 v0.2.0\n\n服务没有给出可用的下载地址', String(downloadUrl));
    assert.equal((await tab(page)).status, '发现新版本');
    // Asked for directly, the download refuses too.
    n += 1;
    await page.evaluate(() => downloadUpdate('0.2.0'));
    assert.equal(await nthAlert(session, n), '❌ 无法打开下载页面: 没有 v0.2.0 的下载地址，请先检查更新');
  }
  assert.deepEqual(await page.evaluate(() => window.__confirms), []);
  assert.deepEqual(await opened(page), []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('without a host the installed version is "—" and a check cannot compare', async (t) => {
  const session = await openUpdates(rig, t, { version: null });
  const { page, service } = session;
  const before = await tab(page);
  assert.deepEqual([before.current, before.history], ['—', '—']);
  latestIs(service, { latestVersion: '0.0.1' });
  assert.equal(await checkUntilAlert(session, 1), '❌ 检查更新失败: 无法读取当前版本（只能在客户端中检查）');
  await assertFailed(page, '无法读取当前版本（只能在客户端中检查）', 'no host');
});

const REFUSED = '❌ 无法打开下载页面: 下载地址被拒绝';
const downloadLines = async (page) => (await logLines(page)).filter(([, m]) => /下载页面/.test(m));

// The host's opener refuses what it will not hand to a browser (over 4 096
// bytes, a user part): the page must not say the page was opened.
test('the download page is reported open only when the host\'s opener took it', async (t) => {
  const session = await openUpdates(rig, t, { beforeLoad: hostOpener });
  const { page, service } = session;
  const huge = `${service.origin}/download?q=${'a'.repeat(100000)}`;
  latestIs(service, { latestVersion: '0.2.0', downloadUrl: huge });
  await answerConfirms(page, true);
  await page.evaluate(() => { window.__openerRefuses = true; });

  await page.click(CHECK);
  assert.equal(await nthAlert(session, 1), REFUSED);
  assert.equal(await page.evaluate(() => downloadUpdate('0.2.0')), false);
  assert.equal(await nthAlert(session, 2), REFUSED);
  assert.deepEqual(await downloadLines(page), [['error', REFUSED], ['error', REFUSED]]);
  assert.deepEqual(await page.evaluate(() => window.__openerCalls), [huge, huge]);

  await page.evaluate(() => { window.__openerRefuses = false; });
  assert.equal(await page.evaluate(() => downloadUpdate('0.2.0')), true);
  assert.deepEqual((await downloadLines(page)).at(-1), ['info', '📥 已在浏览器中打开 v0.2.0 的下载页面']);
  assert.equal(alerts(session).length, 2);
  assert.deepEqual(await opened(page), [], 'with a host, the host\'s opener alone opens pages');
});

test('in a plain browser a blocked window is a refusal too', async (t) => {
  const session = await openUpdates(rig, t);
  const { page, service } = session;
  const address = `${service.origin}/download?v=0.2.0`;
  latestIs(service, { latestVersion: '0.2.0', downloadUrl: address });
  await answerConfirms(page, false);
  await page.click(CHECK);
  await until(page, () => window.__confirms.length === 1 && !window.updateCheckInProgress, undefined, { what: 'the check' });

  assert.equal(await page.evaluate(() => { window.__blocked = true; return downloadUpdate('0.2.0'); }), false);
  assert.equal(await nthAlert(session, 1), REFUSED);
  assert.equal(await page.evaluate(() => { window.__blocked = false; return downloadUpdate('0.2.0'); }), true);
  assert.deepEqual(await downloadLines(page), [['error', REFUSED], ['info', '📥 已在浏览器中打开 v0.2.0 的下载页面']]);
  assert.deepEqual(await opened(page), [[address, '_blank'], [address, '_blank']]);
});

// The service took the address back (or the version, in any spelling of the
// same number, now comes without one): the earlier page must not open.
test('a later answer for the same version without a usable address takes back the earlier download page', async (t) => {
  const session = await openUpdates(rig, t);
  const { page, service } = session;
  await answerConfirms(page, false);
  const earlier = `${service.origin}/download?v=0.2.0`;
  const later = [
    ['0.2.0', {}],
    ['v0.2.0', { downloadUrl: 'javascript:window.__pwned=1' }],
    ['0.2', { downloadUrl: null }],
    ['0.02.0', { downloadUrl: 'file:///etc/passwd' }],
    ['0.2.0.0', {}],
    ['0.1.0', { downloadUrl: earlier }],  // nothing newer any more
  ];
  for (const [latestVersion, rest] of later) {
    latestIs(service, { latestVersion: '0.2.0', downloadUrl: earlier });
    latestIs(service, { latestVersion, ...rest });
    for (let i = 0; i < 2; i++) {
      await page.click(CHECK);  // the check has begun when the click returns
      await until(page, () => !window.updateCheckInProgress, undefined, { what: `the checks against ${latestVersion}` });
    }
    const n = alerts(session).length + 1;
    assert.equal(await page.evaluate(() => downloadUpdate('0.2.0')), false, latestVersion);
    assert.equal(await nthAlert(session, n), '❌ 无法打开下载页面: 没有 v0.2.0 的下载地址，请先检查更新', latestVersion);
  }
  assert.equal(service.requestsTo('GET', '/system/version').length, later.length * 2);
  assert.deepEqual(await opened(page), []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
