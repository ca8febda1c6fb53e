// When the task history view asks the service, and what it shows when the
// answer is a failure or holds markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, until, recordFetches, fetchesTo } from './core-helpers.mjs';

const rig = useRig();
const HISTORY = '/compute/tasks/history';
const ok = (data) => ({ json: { success: true, data } });

// Signed out at load, then a token: the view is driven by hand. The page's
// own record of its requests is kept, since a request made just before a
// check may not have reached the fake service yet.
async function openSignedIn(t, { token = 'tok-h' } = {}) {
  const session = await openPaused(rig, t, { beforeLoad: recordFetches });
  await until(session.page, () => logs.some((l) => l.message === '等待用户登录...'), undefined, { what: 'start-up' });
  await session.page.evaluate((tok) => {
    if (tok) localStorage.setItem('token', tok);
    showPage('main-page');
  }, token);
  return session;
}

function view(page) {
  return page.evaluate(() => {
    const line = document.getElementById('history-load-error');
    return {
      rows: [...document.querySelectorAll('#history-table-body tr')].map((tr) => [...tr.cells].map((td) => td.textContent)),
      stats: ['history-success', 'history-failed', 'history-earnings', 'history-duration']
        .map((id) => document.getElementById(id).textContent),
      failure: line.hidden ? null : line.textContent,
    };
  });
}

const requestsSoFar = (service) => service.requestsTo('GET', HISTORY).length;

// Presses "🔄 刷新" and waits for the request it makes.
async function refresh(page, service) {
  const before = requestsSoFar(service);
  await page.click('#history-tab button:has-text("🔄 刷新")');
  await service.waitForRequest({ method: 'GET', path: HISTORY }, { nth: before + 1 });
}

test('the history loads each time its tab is shown, and never without a token', async (t) => {
  const { page, service } = await openSignedIn(t, { token: null });
  service.replyAlways('GET', HISTORY, ok([{ id: 'shown-1', status: 'success', duration: 5, earnings: '0.20' }]));

  await page.evaluate(() => switchTab('history'));
  await page.evaluate(() => refreshTaskHistory());
  assert.equal((await fetchesTo(page, HISTORY)).length, 0, 'no token, no request');
  assert.deepEqual((await view(page)).rows, [['暂无历史任务记录']], 'a view never loaded shows its empty state');

  await page.evaluate(() => { localStorage.setItem('token', 'tok-late'); switchTab('tasks'); });
  assert.equal((await fetchesTo(page, HISTORY)).length, 0, 'another tab does not load the history');
  await page.evaluate(() => switchTab('history'));
  const first = await service.waitForRequest({ method: 'GET', path: HISTORY });
  assert.equal(first.headers.authorization, 'Bearer tok-late');
  await until(page, () => document.querySelector('#history-table-body tr td').textContent === 'shown-1...',
    undefined, { what: 'first load drawn' });

  // Opened again from the sidebar: loaded again.
  await page.click('.nav-item[data-tab="tasks"]');
  await page.click('.nav-item[data-tab="history"]');
  await service.waitForRequest({ method: 'GET', path: HISTORY }, { nth: 2 });

  await refresh(page, service);
  assert.ok(await page.evaluate(() => logs.some((l) => l.level === 'info' && l.message === '正在刷新任务历史...')));
});

// Each way a load can fail, and the failure line it leaves.
const FAILURES = [
  { name: 'refused in the envelope', answers: [{ json: { success: false, error: '数据库繁忙' } }], line: '加载任务历史失败: 数据库繁忙' },
  { name: 'no data', answers: [{ json: { success: true } }], line: '加载任务历史失败: 服务未返回任务记录' },
  { name: 'data not a list', answers: [{ json: { success: true, data: { id: 'x' } } }], line: '加载任务历史失败: 服务未返回任务记录' },
  {
    name: 'a 500 through every retry',
    answers: Array(4).fill({ status: 500, json: { error: '服务异常' } }),
    retries: 3,
    line: '加载任务历史失败: 服务异常',
  },
];

