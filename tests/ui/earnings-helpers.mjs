// Helpers shared by the earnings view's UI tests. Not a test file itself.
import { until } from './core-helpers.mjs';

export const DAY = 86_400_000;

/**
 * Opens the page with a token stored (and no user, so no session restore and
 * no background services), its clock paused at `time` (ISO text) and the
 * browser's time zone set to `timezone`, then shows the main page.
 */
export async function openEarnings(rig, t, { time, timezone = 'UTC', beforeLoad } = {}) {
  const session = await rig.open(t, {
    navigate: false,
    storage: { token: 'tok-e' },
    clock: { time: Date.parse(time) },
  });
  const cdp = await session.context.newCDPSession(session.page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: timezone });
  if (beforeLoad) await beforeLoad(session);
  await session.goto();
  await session.page.evaluate(() => showPage('main-page'));
  return session;
}

/** Waits until the log has `n` entries with this message. */
export function untilLogCount(page, message, n = 1) {
  return until(page, ([m, k]) => logs.filter((l) => l.message === m).length >= k, [message, n],
    { what: `log "${message}" ×${n}` });
}

/** Shows the earnings tab and waits for the nth finished load (success or failure). */
export async function showEarnings(page, n = 1) {
  await page.evaluate(() => switchTab('earnings'));
  await untilLoads(page, n);
}

/** Waits until `n` loads of the view have ended, however they ended. */
export function untilLoads(page, n) {
  return until(page, (k) => logs.filter((l) => /^收益数据加载(成功|失败)/.test(l.message)).length >= k, n,
    { what: `earnings load #${n} ended` });
}

const FIGURE_IDS = [
  'total-earnings-detail', 'today-earnings', 'estimated-earnings', 'yesterday-earnings',
  'week-earnings', 'month-earnings', 'withdrawable-amount', 'total-earnings',
];

/** The view's figures by element id, as shown. */
export function figures(page) {
  return page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent])),
    FIGURE_IDS);
}

/** The earnings reply envelope for these records. */
export function earningsReply(records, extra = { total: 0 }) {
  return { json: { success: true, data: { ...extra, earnings: records } } };
}
