// Memory soak: the client signed in against the reference service under Xvfb,
// left to work for half an hour. Every 30 s it samples the resident memory of
// the whole process tree (the program, its web and network processes) and,
// through the page, the element count, the task lists and the log, and prints
// them as a table. At the end it gives the growth over the last ten minutes in
// MiB per minute, as the least-squares slope of the samples in that stretch.
//
// Run it through scripts/soak (make soak): it needs a private network
// namespace for the service port the client was built for.
import { memorySnapshot, pageState, startSignedInClient } from './lib/client-run.mjs';
import { columns, sampleTimes } from './lib/sampling.mjs';
import { slope } from './lib/stats.mjs';

const minutes = Number(process.env.ZEQ_SOAK_MINUTES || 30);
const intervalSeconds = Number(process.env.ZEQ_SOAK_INTERVAL || 30);
const tailMinutes = Math.min(10, minutes);
const MiB = 1024;

const mib = (kib) => (kib / MiB).toFixed(1);

console.log(`memory soak: ${minutes} min, a sample every ${intervalSeconds} s`
  + ' (ZEQ_SOAK_MINUTES and ZEQ_SOAK_INTERVAL change them)');
const run = await startSignedInClient();
const samples = [];
try {
  const row = columns([6, 9, 8, 9, 8, 9, 5, 4, 6, 7, 5, 8]);
  console.log(row(['min', 'tree RSS', 'web RSS', 'web priv', 'net RSS', 'elements', 'wait', 'run', 'done', 'failed', 'logs', 'counted']));
  for await (const { at } of sampleTimes(minutes, intervalSeconds)) {
    const memory = memorySnapshot(run.pid);
    const web = memory.processes.find((p) => p.name.startsWith('WebKitWebProces'));
    const net = memory.processes.find((p) => p.name.startsWith('WebKitNetworkPr'));
    const page = await pageState(run.driver);
    samples.push({ at, rss: memory.rss, page });
    console.log(row([
      at.toFixed(1), mib(memory.rss), web ? mib(web.rss) : '-', web ? mib(web.private) : '-', net ? mib(net.rss) : '-',
      page.elements ?? '-', page.waiting ?? '-', page.running ?? '-', page.completed ?? '-', page.failed ?? '-',
      page.logs ?? '-', page.done ?? '-',
    ]) + (page.error ? `  page: ${page.error}` : ''));
  }
} finally {
  await run.stop();
}

const last = samples.at(-1);
const tail = samples.filter((s) => s.at >= last.at - tailMinutes - 1e-9);
const perMinute = slope(tail.map((s) => ({ x: s.at, y: s.rss / MiB })));
const endToEnd = (last.rss - tail[0].rss) / MiB / Math.max(last.at - tail[0].at, 1e-9);
const elementsPerMinute = slope(tail.filter((s) => s.page.elements !== undefined)
  .map((s) => ({ x: s.at, y: s.page.elements })));
console.log(`growth of the tree's RSS over the last ${tailMinutes} min: ${perMinute.toFixed(2)} MiB/min`
  + ` (least squares; first to last sample ${endToEnd.toFixed(2)} MiB/min); goal below 1 MiB/min`);
console.log(`elements over the same stretch: ${elementsPerMinute.toFixed(1)} per minute`);
