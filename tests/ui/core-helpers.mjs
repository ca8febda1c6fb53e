// Helpers shared by the front-end core's UI tests (service access, session,
// background services, log, status island). Not a test file itself.
import { CLOCK_START } from './harness.mjs';
const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

/**
 * Waits until `fn` (evaluated in the page with `arg`) gives a truthy value and
 * returns it. Only a guard against a hung test: nothing here measures time.
 */
export async function until(page, fn, arg, { what = 'condition', limit = 15000 } = {}) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`page never reached: ${what}`);
    await pause(20);
  }
}

/** The log as [level, message] pairs, oldest first. */
export function logLines(page) {
  return page.evaluate(() => logs.map((l) => [l.level, l.message]));
}

/** Waits until the log holds an entry with this message; returns the log. */
export async function waitForLog(page, message) {
  await until(page, (m) => logs.some((l) => l.message === m), message, { what: `log "${message}"` });
  return logLines(page);
}

/**
 * Records every fetch the page makes with the page's clock time, so retry
 * waits can be read off exactly under the paused clock. Install before the
 * page loads (scripts start probes while they are evaluated).
 */
export async function recordFetches(page) {
  await page.addInitScript(() => {
    window.__fetches = [];
    const realFetch = window.fetch.bind(window);
    window.fetch = (input, init = {}) => {
      const record = { url: String(input), method: init.method || 'GET', body: init.body, at: Date.now(), settled: false };
      window.__fetches.push(record);
      const done = () => { record.settled = true; };
      const reply = realFetch(input, init);
      reply.then(done, done);
      return reply;
    };
  });
}

/**
 * Runs the page clock `ms` forward in steps of `step`, letting every recorded
 * fetch settle after each step: a reply still on its way while the clock races
 * ahead would otherwise hit the page's own time-outs.
 */
export async function runSettled(page, ms, step = 1000) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await until(page, () => window.__fetches.every((f) => f.settled), undefined, { what: 'replies arrived' });
  }
}

/** The recorded fetches whose URL path ends with `path` (query ignored), of `method` when given. */
export function fetchesTo(page, path, method) {
  return page.evaluate(([p, m]) => window.__fetches
    .filter((f) => new URL(f.url).pathname.endsWith(p) && (!m || f.method === m)), [path, method]);
}

/**
 * Replaces the global task queue and the task scripts' entry points with
 * recorders, so the background services can be checked on their own.
 */
export function stubTaskPipeline(page, { running = 0, waiting = 0 } = {}) {
  return page.evaluate(({ running, waiting }) => {
    window.__pipeline = { added: [], displays: 0, processRuns: 0 };
    window.globalTaskQueue = {
      addTask(task) { window.__pipeline.added.push(task); },
      getRunningTasks: () => Array.from({ length: running }, (_, i) => ({ id: `r${i}` })),
      getWaitingTasks: () => Array.from({ length: waiting }, (_, i) => ({ id: `w${i}` })),
    };
    window.updateTaskDisplay = () => { window.__pipeline.displays += 1; };
    window.processPendingTasks = async () => { window.__pipeline.processRuns += 1; };
  }, { running, waiting });
}

/** Waits until the page has written a console line containing `text`. */
export async function untilConsole(session, text, { nth = 1, limit = 15000 } = {}) {
  const deadline = Date.now() + limit;
  for (;;) {
    if (session.consoleMessages.filter((m) => m.text.includes(text)).length >= nth) return;
    if (Date.now() > deadline) throw new Error(`console line "${text}" (#${nth}) never appeared`);
    await pause(20);
  }
}

/**
 * rig.open with the page clock paused at CLOCK_START. The rig's own `clock`
 * option installs the clock at CLOCK_START and then pauses at that same
 * instant, which Playwright refuses ("Cannot fast-forward to the past") when
 * a millisecond has passed in between; installing a second earlier and
 * pausing at CLOCK_START avoids that. `beforeLoad(page)` runs before the
 * page is opened.
 */
export async function openPaused(rig, t, { beforeLoad, navigate = true, ...options } = {}) {
  const session = await rig.open(t, { ...options, clock: false, navigate: false });
  await session.page.clock.install({ time: CLOCK_START - 1000 });
  await session.page.clock.pauseAt(CLOCK_START);
  if (beforeLoad) await beforeLoad(session.page);
  if (navigate) await session.goto();
  return session;
}

/** Every alert so far (the rig accepts and records each). */
export function alerts(session) {
  return session.dialogs.filter((d) => d.type === 'alert').map((d) => d.message);
}

/** Waits until `n` alerts (1-based, 1 by default) have been shown and returns the nth. */
export async function nthAlert(session, n = 1) {
  const limit = Date.now() + 15000;
  for (;;) {
    const shown = alerts(session);
    if (shown.length >= n) return shown[n - 1];
    if (Date.now() > limit) throw new Error(`alert #${n} never came; shown: ${JSON.stringify(shown)}`);
    await pause(20);
  }
}

/** Which of the two pages is shown. */
export function visiblePage(page) {
  return page.evaluate(() => ['login-page', 'main-page']
    .filter((id) => getComputedStyle(document.getElementById(id)).display !== 'none'));
}

/** Everything in local storage, as stored. */
export function storageOf(page) {
  return page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
}

// A machine with fixed figures, so the records the page sends are exact.
function fixedMachine(page) {
  return page.addInitScript(() => {
    const values = { platform: 'Linux x86_64', hardwareConcurrency: 2, deviceMemory: 4 };
    for (const [name, value] of Object.entries(values)) {
      Object.defineProperty(Navigator.prototype, name, { get: () => value, configurable: true });
    }
  });
}

// Opens the page paused on that machine, with its fetches recorded.
export async function openMachine(rig, t, options = {}) {
  const { beforeLoad, ...rest } = options;
  return openPaused(rig, t, {
    ...rest,
    beforeLoad: async (page) => {
      await fixedMachine(page);
      await recordFetches(page);
      if (beforeLoad) await beforeLoad(page);
    },
  });
}

/** The sign-in page's error box text, or null while it is hidden. */
export function errorBox(page) {
  return page.evaluate(() => {
    const box = document.getElementById('error-message');
    return getComputedStyle(box).display === 'none' ? null : box.textContent;
  });
}

/** The sign-in button's state. */
export function loginButton(page) {
  return page.evaluate(() => {
    const b = document.getElementById('login-btn');
    return { disabled: b.disabled, text: b.textContent };
  });
}
