// What the hostile-service UI tests share: markup that runs script when it is
// parsed as markup, a watcher that records any such markup reaching the
// document, and a fake service that puts it in every text field the page
// shows. Not a test file itself.

// Each one raises window.__pwned when the page parses it as markup (or
// follows it as a link) rather than drawing it as text.
export const PAYLOADS = [
  '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">',
  '<script>window.__pwned=(window.__pwned||0)+1</script>',
  '"><svg onload="window.__pwned=(window.__pwned||0)+1">',
  '\'><iframe srcdoc="<script>parent.__pwned=(parent.__pwned||0)+1</script>"></iframe>',
  '<a href="javascript:window.__pwned=(window.__pwned||0)+1" id="pwn-link">go</a>',
  '</td></tr><tr><td><img src=x onerror="window.__pwned=(window.__pwned||0)+1">',
];

/**
 * A field's hostile value: a short label naming the field (so the test can
 * find where it is drawn) followed by one of the payloads.
 */
export function hostile(label, i = 0) {
  return `${label}${PAYLOADS[i % PAYLOADS.length]}`;
}

/**
 * Installs, before the page loads, a record of everything that would show the
 * markup was parsed: elements carrying the payloads' script, event-handler
 * attributes or script addresses added anywhere in the document, and every
 * window.open. Read it with markupSeen(page).
 */
export function watchMarkup(page) {
  return page.addInitScript(() => {
    window.__markup = [];
    window.__opened = [];
    const realOpen = window.open;
    window.open = function (url, target) {
      window.__opened.push(String(url));
      return null;
    };
    void realOpen;
    const suspicious = (el) => {
      if (!(el instanceof Element)) return false;
      if (['SCRIPT', 'IFRAME'].includes(el.tagName) && /__pwned/.test(el.outerHTML)) return true;
      return [...el.attributes].some((a) => (/^on/i.test(a.name) || /^(href|src|srcdoc|action|formaction)$/i.test(a.name))
        && /__pwned/.test(a.value));
    };
    const inspect = (node) => {
      if (!(node instanceof Element)) return;
      for (const el of [node, ...node.querySelectorAll('*')]) {
        if (suspicious(el)) window.__markup.push(el.outerHTML.slice(0, 200));
      }
    };
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes') inspect(r.target);
        else r.addedNodes.forEach(inspect);
      }
    }).observe(document, { subtree: true, childList: true, attributes: true });
  });
}

/** What the watcher saw: the counter the payloads raise, markup added, pages opened. */
export function markupSeen(page) {
  return page.evaluate(() => ({
    pwned: window.__pwned,
    markup: window.__markup,
    opened: window.__opened,
  }));
}

/** The text of an element (innerText folds white space as shown), or null when absent. */
export function textOf(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    return el ? el.textContent : null;
  }, selector);
}

// Every text the hostile service sends, by the field it goes in.
export const H = {
  userName: hostile('UN', 0),
  email: hostile('EM', 1),
  nodeId: hostile('NODE', 2),
  // Tasks: an unsupported type fails at once; an analysis whose result the
  // service refuses fails with the service's text; one is accepted.
  taskBadType: hostile('TKA', 0),
  typeBad: hostile('TYA', 1),
  taskRefused: hostile('TKB', 2),
  refusal: hostile('RFS', 3),
  taskOk: hostile('TKC', 4),
  taskTypeLabel: hostile('TTL', 5),
  // The automation route of a restored session
  autoBad: hostile('ATA', 3),
  autoOk: hostile('ATB', 4),
  // Earnings history
  earningType: hostile('ETY', 0),
  earningTask: hostile('ETK', 1),
  earningDesc: hostile('EDS', 2),
  // Wallet
  address: hostile('ADR', 3),
  balance: hostile('BAL', 4),
  power: hostile('PWR', 5),
  txType: hostile('TXT', 0),
  txTo: hostile('TXA', 1),
  txFrom: hostile('TXF', 2),
  txStatus: hostile('TXS', 3),
  txHash: hostile('TXH', 4),
  // Referral
  code: hostile('RCD', 5),
  refCount: hostile('RCN', 0),
  refEarnings: hostile('REA', 1),
  refUser: hostile('RUS', 2),
  refContribution: hostile('RCT', 3),
  // History
  historyId: hostile('HID', 4),
  historyStatus: hostile('HST', 5),
  historyEarnings: hostile('HER', 0),
  historyResult: hostile('HRS', 1),
  historyType: hostile('HTY', 2),
  // Updates
  notes: hostile('RNT', 3),
  // Anything else the page may ask
  message: hostile('MSG', 4),
};

