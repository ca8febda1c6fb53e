// realtime-progress.html: the build's log server's status and log every
// second, the remaining time, and the connection error with the figures kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { until } from './core-helpers.mjs';
import {
  LOG_SERVER, routeSource, logServer, openProgressPage, tick, logBox, texts, waitFor,
  recordFetchCalls, fetchCalls,
} from './build-progress-helpers.mjs';

const rig = useRig();
const PAGE = '/realtime-progress.html';
const FIGURES = ['downloaded', 'compiled', 'progress-percent', 'progress-text', 'eta', 'status-text'];
const EVERY_TICK = { box: '#logs', requests: 2 };   // "/status" and "/logs"

async function openLive(t, answer) {
  let server;
  const session = await openProgressPage(rig, t, PAGE, async (page) => {
    await recordFetchCalls(page);
    server = await routeSource(page, `${LOG_SERVER}/**`, answer);
  });
  await waitFor(() => server.answered >= 2, 'the reads at load');
  return { ...session, server };
}

function figures(page) {
  return texts(page, FIGURES);
}

function status(fields) {
  return { downloaded: 0, compiled: 0, progress: 0, finished: false, ...fields };
}

test('status and log are read at load and every second from the two paths of the log server', async (t) => {
  const logs = [
    '    Updating crates.io index',
    '',
    ...Array.from({ length: 30 }, (_, i) => `  Downloaded dep-${i} v1.0.${i}`),
    '   ',
    '   Compiling dep-0 v1.0.0',
    'error[E0425]: cannot find value `x` in this scope',
    '   Compiling <b>dep-1</b> with Error in build script',
    '    Finished dev [unoptimized] target(s) in 9.1s',
    '',
  ].join('\n');
  const { page, server } = await openLive(t, logServer({ status: status({ downloaded: 30, compiled: 2, progress: 37.6 }), logs }));
  await until(page, () => document.getElementById('compiled').textContent === '2', undefined, { what: 'the read at load' });
  assert.deepEqual(await texts(page, ['downloaded', 'compiled', 'progress-percent', 'progress-text', 'status-text']), {
    downloaded: '30', compiled: '2', 'progress-percent': '38%', 'progress-text': '38%', 'status-text': '正在编译组件...',
  });
  assert.equal(await page.evaluate(() => document.getElementById('progress-fill').style.width), '37.6%');
  assert.deepEqual(server.paths.slice(0, 2).sort(), ['/logs', '/status']);

  // The last 30 non-blank lines, each as text, with every class its markers call for.
  const lines = await logBox(page);
  assert.equal(lines.length, 30);
  assert.deepEqual(lines.at(0), { text: '  Downloaded dep-4 v1.0.4', className: 'log-line download' });
  assert.deepEqual(lines.slice(-4), [
    { text: '   Compiling dep-0 v1.0.0', className: 'log-line compile' },
    { text: 'error[E0425]: cannot find value `x` in this scope', className: 'log-line error' },
    { text: '   Compiling <b>dep-1</b> with Error in build script', className: 'log-line compile error' },
    { text: '    Finished dev [unoptimized] target(s) in 9.1s', className: 'log-line finished' },
  ]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#logs b').length), 0);
  assert.ok(await page.evaluate(() => {
    const box = document.getElementById('logs');
    return box.scrollHeight > box.clientHeight && box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
  }), 'the box is scrolled to its end');

  // Only the status's own flag ends the build, not a "Finished" line in the log.
  const calls = (await fetchCalls(page)).length;
  await tick(page, server, EVERY_TICK);
  assert.equal((await fetchCalls(page)).length, calls + 2);
  assert.equal(await page.textContent('#status-text'), '正在编译组件...');
});

test('the badge text follows the counts and an empty log shows 等待日志...', async (t) => {
  const { page, server } = await openLive(t, logServer({ status: status({}), logs: '' }));
  const cases = [
    [{}, '正在编译...'],
    [{ downloaded: 3 }, '正在下载依赖...'],
    [{ downloaded: 9, compiled: 1 }, '正在编译组件...'],
    // Nothing counted any more keeps the last text.
    [{}, '正在编译组件...'],
  ];
  for (const [fields, text] of cases) {
    server.answer = logServer({ status: status(fields), logs: '\n  \n' });
    await tick(page, server, EVERY_TICK);
    await until(page, (f) => document.getElementById('downloaded').textContent === String(f.downloaded ?? 0), fields);
    assert.equal(await page.textContent('#status-text'), text, JSON.stringify(fields));
    assert.deepEqual(await logBox(page), [{ text: '等待日志...', className: 'log-line' }]);
  }
});

test('remaining time: 10 % leaves the two dashes, 25 % after 30 s shows 90秒', async (t) => {
  const { page, server } = await openLive(t, logServer({ status: status({ progress: 10 }), logs: 'a' }));
  for (let second = 1; second <= 29; second++) await tick(page, server, EVERY_TICK);
  assert.equal(await page.textContent('#eta'), '--');
  assert.equal(await page.textContent('#progress-percent'), '10%');

  server.answer = logServer({ status: status({ progress: 25 }), logs: 'a' });
  await tick(page, server, EVERY_TICK);
  await until(page, () => document.getElementById('progress-percent').textContent === '25%');
  assert.equal(await page.textContent('#eta'), '90秒');
});

test('an unreachable or failing log server: the error line every second, the figures as last read', async (t) => {
  const { page, server } = await openLive(t,
    logServer({ status: status({ downloaded: 12, compiled: 5, progress: 40 }), logs: '   Compiling dep v1\n' }));
  await until(page, () => document.getElementById('compiled').textContent === '5');
  const before = await figures(page);

  const failures = [
    ['down', '无法连接到日志服务器: Failed to fetch'],
    [(request) => (new URL(request.url()).pathname === '/logs'
      ? { status: 503, body: 'busy' }
      : { type: 'application/json', body: JSON.stringify(status({ downloaded: 99, compiled: 99, progress: 99 })) }),
    '无法连接到日志服务器: HTTP 503'],
    [logServer({ status: { downloaded: '7', compiled: null, progress: 'x' }, logs: 'a' }), '无法连接到日志服务器: 状态数据无效'],
  ];
  for (const [answer, line] of failures) {
    server.answer = answer;
    for (let second = 0; second < 3; second++) {
      await tick(page, server, EVERY_TICK);
      await until(page, (l) => document.getElementById('logs').textContent === l, line, { what: line });
      assert.deepEqual(await logBox(page), [{ text: line, className: 'log-line error' }]);
      assert.deepEqual(await figures(page), before, line);
    }
  }
  assert.equal(await page.evaluate(() => document.getElementById('progress-fill').style.width), '40%');
});

test('finished: badge done, eta 0秒, polling stops, one alert 1000 ms later', async (t) => {
  const { page, server, dialogs } = await openLive(t, logServer({ status: status({ compiled: 2, progress: 5 }), logs: 'a' }));
  await until(page, () => document.getElementById('compiled').textContent === '2');

  server.answer = logServer({
    status: status({ downloaded: 40, compiled: 48, progress: 100, finished: true }),
    logs: '    Finished release [optimized] target(s) in 1m 02s\n',
  });
  await tick(page, server, EVERY_TICK);
  await until(page, () => document.getElementById('status-text').textContent === '编译完成！');
  assert.deepEqual(await page.evaluate(() => ({
    badge: document.getElementById('status-badge').className,
    spinner: getComputedStyle(document.getElementById('spinner')).display,
    width: document.getElementById('progress-fill').style.width,
  })), { badge: 'status-badge done', spinner: 'none', width: '100%' });
  assert.deepEqual(await figures(page), {
    downloaded: '40', compiled: '48', 'progress-percent': '100%', 'progress-text': '100%',
    eta: '0秒', 'status-text': '编译完成！',
  });

  await page.clock.runFor(998);
  assert.deepEqual(dialogs, []);
  await page.clock.runFor(2);
  await waitFor(() => dialogs.length === 1, 'the alert');
  assert.deepEqual(dialogs, [{ type: 'alert', message: '🎉 编译完成！Dorvan 应用即将启动...' }]);

  const calls = (await fetchCalls(page)).length;
  await page.clock.runFor(10_000);
  assert.equal((await fetchCalls(page)).length, calls, 'polling stopped');
  assert.equal(dialogs.length, 1);
});
