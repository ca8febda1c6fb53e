// The whole page as it ships: every script index.html names is fetched and
// runs to its end, and none leaves an error behind. The scripts share one
// global scope, so a top-level name declared in two of them, or a file the
// server cannot find, silently drops a whole script (main.js loads last, and
// sign-in goes with it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, until, visiblePage } from './core-helpers.mjs';

const rig = useRig();

// A global each script publishes on window (or, as a dotted name, in its ZEQ
// namespace) once it has run to its end. The
// scripts that hold no code yet (a comment for a later issue) have none: they
// are checked as loaded without error. A script added to index.html needs a
// row here before this test passes.
const PUBLISHED = {
  'modules/logger.js': 'ZEQ.log',
  'modules/api.js': 'ZEQ.api',
  'modules/node.js': 'ZEQ.node',
  'modules/dashboard.js': 'ZEQ.dashboard',
  'modules/devtools.js': 'ZEQ.view',
  'modules/settings.js': 'ZEQ.settings',
  'modules/wallet.js': 'ZEQ.wallet',
  'modules/ai_assistant.js': 'ZEQ.assistant',
  'modules/analytics.js': 'ZEQ.analytics',
  'modules/notifications.js': 'ZEQ.notifications',
  'modules/tasks.js': 'ZEQ.tasks',
  'modules/scheduler.js': 'ZEQ.scheduler',
  'modules/automation.js': 'ZEQ.automation',
  'modules/diagnostics.js': 'ZEQ.diagnostics',
  'modules/sync.js': 'ZEQ.sync',
  'modules/plugins.js': 'ZEQ.plugins',
  // The one list of page globals ends here.
  'modules/auth.js': 'BackupRestoreSystem',
  'api-integration.js': 'automationService',
  'security-sandbox.js': 'auditService',
  'advanced-features.js': 'compressionService',
  'smart-features.js': 'notificationManager',
  'real-task-executor.js': 'executeRealTask',
  'performance-optimizer.js': 'PerformanceOptimizer',
  'performance-monitor.js': 'startPerformanceMonitoring',
  'css-charts.js': 'updatePerformanceCharts',
  'perf-updater.js': 'updatePerformanceData',
  'task-modules.js': 'TaskFields',
  'task-renderer.js': 'updateTaskDisplay',
  'task-processor.js': 'processPendingTasks',
  'task-history.js': 'loadTaskHistory',
  'earnings-modules.js': 'EarningsModules',
  'earnings-loader.js': 'loadEarningsData',
  'log-utils.js': 'updateLogStats',
  'dynamic-island.js': 'updateHeartbeatStatus',
  'settings-manager.js': 'clientSettings',
  'wallet-manager.js': 'loadWalletInfo',
  'referral-manager.js': 'loadReferralInfo',
  'diagnostics-manager.js': 'runFullDiagnostics',
  'notifications-manager.js': 'NotificationCenter',
  'updates-manager.js': 'checkForUpdates',
  'advanced-ui-handlers.js': 'createScheduledTask',
  'main.js': 'startClient',
};

// Each script element's load or error event, recorded from before the first
// script runs. A classic script's load event fires once it has been run.
function recordScriptEvents(page) {
  return page.addInitScript(() => {
    window.__scriptEvents = [];
    for (const type of ['load', 'error']) {
      // Element load events do not reach window, even while capturing.
      document.addEventListener(type, (event) => {
        if (event.target instanceof HTMLScriptElement) {
          window.__scriptEvents.push({ type, src: event.target.getAttribute('src') });
        }
      }, true);
    }
  });
}

function serveRestoredSession(service) {
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.replyAlways('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
  service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0, earnings: [] } } });
}

const STARTS = [
  { name: 'signed out', storage: {}, page: 'login-page', lastLog: '等待用户登录...' },
  {
    name: 'with a stored session',
    storage: { token: 'tok-p', user: { username: 'alice' }, nodeId: 'node-p' },
    serve: serveRestoredSession,
    page: 'main-page',
    lastLog: '检测到已登录，自动恢复会话',
  },
];

test('every script of index.html runs to its end without a page or console error', async (t) => {
  for (const start of STARTS) {
    const session = await openPaused(rig, t, {
      storage: start.storage,
      beforeLoad: async (page) => {
        await recordScriptEvents(page);
        if (start.serve) start.serve(rig.service);
      },
    });
    const { page } = session;
    await until(page, () => document.readyState === 'complete', undefined, { what: `${start.name}: page loaded` });
    assert.deepEqual(session.pageErrors.map((e) => e.message), [], `${start.name}: uncaught page errors`);

    const report = await page.evaluate((published) => {
      const scripts = [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src'));
      return scripts.map((src) => {
        const events = window.__scriptEvents.filter((e) => e.src === src).map((e) => e.type);
        const global = published[src];
        return {
          src,
          known: Object.prototype.hasOwnProperty.call(published, src),
          events,
          // A dotted name is a member of the core's namespace.
          published: global ? typeof global.split('.').reduce((o, k) => (o == null ? undefined : o[k]), window) !== 'undefined' : null,
        };
      });
    }, PUBLISHED);

    for (const script of report) {
      assert.ok(script.known, `${script.src} is new: add the global it publishes to the table`);
      assert.deepEqual(script.events, ['load'], `${start.name}: ${script.src} was not loaded and run`);
      if (script.published !== null) {
        assert.equal(script.published, true, `${start.name}: ${script.src} did not publish ${PUBLISHED[script.src]}`);
      }
    }
    assert.deepEqual(report.map((script) => script.src).sort(), Object.keys(PUBLISHED).sort(),
      `${start.name}: a script of the table is no longer loaded by index.html`);

    // The start-up went where it should, and said nothing on the console's error channel.
    await until(page, (message) => logs.some((entry) => entry.message === message), start.lastLog,
      { what: `${start.name}: start-up finished` });
    assert.deepEqual(await visiblePage(page), [start.page], start.name);
    const consoleErrors = session.consoleMessages.filter((m) => m.type === 'error').map((m) => m.text);
    assert.deepEqual(consoleErrors, [], `${start.name}: console errors`);
  }
});
