// The long benchmarks' clock and table: a sample every so many seconds for so
// many minutes, printed as fixed-width columns.
import { sleep } from '../../tests/e2e/harness.mjs';

// Yields { index, at } (at: minutes since the first sample) on schedule,
// from 0 to `minutes` inclusive; a slow sample delays only itself.
export async function* sampleTimes(minutes, intervalSeconds) {
  const started = Date.now();
  for (let index = 0; ; index++) {
    const due = started + index * intervalSeconds * 1000;
    if (due > started + minutes * 60000) return;
    await sleep(Math.max(0, due - Date.now()));
    yield { index, at: (Date.now() - started) / 60000 };
  }
}

// A printer of rows whose cells are right-aligned to the given widths.
export function columns(widths) {
  return (cells) => cells.map((cell, i) => String(cell).padStart(widths[i])).join(' ');
}
