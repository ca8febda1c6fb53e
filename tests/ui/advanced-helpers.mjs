// What the UI tests of the advanced features share: the main page opened on a
// paused clock, the settings pane's advanced section, its buttons by label,
// scripted prompt answers and the alerts shown. Not a test file itself.
import { openPaused, until } from './core-helpers.mjs';

/** Opens the main page paused at CLOCK_START, without a session. */
export async function openMain(rig, t, options = {}) {
  const session = await openPaused(rig, t, options);
  await session.page.evaluate(() => showPage('main-page'));
  return session;
}

/** Opens the main page with the settings tab on its advanced section. */
export async function openAdvanced(rig, t, options = {}) {
  const session = await openMain(rig, t, options);
  await session.page.click('.nav-item[data-tab="settings"]');
  await session.page.click('#settings-tab .settings-tab-btn[data-tab="advanced"]');
  return session;
}

/** Clicks the advanced section's button with exactly this label. */
export function clickButton(page, label) {
  return page.click(`#advanced-settings button:text-is("${label}")`);
}

/** Ticks or unticks one of the advanced section's switches as the user would. */
export function setSwitch(page, id, on) {
  return on ? page.check(`#${id}`) : page.uncheck(`#${id}`);
}

export { alerts, nthAlert } from './core-helpers.mjs';

/**
 * Answers the page's prompts from `answers` in order (null is a cancel) and
 * records each question with its preset answer in window.__prompts.
 */
export function answerPrompts(page, answers) {
  return page.evaluate((given) => {
    const queue = given.slice();
    window.__prompts = [];
    window.prompt = (question, preset) => {
      window.__prompts.push([question, preset === undefined ? null : preset]);
      return queue.length ? queue.shift() : null;
    };
  }, answers);
}

/** The log entries whose level is one of `levels`, as [level, message]. */
export function logOf(page, levels = ['info', 'success', 'warn', 'error']) {
  return page.evaluate((wanted) => logs.filter((l) => wanted.includes(l.level)).map((l) => [l.level, l.message]), levels);
}

/** Waits until the page log holds this message. */
export function untilLogged(page, message) {
  return until(page, (m) => logs.some((l) => l.message === m), message, { what: `log "${message}"` });
}

/**
 * Replaces the platform's notifications, before the page loads, with a
 * recorder that has the permission granted: each one built is kept in
 * window.__shown as {title, body}.
 */
export function recordNotifications(page) {
  return page.addInitScript(() => {
    window.__shown = [];
    window.Notification = class extends EventTarget {
      constructor(title, options = {}) {
        super();
        window.__shown.push({ title, body: options.body });
      }

      static get permission() { return 'granted'; }

      static requestPermission() { return Promise.resolve('granted'); }
    };
  });
}
