// Desktop notifications (modules/notifications.js), and the start-up of the smart
// services in smart-features.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, untilConsole } from './core-helpers.mjs';

const rig = useRig();

const ICON = '/assets/dorvan.svg';

// Replaces the platform's notifications with a recorder before the page
// loads: each notification built is kept in window.__shown, and the
// permission request answers `answer` ("throw" makes it reject). With
// `refuse` the platform grants the permission but throws on every notification.
function fakeNotifications(page, answer, { refuse = false } = {}) {
  return page.addInitScript(({ answer, refuse }) => {
    window.__shown = [];
    window.__permissionRequests = 0;
    window.Notification = class extends EventTarget {
      constructor(title, options) {
        if (refuse) throw new TypeError('Illegal constructor');
        super();
        this.title = title;
        this.options = options;
        window.__shown.push(this);
      }

      static requestPermission() {
        window.__permissionRequests += 1;
        return answer === 'throw' ? Promise.reject(new Error('blocked')) : Promise.resolve(answer);
      }
    };
  }, { answer, refuse });
}

// Counts the notifications the page builds while leaving the platform's own
// Notification (and its permission handling) in place.
function countRealNotifications(page) {
  return page.addInitScript(() => {
    window.__shown = [];
    const Platform = window.Notification;
    window.Notification = class extends Platform {
      constructor(title, options) {
        super(title, options);
        window.__shown.push({ title, body: options.body, tag: options.tag });
      }
    };
  });
}

function activeTab(page) {
  return page.evaluate(() => document.querySelector('.tab-content.active')?.id);
}


test('at load the three services are published, permission is asked once and the console says so', async (t) => {
  const session = await openPaused(rig, t, { beforeLoad: (p) => fakeNotifications(p, 'granted') });
  const { page } = session;

  await untilConsole(session, '• 备份恢复: ✅');
  const texts = session.consoleMessages.map((m) => m.text);
  const first = texts.indexOf('✨ 智能功能模块已加载');
  assert.notEqual(first, -1);
  assert.deepEqual(texts.slice(first + 1, first + 11), [
    '• AI助手: ✅', '• 快捷键系统: ✅', '• 全局搜索: ✅', '• 数据分析: ✅', '• 通知管理: ✅',
    '• 任务模板: ✅', '• 定时任务: ✅', '• 节能模式: ✅', '• 网络监控: ✅', '• 备份恢复: ✅',
  ]);

  assert.deepEqual(await page.evaluate(() => [
    aiAssistant instanceof AIAssistant,
    dataAnalytics instanceof DataAnalytics,
    notificationManager instanceof NotificationManager,
    window.__permissionRequests,
    notificationManager.permission,
  ]), [true, true, true, 1, 'granted']);
});

test('each notification carries its texts, and a click brings the window forward and runs its action', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: (p) => fakeNotifications(p, 'granted') });
  await page.evaluate(() => {
    window.__focused = 0;
    window.focus = () => { window.__focused += 1; };
  });

  const cases = [
    {
      call: ['notifyTaskComplete', 'task-7', '0.0200'],
      title: '任务完成', options: { body: '任务 task-7 已完成\n收益: ¥0.0200', tag: 'task-complete', icon: ICON, badge: ICON },
      tabAfterClick: 'tasks-tab',
    },
    {
      call: ['notifyEarnings', '1.5000'],
      title: '收益到账', options: { body: '+¥1.5000 ZEQ Token', tag: 'earnings', icon: ICON, badge: ICON },
      tabAfterClick: 'earnings-tab',
    },
    {
      call: ['notifyWarning', '磁盘空间不足'],
      title: '⚠️ 警告', options: { body: '磁盘空间不足', tag: 'warning', requireInteraction: true, icon: ICON, badge: ICON },
      tabAfterClick: 'dashboard-tab',
    },
  ];
  for (const c of cases) {
    await page.evaluate(() => { switchTab('dashboard'); window.__focused = 0; window.__shown = []; });
    const [method, ...args] = c.call;
    const shown = await page.evaluate(([m, a]) => {
      const returned = notificationManager[m](...a);
      return { returned: returned === window.__shown[0], all: window.__shown.map((n) => ({ title: n.title, options: n.options })) };
    }, [method, args]);
    assert.deepEqual(shown, { returned: true, all: [{ title: c.title, options: c.options }] }, method);

    assert.equal(await activeTab(page), 'dashboard-tab');
    await page.evaluate(() => window.__shown[0].dispatchEvent(new Event('click')));
    assert.equal(await page.evaluate(() => window.__focused), 1, method);
    assert.equal(await activeTab(page), c.tabAfterClick, method);
  }

  // The icon is an image the bundle really carries (an unknown path would
  // fall back to the start page).
  assert.equal(await page.evaluate(async (u) => (await fetch(u)).headers.get('content-type'), ICON), 'image/svg+xml');
});

