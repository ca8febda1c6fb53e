// What the updates tab's UI tests share: the page opened on the tab as the
// host would show it, the service's answer, and readers of the tab, the log,
// the opened pages and the notification centre. Not a test file itself.
import { logLines, openPaused } from './core-helpers.mjs';

export const CHECK = '#updates-tab button:text-is("🔍 检查更新")';
export const FOUND = 'rgb(245, 158, 11)';
export const CURRENT = 'rgb(16, 185, 129)';
export const FAILED = 'rgb(239, 68, 68)';

// The page as the host would show it, built as `version` (null: a plain
// browser, no host); `config` adds to what the host injects. window.open is
// recorded and gives a window unless window.__blocked is set, as a browser
// that blocks the page gives none.
export async function openUpdates(rig, t, { version = '0.1.0', config = {}, ...options } = {}) {
  const injected = version === null ? config : { ...config, version };
  const session = await openPaused(rig, t, { ...options, config: injected });
  const { page } = session;
  await page.evaluate(() => {
    showPage('main-page');
    switchTab('updates');
    window.__opened = [];
    window.open = (url, target) => { window.__opened.push([url, target]); return window.__blocked ? null : {}; };
  });
  return session;
}

// A host bridge as the host's init script defines it, whose link opener
// records each address in window.__openerCalls and refuses it while
// window.__openerRefuses is set, with the host's kind of text.
export function hostOpener(page) {
  return page.addInitScript(() => {
    window.__openerCalls = [];
    const invoke = (cmd, args) => {
      if (cmd !== 'opener:open_url') return Promise.reject(`command ${cmd} not found`);
      window.__openerCalls.push(args.url);
      return window.__openerRefuses ? Promise.reject(`not allowed to open url ${args.url}`) : Promise.resolve(null);
    };
    Object.defineProperty(window, '__ZEQ__', { value: Object.freeze({ invoke }) });
  });
}

export function latestIs(service, data) {
  service.reply('GET', '/system/version', { json: { success: true, data } });
}

export function tab(page) {
  return page.evaluate(() => {
    const status = document.getElementById('update-status');
    return {
      current: document.getElementById('update-current-version').textContent,
      status: status.textContent,
      color: getComputedStyle(status).color,
      checked: document.getElementById('update-check-time').textContent,
      history: document.querySelector('#update-history .update-history-version').textContent,
    };
  });
}

export const checkLines = async (page) => (await logLines(page)).filter(([, m]) => /更新|版本|下载/.test(m));
export const opened = (page) => page.evaluate(() => window.__opened);
export const systemNotices = (page) => page.evaluate(() => notifications
  .filter((n) => n.type === 'system').map((n) => [n.title, n.message]));
