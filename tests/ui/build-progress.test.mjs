// build-progress.html: figures from the build log on the page's own origin, and
// nothing but a clear line while the log cannot be read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { until } from './core-helpers.mjs';
import {
  routeSource, openProgressPage, tick, logBox, texts, waitFor, recordFetchCalls, fetchCalls,
} from './build-progress-helpers.mjs';

const rig = useRig();
const PAGE = '/build-progress.html';
const FIGURES = ['packages-downloaded', 'packages-compiled', 'total-packages', 'progress-text', 'status'];

// A cargo-like log: `downloaded` packages fetched, `compiled` packages built,
// with the lines around them that carry no marker.
function buildLog({ downloaded = 0, compiled = 0, finished = false }) {
  const lines = ['    Updating crates.io index', '  Downloading crates ...'];
  for (let i = 0; i < downloaded; i++) lines.push(`  Downloaded dep-${i} v1.${i}.0`);
  for (let i = 0; i < compiled; i++) {
    lines.push(`   Compiling dep-${i} v0.${i}.0`);
    if (i % 7 === 0) lines.push('warning: unused variable: `x`');
  }
  if (finished) lines.push('    Finished `release` profile [optimized] target(s) in 2m 03s');
  return `${lines.join('\n')}\n`;
}

async function openWithLog(t, answer) {
  let log;
  const session = await openProgressPage(rig, t, PAGE, async (page) => {
    await recordFetchCalls(page);
    log = await routeSource(page, '**/build.log', answer);
  });
  await waitFor(() => log.answered >= 1, 'the read at load');
  return { ...session, log };
}

function figures(page) {
  return page.evaluate((ids) => ({
    ...Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent.trim()])),
    width: document.getElementById('progress').style.width,
    statusClass: document.getElementById('status').className,
  }), FIGURES);
}

test('the figures follow the log from tick to tick: 13 compiled is 26 %, 60 compiled is 100 %', async (t) => {
  const { page, log } = await openWithLog(t, { body: buildLog({ downloaded: 4, compiled: 13 }) });
  await until(page, () => document.getElementById('packages-compiled').textContent === '13', undefined,
    { what: 'the log read at load' });
  assert.deepEqual(await figures(page), {
    'packages-downloaded': '4', 'packages-compiled': '13', 'total-packages': '~50',
    'progress-text': '26%', status: '编译中', width: '26%', statusClass: 'status compiling',
  });

  log.answer = { body: buildLog({ downloaded: 12, compiled: 60 }) };
  await tick(page, log, { box: '#logs' });
  await until(page, () => document.getElementById('packages-compiled').textContent === '60');
  assert.deepEqual(await figures(page), {
    'packages-downloaded': '12', 'packages-compiled': '60', 'total-packages': '~50',
    'progress-text': '100%', status: '编译中', width: '100%', statusClass: 'status compiling',
  });

  // The box keeps the last 20 marker lines only; "Downloading" and warnings are no markers.
  const lines = await logBox(page);
  assert.equal(lines.length, 20);
  assert.deepEqual(lines.at(0), { text: '   Compiling dep-40 v0.40.0', className: 'log-line compiling' });
  assert.deepEqual(lines.at(-1), { text: '   Compiling dep-59 v0.59.0', className: 'log-line compiling' });
});

