// Background services: heartbeat, task pull, manual pull, dashboard refresh,
// their timers, and the automation service of a restored session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import {
  openMachine, logLines, fetchesTo, stubTaskPipeline, runSettled,
} from './core-helpers.mjs';

const rig = useRig();
const GiB = 1024 * 1024 * 1024;

function setNode(page, id) {
  return page.evaluate((value) => { nodeId = value; }, id);
}

function island(page) {
  return page.evaluate(() => {
    const dot = document.getElementById('node-pulse');
    return {
      text: document.getElementById('heartbeat-status').textContent,
      dot: [dot.style.background, dot.style.boxShadow],
    };
  });
}

const GREEN_DOT = ['rgb(16, 185, 129)', 'rgb(16, 185, 129) 0px 0px 8px'];
const RED_DOT = ['rgb(239, 68, 68)', 'rgb(239, 68, 68) 0px 0px 8px'];

test('a heartbeat sends the figures on show and reports its outcome to the log, the badge and the island', async (t) => {
  const cases = [
    {
      figures: ['42.5%', '25.0%'], answer: { json: { success: true } }, badgeBefore: false,
      load: 42.5, free: Math.floor(4 * GiB * 75 / 100),
      log: ['INFO', '心跳发送成功 - CPU: 42.5%, 内存: 25.0%'], badge: '已连接', island: { text: '心跳正常', dot: GREEN_DOT },
    },
    {
      // Right after sign-in the dashboard still shows its initial figures.
      figures: ['0%', '0%'], answer: { json: { success: true } }, badgeBefore: false,
      load: 0, free: 4 * GiB,
      log: ['INFO', '心跳发送成功 - CPU: 0.0%, 内存: 0.0%'], badge: '已连接', island: { text: '心跳正常', dot: GREEN_DOT },
    },
    {
      figures: ['--', 'n/a'], answer: { json: { success: false, error: 'busy' } }, badgeBefore: true,
      load: 0, free: 4 * GiB,
      log: ['WARN', '心跳发送失败'], badge: '已连接', island: { text: '心跳异常', dot: RED_DOT },
    },
    {
      figures: ['30.0%', '50.0%'], answer: { status: 429, json: {} }, badgeBefore: true,
      load: 30, free: Math.floor(4 * GiB * 50 / 100),
      log: ['ERROR', '心跳失败: 请求过于频繁，请60秒后重试'], badge: '未连接', island: { text: '心跳异常', dot: RED_DOT },
    },
  ];
  const { page, service } = await openMachine(rig, t);
  await setNode(page, 'node-h');
  for (const [i, c] of cases.entries()) {
    service.reply('POST', '/compute/clients/heartbeat', c.answer);
    // Badge and island start from the other state, so a change shows.
    await page.evaluate(({ figures, badgeBefore, healthy }) => {
      document.getElementById('cpu-usage').textContent = figures[0];
      document.getElementById('memory-usage').textContent = figures[1];
      updateStatusBadge(badgeBefore);
      updateHeartbeatStatus(!healthy);
    }, { ...c, healthy: c.island.text === '心跳正常' });
    await page.evaluate(() => sendHeartbeat());

    const beat = service.requestsTo('POST', '/compute/clients/heartbeat')[i];
    assert.deepEqual(beat.body, {
      nodeId: 'node-h', status: 'online', last_heartbeat: new Date(CLOCK_START).toISOString(),
      current_load: c.load, memory_free: c.free, memory_total: 4 * GiB, compute_power: 200, runningTasks: [],
    }, c.log[1]);
    assert.deepEqual((await logLines(page)).at(-1), c.log);
    assert.equal(await page.textContent('#status-badge'), c.badge, c.log[1]);
    assert.deepEqual(await island(page), c.island, c.log[1]);
  }
});

test('without a node id the heartbeat and the pull send nothing and log nothing', async (t) => {
  const session = await openMachine(rig, t);
  const { page, service } = session;
  const before = (await logLines(page)).length;
  await page.evaluate(async () => { await sendHeartbeat(); await pullTasks(); });
  assert.equal((await logLines(page)).length, before);
  assert.equal(service.requestsTo('POST', '/compute/clients/heartbeat').length, 0);
  assert.equal(service.requestsTo('GET', '/compute/tasks/pull').length, 0);
  const lines = session.consoleMessages.map((m) => m.text);
  assert.ok(lines.includes('⚠️  节点未注册，跳过心跳'));
  assert.ok(lines.includes('⚠️  节点未注册，跳过任务拉取'));
});

const TWO_TASKS = [{ id: 't1', task_type: 'compute' }, { id: 't2', task_type: 'hash_calculation' }];

