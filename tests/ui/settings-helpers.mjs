// What the settings view's UI tests share: the 43 settings with their
// defaults in the order the configuration file lists them, the page opened
// on a paused clock with the settings loaded, and readers of what is stored
// and shown. Not a test file itself.
import { openPaused, recordFetches, runSettled } from './core-helpers.mjs';
import { USER, serveSession } from './sign-in-helpers.mjs';

export { USER, serveSession };
export { alerts, nthAlert } from './core-helpers.mjs';
export const SESSION = { token: 'tok-s', user: USER, nodeId: 'node-s' };

/** The settings and their defaults, in table order; apiUrl is the service's address. */
export function defaultSettings(serviceUrl) {
  return {
    language: 'zh-CN', timezone: 'Asia/Shanghai', themeMode: 'auto', themeColor: 'purple',
    autoStart: true, minimizeStart: true, rememberLogin: true,
    notifyTask: true, notifyEarning: true, notifyError: false, notifySound: true,
    cpuLimit: 80, cpuCores: 'auto', memoryLimit: 4, autoReleaseMemory: true, enableGPU: false, gpuMemory: 2,
    maxConcurrent: 3, taskInterval: 30, taskPriority: 'balanced', autoPull: true,
    autoWithdraw: false, withdrawThreshold: 100, withdrawMethod: 'alipay', statsPeriod: 'daily',
    exportEarnings: true, walletAddress: '', accountName: '',
    nodeName: '', nodeDesc: '', nodeTags: '', heartbeatInterval: 30, heartbeatTimeout: 10, autoHeartbeat: true,
    apiUrl: serviceUrl, reconnectStrategy: 'auto', maxRetry: 5,
    enable2FA: false, twoFAMethod: 'app', sessionTimeout: '240',
    logLevel: 'info', logRetention: 7, autoCleanLogs: true,
  };
}

/**
 * Opens the page paused at CLOCK_START and lets the settings load (500 ms).
 * `signedIn` stores a session first and serves what it asks for; `settings`
 * is stored as appSettings; `pane` opens the settings tab; `load: false`
 * leaves the clock where the page started.
 */
export async function openSettings(rig, t, { signedIn = false, settings, storage = {}, pane = true, load = true, beforeLoad, ...options } = {}) {
  const seeded = { ...(signedIn ? SESSION : {}), ...storage };
  if (settings !== undefined) seeded.appSettings = settings;
  const session = await openPaused(rig, t, {
    ...options,
    storage: seeded,
    beforeLoad: async (page) => {
      if (signedIn) serveSession(rig.service);
      if (beforeLoad) await beforeLoad(page);
    },
  });
  if (load) await session.page.clock.runFor(500);
  if (pane) {
    await session.page.evaluate(() => { showPage('main-page'); switchTab('settings'); });
  }
  return session;
}

/** Opens one section of the pane as the user would. */
export function openSection(page, name) {
  return page.click(`#settings-tab .settings-tab-btn[data-tab="${name}"]`);
}

/** The stored appSettings object, or null. */
export function storedSettings(page) {
  return page.evaluate(() => {
    const text = localStorage.getItem('appSettings');
    return text === null ? null : JSON.parse(text);
  });
}

/** The stored appSettings text as it is, or null. */
export function storedText(page) {
  return page.evaluate(() => localStorage.getItem('appSettings'));
}

/** Clicks a button of the settings pane by its label, opening its section first. */
export async function clickLabel(page, label) {
  const selector = `#settings-tab button:text-is("${label}")`;
  const section = await page.$eval(selector, (e) => e.closest('.settings-section')?.id.replace(/-settings$/, ''));
  if (section) await openSection(page, section);
  await page.click(selector);
}

/** Sets a control of the pane as the user would: text, select or check box. */
export async function setControl(page, id, value) {
  const selector = `#settings-tab [id="${id}"]`;
  const kind = await page.$eval(selector, (e) => (e.type === 'checkbox' ? 'check' : e.tagName === 'SELECT' ? 'select' : 'fill'));
  // The section holding it has to be shown for the user to reach it.
  const section = await page.$eval(selector, (e) => e.closest('.settings-section')?.id.replace(/-settings$/, ''));
  if (section) await openSection(page, section);
  if (kind === 'check') await page.setChecked(selector, value);
  else if (kind === 'select') await page.selectOption(selector, String(value));
  else await page.fill(selector, String(value));
}

/** Sets controls and presses "💾 保存所有设置". */
export async function saveWith(page, values) {
  for (const [id, value] of Object.entries(values)) await setControl(page, id, value);
  await clickLabel(page, '💾 保存所有设置');
}

/** Makes confirm boxes answer `answer` (the rig accepts every box otherwise). */
export function answerConfirms(page, answer) {
  return page.evaluate((a) => {
    window.__confirms = [];
    window.confirm = (text) => { window.__confirms.push(text); return a; };
  }, answer);
}

/**
 * A host bridge as the host's init script defines it, recording every call in
 * window.__hostCalls. `answers` maps a command to its answer: a value, or
 * { reject: text }.
 */
export function fakeHost(page, answers = {}) {
  return page.addInitScript((given) => {
    window.__hostCalls = [];
    const invoke = (cmd, args) => {
      window.__hostCalls.push([cmd, args]);
      if (cmd === 'get_system_info') return Promise.resolve({ cpu_cores: 2 });
      if (!Object.prototype.hasOwnProperty.call(given, cmd)) return Promise.reject(`command ${cmd} not found`);
      const answer = given[cmd];
      if (answer && answer.reject) return Promise.reject(answer.reject);
      return Promise.resolve(answer);
    };
    Object.defineProperty(window, '__ZEQ__', { value: Object.freeze({ invoke }) });
  }, answers);
}

/** The host calls made so far other than get_system_info. */
export function hostCalls(page) {
  return page.evaluate(() => window.__hostCalls.filter(([cmd]) => cmd !== 'get_system_info'));
}

// The two runners of a restored session send different records to the same
// paths: the page's background services and the automation service.
export const RUNNERS = {
  mainBeat: (r) => r.method === 'POST' && r.path === '/compute/clients/heartbeat' && 'current_load' in (r.body ?? {}),
  autoBeat: (r) => r.method === 'POST' && r.path === '/compute/clients/heartbeat' && 'cpuUsage' in (r.body ?? {}),
  mainPull: (r) => r.method === 'GET' && r.path === '/compute/tasks/pull',
  autoPull: (r) => r.method === 'POST' && r.path === '/compute/tasks/pull',
};

/** How many requests of each runner's kind arrived after the first `since`. */
export function runnerCounts(service, since) {
  const recent = service.requests.slice(since);
  return Object.fromEntries(Object.entries(RUNNERS).map(([kind, is]) => [kind, recent.filter(is).length]));
}

/**
 * A restored session with the automation service running (it starts 3000 ms
 * after start-up), its fetches recorded for runSettled.
 */
export async function openRunning(rig, t) {
  const session = await openSettings(rig, t, { signedIn: true, beforeLoad: recordFetches });
  await runSettled(session.page, 3000, 1000);
  return session;
}

// Shorter than any request's time-out, so no reply is given up on while the clock runs.
export const SETTLE_STEP_MS = 5000;
