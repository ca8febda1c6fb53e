// The whole system: the real client under Xvfb against the reference service.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Driver, makeProfile, startDisplay, waitFor } from './harness.mjs';
import { builtServicePort, startService } from './service.mjs';

let screen;
let service;
before(async () => {
  screen = await startDisplay();
  if (builtServicePort()) service = await startService();
});
after(async () => {
  await service?.stop();
  await screen?.stop();
});

const visible = (id) => `const el = document.getElementById(${JSON.stringify(id)});
  return !!el && getComputedStyle(el).display !== 'none'`;

test('signs in through the page, runs pulled tasks to accepted results, and restores the session after a restart',
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async () => {
    const profile = await makeProfile();
    let nodeId;
    try {
      const first = await Driver.start(screen.display, profile);
      try {
        assert.equal(await first.execute(visible('login-page')), true);
        await first.type('#email', service.email);
        await first.type('#password', service.password);
        await first.click('#login-btn');

        await first.waitForScript(visible('main-page'), { timeout: 30000, what: 'the main page' });
        assert.equal(await first.execute(visible('login-page')), false);
        nodeId = await first.waitForScript('return localStorage.getItem("nodeId")', { what: 'a node id' });
        assert.ok(nodeId.length > 0);

        // The first pull runs at once; a task takes a few seconds to run and submit.
        const completed = await first.waitForScript(
          'const n = Number(document.getElementById("completed-tasks").textContent); return n >= 1 && n',
          { timeout: 90000, interval: 500, what: 'a completed task' });
        assert.ok(completed >= 1);

        // The service booked what the page counted.
        const token = await first.execute('return localStorage.getItem("token")');
        const history = await service.call('GET', '/users/earnings', { token });
        assert.equal(history.status, 200);
        assert.ok(history.body.data.earnings.length >= 1, JSON.stringify(history.body));

        await first.closeClientWindow(screen.display);
      } finally {
        await first.stop();
      }

      const second = await Driver.start(screen.display, profile);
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