const ok = (data) => ({ json: { success: true, data } });

/**
 * Answers every route the signed-in page calls with H's values. `today` is
 * the page clock's UTC date (YYYY-MM-DD). The first task pull hands out the
 * three tasks, later ones none.
 */
export function serveHostile(service, { today }) {
  let pulls = 0;
  let automationPulls = 0;
  const at = `${today}T07:30:00Z`;
  const routes = {
    'POST /auth/login': () => ({ json: { success: true, token: 'tok-h', user: { username: H.userName, email: H.email, id: H.message } } }),
    'POST /compute/clients/register': () => ({ json: { success: true, nodeId: H.nodeId, message: H.message } }),
    'POST /compute/clients/heartbeat': () => ({ json: { success: true, message: H.message } }),
    'GET /compute/tasks/pull': () => {
      pulls += 1;
      if (pulls > 1) return ok([]);
      return ok([
        { id: H.taskBadType, task_type: H.taskTypeLabel, type: H.typeBad, reward: H.message },
        { id: H.taskRefused, task_type: 'data_analysis', type: 'data_analysis', data: { dataset: [2, 1] } },
        { id: H.taskOk, task_type: 'data_analysis', type: 'data_analysis', data: { dataset: [3, 1] } },
      ]);
    },
    'POST /compute/tasks/pull': () => {
      automationPulls += 1;
      if (automationPulls > 1) return ok({ tasks: [] });
      return ok({ tasks: [{ id: H.autoBad, type: H.typeBad }, { id: H.autoOk, type: 'compute', data: { complexity: 1 } }] });
    },
    'POST /compute/tasks/result': (r) => (r.body && r.body.task_id === H.taskRefused
      ? { status: 400, json: { success: false, error: H.refusal } }
      : { json: { success: true, message: H.message } }),
    'GET /users/earnings': () => ok({
      total: 12.5,
      earnings: [
        { amount: 1.25, created_at: at, earnings_type: H.earningType, task_id: H.earningTask, description: H.earningDesc },
        { amount: 2, created_at: at, earnings_type: 'task_completion', task_id: H.taskOk, description: H.message },
      ],
    }),
    'GET /blockchain/wallet/info': () => ok({
      address: H.address, balance: H.balance, totalEarned: '40.0000', totalWithdrawn: H.message, computingPower: H.power,
    }),
    'GET /zeq-transactions': () => ok([
      { id: H.txHash, txHash: H.txHash, type: H.txType, amount: 1, status: H.txStatus, toAddress: H.txTo, createdAt: at },
      { id: 'tx-2', type: 'receive', amount: 2, status: 'success', fromAddress: H.txFrom, createdAt: at },
    ]),
    'GET /referral/info': () => ok({ code: H.code, totalReferrals: H.refCount, totalEarnings: H.refEarnings, activeReferrals: 1 }),
    'GET /referral/users': () => ok([
      { username: H.refUser, registeredAt: at, status: H.message, contributedEarnings: H.refContribution },
    ]),
    'GET /compute/tasks/history': () => ok([
      { id: H.historyId, type: H.historyType, status: H.historyStatus, startTime: at, endTime: `${today}T07:31:00Z`, earnings: H.historyEarnings, result: H.historyResult },
      { id: `${H.historyId}-2`, type: 'compute', status: 'success', startTime: at, endTime: at, earnings: H.historyEarnings },
    ]),
    'GET /system/version': () => ok({ latestVersion: '9.9.9', downloadUrl: 'javascript:window.__pwned=(window.__pwned||0)+1', releaseNotes: H.notes }),
    'GET /system/status': () => ok({ status: H.message }),
    'HEAD /system/status': () => ({ status: 200 }),
    'GET /users/api-key': () => ok({ apiKey: H.message }),
    'GET /users/earnings/ranking': () => ok([{ username: H.userName, earnings: H.message }]),
    'GET /health': () => ({ json: { status: H.message } }),
  };
  service.setDefault((record) => {
    const route = routes[`${record.method} ${record.path}`];
    if (route) return route(record);
    return { status: 404, json: { success: false, error: H.message } };
  });
  return routes;
}

// ---- Fuzzing ----

