// The diagnostics view in the real host against the reference service: the
// network and API checks show the round trips they measured, the summary
// carries the network figure, and with the service stopped both checks fail
// and the summary says so.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Driver, makeProfile } from './harness.mjs';
import { builtServicePort, useDisplayAndService } from './service.mjs';

const rig = useDisplayAndService();

// Runs the full diagnostics from the pane's button and reads the rows and summary once it ends.
async function runDiagnostics(driver) {
  await driver.click('#diag-run-btn');
  return driver.waitForScript(`
    const button = document.getElementById('diag-run-btn');
    const rows = [...document.querySelectorAll('#diagnostic-items .diag-row')];
    if (button.disabled || rows.length !== 8) return false;
    const text = (id) => document.getElementById(id).textContent;
    return {
      rows: Object.fromEntries(rows.map((row) => [row.querySelector('.diag-name').textContent,
        [row.querySelector('.diag-badge').textContent, row.querySelector('.diag-detail').textContent]])),
      status: text('diag-network-status'), latency: text('diag-network-latency'), caption: text('diag-system-caption'),
    };`, { timeout: 60000, interval: 250, what: 'a finished diagnostics run' });
}

test('diagnostics measure the real service, and fail when it is gone',
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async () => {
    const profile = await makeProfile();
    const driver = await Driver.start(rig.screen.display, profile);
    try {
      await driver.submitSignIn(rig.service.email, rig.service.password);
      await driver.waitForScript('return Boolean(localStorage.getItem("nodeId"))', { timeout: 60000, what: 'signing in' });
      await driver.execute('switchTab("diagnostics")');

      const up = await runDiagnostics(driver);
      const [networkBadge, networkDetail] = up.rows['网络连接'];
      assert.equal(networkBadge, '✅ 通过', networkDetail);
      const latency = Number(/^延迟: (\d+)ms$/.exec(networkDetail)?.[1]);
      assert.ok(Number.isInteger(latency) && latency < 1000, networkDetail);
      assert.equal(up.latency, `${latency}ms`);
      assert.equal(up.status, '正常');
      const [apiBadge, apiDetail] = up.rows['API连接'];
      assert.equal(apiBadge, '✅ 通过', apiDetail);
      assert.match(apiDetail, /^响应时间: \d+ms$/);

      await rig.service.stop();
      const down = await runDiagnostics(driver);
      assert.deepEqual(down.rows['网络连接'], ['❌ 失败', '延迟: 无法连接']);
      assert.equal(down.rows['API连接'][0], '❌ 失败');
      assert.equal(down.status, '异常');
      assert.notEqual(down.caption, '所有检查通过');
    } finally {
      await driver.stop();
      await profile.dispose();
    }
  });
