// The load figures in the real client: the dashboard's processor and memory
// figures are the machine's, and the performance tab's rings and bars follow them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import { after, before, test } from 'node:test';

import { Driver, makeProfile, sleep, startDisplay, waitFor } from './harness.mjs';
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

// Busy and total ticks of all processors together, from the summary line of /proc/stat.
function processorTicks() {
  const fields = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1, 9).map(Number);
  const total = fields.reduce((a, b) => a + b, 0);
  return { busy: total - fields[3] - fields[4], total };
}

function memoryPercent() {
  const info = Object.fromEntries(readFileSync('/proc/meminfo', 'utf8').split('\n')
    .map((line) => line.match(/^(\w+):\s+(\d+)/)).filter(Boolean).map((m) => [m[1], Number(m[2])]));
  return (info.MemTotal - info.MemAvailable) / info.MemTotal * 100;
}

// One lowest-priority busy loop per processor: the machine is fully busy
// whatever else runs on it, so the figure the client shows can be compared
// with /proc over slightly different intervals. Other work keeps its share.
function saturate() {
  const loops = os.cpus().map(() => spawn('nice', ['-n', '19', process.execPath, '-e', 'for (;;) {}'], { stdio: 'ignore' }));
  return async () => {
    await Promise.all(loops.map((child) => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve();
      else {
        child.once('exit', resolve);
        child.kill('SIGKILL');
      }
    })));
  };
}

const figure = (id) => `const text = document.getElementById(${JSON.stringify(id)}).textContent;
  return /^\\d+(\\.\\d)?%$/.test(text) ? parseFloat(text) : null`;

const refreshCount = 'logs.filter((l) => l.message.startsWith("系统状态更新 - CPU: ")).length';

test('the dashboard shows the machine\'s processor and memory use; the performance tab\'s rings and bars follow them',
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async () => {
    const profile = await makeProfile();
    let release = null;
    try {
      const driver = await Driver.start(screen.display, profile);
      try {
        await driver.signIn(service.email, service.password);

        release = saturate();
        await sleep(1500);
        // The dashboard refreshes every 5000 ms; compare its next figures
        // with /proc over the same stretch of time.
        const refreshes = await driver.execute(`return ${refreshCount}`);
        const start = processorTicks();
        await driver.waitForScript(`return ${refreshCount} > ${refreshes}`,
          { timeout: 15000, interval: 100, what: 'a dashboard refresh' });
        const end = processorTicks();
        const machineMemory = memoryPercent();
        const shownCpu = await driver.execute(figure('cpu-usage'));
        const shownMemory = await driver.execute(figure('memory-usage'));
        const machineCpu = (end.busy - start.busy) / (end.total - start.total) * 100;
        await release();
        release = null;

        assert.ok(shownCpu !== null && shownMemory !== null, `dashboard shows ${shownCpu} / ${shownMemory}`);
        assert.ok(Math.abs(shownCpu - machineCpu) <= 5, `processor: shown ${shownCpu}, /proc ${machineCpu.toFixed(1)}`);
        assert.ok(Math.abs(shownMemory - machineMemory) <= 3, `memory: shown ${shownMemory}, /proc ${machineMemory.toFixed(1)}`);

        // The performance tab: rings at the latest figures, a bar more every 2 s.
        await driver.click('.nav-item[data-tab="performance"]');
        const view = `const ring = (id) => [document.getElementById(id).textContent,
            document.getElementById(id).closest('.circular-progress').style.getPropertyValue('--progress')];
          return { bars: document.querySelectorAll('#cpu-trend-bars .chart-bar').length,
            memoryBars: document.querySelectorAll('#memory-trend-bars .chart-bar').length,
            cpu: ring('cpu-gauge-value'), memory: ring('memory-gauge-value'),
            rates: [document.getElementById('perf-download').textContent, document.getElementById('perf-upload').textContent],
            shown: getComputedStyle(document.getElementById('performance-tab')).display !== 'none' }`;
        const first = await driver.execute(view);
        const later = await waitFor(async () => {
          const now = await driver.execute(view);
          return now.bars >= Math.min(30, first.bars + 2) && now;
        }, { timeout: 15000, what: 'two more trend bars' });
        assert.equal(later.shown, true);
        assert.equal(later.memoryBars, later.bars);
        for (const [text, progress] of [later.cpu, later.memory]) {
          assert.match(text, /^\d+\.\d%$/);
          assert.equal(Number(progress), parseFloat(text));
        }
        assert.ok(Math.abs(parseFloat(later.memory[0]) - memoryPercent()) <= 3, `memory ring ${later.memory[0]}`);
        // The interface counters reach the page: rates are figures, not "—".
        for (const rate of later.rates) assert.match(rate, /^\d+\.\d$/);
      } finally {
        await driver.stop();
      }
    } finally {
      if (release) await release();
      await profile.dispose();
    }
  });
