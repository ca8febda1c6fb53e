// progress.html: the bar follows the log server's status, stands still while no
// status can be read, and the build counts as done once the client's
// development address answers anything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { until } from './core-helpers.mjs';
import {
  LOG_SERVER, DEV_ADDRESS, routeSource, openProgressPage, tick, waitFor, recordFetchCalls, fetchCalls,
} from './build-progress-helpers.mjs';

const rig = useRig();
const PAGE = '/progress.html';
const STATUS_TICK = { box: '#status' };

function statusAnswer(progress, extra = {}) {
  return { type: 'application/json', body: JSON.stringify({ downloaded: 1, compiled: 1, progress, finished: false, ...extra }) };
}

async function openDev(t, { status = 'down', dev = 'down' } = {}) {
  let server;
  let devServer;
  const session = await openProgressPage(rig, t, PAGE, async (page) => {
    await recordFetchCalls(page);
    server = await routeSource(page, `${LOG_SERVER}/status`, status);
    devServer = await routeSource(page, DEV_ADDRESS, dev);
  });
  return { ...session, server, devServer };
}

function shown(page) {
  return page.evaluate(() => {
    const status = document.getElementById('status');
    return {
      width: document.getElementById('progress').style.width,
      text: document.getElementById('progress-text').textContent,
      status: status.textContent,
      spinner: status.querySelectorAll('.spinner').length,
    };
  });
}

test('the bar and the status line follow the log server\'s percent, and nothing moves before the first reading', async (t) => {
  const { page, server } = await openDev(t, { status: statusAnswer(37.4) });
  await page.clock.runFor(999);
  assert.deepEqual(await shown(page), { width: '', text: '0%', status: '正在编译中...', spinner: 1 });

  const cases = [
    [37.4, '37%', ' 正在下载依赖...'],
    [50, '50%', ' 正在下载依赖...'],
    [62, '62%', ' 正在编译核心组件...'],
    [90, '90%', ' 正在编译核心组件...'],
    [93.2, '93%', ' 即将完成...'],
    // The log server's own 100 % is shown; only the development address completes the build.
    [100, '100%', ' 即将完成...'],
  ];
  let ms = 1;
  for (const [progress, text, status] of cases) {
    server.answer = statusAnswer(progress);
    await tick(page, server, { ...STATUS_TICK, ms });
    ms = 1000;
    await until(page, (x) => document.getElementById('progress-text').textContent === x, text, { what: text });
    assert.deepEqual(await shown(page), { width: `${progress}%`, text, status, spinner: 1 }, String(progress));
  }
});

test('without a readable status the bar keeps its reading and the status line says why', async (t) => {
  const { page, server } = await openDev(t);
  const reason = (line) => page.evaluate((l) => {
    const error = document.querySelector('#status .error');
    return error?.textContent === l && getComputedStyle(error).color;
  }, line);

  for (let second = 0; second < 30; second++) await tick(page, server, STATUS_TICK);
  assert.deepEqual(await shown(page), { width: '', text: '0%', status: ' 无法读取编译进度: Failed to fetch', spinner: 1 });
  assert.equal(await reason(' 无法读取编译进度: Failed to fetch'), 'rgb(239, 68, 68)');

  server.answer = statusAnswer(62);
  await tick(page, server, STATUS_TICK);
  await until(page, () => document.getElementById('progress-text').textContent === '62%');

  const unreadable = [
    [{ status: 502, body: 'bad gateway' }, ' 无法读取编译进度: HTTP 502'],
    [{ type: 'application/json', body: '{"progress":"70"}' }, ' 无法读取编译进度: 状态数据无效'],
    [{ type: 'application/json', body: 'not json' }, null],
  ];
  for (const [answer, line] of unreadable) {
    server.answer = answer;
    for (let second = 0; second < 3; second++) await tick(page, server, STATUS_TICK);
    const now = await shown(page);
    assert.equal(now.width, '62%', line);
    assert.equal(now.text, '62%', line);
    assert.match(now.status, /^ 无法读取编译进度: /);
    if (line) assert.equal(now.status, line);
  }
});

test('any answer from the development address completes the build once: 100 %, both timers stop, one alert 500 ms later', async (t) => {
  const { page, server, devServer, dialogs } = await openDev(t, { status: statusAnswer(40) });
  // While the address refuses connections the build is still running.
  await page.clock.runFor(6000);
  await waitFor(() => devServer.answered >= 3, 'three completion checks');
  await until(page, () => document.getElementById('progress-text').textContent === '40%');
  assert.equal(await page.textContent('#status'), ' 正在下载依赖...');
  // Opaque requests: a development server sends no CORS headers.
  const checks = (await fetchCalls(page)).filter((call) => call.url === DEV_ADDRESS);
  assert.ok(checks.length >= 3);
  assert.ok(checks.every((call) => call.mode === 'no-cors'));

  // An error page is an answer too; its content is never read.
  devServer.answer = { status: 404, type: 'text/html', body: '<h1>not found</h1>' };
  await page.clock.runFor(2000);
  await until(page, () => document.getElementById('status').textContent === '✅ 编译完成！', undefined, { what: 'completion' });
  assert.deepEqual(await shown(page), { width: '100%', text: '100%', status: '✅ 编译完成！', spinner: 0 });

  await page.clock.runFor(498);
  assert.deepEqual(dialogs, []);
  await page.clock.runFor(2);
  await waitFor(() => dialogs.length === 1, 'the alert');
  assert.deepEqual(dialogs, [{ type: 'alert', message: '🎉 Dorvan 应用已启动！窗口即将出现...' }]);

  const calls = (await fetchCalls(page)).length;
  server.answer = statusAnswer(55);
  await page.clock.runFor(10_000);
  assert.equal((await fetchCalls(page)).length, calls, 'both timers stopped');
  assert.deepEqual(await shown(page), { width: '100%', text: '100%', status: '✅ 编译完成！', spinner: 0 });
  assert.equal(dialogs.length, 1);
});
