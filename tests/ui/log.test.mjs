// The activity log: entries and their cap, the dashboard panel, the logs pane
// with its counts, filter, search, clearing and export.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { useRig } from './harness.mjs';
import { openPaused, logLines } from './core-helpers.mjs';

const rig = useRig();

// Opens the page with an empty log, the main page and the logs pane shown.
async function openLog(t, options) {
  const session = await openPaused(rig, t, options);
  await session.page.evaluate(() => {
    logs.length = 0;
    updateLogsPage();
    updateDashboardLogs();
    updateLogStats();
    showPage('main-page');
    switchTab('logs');
  });
  return session;
}

function add(page, entries) {
  return page.evaluate((list) => list.forEach(([level, message]) => addLog(level, message)), entries);
}

// What each list shows, card by card: [pill as displayed, message].
function cards(page, selector) {
  return page.evaluate((s) => [...document.querySelectorAll(`${s} .log-card`)].map((card) => [
    card.querySelector('.log-level-pill').innerText,
    card.querySelector('.log-message').textContent,
  ]), selector);
}

function counts(page) {
  return page.evaluate(() => ['info', 'success', 'warn', 'error']
    .map((level) => document.getElementById(`${level}-count`).textContent));
}

function placeholder(page) {
  return page.evaluate(() => {
    const box = document.querySelector('#logs-container .logs-placeholder');
    return box && [...box.children].map((c) => c.textContent);
  });
}

test('the log keeps the newest 500 entries; the pane lists them newest first, the dashboard the ten newest', async (t) => {
  const { page } = await openLog(t);
  await page.evaluate(() => { for (let i = 0; i <= 500; i++) addLog('INFO', `m${i}`); });
  const state = await page.evaluate(() => ({
    length: logs.length, first: logs[0].message, last: logs.at(-1).message,
    listed: document.querySelectorAll('#logs-container .log-card').length,
  }));
  assert.deepEqual(state, { length: 500, first: 'm1', last: 'm500', listed: 500 });
  const listed = await cards(page, '#logs-container');
  assert.deepEqual([listed[0][1], listed[499][1]], ['m500', 'm1']);
  assert.deepEqual((await cards(page, '#dashboard-logs')).map(([, m]) => m),
    ['m500', 'm499', 'm498', 'm497', 'm496', 'm495', 'm494', 'm493', 'm492', 'm491']);
});

test('each entry carries its local time, ISO timestamp, level and message as given', async (t) => {
  const { page } = await openLog(t);
  const entry = await page.evaluate(() => { addLog('warn', { not: 'text' }); return logs[0]; });
  assert.deepEqual(Object.keys(entry), ['time', 'timestamp', 'level', 'message']);
  assert.equal(entry.timestamp, '2024-06-01T08:00:00.000Z');
  assert.match(entry.time, /^\d{2}:\d{2}:\d{2}$/);
  assert.deepEqual([entry.level, entry.message], ['warn', { not: 'text' }]);
});

test('a long run of entries draws the same list as a full redraw, reusing the cards already drawn', async (t) => {
  const { page } = await openLog(t);
  const result = await page.evaluate(() => {
    const levels = ['INFO', 'SUCCESS', 'WARN', 'ERROR', 'DEBUG', 'info'];
    const container = document.getElementById('logs-container');
    for (let i = 0; i < 520; i++) addLog(levels[i % levels.length], `step ${i}`);
    const kept = container.children[1];
    addLog('ERROR', 'one more');
    const incremental = container.innerHTML;
    const cardSurvived = container.contains(kept);
    // filterLogs with no filter draws every entry from scratch.
    filterLogs();
    return { same: incremental === container.innerHTML, cardSurvived, cards: container.children.length };
  });
  assert.deepEqual(result, { same: true, cardSurvived: true, cards: 500 });
});

