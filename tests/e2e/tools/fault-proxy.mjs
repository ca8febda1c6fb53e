// What the fault-injection test puts between the real client and the
// reference service: the service on a port of its own (stopped and started
// again on the same data folder), and a proxy on the port the client was
// built for that passes requests on, delays the replies, answers a status of
// its own instead, or drops the connection while the service is down. The
// proxy records every exchange, so the test knows which results the service
// acknowledged.
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';

import { buildDir, waitFor } from '../harness.mjs';

const PREFIX = '/api/v1';

/** The reference service on `port` with its store in `dataDir`; start() again after stop() keeps the store. */
export function serviceProcess({ port, dataDir, password }) {
  let child = null;
  let output = '';
  return {
    get output() { return output; },
    async start() {
      child = spawn(path.join(buildDir, 'zeq-service'), ['--port', String(port), '--data', dataDir, '--quiet'], {
        env: { ...process.env, ZEQ_DEMO_PASSWORD: password },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      const started = child;
      started.stdout.on('data', (d) => { output += d; });
      started.stderr.on('data', (d) => { output += d; });
      started.exited = new Promise((resolve) => started.on('exit', (code, signal) => resolve({ code, signal })));
      await waitFor(async () => {
        if (started.exitCode !== null) throw new Error(`zeq-service exited: ${output}`);
        return (await fetch(`http://127.0.0.1:${port}/health`)).ok;
      }, { what: `zeq-service on port ${port}` });
    },
    // SIGKILL is a crash: whatever the store had not committed is lost.
    async stop(signal = 'SIGTERM') {
      if (child && child.exitCode === null && child.signalCode === null) {
        child.kill(signal);
        await child.exited;
      }
      child = null;
    },
  };
}

function corsHeaders(req) {
  const origin = req.headers.origin;
  return origin ? { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' } : {};
}

function parse(text) {
  try { return JSON.parse(text); } catch { return undefined; }
}

/**
 * The proxy on `port`, passing on to `upstreamPort`. `proxy.fault` is null
 * (pass on), { delay: ms } (pass on, hold the reply), or { status, headers,
 * json } (answer that instead; CORS preflights still pass on).
 * `proxy.exchanges` holds { at, method, path, fault, status, reply, taskId }.
 */
export async function startFaultProxy({ port, upstreamPort }) {
  const sockets = new Set();
  const proxy = { fault: null, exchanges: [] };

  function forward(req, res, body, record) {
    const upstream = http.request({
      host: '127.0.0.1', port: upstreamPort, method: req.method, path: req.url,
      headers: { ...req.headers, host: `127.0.0.1:${upstreamPort}`, connection: 'close' },
    }, (reply) => {
      const chunks = [];
      reply.on('data', (c) => chunks.push(c));
      reply.on('end', () => {
        const payload = Buffer.concat(chunks);
        if (record) {
          record.status = reply.statusCode;
          record.reply = parse(payload.toString('utf8'));
        }
        const send = () => {
          if (res.destroyed) return;
          const headers = { ...reply.headers };
          delete headers.connection;
          delete headers['transfer-encoding'];
          headers['content-length'] = payload.length;
          res.writeHead(reply.statusCode, headers).end(payload);
        };
        const delay = record?.fault?.delay;
        if (delay) setTimeout(send, delay);
        else send();
      });
    });
    // The service is down: the client sees the connection drop, as it would
    // with nothing listening.
    upstream.on('error', () => {
      if (record) record.status = 'unreachable';
      req.socket.destroy();
    });
    upstream.end(body);
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (req.method === 'OPTIONS') {
        forward(req, res, body, null);
        return;
      }
      const pathname = new URL(req.url, 'http://x').pathname;
      const sent = parse(body.toString('utf8'));
      const record = {
        at: Date.now(),
        method: req.method,
        path: pathname.startsWith(PREFIX) ? pathname.slice(PREFIX.length) : pathname,
        fault: proxy.fault,
        status: null,
        reply: undefined,
        taskId: sent && typeof sent === 'object' ? (sent.task_id ?? sent.taskId) : undefined,
      };
      proxy.exchanges.push(record);
      const fault = proxy.fault;
      if (fault && fault.status) {
        const exposed = Object.keys(fault.headers ?? {});
        const headers = { ...corsHeaders(req), ...(fault.headers ?? {}), 'Content-Type': 'application/json' };
        if (exposed.length) headers['Access-Control-Expose-Headers'] = exposed.join(', ');
        record.status = fault.status;
        record.substituted = true;
        res.writeHead(fault.status, headers).end(JSON.stringify(fault.json ?? {}));
        return;
      }
      forward(req, res, body, record);
    });
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(port, '127.0.0.1', ok);
  });

  proxy.close = () => {
    for (const socket of sockets) socket.destroy();
    return new Promise((ok) => server.close(ok));
  };
  return proxy;
}
