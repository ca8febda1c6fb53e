// A page clock for runs of many simulated hours. Not a test file itself.
//
// Playwright's paused clock fires the page's timers one after another and
// lets the page take a turn between two of them with a setTimeout of 0,
// which the engine stretches to 4 ms once such calls nest: an hour of this
// client holds some 25 000 timers, so a simulated hour would cost minutes.
// Here the turn is a message-channel task instead (no stretch), and it waits
// while the page has real work in flight (a request, the reading of a reply,
// a digest), so that work takes no simulated time: no reply arrives after
// the page's own time-out for it has passed only because the clock raced.

/** Before the page loads: tracks the page's real asynchronous work. */
export function trackRealWork(page) {
  return page.addInitScript(() => {
    const pending = new Set();
    window.__realWork = { pending, started: 0 };
    const track = (promise) => {
      window.__realWork.started += 1;
      pending.add(promise);
      const done = () => { pending.delete(promise); };
      promise.then(done, done);
      return promise;
    };
    const realFetch = window.fetch;
    window.fetch = function (...args) { return track(realFetch.apply(this, args)); };
    for (const name of ['json', 'text', 'arrayBuffer', 'blob']) {
      const real = Response.prototype[name];
      Response.prototype[name] = function (...args) { return track(real.apply(this, args)); };
    }
    for (const name of ['digest', 'encrypt', 'decrypt', 'generateKey', 'importKey', 'exportKey']) {
      const real = SubtleCrypto.prototype[name];
      SubtleCrypto.prototype[name] = function (...args) { return track(real.apply(this, args)); };
    }
  });
}

/**
 * After the clock is installed and the page loaded: makes the clock's turns
 * wait for the tracked work. Returns false when Playwright's clock no longer
 * has the seam used here.
 */
export function holdClockForRealWork(page, { patienceMs = 30000 } = {}) {
  return page.evaluate((patience) => {
    const controller = window.__pwClock && window.__pwClock.controller;
    const embedder = controller && controller._embedder;
    if (!embedder || typeof embedder.setTimeout !== 'function' || !window.__realWork) return false;
    const realTimer = embedder.setTimeout;
    const { pending } = window.__realWork;
    window.__realWork.abandoned = 0;
    const channel = new MessageChannel();
    const turns = [];
    channel.port1.onmessage = () => turns.shift()();
    const turn = (fn) => { turns.push(fn); channel.port2.postMessage(null); };
    // Work that never settles must not hang the run: after `patience` of real
    // time the clock goes on and the test sees the count.
    const settledOrAbandoned = (work) => new Promise((resolve) => {
      const cancel = realTimer(() => {
        window.__realWork.abandoned += work.length;
        work.forEach((promise) => pending.delete(promise));
        resolve();
      }, patience);
      Promise.allSettled(work).then(() => { cancel(); resolve(); });
    });
    embedder.setTimeout = (task, ms) => {
      if (ms) return realTimer(task, ms);
      // A settled reply may start more work in its continuations (reading the
      // body, the next request): a turn later the set is looked at again.
      const next = () => {
        if (pending.size === 0) task();
        else settledOrAbandoned([...pending]).then(() => turn(next));
      };
      turn(next);
      return () => {};
    };
    return true;
  }, patienceMs);
}
