// Serves a folder on loopback the way the host serves its embedded bundle:
// the bytes as stored, the content type by extension, no policy header, and
// the same fallback chain, so a page behaves here as it does in the window.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';

const CONTENT_TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
};

export function contentTypeFor(key) {
  return CONTENT_TYPES[path.posix.extname(key)] ?? 'application/octet-stream';
}

// The keys to try for a request path, in the host's order: the path itself,
// then with ".html", then as a folder's index, then the start page.
export function candidateKeys(urlPath) {
  const key = urlPath === '' || urlPath === '/' ? '/index.html' : urlPath;
  return [key, `${key}.html`, `${key}/index.html`, '/index.html'];
}

async function readEntry(root, key) {
  // Keys are exact and case-sensitive like the host's table: anything that
  // would step outside the folder is simply not an entry.
  const segments = key.split('/').slice(1);
  if (segments.some((s) => s === '' || s === '.' || s === '..' || s.includes('\\'))) return null;
  const file = path.join(root, ...segments);
  try {
    const stat = await fs.stat(file);
    if (!stat.isFile()) return null;
    // Case-insensitive file systems would otherwise serve "/Index.html".
    const names = await fs.readdir(path.dirname(file));
    if (!names.includes(path.basename(file))) return null;
    return await fs.readFile(file);
  } catch {
    return null;
  }
}

export async function resolve(root, urlPath) {
  for (const key of candidateKeys(urlPath)) {
    const bytes = await readEntry(root, key);
    if (bytes) return { key, bytes, contentType: contentTypeFor(key) };
  }
  return null;
}

export async function startStaticServer(root) {
  const absRoot = path.resolve(root);
  const server = http.createServer(async (req, res) => {
    let urlPath;
    try {
      urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const entry = await resolve(absRoot, urlPath);
    if (!entry) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': entry.contentType, 'Content-Length': entry.bytes.length });
    res.end(req.method === 'HEAD' ? undefined : entry.bytes);
  });
  server.keepAliveTimeout = 1000;
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    root: absRoot,
    close: () => new Promise((ok) => {
      server.closeAllConnections();
      server.close(() => ok());
    }),
  };
}
