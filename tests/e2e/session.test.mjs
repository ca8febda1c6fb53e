// The whole system: the real client under Xvfb against the reference service.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { Driver, buildDir, findWindow, imageStats, makeProfile, screenshot, visible, waitFor } from './harness.mjs';
import { builtServicePort, useDisplayAndService } from './service.mjs';

const rig = useDisplayAndService();

test('signs in through the page, runs pulled tasks to checked and paid results, and restores the session after a restart',
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async () => {
    const profile = await makeProfile();
    let nodeId;
    try {
      const first = await Driver.start(rig.screen.display, profile);
      try {
        assert.equal(await first.execute(visible('login-page')), true);
        await first.signIn(rig.service.email, rig.service.password);
        assert.equal(await first.execute(visible('login-page')), false);
        nodeId = await first.waitForScript('return localStorage.getItem("nodeId")', { what: 'a node id' });
        assert.ok(nodeId.length > 0);

        // The first pull runs at once; a task takes a few seconds to run and submit.
        const completed = await first.waitForScript(
          'const n = Number(document.getElementById("completed-tasks").textContent); return n >= 1 && n',
          { timeout: 90000, interval: 500, what: 'a completed task' });
        assert.ok(completed >= 1);

        // Every task the page counted as completed ran its real workload: the
        // service checked its output and paid for it.
        const token = await first.execute('return localStorage.getItem("token")');
        const pageCompleted = await first.execute(
          'return window.globalTaskQueue.getCompletedTasks().map((t) => t.id)');
        assert.ok(pageCompleted.length >= 1);
        const history = await rig.service.call('GET', '/compute/tasks/history', { token });
        assert.equal(history.status, 200);
        const recorded = new Map(history.body.data.map((item) => [item.id, item]));
        for (const id of pageCompleted) {
          assert.ok(recorded.has(id), `${id} is not in ${JSON.stringify(history.body)}`);
          assert.ok(recorded.get(id).earnings > 0, `${id} was not paid: ${JSON.stringify(recorded.get(id))}`);
        }
        const earnings = await rig.service.call('GET', '/users/earnings', { token });
        assert.equal(earnings.status, 200);
        assert.ok(earnings.body.data.total > 0, JSON.stringify(earnings.body));
        const paidTasks = new Set(earnings.body.data.earnings
          .filter((e) => e.earnings_type === 'task_completion').map((e) => e.task_id));
        for (const id of pageCompleted) assert.ok(paidTasks.has(id), `no earning booked for ${id}`);

        // The dashboard's next refresh shows what the service booked.
        const shown = await first.waitForScript(
          'const n = Number(document.getElementById("total-earnings").textContent); return n > 0 && n',
          { timeout: 30000, interval: 500, what: 'a reward on the dashboard' });
        assert.ok(shown > 0);

        // The README's picture of the main window is this one: signed in, with
        // real tasks and earnings on the dashboard.
        const shots = path.join(buildDir, 'screenshots');
        await mkdir(shots, { recursive: true });
        const shot = await screenshot(rig.screen.display, await findWindow(rig.screen.display, await first.clientPid()),
          path.join(shots, 'main-window.png'));
        assert.ok((await imageStats(shot)).spread > 0.05, 'the main window screenshot is blank');

        await first.closeClientWindow(rig.screen.display);
      } finally {
        await first.stop();
      }

      const second = await Driver.start(rig.screen.display, profile);
      try {
        await second.waitForScript(visible('main-page'), { timeout: 30000, what: 'the restored main page' });
        assert.equal(await second.execute(visible('login-page')), false);
        assert.equal(await second.execute('return localStorage.getItem("nodeId")'), nodeId);
        // The restored session talks to the service again: the heartbeat marks it connected.
        await second.waitForScript('return document.getElementById("status-badge").textContent === "已连接"',
          { timeout: 30000, what: 'the connection badge' });
      } finally {
        await second.stop();
      }
    } finally {
      await profile.dispose();
    }
  });
