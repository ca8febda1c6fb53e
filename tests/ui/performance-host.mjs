// A host bridge whose machine figures the test changes as it goes, for the
// load-figure and performance-view tests. Not a test file.
import { openPaused, until } from './core-helpers.mjs';

const GiB = 1024 ** 3;

// A get_system_info answer: processor use, memory in GiB and the interface
// counters in bytes. With `perMs` ({ received, sent } bytes per millisecond)
// the counters grow with the page clock, so any two readings give that rate.
export function machineFacts({ cpu = 12.5, usedGiB = 3, totalGiB = 4, received = 0, sent = 0, perMs } = {}) {
  return {
    ...(perMs ? { perMs } : {}),
    cpu_cores: 6, cpu_usage: cpu, hostname: 'box',
    memory_free: (totalGiB - usedGiB) * GiB, memory_total: totalGiB * GiB,
    memory_usage: usedGiB / totalGiB * 100, memory_used: usedGiB * GiB,
    network_received_bytes: received, network_sent_bytes: sent, platform: 'linux',
  };
}

// Installs the bridge before the page loads. It answers get_system_info with
// window.__hostAnswer as it is at the call ({ fail } rejects) and records the
// page-clock time of each call in window.__hostCalls.
export function installHost(page, first = machineFacts()) {
  return page.addInitScript((answer) => {
    window.__hostAnswer = answer;
    window.__hostCalls = [];
    const invoke = (cmd) => {
      window.__hostCalls.push({ cmd, at: Date.now() });
      if (cmd !== 'get_system_info') return Promise.reject(`unknown command ${cmd}`);
      const now = window.__hostAnswer;
      if (now && now.fail) return Promise.reject(now.fail);
      const answer = JSON.parse(JSON.stringify(now));
      if (answer.perMs) {
        answer.network_received_bytes += answer.perMs.received * Date.now();
        answer.network_sent_bytes += answer.perMs.sent * Date.now();
        delete answer.perMs;
      }
      return Promise.resolve(answer);
    };
    Object.defineProperty(window, '__ZEQ__', { value: Object.freeze({ invoke }) });
  }, first);
}

export function setHostAnswer(page, answer) {
  return page.evaluate((a) => { window.__hostAnswer = a; }, answer);
}

// The page opened on a paused clock, with a host (unless `host` is false).
export async function openPerformance(rig, t, { host = machineFacts(), beforeLoad, ...options } = {}) {
  return openPaused(rig, t, {
    ...options,
    beforeLoad: async (page) => {
      if (host) await installHost(page, host);
      if (beforeLoad) await beforeLoad(page);
    },
  });
}

// Texts of the elements with these ids.
export function texts(page, ids) {
  return page.evaluate((list) => list.map((id) => document.getElementById(id).textContent), ids);
}

// Moves the clock on and waits until `ready` (page function) holds.
export async function tickUntil(page, ms, ready, arg, what) {
  await page.clock.runFor(ms);
  return until(page, ready, arg, { what });
}
