// A stand-in for the network service that tests script exactly: each reply is
// queued per method and path, every request is recorded as the page sent it,
// and anything unscripted gets a plain 404 so a forgotten reply shows up as a
// failure in the page rather than as a hang.
import http from 'node:http';
import { EventEmitter } from 'node:events';

const PREFIX = '/api/v1';

// Paths are written as the front end writes them after the base URL
// ("/auth/login"); the status island probes "/health" under the base URL, and
// a bare "/health" is accepted too so either form of the probe is seen.
function routePath(pathname) {
  if (pathname === PREFIX) return { path: '/', inPrefix: true };
  if (pathname.startsWith(`${PREFIX}/`)) return { path: pathname.slice(PREFIX.length), inPrefix: true };
  if (pathname === '/health') return { path: '/health', inPrefix: true };
  return { path: pathname, inPrefix: false };
}

function key(method, path) {
  return `${method.toUpperCase()} ${path}`;
}

function defaultReply(record) {
  if (record.inPrefix && record.path === '/health' && record.method === 'GET') {
    return { status: 200, json: { status: 'ok' } };
  }
  return {
    status: 404,
    json: { success: false, error: `no scripted reply for ${record.method} ${record.path}` },
  };
}

// A reply is { status, headers, json | body, delay, never, stall }; a function
// of the recorded request may stand in for it when the answer depends on the
// request.
function render(answer) {
  const headers = { ...(answer.headers ?? {}) };
  const has = (name) => Object.keys(headers).some((h) => h.toLowerCase() === name);
  let payload = Buffer.alloc(0);
  if (answer.json !== undefined) {
    payload = Buffer.from(JSON.stringify(answer.json));
    if (!has('content-type')) headers['Content-Type'] = 'application/json';
  } else if (answer.body !== undefined) {
    payload = Buffer.isBuffer(answer.body) ? answer.body : Buffer.from(String(answer.body));
    if (!has('content-type')) headers['Content-Type'] = 'text/plain; charset=utf-8';
  }
  return { status: answer.status ?? 200, headers, payload };
}

function matcher(match) {
  if (typeof match === 'function') return match;
  const { method, path } = match;
  return (r) => (!method || r.method === method.toUpperCase()) && (!path || r.path === path);
}

