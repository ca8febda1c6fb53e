// The UI test rig: Debian's Chromium driven by playwright-core, the front end
// served from loopback, and a fake service the page is pointed at through the
// same window.ZEQ_CONFIG object the host injects.
//
//   const rig = useRig();                       // one browser per test file
//   test('…', async (t) => {
//     const { page, service } = await rig.open(t, { clock: true });
//     …
//   });
import { before, after } from 'node:test';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startStaticServer } from './lib/static-server.mjs';
import { startFakeService } from './lib/fake-service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// ZEQ_UI_DIR points the suite at another copy of the front end, e.g. a
// deliberately broken one when checking that a test can fail.
export const UI_DIR = path.resolve(process.env.ZEQ_UI_DIR || path.resolve(here, '../../ui'));
export const FIXTURES_DIR = path.join(here, 'fixtures');

export const CHROMIUM_PATH = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--disable-quic',
];

// A fixed, paused start time keeps every clock-driven test reproducible.
export const CLOCK_START = new Date('2024-06-01T08:00:00Z').getTime();

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS, headless: true });
}

/**
 * Registers before/after hooks for the current test file and returns the rig.
 * `root` is the folder served as the page origin (the front end by default).
 */
export function useRig({ root = UI_DIR } = {}) {
  const rig = { browser: null, site: null, service: null };

  before(async () => {
    [rig.browser, rig.site, rig.service] = await Promise.all([
      launchBrowser(), startStaticServer(root), startFakeService(),
    ]);
  });

  after(async () => {
    await Promise.allSettled([rig.browser?.close(), rig.site?.close(), rig.service?.close()]);
  });

  /**
   * Opens a fresh context and page for test `t`; everything is closed when
   * the test ends, and an uncaught page error fails the test unless
   * `expectPageErrors` is set.
   *
   * options:
   *   path              page path to open ("/" by default)
   *   navigate          false to get the page without opening it yet
   *   storage           {key: value} put into local storage before the page loads
   *                     (values that are not strings are stored as JSON)
   *   clock             true or {time, paused}: install Playwright's clock before
   *                     loading; paused by default at CLOCK_START, so the page's
   *                     timers run only when the test moves the clock
   *   config            fields that override the injected ZEQ_CONFIG
   *   expectPageErrors  true when the test itself checks uncaught errors
   */
  rig.open = async (t, options = {}) => {
    const { service, site, browser } = rig;
    service.reset();

    const storage = Object.entries(options.storage ?? {}).map(([name, value]) => ({
      name, value: typeof value === 'string' ? value : JSON.stringify(value),
    }));
    const context = await browser.newContext({
      viewport: { width: 800, height: 600 },
      // Seeded through the context rather than a script, so a reload inside
      // the test (sign-out) does not bring the values back.
      storageState: storage.length ? { cookies: [], origins: [{ origin: site.origin, localStorage: storage }] } : undefined,
    });

    const config = {
      serviceUrl: service.url,
      siteUrl: service.origin,
      referralSiteUrl: service.origin.replace('127.0.0.1', 'localhost'),
      ...(options.config ?? {}),
    };
    await context.addInitScript((cfg) => { window.ZEQ_CONFIG = cfg; }, config);

    const page = await context.newPage();
    const session = {
      page, context, service, site, config,
      pageErrors: [],
      consoleMessages: [],
      responses: [],
      dialogs: [],
      url: (p = '/') => new URL(p, site.origin).href,
      goto: (p = options.path ?? '/') => page.goto(new URL(p, site.origin).href),
      assertNoPageErrors() {
        if (session.pageErrors.length) {
          const lines = session.pageErrors.map((e) => `  ${e.stack || e.message}`).join('\n');
          const consoleLines = session.consoleMessages.map((m) => `  [${m.type}] ${m.text}`).join('\n');
          throw new Error(`uncaught page error(s):\n${lines}\nconsole:\n${consoleLines}`);
        }
      },
    };
    page.on('pageerror', (e) => session.pageErrors.push(e));
    page.on('console', (m) => session.consoleMessages.push({ type: m.type(), text: m.text() }));
    page.on('response', (r) => session.responses.push(r));
    // An unanswered alert would stall the page; record and accept it so the
    // tests can check what was said.
    page.on('dialog', (d) => {
      session.dialogs.push({ type: d.type(), message: d.message() });
      d.accept().catch(() => {});
    });

    t.after(async () => {
      await context.close().catch(() => {});
      if (!options.expectPageErrors) session.assertNoPageErrors();
    });

    if (options.clock) {
      const { time = CLOCK_START, paused = true } = options.clock === true ? {} : options.clock;
      if (paused) {
        // pauseAt only moves forward, and the installed clock runs in real time
        // until it is paused: start it a minute early so the pause lands exactly
        // on `time` however slow the machine is.
        await page.clock.install({ time: time - 60_000 });
        await page.clock.pauseAt(time);
      } else {
        await page.clock.install({ time });
      }
    }
    if (options.navigate !== false) await session.goto();
    return session;
  };

  return rig;
}