test('markup in a log line is shown as text and makes no element', async (t) => {
  const hostile = '   Compiling <img src=x onerror="window.__injected=1"> & <b>dep</b> v1.0.0';
  const { page } = await openWithLog(t, { body: `  Downloaded <script>window.__injected=2</script>\n${hostile}\n` });
  await until(page, () => document.getElementById('packages-compiled').textContent === '1');
  assert.deepEqual(await logBox(page), [
    { text: '  Downloaded <script>window.__injected=2</script>', className: 'log-line' },
    { text: hostile, className: 'log-line compiling' },
  ]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#logs img, #logs b, #logs script').length), 0);
  await page.clock.runFor(10);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
});

test('a "Finished" line ends the build: 编译完成, no spinner, no more reads, one alert 1000 ms later', async (t) => {
  const { page, log, dialogs } = await openWithLog(t, { body: buildLog({ compiled: 3 }) });
  await until(page, () => document.getElementById('packages-compiled').textContent === '3');

  log.answer = { body: buildLog({ downloaded: 2, compiled: 30, finished: true }) };
  await tick(page, log, { box: '#logs' });
  await until(page, () => document.getElementById('status').textContent === '编译完成');
  const shown = await figures(page);
  assert.equal(shown.statusClass, 'status finished');
  assert.equal(shown['progress-text'], '60%');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('spinner')).display), 'none');
  assert.deepEqual((await logBox(page)).at(-1), {
    text: '    Finished `release` profile [optimized] target(s) in 2m 03s', className: 'log-line finished',
  });

  await page.clock.runFor(998);
  assert.deepEqual(dialogs, []);
  await page.clock.runFor(2);
  await waitFor(() => dialogs.length === 1, 'the alert');
  assert.deepEqual(dialogs, [{ type: 'alert', message: '🎉 编译完成！Dorvan 应用即将启动...' }]);

  const reads = (await fetchCalls(page)).length;
  await page.clock.runFor(10_000);
  assert.equal((await fetchCalls(page)).length, reads, 'the timer stopped');
  assert.equal(dialogs.length, 1);
});

test('without a log nothing advances: after 55 s still 0 % and 编译中, with the reason in red every second', async (t) => {
  const { page, log } = await openWithLog(t, 'down');
  const reason = [{ text: '无法读取编译日志: Failed to fetch', className: 'log-line error' }];
  for (let second = 1; second <= 55; second++) {
    await tick(page, log, { box: '#logs' });
    assert.deepEqual(await logBox(page), reason, `second ${second}`);
  }
  assert.deepEqual(await figures(page), {
    'packages-downloaded': '0', 'packages-compiled': '0', 'total-packages': '~50',
    'progress-text': '0%', status: '编译中', width: '', statusClass: 'status compiling',
  });
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#logs .error')).color),
    'rgb(239, 68, 68)');
});

test('an error answer, or the start page the bundle answers for a missing file, is no log', async (t) => {
  const cases = [
    // No route: the rig's server answers like the host, with index.html.
    [undefined, '无法读取编译日志: build.log 不存在'],
    // Inside the client the start page comes without a readable content type.
    [{ type: '', body: '<!DOCTYPE html>\n<html><body>Compiling nothing</body></html>' }, '无法读取编译日志: build.log 不存在'],
    [{ status: 404, body: 'not found' }, '无法读取编译日志: HTTP 404'],
    [{ status: 500, body: '   Compiling dep v1\n' }, '无法读取编译日志: HTTP 500'],
  ];
  for (const [answer, line] of cases) {
    const session = await openProgressPage(rig, t, PAGE, async (page) => {
      if (answer) await routeSource(page, '**/build.log', answer);
    });
    const { page } = session;
    await until(page, (text) => document.getElementById('logs').textContent === text, line, { what: line });
    await page.clock.runFor(5000);
    await until(page, (text) => document.getElementById('logs').textContent === text, line, { what: line });
    assert.equal(await page.textContent('#progress-text'), '0%', line);
    assert.equal(await page.textContent('#packages-compiled'), '0', line);
    await session.context.close();
  }
});

test('a log that becomes unreadable keeps its last figures until it can be read again', async (t) => {
  const { page, log } = await openWithLog(t, { body: buildLog({ downloaded: 3, compiled: 10 }) });
  await until(page, () => document.getElementById('progress-text').textContent === '20%');

  log.answer = 'down';
  for (let second = 0; second < 5; second++) await tick(page, log, { box: '#logs' });
  assert.deepEqual(await texts(page, ['packages-downloaded', 'packages-compiled', 'progress-text']),
    { 'packages-downloaded': '3', 'packages-compiled': '10', 'progress-text': '20%' });
  assert.equal(await page.evaluate(() => document.getElementById('progress').style.width), '20%');
  assert.deepEqual(await logBox(page), [{ text: '无法读取编译日志: Failed to fetch', className: 'log-line error' }]);

  log.answer = { body: buildLog({ downloaded: 3, compiled: 11 }) };
  await tick(page, log, { box: '#logs' });
  await until(page, () => document.getElementById('progress-text').textContent === '22%');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#logs .error').length), 0);
});