// The cards take their colours from their level's class, never from a style
// of their own: the host's engine keeps what it works out for every element
// with an inline style, and cards are drawn anew for every entry.
test('levels: the five known ones have their colours, any other is drawn as INFO, shown as given and counted nowhere', async (t) => {
  const { page } = await openLog(t);
  const cases = [
    ['INFO', 'rgb(219, 234, 254)', 'rgb(59, 130, 246)', 'ℹ️'],
    ['SUCCESS', 'rgb(209, 250, 229)', 'rgb(16, 185, 129)', '✅'],
    ['WARN', 'rgb(254, 243, 199)', 'rgb(245, 158, 11)', '⚠️'],
    ['ERROR', 'rgb(254, 226, 226)', 'rgb(239, 68, 68)', '❌'],
    ['DEBUG', 'rgb(237, 233, 254)', 'rgb(139, 92, 246)', '🔧'],
    ['success', 'rgb(219, 234, 254)', 'rgb(59, 130, 246)', 'ℹ️'],
    ['Critical', 'rgb(219, 234, 254)', 'rgb(59, 130, 246)', 'ℹ️'],
  ];
  // The dashboard is drawn, so its pills show as displayed (innerText).
  await page.evaluate(() => switchTab('dashboard'));
  for (const [level, background, border, icon] of cases) {
    await add(page, [[level, `a ${level} entry`]]);
    // The newest card of each list.
    const [list, dashboard] = await page.evaluate(() => ['#logs-container', '#dashboard-logs'].map((s) => {
      const card = document.querySelector(`${s} .log-card`);
      const style = getComputedStyle(card);
      return {
        background: style.backgroundColor, border: style.borderLeftColor,
        shadow: style.boxShadow.slice(0, style.boxShadow.indexOf(')') + 1),
        inline: card.getAttribute('style'),
        icon: card.querySelector('.log-icon').textContent,
        pill: s === '#dashboard-logs' ? card.querySelector('.log-level-pill').innerText : card.querySelector('.log-level-pill').textContent,
      };
    }));
    const shadow = border.replace('rgb(', 'rgba(').replace(')', ', 0.15)');
    assert.deepEqual(list, { background, border, shadow, inline: null, icon, pill: level }, level);
    // The dashboard shows the level upper-cased for display only.
    assert.deepEqual(dashboard, { background, border, shadow, inline: null, icon, pill: level.toUpperCase() }, level);
  }
  assert.deepEqual(await counts(page), ['1', '1', '1', '1']);
});

test('the level filter and the search narrow the list until the next entry brings the whole log back', async (t) => {
  const { page } = await openLog(t);
  await add(page, [['ERROR', 'CPU 过载'], ['INFO', 'cpu idle'], ['WARN', '内存不足'], ['ERROR', '磁盘错误'], ['error', 'lower error']]);
  const all = [['error', 'lower error'], ['ERROR', '磁盘错误'], ['WARN', '内存不足'], ['INFO', 'cpu idle'], ['ERROR', 'CPU 过载']];

  await page.selectOption('#log-level', 'ERROR');
  assert.deepEqual(await cards(page, '#logs-container'), [['ERROR', '磁盘错误'], ['ERROR', 'CPU 过载']]);
  await page.fill('#log-search', 'cpu');
  assert.deepEqual(await cards(page, '#logs-container'), [['ERROR', 'CPU 过载']]);
  await page.selectOption('#log-level', 'ALL');
  assert.deepEqual(await cards(page, '#logs-container'), [['INFO', 'cpu idle'], ['ERROR', 'CPU 过载']]);

  // The search looks at messages only, not at levels or times.
  const time = await page.evaluate(() => logs[0].time);
  for (const term of ['warn', time]) {
    await page.fill('#log-search', term);
    assert.deepEqual(await placeholder(page), ['🔍', '未找到匹配的日志'], term);
  }

  await add(page, [['INFO', '新条目']]);
  assert.deepEqual(await cards(page, '#logs-container'), [['INFO', '新条目'], ...all]);
  assert.equal(await page.inputValue('#log-search'), time);

  await page.selectOption('#log-level', 'WARN');
  await page.click('#logs-tab button:has-text("🔄 刷新")');
  assert.deepEqual(await cards(page, '#logs-container'), [['INFO', '新条目'], ...all]);
  assert.equal(await page.inputValue('#log-level'), 'WARN');
});

