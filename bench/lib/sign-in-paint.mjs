// Tells from the screen's pixels whether the sign-in page is painted, the
// same way for any program showing it: the page is the brand gradient
// (#667eea to #764ba2) with a 500-pixel-wide white card in the middle, which
// fades in over 0.6 s. A screen row crossing the card's padding reads brand
// colour, then at least CARD_RUN near-white pixels, then brand colour again;
// no browser's own chrome (toolbars, focus rings, title bars) reads that way.
// Near-white means the card at nearly full opacity: the fade counts as part
// of painting the page, for every program alike.
import { sleep } from '../../tests/e2e/harness.mjs';

const CARD_RUN = 470;
// The card's padding alone gives about 45 such rows; a page half drawn
// (tiles, a card without its content) gives fewer.
const ROWS_NEEDED = 12;
const ROW_STEP = 2;

// Pixels are blue, green, red, unused.
const nearWhite = (p, i) => p[i] >= 240 && p[i + 1] >= 240 && p[i + 2] >= 240;
function brand(p, i) {
  const [b, g, r] = [p[i], p[i + 1], p[i + 2]];
  return r >= 90 && r <= 135 && g >= 65 && g <= 140 && b >= 150 && b - r >= 40;
}

function cardRow(pixels, rowStart, width) {
  let left = -1;
  let right = -1;
  for (let x = 0; x < width; x++) {
    if (brand(pixels, rowStart + x * 4)) {
      if (left < 0) left = x;
      right = x;
    }
  }
  if (right - left < CARD_RUN) return false;
  let run = 0;
  for (let x = left + 1; x < right; x++) {
    run = nearWhite(pixels, rowStart + x * 4) ? run + 1 : 0;
    if (run >= CARD_RUN) return true;
  }
  return false;
}

export function signInPagePainted({ pixels, width, height }) {
  let rows = 0;
  for (let y = 0; y < height; y += ROW_STEP) {
    if (cardRow(pixels, y * width * 4, width) && ++rows >= ROWS_NEEDED / ROW_STEP) return true;
  }
  return false;
}

// Polls the screen until the sign-in page shows; gives the moment it was
// seen (performance.now()), or throws after `timeout` ms or when `gone`
// settles first (the program ended).
export async function waitForSignInPage(screen, { interval = 40, timeout = 60000, gone } = {}) {
  const deadline = performance.now() + timeout;
  let ended = false;
  gone?.then(() => { ended = true; });
  for (;;) {
    if (signInPagePainted(await screen.grab())) return performance.now();
    if (ended) throw new Error('the program ended before it painted the sign-in page');
    if (performance.now() > deadline) throw new Error(`no sign-in page on the screen after ${timeout} ms`);
    await sleep(interval);
  }
}
