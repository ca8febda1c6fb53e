// Keyboard shortcuts: the help text, letter shortcuts in either case, Escape
// closing the client's own windows, and the switch that turns them off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openMain, openAdvanced, clickButton, setSwitch, nthAlert, alerts } from './advanced-helpers.mjs';

const rig = useRig();

const HELP = [
  '⌨️ 快捷键帮助',
  '',
  'Ctrl + / : 显示快捷键帮助',
  'Ctrl + R : 刷新页面',
  'Ctrl + L : 切换到日志页面',
  'Ctrl + T : 切换到任务页面',
  'Ctrl + E : 切换到收益页面',
  'Ctrl + P : 切换到性能监控',
  'Ctrl + S : 切换到设置页面',
  'Escape  : 关闭弹窗',
].join('\n');

// Records, after the page's own handlers have run, whether each key press
// had its default action suppressed.
function watchDefaults(page) {
  return page.evaluate(() => {
    window.__prevented = [];
    window.addEventListener('keydown', (e) => window.__prevented.push([e.key, e.defaultPrevented]));
  });
}

function activeTab(page) {
  return page.evaluate(() => document.querySelector('.tab-content.active').id);
}

// A key press: text goes through Playwright's keyboard; an object is
// dispatched as it stands (the platform may report a capital with Ctrl alone).
async function press(page, key) {
  if (typeof key === 'string') {
    await page.keyboard.press(key);
  } else {
    await page.evaluate((init) => document.body.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })), key);
  }
}

test('Ctrl and "/" shows the help with its default suppressed; the settings button shows the same text', async (t) => {
  const session = await openAdvanced(rig, t);
  const { page } = session;
  await watchDefaults(page);

  await press(page, 'Control+/');
  assert.equal(await nthAlert(session, 1), HELP);
  assert.deepEqual(await page.evaluate(() => window.__prevented.filter(([key]) => key === '/')), [['/', true]]);

  await clickButton(page, '⌨️ 快捷键');
  assert.equal(await nthAlert(session, 2), HELP);
});

test('letter shortcuts open their tab whichever case the platform reports; other keys keep their default', async (t) => {
  const { page } = await openMain(rig, t);
  await watchDefaults(page);

  const cases = [
    // [key press, tab opened or null for none]
    ['Control+l', 'logs-tab'],
    [{ key: 'L', ctrlKey: true }, 'logs-tab'],
    ['Meta+l', 'logs-tab'],
    ['Control+t', 'tasks-tab'],
    ['Control+e', 'earnings-tab'],
    ['Control+p', 'performance-tab'],
    ['Control+s', 'settings-tab'],
    [{ key: 'S', ctrlKey: true }, 'settings-tab'],
    ['Control+Shift+L', null],
    ['Alt+l', null],
    ['l', null],
    ['Control+x', null],
  ];
  for (const [key, tab] of cases) {
    await page.evaluate(() => { switchTab('dashboard'); window.__prevented = []; });
    await press(page, key);
    const name = JSON.stringify(key);
    assert.equal(await activeTab(page), tab ?? 'dashboard-tab', name);
    const prevented = await page.evaluate(() => window.__prevented.at(-1)[1]);
    assert.equal(prevented, tab !== null, `${name}: default suppressed`);
  }
  // The sidebar entry is the one marked, not the settings pane's sub-tab of the same name.
  await press(page, 'Control+p');
  assert.equal(await page.evaluate(() => document.querySelector('.nav-item.active').dataset.tab), 'performance');
});

test('Escape closes every task detail window that is open', async (t) => {
  const { page } = await openMain(rig, t);
  await page.evaluate(() => {
    viewTaskDetail({ id: 'a', status: 'running' });
    viewTaskDetail({ id: 'b', status: 'failed', error: 'x' });
  });
  assert.equal(await page.locator('.task-detail-overlay').count(), 2);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.task-detail-overlay').count(), 0);
  // With nothing open it is harmless, and a window opened later closes too.
  await page.keyboard.press('Escape');
  await page.evaluate(() => viewTaskDetail({ id: 'c', status: 'completed' }));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.task-detail-overlay').count(), 0);
});

test('unticking "快捷键系统" turns every shortcut off until it is ticked again', async (t) => {
  const session = await openAdvanced(rig, t);
  const { page } = session;
  await setSwitch(page, 'enable-shortcuts', false);
  await page.evaluate(() => viewTaskDetail({ id: 'a', status: 'running' }));
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+/');
  await page.keyboard.press('Control+l');
  assert.equal(await page.locator('.task-detail-overlay').count(), 1);
  assert.equal(await activeTab(page), 'settings-tab');
  assert.deepEqual(alerts(session), []);

  await page.click('.task-detail-close');
  await setSwitch(page, 'enable-shortcuts', true);
  await page.evaluate(() => viewTaskDetail({ id: 'b', status: 'running' }));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.task-detail-overlay').count(), 0);
  await page.keyboard.press('Control+l');
  assert.equal(await activeTab(page), 'logs-tab');
});
