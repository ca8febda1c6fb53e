// The page shell: the document as it opens, page and tab switching, the
// sign-in error box and the connection badge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { useRig, UI_DIR } from './harness.mjs';

const rig = useRig();

const STYLE_SHEETS = ['styles.css', 'ui-optimizer.css', 'quality-fix.css', 'modern-charts.css', 'settings-styles.css'];

// Later scripts replace earlier globals, so the order is part of the contract.
const SCRIPTS = [
  'modules/logger.js', 'modules/api.js', 'modules/node.js', 'modules/dashboard.js',
  'modules/devtools.js', 'modules/settings.js', 'modules/wallet.js', 'modules/ai_assistant.js', 'modules/analytics.js', 'modules/notifications.js',
  'modules/tasks.js', 'modules/scheduler.js', 'modules/automation.js', 'modules/diagnostics.js', 'modules/sync.js', 'modules/plugins.js',
  'modules/auth.js',
  'api-integration.js', 'security-sandbox.js', 'advanced-features.js', 'smart-features.js',
  'real-task-executor.js', 'performance-optimizer.js', 'performance-monitor.js', 'css-charts.js',
  'perf-updater.js', 'task-modules.js', 'task-renderer.js', 'task-processor.js', 'task-history.js',
  'earnings-modules.js', 'earnings-loader.js', 'log-utils.js', 'dynamic-island.js',
  'settings-manager.js', 'wallet-manager.js', 'referral-manager.js', 'diagnostics-manager.js',
  'notifications-manager.js', 'updates-manager.js', 'advanced-ui-handlers.js', 'main.js',
];

const TABS = [
  { name: 'dashboard', icon: '📊', label: '仪表盘', heading: '📊 仪表盘' },
  { name: 'tasks', icon: '⚡', label: '任务运行', heading: '⚡ 任务运行' },
  { name: 'earnings', icon: '💰', label: '收益统计', heading: '💰 收益统计' },
  { name: 'logs', icon: '📝', label: '运行日志', heading: '📝 运行日志' },
  { name: 'performance', icon: '📈', label: '性能监控', heading: '📈 性能监控' },
  { name: 'history', icon: '📋', label: '任务历史', heading: '📋 任务历史' },
  { name: 'settings', icon: '⚙️', label: '设置', heading: '⚙️ 设置中心' },
  { name: 'wallet', icon: '💎', label: '钱包', heading: '💎 我的钱包' },
  { name: 'referral', icon: '🎁', label: '推荐', heading: '🎁 推荐奖励' },
  { name: 'diagnostics', icon: '🔍', label: '诊断', heading: '🔍 系统诊断' },
  { name: 'notifications', icon: '🔔', label: '通知', heading: '🔔 通知中心' },
  { name: 'updates', icon: '🔄', label: '更新', heading: '🔄 系统更新' },
];

const norm = (s) => s.replace(/\s+/g, ' ').trim();

// Which panes and sidebar buttons are active, and which panes are drawn.
function activeState(page) {
  return page.evaluate(() => ({
    panes: [...document.querySelectorAll('.tab-content.active')].map((e) => e.id),
    buttons: [...document.querySelectorAll('.nav-item.active')].map((e) => e.dataset.tab),
    shownPanes: [...document.querySelectorAll('.tab-content')]
      .filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id),
  }));
}

async function openMain(t, options) {
  const session = await rig.open(t, options);
  await session.page.evaluate(() => showPage('main-page'));
  return session;
}

test('the document opens on the sign-in page with empty inputs and no error', async (t) => {
  const { page } = await rig.open(t);
  assert.equal(await page.title(), 'ZEQ边缘算力客户端');
  assert.equal(await page.locator('#login-page').isVisible(), true);
  assert.equal(await page.locator('#main-page').isVisible(), false);
  assert.equal(await page.evaluate(() => document.getElementById('main-page').style.display), 'none');
  assert.equal(await page.inputValue('#email'), '');
  assert.equal(await page.inputValue('#password'), '');
  assert.equal(await page.locator('#error-message').isVisible(), false);
  assert.equal(norm(await page.textContent('#login-btn')), '登 录');
  assert.equal(norm(await page.textContent('#status-badge')), '未连接');
  assert.deepEqual(await activeState(page), { panes: ['dashboard-tab'], buttons: ['dashboard'], shownPanes: ['dashboard-tab'] });
});