test('clearing asks first and leaves the one entry 日志已清空', async (t) => {
  const { page, dialogs } = await openLog(t);
  await add(page, [['ERROR', 'a'], ['WARN', 'b'], ['SUCCESS', 'c']]);

  await page.evaluate(() => { window.__confirm = window.confirm; window.confirm = () => false; });
  await page.click('#logs-tab button:has-text("🗑️ 清空")');
  assert.equal((await logLines(page)).length, 3);
  await page.evaluate(() => { window.confirm = window.__confirm; });

  await page.click('#logs-tab button:has-text("🗑️ 清空")');
  assert.equal(dialogs.at(-1).message, '确定要清空所有日志吗？');
  assert.deepEqual(await logLines(page), [['INFO', '日志已清空']]);
  assert.deepEqual(await counts(page), ['1', '0', '0', '0']);
  assert.deepEqual(await cards(page, '#logs-container'), [['INFO', '日志已清空']]);
  assert.deepEqual(await cards(page, '#dashboard-logs'), [['INFO', '日志已清空']]);
});

test('export saves one line per entry, oldest first, then logs 日志已导出', async (t) => {
  const { page } = await openLog(t);
  // 14:05:09 local time, in the time zone the browser shares with this process.
  const at = new Date(2024, 5, 1, 14, 5, 9).getTime();
  await page.clock.setSystemTime(at);
  await add(page, [['INFO', '客户端启动'], ['error', '<b>x</b> & y']]);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#logs-tab button:has-text("📥 导出")')]);
  assert.equal(download.suggestedFilename(), `logs-${at}.txt`);
  const text = await fs.readFile(await download.path(), 'utf8');
  assert.equal(text, '[14:05:09] [INFO] 客户端启动\n[14:05:09] [error] <b>x</b> & y');
  assert.deepEqual((await logLines(page)).at(-1), ['SUCCESS', '日志已导出']);
});

test('levels and messages with markup are shown as text in both lists', async (t) => {
  const { page } = await openLog(t);
  const message = '<img src="x" onerror="window.__injected = 1"><b>粗体</b>';
  const level = '<i>LEVEL</i>';
  await add(page, [[level, message]]);
  await page.fill('#log-search', '<b>');
  await page.fill('#log-search', '');
  const shown = await page.evaluate(() => ['#logs-container', '#dashboard-logs'].map((s) => {
    const card = document.querySelector(`${s} .log-card`);
    return {
      message: card.querySelector('.log-message').textContent,
      level: card.querySelector('.log-level-pill').textContent,
      elements: card.querySelectorAll('img, b, i').length,
    };
  }));
  assert.deepEqual(shown, [{ message, level, elements: 0 }, { message, level, elements: 0 }]);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
});

test('the logs pane holds its counts, filter options, search box, buttons and the waiting placeholder', async (t) => {
  const { page } = await openPaused(rig, t, { navigate: false });
  // Read the markup as served, before any entry replaces the placeholder: no
  // script runs (the log's own module loads first, and any script may log).
  await page.route('**/*.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
  await page.goto(rig.site.origin + '/');
  const pane = await page.evaluate(() => ({
    labels: [...document.querySelectorAll('#logs-tab .log-stat-card')].map((c) => [c.firstElementChild.id, c.lastElementChild.textContent]),
    options: [...document.querySelectorAll('#logs-tab #log-level option')].map((o) => [o.value, o.textContent]),
    search: document.getElementById('log-search').placeholder,
    buttons: [...document.querySelectorAll('#logs-tab button')].map((b) => [b.textContent, b.className, b.getAttribute('onclick')]),
    placeholder: [...document.querySelector('#logs-container').children[0].children].map((c) => c.textContent),
  }));
  assert.deepEqual(pane, {
    labels: [['info-count', 'ℹ️ 信息'], ['success-count', '✅ 成功'], ['warn-count', '⚠️ 警告'], ['error-count', '❌ 错误']],
    options: [['ALL', '📋 全部日志'], ['INFO', 'ℹ️ 信息'], ['SUCCESS', '✅ 成功'], ['WARN', '⚠️ 警告'], ['ERROR', '❌ 错误'], ['DEBUG', '🔧 调试']],
    search: '🔍 搜索日志内容...',
    buttons: [
      ['🗑️ 清空', 'btn btn-refresh', 'clearLogs()'],
      ['📥 导出', 'btn btn-pull', 'exportLogs()'],
      ['🔄 刷新', 'btn btn-refresh', 'updateLogsPage()'],
    ],
    placeholder: ['📋', '等待日志输出...'],
  });
});
