// Helpers of the diagnostics view's UI tests. Not a test file itself.
import net from 'node:net';
import fs from 'node:fs/promises';
import { until } from './core-helpers.mjs';

export const TEST_NAMES = ['网络连接', 'API连接', '存储空间', 'CPU性能', '内存状态', '数据库', '安全检查', '更新状态'];

/** A loopback address nothing listens on: requests to it are refused at once. */
export async function closedServiceUrl() {
  const server = net.createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return `http://127.0.0.1:${port}/api/v1`;
}

/** Shows the diagnostics pane with an empty activity log. */
export function showDiagnostics(page) {
  return page.evaluate(() => {
    logs.length = 0;
    showPage('main-page');
    switchTab('diagnostics');
  });
}

/** The rows of the results list: name, details, badge and duration as shown. */
export function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#diagnostic-items .diag-row')].map((row) => ({
    name: row.querySelector('.diag-name').textContent,
    details: row.querySelector('.diag-detail').textContent,
    badge: row.querySelector('.diag-badge').textContent,
    duration: row.querySelector('.diag-duration').textContent,
  })));
}

/** The summary cards' texts. */
export function summary(page) {
  return page.evaluate(() => Object.fromEntries(
    ['diag-system-status', 'diag-system-caption', 'diag-network-status', 'diag-network-latency',
      'diag-storage-status', 'diag-storage-free'].map((id) => [id, document.getElementById(id).textContent])));
}

/** Waits for the end of a full run (its completion entry in the log). */
export function runFinished(page, limit = 30000) {
  return until(page, () => logs.some((l) => l.message === '✅ 系统诊断完成'), undefined,
    { what: 'diagnostics run finished', limit });
}

/** One check's result, run on its own. */
export function runCheck(page, id) {
  return page.evaluate((i) => runDiagnosticTest(diagnosticTests.find((t) => t.id === i)), id);
}

/** Clicks `action` (a page function name) and returns the download's name and text. */
export async function downloadOf(page, action) {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate((name) => window[name](), action),
  ]);
  return { name: download.suggestedFilename(), text: await fs.readFile(await download.path(), 'utf8') };
}