test('options given to send replace the icon and badge', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: (p) => fakeNotifications(p, 'granted') });
  const options = await page.evaluate(() => {
    notificationManager.send('节能模式', { body: '已启用节能模式，降低资源消耗', icon: '/assets/javascript.svg' });
    return window.__shown[0].options;
  });
  assert.deepEqual(options, { body: '已启用节能模式，降低资源消耗', icon: '/assets/javascript.svg', badge: ICON });
});

test('without granted permission nothing is shown and the console says why', async (t) => {
  for (const answer of ['denied', 'default']) {
    const session = await openPaused(rig, t, { beforeLoad: (p) => fakeNotifications(p, answer) });
    const { page } = session;
    const returned = await page.evaluate(() => [
      notificationManager.notifyTaskComplete('task-1', '0.0010'),
      notificationManager.notifyEarnings('1.0000'),
      notificationManager.notifyWarning('x'),
    ]);
    assert.deepEqual(returned, [null, null, null], answer);
    assert.equal(await page.evaluate(() => window.__shown.length), 0, answer);
    await untilConsole(session, '通知权限未授予', { nth: 3 });
  }
});

test('the browser\'s own notifications: shown only once the context grants the permission', async (t) => {
  for (const granted of [false, true]) {
    const session = await openPaused(rig, t, { navigate: false });
    if (granted) await session.context.grantPermissions(['notifications'], { origin: session.site.origin });
    await countRealNotifications(session.page);
    await session.goto();
    const { page } = session;

    await page.waitForFunction(() => notificationManager.permission !== 'default');
    const shown = await page.evaluate(() => {
      notificationManager.notifyTaskComplete('task-9', '0.0062');
      return window.__shown;
    });
    assert.deepEqual(shown, granted ? [{ title: '任务完成', body: '任务 task-9 已完成\n收益: ¥0.0062', tag: 'task-complete' }] : [],
      `granted: ${granted}`);
  }
});

test('a platform without notifications, or a refused permission request, leaves the page working', async (t) => {
  const setups = [
    ['absent', (p) => p.addInitScript(() => { delete window.Notification; })],
    ['request rejects', (p) => fakeNotifications(p, 'throw')],
  ];
  for (const [name, setup] of setups) {
    const session = await openPaused(rig, t, { beforeLoad: setup });
    const { page } = session;
    await untilConsole(session, '• 通知管理: ✅');
    assert.deepEqual(await page.evaluate(async () => [
      await notificationManager.requestPermission(),
      notificationManager.notifyTaskComplete('task-1', '0.0010'),
    ]), ['default', null], name);
    await untilConsole(session, '通知权限未授予');
    // Having no notifications is a platform's normal state, not a failure.
    const warned = session.consoleMessages.some((m) => m.text.startsWith('通知权限请求失败'));
    assert.equal(warned, name === 'request rejects', name);
  }
});

test('a notification the platform refuses to build does not fail its caller', async (t) => {
  const session = await openPaused(rig, t, { beforeLoad: (p) => fakeNotifications(p, 'granted', { refuse: true }) });
  assert.equal(await session.page.evaluate(() => notificationManager.notifyTaskComplete('task-1', '0.0010')), null);
  await untilConsole(session, '通知显示失败');
});