export async function startFakeService() {
  const events = new EventEmitter();
  let queues = new Map();     // key -> [reply, ...], each used once
  let standing = new Map();   // key -> reply used when the queue is empty
  let fallback = defaultReply;
  const requests = [];
  const preflights = [];
  const held = new Set();     // responses kept open ("never") or delayed
  const timers = new Set();

  function corsHeaders(req) {
    const origin = req.headers.origin;
    return origin ? { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' } : {};
  }

  function answerPreflight(req, res) {
    preflights.push({
      path: routePath(new URL(req.url, 'http://x').pathname).path,
      origin: req.headers.origin,
      requestMethod: req.headers['access-control-request-method'],
      requestHeaders: req.headers['access-control-request-headers'],
    });
    const headers = {
      ...corsHeaders(req),
      'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS',
      'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || 'Authorization, Content-Type',
      'Access-Control-Max-Age': '600',
    };
    if (req.headers['access-control-request-private-network']) {
      headers['Access-Control-Allow-Private-Network'] = 'true';
    }
    res.writeHead(204, headers).end();
  }

  function pickReply(record) {
    if (!record.inPrefix) return { answer: fallback(record), scripted: false };
    const k = key(record.method, record.path);
    const queue = queues.get(k);
    if (queue?.length) return { answer: queue.shift(), scripted: true };
    if (standing.has(k)) return { answer: standing.get(k), scripted: true };
    return { answer: fallback(record), scripted: false };
  }

  // The status line and headers go out at once, then nothing: the body never
  // comes and the response is held open until the test ends.
  function stall(req, res, answer) {
    const { status, headers } = render(answer);
    const exposed = Object.keys(headers).filter((h) => h.toLowerCase() !== 'content-type');
    const all = { 'Content-Type': 'application/json', ...corsHeaders(req), ...headers };
    if (exposed.length) all['Access-Control-Expose-Headers'] = exposed.join(', ');
    held.add(res);
    res.on('close', () => held.delete(res));
    res.writeHead(status, all);
    res.flushHeaders();
  }

  function send(req, res, answer) {
    const { status, headers, payload } = render(answer);
    const exposed = Object.keys(headers).filter((h) => h.toLowerCase() !== 'content-type');
    const all = { ...corsHeaders(req), ...headers, 'Content-Length': payload.length };
    // Cross-origin pages can read only safelisted headers unless told, and
    // the page must be able to read e.g. Retry-After.
    if (exposed.length) all['Access-Control-Expose-Headers'] = exposed.join(', ');
    res.writeHead(status, all);
    res.end(req.method === 'HEAD' ? undefined : payload);
  }

  const server = http.createServer((req, res) => {
    if (req.method === 'OPTIONS' && req.headers['access-control-request-method']) {
      answerPreflight(req, res);
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const { path, inPrefix } = routePath(url.pathname);
      const rawBody = Buffer.concat(chunks).toString('utf8');
      let body;
      if (rawBody !== '') {
        try { body = JSON.parse(rawBody); } catch { body = undefined; }
      }
      const record = {
        method: req.method,
        path,
        fullPath: url.pathname,
        inPrefix,
        search: url.search,
        query: Object.fromEntries(url.searchParams),
        headers: { ...req.headers },
        rawBody,
        body,
      };
      let { answer, scripted } = pickReply(record);
      if (typeof answer === 'function') answer = answer(record) ?? fallback(record);
      record.scripted = scripted;
      requests.push(record);
      events.emit('request', record);

      if (answer.stall) {
        stall(req, res, answer);
        return;
      }
      if (answer.never) {
        held.add(res);
        res.on('close', () => held.delete(res));
        return;
      }
      if (answer.delay > 0) {
        held.add(res);
        const timer = setTimeout(() => {
          timers.delete(timer);
          held.delete(res);
          if (!res.destroyed) send(req, res, answer);
        }, answer.delay);
        timers.add(timer);
        return;
      }
      send(req, res, answer);
    });
  });
  server.keepAliveTimeout = 1000;
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;

  function nthMatch(test, nth) {
    let seen = 0;
    for (const r of requests) if (test(r) && ++seen === nth) return r;
    return undefined;
  }

  return {
    origin,
    /** The base URL the page is given: origin plus "/api/v1". */
    url: `${origin}${PREFIX}`,
    /** Every request other than CORS preflights, in arrival order. */
    requests,
    preflights,

    /** Queue replies for one method and path; each is used for one request. */
    reply(method, path, ...answers) {
      const k = key(method, path);
      if (!queues.has(k)) queues.set(k, []);
      queues.get(k).push(...answers);
      return this;
    },
    /** The reply for every request to method and path once its queue is empty. */
    replyAlways(method, path, answer) {
      standing.set(key(method, path), answer);
      return this;
    },
    /** Replace the reply given to unscripted requests. */
    setDefault(fn) {
      fallback = fn;
      return this;
    },

    /** Recorded requests matching {method, path} or a predicate. */
    requestsTo(match, path) {
      const test = typeof match === 'string' ? matcher({ method: match, path }) : matcher(match);
      return requests.filter(test);
    },
    /** Requests that got the default reply (nothing was scripted for them). */
    unscripted() {
      return requests.filter((r) => !r.scripted);
    },
    /**
     * Resolves with the nth (1-based, since the last reset) request matching
     * {method, path} or a predicate. The timeout only guards against a hung
     * test; it is not a measure of anything.
     */
    waitForRequest(match, { nth = 1, timeout = 5000 } = {}) {
      const test = matcher(match);
      const found = nthMatch(test, nth);
      if (found) return Promise.resolve(found);
      return new Promise((ok, fail) => {
        const onRequest = () => {
          const r = nthMatch(test, nth);
          if (r) { cleanup(); ok(r); }
        };
        const timer = setTimeout(() => {
          cleanup();
          const seen = requests.map((r) => `${r.method} ${r.path}${r.search}`).join(', ') || 'none';
          fail(new Error(`fake service: request #${nth} matching ${typeof match === 'function' ? 'predicate' : JSON.stringify(match)} did not arrive; seen: ${seen}`));
        }, timeout);
        const cleanup = () => { clearTimeout(timer); events.off('request', onRequest); };
        events.on('request', onRequest);
      });
    },

    /** Forget scripts and records, and drop every held or delayed reply. */
    reset() {
      queues = new Map();
      standing = new Map();
      fallback = defaultReply;
      requests.length = 0;
      preflights.length = 0;
      for (const t of timers) clearTimeout(t);
      timers.clear();
      for (const res of held) res.destroy();
      held.clear();
      events.removeAllListeners();
    },

    close() {
      this.reset();
      return new Promise((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      });
    },
  };
}
