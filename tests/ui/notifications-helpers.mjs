// What the notification centre's UI tests share: the tab opened on a paused
// clock over a stored list, stored records built relative to that clock, and
// readers of the counters, the rows and the stored value. Not a test file.
import { CLOCK_START } from './harness.mjs';
import { openPaused } from './core-helpers.mjs';

export const KEY = 'notifications';

/** A record as the centre stores it, `secondsAgo` before the paused clock. */
export function record(id, type, secondsAgo, { read = false, message = `消息 ${id}`, title = '' } = {}) {
  return { id, type, title, message, time: new Date(CLOCK_START - secondsAgo * 1000).toISOString(), read };
}

/**
 * Makes every latency probe of the status island answer at once, so moving
 * the clock never lets one time out and report the network lost.
 */
export function steadyProbes(page) {
  return page.addInitScript(() => {
    const realFetch = window.fetch.bind(window);
    window.fetch = (input, init) => (String(input).endsWith('/health')
      ? Promise.resolve(new Response('{}', { status: 200 }))
      : realFetch(input, init));
  });
}

/**
 * Opens the page paused at CLOCK_START with `stored` as the stored list (an
 * array is stored as JSON, a string as it is, undefined stores nothing) and
 * shows the notifications tab.
 */
export async function openCentre(rig, t, stored, options = {}) {
  const storage = stored === undefined ? {} : { [KEY]: stored };
  const session = await openPaused(rig, t, { storage, beforeLoad: steadyProbes, ...options });
  await session.page.evaluate(() => { showPage('main-page'); switchTab('notifications'); });
  return session;
}

/** The four counters: total, task, earning, warning. */
export function counters(page) {
  return page.evaluate(() => ['notif-total', 'notif-task', 'notif-earning', 'notif-warning']
    .map((id) => document.getElementById(id).textContent));
}

/** The rows as drawn, top to bottom. */
export function rows(page) {
  return page.$$eval('#notifications-list .notif-item', (items) => items.map((item) => ({
    id: item.dataset.id,
    kind: item.querySelector('.notif-kind').textContent,
    title: item.querySelector('.notif-title')?.textContent ?? '',
    message: item.querySelector('.notif-message').textContent,
    time: item.querySelector('.notif-time').textContent,
    unread: item.querySelector('.notif-dot') !== null,
  })));
}

/** The list's text as shown (the tab must be open), white space folded. */
export function listText(page) {
  return page.evaluate(() => document.getElementById('notifications-list').innerText.replace(/\s+/g, ' ').trim());
}

/** The stored value parsed, or the raw text when it is not JSON. */
export function stored(page) {
  return page.evaluate((key) => {
    const text = localStorage.getItem(key);
    try { return JSON.parse(text); } catch { return text; }
  }, KEY);
}

export function setFilter(page, value) {
  return page.selectOption('#notif-filter', value);
}