async function failLoad(page, service, failure) {
  const before = requestsSoFar(service);
  service.reply('GET', HISTORY, ...failure.answers);
  await refresh(page, service);
  // The retry waits are the service layer's business; here the clock only
  // moves on until each retry has been asked, however late the page set
  // its timer.
  for (let i = 0; i < (failure.retries ?? 0); i += 1) {
    for (let step = 0; requestsSoFar(service) < before + i + 2; step += 1) {
      if (step > 400) throw new Error(`${failure.name}: retry ${i + 1} never asked`);
      await page.clock.runFor(250);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  await until(page, () => !document.getElementById('history-load-error').hidden, undefined, { what: `${failure.name}: failure shown` });
}

test('a failed load keeps what the view showed and says so; the next good load clears the line', async (t) => {
  const { page, service } = await openSignedIn(t);
  // Never loaded: the empty state stays, with the line.
  service.reply('GET', HISTORY, { json: { success: false, error: '数据库繁忙' } });
  await page.evaluate(() => switchTab('history'));
  await until(page, () => !document.getElementById('history-load-error').hidden, undefined, { what: 'first failure shown' });
  assert.deepEqual(await view(page), {
    rows: [['暂无历史任务记录']], stats: ['0', '0', '¥0.00', '0分钟'], failure: '加载任务历史失败: 数据库繁忙',
  });

  for (const [i, failure] of FAILURES.entries()) {
    const id = `kept-record-${i}`;
    service.reply('GET', HISTORY, ok([{ id, type: 'video_encoding', status: 'success', duration: 90, earnings: '1.25' }]));
    await refresh(page, service);
    await until(page, (want) => document.querySelector('#history-table-body td').textContent === want
      && document.getElementById('history-load-error').hidden, `${id.slice(0, 16)}...`, { what: `${failure.name}: good load` });
    const shown = await view(page);

    await failLoad(page, service, failure);
    assert.deepEqual(await view(page), { ...shown, failure: failure.line }, failure.name);
  }

  // An empty list is a good answer: nothing to show, statistics at zero.
  service.reply('GET', HISTORY, ok([]));
  await refresh(page, service);
  await until(page, () => document.getElementById('history-load-error').hidden, undefined, { what: 'empty list loaded' });
  assert.deepEqual(await view(page), {
    rows: [['暂无符合条件的任务记录']], stats: ['0', '0', '¥0.00', '-'], failure: null,
  });
});

test('service strings are drawn as text, never as markup', async (t) => {
  const session = await openSignedIn(t);
  const { page, service } = session;
  const MARKUP = '<img src=x onerror="window.__injected=1">';
  service.reply('GET', HISTORY, ok([
    { id: MARKUP, type: '<b>t</b>', status: '<i>s</i>', earnings: '<u>9</u>', startTime: '<script>x</script>' },
    null,
    'not an item',
  ]));
  await page.evaluate(() => switchTab('history'));
  await until(page, () => document.querySelector('#history-table-body button'), undefined, { what: 'row drawn' });

  const drawn = await page.evaluate(() => ({
    elements: document.querySelectorAll('#history-tab img, #history-tab b, #history-tab i, #history-tab u, #history-tab script').length,
    rows: [...document.querySelectorAll('#history-table-body tr')].map((tr) => [...tr.cells].map((td) => td.textContent)),
  }));
  assert.equal(drawn.elements, 0);
  assert.deepEqual(drawn.rows, [[
    `${MARKUP.slice(0, 16)}...`, '⚙️ 通用计算', '⏰ <i>s</i>', '-', '-', '-', '¥<u>9</u>', '查看详情',
  ]]);

  // A service failure text goes into the line as text too.
  service.reply('GET', HISTORY, { json: { success: false, error: '<b>坏了</b>' } });
  await page.click('#history-tab button:has-text("🔄 刷新")');
  await until(page, () => !document.getElementById('history-load-error').hidden, undefined, { what: 'failure shown' });
  assert.deepEqual(await page.evaluate(() => {
    const line = document.getElementById('history-load-error');
    return [line.textContent, line.children.length];
  }), ['加载任务历史失败: <b>坏了</b>', 0]);

  await page.evaluate(() => document.querySelector('#history-table-body button').click());
  assert.equal(session.dialogs.length, 1);
  assert.match(session.dialogs[0].message, /任务ID: <img src=x onerror="window.__injected=1">\n/);
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
});

test('a restored session loads the history once, 2000 ms after the page has loaded', async (t) => {
  const { page, service } = await openPaused(rig, t, {
    storage: { token: 'tok-r', user: { username: 'alice' }, nodeId: 'node-r' },
    beforeLoad: async (p) => {
      await recordFetches(p);
      const { service } = rig;
      service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
      service.replyAlways('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
      service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0, earnings: [] } } });
      service.replyAlways('GET', HISTORY, ok([{ id: 'restored-record', status: 'failed', duration: 3 }]));
    },
  });
  await until(page, () => logs.some((l) => l.message === '检测到已登录，自动恢复会话'), undefined, { what: 'restored' });
  await page.clock.runFor(1900);
  assert.equal((await fetchesTo(page, HISTORY)).length, 0, 'not before 2000 ms');
  await page.clock.runFor(100);
  await service.waitForRequest({ method: 'GET', path: HISTORY });
  await until(page, () => document.getElementById('history-failed').textContent === '1', undefined, { what: 'drawn' });
  await page.clock.runFor(60000);
  assert.equal((await fetchesTo(page, HISTORY)).length, 1, 'loaded once, not on a timer');
});