test('a pull hands the tasks of either reply shape to the queue, redraws once and starts the loop', async (t) => {
  const cases = [
    { reply: { success: true, data: TWO_TASKS }, ids: ['t1', 't2'] },
    { reply: { success: true, data: { tasks: TWO_TASKS } }, ids: ['t1', 't2'] },
    // Entries that are not task objects are passed over; the others still arrive.
    { reply: { success: true, data: [null, TWO_TASKS[0], 'junk', TWO_TASKS[1]] }, ids: ['t1', 't2'] },
  ];
  const { page, service } = await openMachine(rig, t);
  for (const c of cases) {
    await stubTaskPipeline(page);
    await setNode(page, 'node-p');
    service.reply('GET', '/compute/tasks/pull', { json: c.reply });
    await page.evaluate(() => pullTasks());
    const pipeline = await page.evaluate(() => window.__pipeline);
    assert.deepEqual(pipeline.added.map((task) => task.id), c.ids);
    assert.deepEqual([pipeline.displays, pipeline.processRuns], [1, 1]);
    assert.deepEqual((await logLines(page)).slice(-4).map(([, m]) => m), [
      '正在拉取任务...', '拉取到 2 个任务', '任务加入队列: t1 (compute)', '任务加入队列: t2 (hash_calculation)',
    ]);
  }
});

test('a pull that brings nothing, is refused or fails leaves the queue alone', async (t) => {
  const cases = [
    { answer: { json: { success: true } }, log: ['SUCCESS', '拉取到 0 个任务'] },
    { answer: { json: { success: true, data: { tasks: 'none' } } }, log: ['SUCCESS', '拉取到 0 个任务'] },
    { answer: { json: { success: false, error: 'no tasks' } }, log: ['INFO', '暂无可执行任务'] },
    { answer: { status: 429, json: {} }, log: ['ERROR', '拉取任务失败: 请求过于频繁，请60秒后重试'] },
  ];
  const { page, service } = await openMachine(rig, t);
  await stubTaskPipeline(page);
  await setNode(page, 'node-p');
  for (const c of cases) {
    service.reply('GET', '/compute/tasks/pull', c.answer);
    await page.evaluate(() => pullTasks());
    assert.deepEqual((await logLines(page)).at(-1), c.log);
  }
  assert.deepEqual(await page.evaluate(() => window.__pipeline), { added: [], displays: 0, processRuns: 0 });
});

test('pulled tasks reach the real task queue', async (t) => {
  const { page, service } = await openMachine(rig, t);
  await setNode(page, 'node-q');
  service.reply('GET', '/compute/tasks/pull', { json: { success: true, data: { tasks: TWO_TASKS } } });
  await page.evaluate(() => pullTasks());
  const queued = await page.evaluate(() => {
    const q = window.globalTaskQueue;
    return [...q.getRunningTasks(), ...q.getWaitingTasks()].map((task) => task.id).sort();
  });
  assert.deepEqual(queued, ['t1', 't2']);
});