/** A small seeded PRNG (mulberry32): the same seed gives the same draws. */
export function prng(seed) {
  let a = seed >>> 0;
  return function next() {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A number from a text, so that each route and request number has a stream
// of its own: which reply a request gets does not depend on how requests to
// other routes interleaved with it.
function hash(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i += 1) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  return h >>> 0;
}

export function streamFor(seed, ...parts) {
  return prng(hash(`${seed}|${parts.join('|')}`));
}

// The routes the page calls, and a reply of the right shape for each, with
// figures of its own (the final good replies use other figures).
export const SHAPES = {
  'POST /auth/login': { success: true, token: 'tok-shape', user: { username: 'shape' } },
  'POST /compute/clients/register': { success: true, nodeId: 'node-shape' },
  'POST /compute/clients/heartbeat': { success: true },
  'GET /compute/tasks/pull': { success: true, data: [{ id: 'shape-task', type: 'data_analysis', task_type: 'data_analysis', data: { dataset: [2, 1] } }] },
  'POST /compute/tasks/pull': { success: true, data: { tasks: [{ id: 'shape-auto', type: 'compute', data: { complexity: 1 } }] } },
  'POST /compute/tasks/result': { success: true },
  'GET /users/earnings': { success: true, data: { total: 3, earnings: [{ amount: 1, created_at: '2024-06-01T07:00:00Z', earnings_type: 'bonus' }] } },
  'GET /blockchain/wallet/info': { success: true, data: { address: 'TRshape', balance: '1.0000', totalEarned: '2', totalWithdrawn: '1', computingPower: 1 } },
  'GET /zeq-transactions': { success: true, data: [{ id: 's1', type: 'earnings', amount: 1, status: 'success', toAddress: 'TRs' }] },
  'GET /referral/info': { success: true, data: { code: 'SHAPE', totalReferrals: 1, totalEarnings: 1, activeReferrals: 1 } },
  'GET /referral/users': { success: true, data: [{ username: 'shape', status: 'active', contributedEarnings: 1 }] },
  'GET /compute/tasks/history': { success: true, data: [{ id: 'h-shape', type: 'compute', status: 'success', earnings: 1 }] },
  'GET /system/version': { success: true, data: { latestVersion: '1.0.0', releaseNotes: 'shape' } },
  'GET /system/status': { success: true, data: { status: 'ok' } },
  'GET /health': { status: 'ok' },
  'GET /users/api-key': { success: true, data: { apiKey: 'zk-shape' } },
};

const KEYS = ['success', 'data', 'error', 'message', 'total', 'earnings', 'tasks', 'token', 'user', 'username',
  'nodeId', 'id', 'type', 'task_type', 'amount', 'created_at', 'address', 'balance', 'code', 'latestVersion',
  'releaseNotes', 'downloadUrl', 'status', 'dataset', '__proto__', 'constructor', 'toString', 'valueOf', 'length'];
const STRINGS = ['', ' ', 'null', 'undefined', 'NaN', '-1', '1e999', 'true', '2024-13-45', 'data_analysis', 'compute',
  'image_processing', 'hash_calculation', '<b>x</b>', '\u0000', '\uFFFF', '\uD800', '😀', '%s%n', '../../etc/passwd',
  'javascript:alert(1)', 'x'.repeat(300)];
const NUMBERS = [0, -0, 1, -1, 0.1, 1e308, -1e308, 5e-324, 2 ** 53 + 1, 12.5, -12.5];

function pick(rng, list) {
  return list[Math.floor(rng() * list.length)];
}

/** Any JSON value, up to `depth` levels deep. */
export function randomValue(rng, depth = 3) {
  const r = rng();
  if (depth <= 0 || r < 0.45) {
    return pick(rng, [null, true, false, pick(rng, NUMBERS), pick(rng, STRINGS), pick(rng, STRINGS), Math.floor(rng() * 1e6)]);
  }
  if (r < 0.7) return Array.from({ length: Math.floor(rng() * 5) }, () => randomValue(rng, depth - 1));
  const out = {};
  for (let i = Math.floor(rng() * 6); i > 0; i -= 1) out[pick(rng, KEYS)] = randomValue(rng, depth - 1);
  return out;
}

// A route's shape with one field somewhere replaced by a value of any kind.
function mangled(rng, shape) {
  const copy = JSON.parse(JSON.stringify(shape));
  const holders = [];
  (function walk(v) {
    if (v && typeof v === 'object') {
      holders.push(v);
      Object.values(v).forEach(walk);
    }
  }(copy));
  for (let n = 1 + Math.floor(rng() * 3); n > 0; n -= 1) {
    const holder = pick(rng, holders);
    const keys = Object.keys(holder);
    const key = keys.length && rng() < 0.7 ? pick(rng, keys) : pick(rng, KEYS);
    if (rng() < 0.2) delete holder[key];
    else holder[key] = randomValue(rng, 2);
  }
  return copy;
}

const ODD_STATUSES = [201, 202, 204, 301, 302, 304, 400, 401, 403, 404, 405, 409, 413, 418, 422, 429, 500, 502, 503, 504];
const HTML = '<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1>'
  + '<img src=x onerror="window.__pwned=(window.__pwned||0)+1"></body></html>';

// The kinds of malformed reply and how often each is drawn.
const KINDS = [
  ['wrong types', 18], ['mangled shape', 18], ['missing envelope', 6], ['html', 6], ['empty', 6], ['huge', 3],
  ['odd status', 14], ['truncated', 5], ['bad bytes', 3], ['slow', 8], ['stalled body', 3], ['no reply', 2],
  ['reset', 8],
];
const KIND_WEIGHT = KINDS.reduce((s, [, w]) => s + w, 0);

/**
 * One malformed reply for `route` ("GET /users/earnings"), drawn from `rng`:
 * { kind, status, headers, body } with `delay` (ms), `stall` (headers, then
 * no body), `never` (no reply at all) or `reset` (the connection dropped).
 * `hugeBytes` bounds the huge replies.
 */
export function malformedReply(rng, route, { hugeBytes = 2_000_000 } = {}) {
  let r = rng() * KIND_WEIGHT;
  let kind = KINDS[0][0];
  for (const [name, weight] of KINDS) {
    if (r < weight) { kind = name; break; }
    r -= weight;
  }
  const shape = SHAPES[route] ?? { success: true, data: null };
  const json = (value, status = 200) => ({ kind, status, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) });
  switch (kind) {
    case 'wrong types':
      return json(rng() < 0.5 ? randomValue(rng) : { success: pick(rng, [true, 'true', 1, null, {}]), data: randomValue(rng) });
    case 'mangled shape':
      return json(mangled(rng, shape));
    case 'missing envelope':
      return json(shape.data !== undefined ? shape.data : { ...shape, success: undefined });
    case 'html':
      return { kind, status: pick(rng, [200, 502, 503]), headers: { 'Content-Type': 'text/html' }, body: HTML };
    case 'empty':
      return { kind, status: pick(rng, [200, 204, 500]), headers: { 'Content-Type': 'application/json' }, body: '' };
    case 'huge': {
      const size = Math.floor(hugeBytes * (0.5 + rng() / 2));
      const body = pick(rng, [
        () => JSON.stringify({ success: true, data: { error: 'x'.repeat(size), total: 1, earnings: [], tasks: [] }, error: 'y'.repeat(size / 4) }),
        () => JSON.stringify({ success: true, data: Array.from({ length: Math.floor(size / 40) }, (_, i) => ({ id: `t${i}`, type: 'x', amount: i })) }),
        () => `${'['.repeat(size / 8)}${']'.repeat(size / 8)}`,
      ])();
      return { kind, status: 200, headers: { 'Content-Type': 'application/json' }, body };
    }
    case 'odd status': {
      const status = pick(rng, ODD_STATUSES);
      const headers = { 'Content-Type': rng() < 0.5 ? 'application/json' : 'text/plain' };
      if (status === 429 || rng() < 0.1) headers['Retry-After'] = pick(rng, ['0', '1', '-5', 'soon', '99999999999', '']);
      const body = rng() < 0.6 ? JSON.stringify(rng() < 0.5 ? randomValue(rng, 2) : { success: false, error: pick(rng, STRINGS) }) : pick(rng, ['', 'Internal Server Error', HTML]);
      return { kind, status, headers, body: status === 204 || status === 304 ? '' : body };
    }
    case 'truncated': {
      const text = JSON.stringify(shape);
      return { kind, status: 200, headers: { 'Content-Type': 'application/json' }, body: text.slice(0, Math.floor(rng() * text.length)) };
    }
    case 'bad bytes':
      return { kind, status: 200, headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: Buffer.from([0x7b, 0xff, 0xfe, 0x22, 0xc3, 0x28, 0x7d]) };
    case 'slow':
      return { ...(rng() < 0.5 ? json(shape) : json(mangled(rng, shape))), kind, delay: 50 + Math.floor(rng() * 400) };
    case 'stalled body':
      return { kind, status: 200, headers: { 'Content-Type': 'application/json' }, body: '', stall: true };
    case 'no reply':
      return { kind, status: 200, headers: {}, body: '', never: true };
    default:
      return { kind: 'reset', reset: pick(rng, ['connectionreset', 'connectionclosed', 'connectionaborted', 'connectionrefused', 'failed']) };
  }
}