test('every style sheet and script of the load order is served as itself, and loading raises no error', async (t) => {
  const session = await rig.open(t);
  const { page } = session;
  const order = await page.evaluate(() => ({
    sheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href')),
    scripts: [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src')),
  }));
  const bare = (href) => href.replace(/^\.?\//, '');
  assert.deepEqual(order.sheets.map(bare), STYLE_SHEETS);
  assert.deepEqual(order.scripts.map(bare), SCRIPTS);

  const startPage = await fs.readFile(path.join(UI_DIR, 'index.html'));
  const expected = [
    ...STYLE_SHEETS.map((f) => [f, 'text/css']),
    ...SCRIPTS.map((f) => [f, 'text/javascript']),
  ];
  for (const [file, type] of expected) {
    const response = session.responses.find((r) => r.url() === session.url(`/${file}`));
    assert.ok(response, `${file} was not requested`);
    assert.equal(response.status(), 200, file);
    assert.equal(response.headers()['content-type'], type, `${file} fell back to another file`);
    const body = await response.body();
    assert.notDeepEqual(body, startPage, `${file} was answered with the start page`);
    assert.deepEqual(body, await fs.readFile(path.join(UI_DIR, file)), file);
  }
  assert.deepEqual(session.pageErrors.map((e) => e.message), []);
});

test('the sidebar holds the twelve tabs in order, each with its pane and heading', async (t) => {
  const { page } = await rig.open(t);
  const found = await page.evaluate(() => [...document.querySelectorAll('.sidebar .nav-item')].map((b) => {
    const pane = document.getElementById(`${b.dataset.tab}-tab`);
    const first = pane?.firstElementChild;
    return {
      name: b.dataset.tab,
      icon: b.querySelector('.icon')?.textContent.trim(),
      text: b.textContent,
      paneClass: pane?.classList.contains('tab-content') ?? false,
      headingTag: first?.tagName,
      heading: first?.textContent,
    };
  }));
  assert.deepEqual(found.map((f) => f.name), TABS.map((x) => x.name));
  for (const [i, tab] of TABS.entries()) {
    const f = found[i];
    assert.equal(f.icon, tab.icon, tab.name);
    assert.ok(norm(f.text).endsWith(tab.label), `${tab.name}: ${f.text}`);
    assert.equal(f.paneClass, true, tab.name);
    assert.equal(f.headingTag, 'H2', tab.name);
    assert.equal(norm(f.heading), tab.heading, tab.name);
  }
});

test('switchTab leaves exactly one active pane and one active sidebar button', async (t) => {
  const { page } = await openMain(t);
  // From the last tab backwards, so every switch leaves a different tab.
  for (const { name } of [...TABS].reverse()) {
    await page.evaluate((n) => switchTab(n), name);
    assert.deepEqual(await activeState(page),
      { panes: [`${name}-tab`], buttons: [name], shownPanes: [`${name}-tab`] }, name);
  }
});

test('a click on a sidebar button switches to its tab', async (t) => {
  const { page } = await openMain(t);
  for (const { name } of [...TABS.slice(1), TABS[0]]) {
    await page.click(`.sidebar .nav-item[data-tab="${name}"]`);
    assert.deepEqual(await activeState(page),
      { panes: [`${name}-tab`], buttons: [name], shownPanes: [`${name}-tab`] }, name);
  }
});

test("switchTab('performance') activates the sidebar button, never the settings sub-tab", async (t) => {
  const { page } = await openMain(t);
  // The settings pane carries sub-tab buttons with data-tab values of their
  // own; until its row is in the markup, a stand-in takes its place.
  await page.evaluate(() => {
    const pane = document.getElementById('settings-tab');
    if (!pane.querySelector('[data-tab="performance"]:not(.nav-item)')) {
      const stand = document.createElement('button');
      stand.className = 'settings-tab-btn';
      stand.dataset.tab = 'performance';
      stand.textContent = '性能';
      pane.appendChild(stand);
    }
  });
  await page.evaluate(() => switchTab('settings'));
  await page.evaluate(() => switchTab('performance'));
  const state = await page.evaluate(() => ({
    sidebar: document.querySelector('.sidebar .nav-item[data-tab="performance"]').classList.contains('active'),
    subTabs: [...document.querySelectorAll('#settings-tab [data-tab="performance"]')].map((e) => e.classList.contains('active')),
  }));
  assert.equal(state.sidebar, true);
  assert.ok(state.subTabs.length >= 1);
  assert.deepEqual(state.subTabs, state.subTabs.map(() => false));
  assert.deepEqual(await activeState(page),
    { panes: ['performance-tab'], buttons: ['performance'], shownPanes: ['performance-tab'] });
});

test('the dashboard quick actions open their tabs', async (t) => {
  const { page } = await openMain(t);
  const cases = [
    { button: '📋 查看任务', pane: 'tasks-tab', tab: 'tasks', label: '任务运行' },
    { button: '⚙️ 系统设置', pane: 'settings-tab', tab: 'settings', label: '设置' },
  ];
  for (const c of cases) {
    await page.evaluate(() => switchTab('dashboard'));
    await page.locator('#dashboard-tab button', { hasText: c.button }).click();
    assert.deepEqual(await activeState(page), { panes: [c.pane], buttons: [c.tab], shownPanes: [c.pane] }, c.button);
    assert.ok(norm(await page.textContent('.nav-item.active')).endsWith(c.label), c.button);
  }
});

test('a second error shown 3000 ms after the first is hidden 2000 ms after it appeared', async (t) => {
  const { page } = await rig.open(t, { clock: true });
  const box = page.locator('#error-message');
  const display = () => box.evaluate((e) => getComputedStyle(e).display);

  await page.evaluate(() => showError('第一条错误'));
  assert.equal(await display(), 'block');
  assert.equal(await box.textContent(), '第一条错误');
  await page.clock.runFor(3000);
  await page.evaluate(() => showError('第二条错误'));
  assert.equal(await box.textContent(), '第二条错误');
  await page.clock.runFor(1999);
  assert.equal(await box.isVisible(), true);
  assert.equal(await box.textContent(), '第二条错误');
  await page.clock.runFor(1);
  assert.equal(await box.isVisible(), false);
  assert.equal(await display(), 'none');
});

test('an error message with markup is shown as text', async (t) => {
  const { page } = await rig.open(t);
  const message = '<img src="x" onerror="window.__injected = 1"><b>登录失败</b>';
  await page.evaluate((m) => showError(m), message);
  const box = await page.evaluate(() => {
    const e = document.getElementById('error-message');
    return { text: e.textContent, elements: e.children.length };
  });
  assert.deepEqual(box, { text: message, elements: 0 });
  assert.equal(await page.evaluate(() => window.__injected), undefined);
});

test('showPage shows the main page as a block filling the window below the 70 px top bar', async (t) => {
  const { page } = await rig.open(t);
  const layout = () => page.evaluate(() => {
    const rect = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    const display = (id) => getComputedStyle(document.getElementById(id)).display;
    return {
      login: display('login-page'), main: display('main-page'),
      navbar: rect('#main-page .navbar'), container: rect('#main-page .main-container'),
      sidebar: rect('#main-page .sidebar'), content: rect('#main-page .content'),
    };
  });

  await page.evaluate(() => showPage('main-page'));
  const main = await layout();
  assert.equal(main.main, 'block');
  assert.equal(main.login, 'none');
  assert.deepEqual(main.navbar, { x: 0, y: 0, width: 800, height: 70 });
  assert.deepEqual(main.container, { x: 0, y: 70, width: 800, height: 530 });
  assert.deepEqual(main.sidebar, { x: 0, y: 70, width: 260, height: 530 });
  assert.deepEqual(main.content, { x: 260, y: 70, width: 540, height: 530 });

  await page.evaluate(() => showPage('login-page'));
  const back = await layout();
  assert.equal(back.login, 'flex');
  assert.equal(back.main, 'none');
});

test('updateStatusBadge shows the connection state', async (t) => {
  const { page } = await openMain(t);
  const badge = () => page.evaluate(() => {
    const b = document.getElementById('status-badge');
    // The badge eases between colours; the settled colour is what counts.
    for (const a of b.getAnimations()) a.finish();
    return { text: b.textContent.trim(), connected: b.classList.contains('connected'), color: getComputedStyle(b).color };
  });
  const cases = [
    [true, { text: '已连接', connected: true, color: 'rgb(6, 95, 70)' }],
    [false, { text: '未连接', connected: false, color: 'rgb(220, 38, 38)' }],
    [true, { text: '已连接', connected: true, color: 'rgb(6, 95, 70)' }],
  ];
  for (const [connected, expected] of cases) {
    await page.evaluate((c) => updateStatusBadge(c), connected);
    assert.deepEqual(await badge(), expected, String(connected));
  }
});