test('the pull names the node in its query, encoded', async (t) => {
  const { page, service } = await openMachine(rig, t);
  await stubTaskPipeline(page);
  await setNode(page, 'dorvan-Linux x86_64-1&x=2#y');
  service.reply('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
  await page.evaluate(() => pullTasks());
  const [pull] = service.requestsTo('GET', '/compute/tasks/pull');
  assert.deepEqual(pull.query, { nodeId: 'dorvan-Linux x86_64-1&x=2#y' });
});

test('the manual pull ends with an alert, also without a node id', async (t) => {
  const session = await openMachine(rig, t);
  const { page, service } = session;
  await stubTaskPipeline(page);
  await page.evaluate(() => manualPullTasks());
  await setNode(page, 'node-m');
  service.reply('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
  await page.evaluate(() => manualPullTasks());
  assert.deepEqual(session.dialogs.map((d) => [d.type, d.message]),
    [['alert', '任务拉取请求已发送'], ['alert', '任务拉取请求已发送']]);
  assert.equal(service.requestsTo('GET', '/compute/tasks/pull').length, 1);
  assert.deepEqual((await logLines(page)).at(-1), ['SUCCESS', '拉取到 0 个任务']);
});

// Stand-ins for the earnings pane's figures until that pane carries them.
function addEarningsFigures(page) {
  return page.evaluate(() => {
    for (const id of ['total-earnings-detail', 'today-earnings']) {
      if (!document.getElementById(id)) {
        const span = document.createElement('span');
        span.id = id;
        document.getElementById('earnings-tab').appendChild(span);
      }
    }
  });
}

function figures(page) {
  return page.evaluate(() => ['total-earnings', 'total-earnings-detail', 'today-earnings', 'cpu-usage', 'memory-usage']
    .map((id) => document.getElementById(id).textContent));
}

test('the dashboard refresh shows the system rows as text, the earnings and today\'s share, and no load figures without a host', async (t) => {
  const { page, service } = await openMachine(rig, t);
  await addEarningsFigures(page);
  await setNode(page, '<b>node</b>-0123456789abcdefghij');
  service.reply('GET', '/users/earnings', { json: { success: true, data: {
    total: 12.5,
    earnings: [
      { created_at: '2024-06-01T07:00:00Z', amount: 1.25 },
      { created_at: '2024-05-31T23:59:59Z', amount: 5 },
      { created_at: '2024-06-01T00:00:01Z' },
      { created_at: '2024-06-01T06:00:00Z', amount: 0.5 },
    ],
  } } });
  await page.evaluate(() => loadDashboardData());

  const rows = await page.evaluate(() => [...document.querySelectorAll('#system-info .system-info-row')]
    .map((row) => [...row.children].map((c) => c.textContent)));
  assert.deepEqual(rows, [
    ['CPU 核心', '2 核'], ['内存容量', '4 GB'], ['运行平台', 'Linux x86_64'], ['节点 ID', '<b>node</b>-01234567...'],
  ]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#system-info b').length), 0);

  const [total, detail, today, cpu, memory] = await figures(page);
  assert.deepEqual([total, detail, today], ['12.5000', '12.5000', '1.7500']);
  // This page has no host to measure the machine's load (load-figures.test.mjs has one).
  assert.deepEqual([cpu, memory], ['—', '—']);
  assert.deepEqual((await logLines(page)).slice(-2), [
    ['SUCCESS', '收益加载成功: 12.5000 ZEQ'], ['INFO', '系统状态更新 - CPU: —, 内存: —'],
  ]);
});

test('earnings replies: top-level fields, a total sent as text, a refusal, a failed call', async (t) => {
  const cases = [
    { answer: { json: { success: true, total: 2, earnings: [{ created_at: '2024-06-01T01:00:00Z', amount: 2 }] } },
      shown: ['2.0000', '2.0000', '2.0000'], log: ['SUCCESS', '收益加载成功: 2.0000 ZEQ'] },
    { answer: { json: { success: true, data: { total: '12.5' } } },
      shown: ['0.0000', 'prev', 'prev'], log: ['WARN', '收益数据暂时无法加载'] },
    { answer: { json: { success: true, data: { total: 1, earnings: [{ created_at: '2024-06-01T01:00:00Z', amount: '3' }] } } },
      shown: ['0.0000', 'prev', 'prev'], log: ['WARN', '收益数据暂时无法加载'] },
    { answer: { json: { success: false, total: 99 } }, shown: ['prev', 'prev', 'prev'], log: null },
    { answer: { status: 429, json: {} }, shown: ['0.0000', 'prev', 'prev'], log: ['WARN', '收益数据暂时无法加载'] },
  ];
  const { page, service } = await openMachine(rig, t);
  await addEarningsFigures(page);
  for (const c of cases) {
    await page.evaluate(() => ['total-earnings', 'total-earnings-detail', 'today-earnings']
      .forEach((id) => { document.getElementById(id).textContent = 'prev'; }));
    service.reply('GET', '/users/earnings', c.answer);
    await page.evaluate(() => loadDashboardData());
    assert.deepEqual((await figures(page)).slice(0, 3), c.shown, JSON.stringify(c.answer));
    const messages = (await logLines(page)).slice(-2);
    assert.equal(messages[1][1].startsWith('系统状态更新 - CPU: '), true);
    if (c.log) assert.deepEqual(messages[0], c.log);
    else assert.equal(messages[0][1].startsWith('收益'), false);
  }
});

test('the timers: heartbeat and pull at once and every 30 000 ms, the dashboard every 5000 ms; a restart replaces the first two', async (t) => {
  const { page } = await openMachine(rig, t, {
    storage: { token: 'tok', user: { username: 'u' }, nodeId: 'node-t' },
    beforeLoad: () => {
      rig.service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
      rig.service.replyAlways('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
      rig.service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0 } } });
    },
  });
  // The automation service of the restored session sends its own heartbeat
  // (without last_heartbeat) and pulls by POST; only main.js's are counted.
  const at = async (path, method) => (await fetchesTo(page, path, method))
    .filter((f) => path !== '/compute/clients/heartbeat' || f.body.includes('last_heartbeat'))
    .map((f) => f.at - CLOCK_START);
  // The earnings view's own load a second after the restore asks the same
  // endpoint; only the dashboard's refreshes are counted here.
  await page.evaluate(() => { window.loadEarningsData = () => {}; });
  await runSettled(page, 60000);
  assert.deepEqual(await at('/compute/clients/heartbeat'), [0, 30000, 60000]);
  assert.deepEqual(await at('/compute/tasks/pull', 'GET'), [0, 30000, 60000]);
  assert.deepEqual(await at('/users/earnings'),
    [0, 5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000, 55000, 60000]);

  await runSettled(page, 10000);
  await page.evaluate(() => startBackgroundServices());
  await runSettled(page, 30000);
  assert.deepEqual((await at('/compute/clients/heartbeat')).slice(3), [70000, 100000]);
  assert.deepEqual((await at('/compute/tasks/pull', 'GET')).slice(3), [70000, 100000]);
});

test('a restored session without a node id skips heartbeat and pull and shows 未注册...', async (t) => {
  const { page, service } = await openMachine(rig, t, {
    storage: { token: 'tok', user: { username: 'u' } },
    beforeLoad: () => rig.service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0 } } }),
  });
  await page.clock.runFor(30000);
  assert.equal(service.requestsTo('POST', '/compute/clients/heartbeat').length, 0);
  assert.equal(service.requestsTo('GET', '/compute/tasks/pull').length, 0);
  const nodeRow = await page.evaluate(() => document.querySelector('#system-info .system-info-row:last-child').textContent);
  assert.equal(nodeRow, '节点 ID未注册...');
});
