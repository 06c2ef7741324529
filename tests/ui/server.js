// A tiny static server for ui/ on 127.0.0.1 (random port), with the
// Content-Security-Policy the desktop program sends, so that the page is
// tested under the same restrictions. Like the program, it serves only the
// files of ui/files.txt: a page file missing from the list fails here too.
import http from 'node:http';
import fs from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

// The page's files, read as the build reads them: one path a line, blank
// lines and # comments skipped.
export const PAGE_FILES = readFileSync(path.join(UI_DIR, 'files.txt'), 'utf8').split('\n')
  .map((line) => line.trim())
  .filter((line) => line !== '' && !line.startsWith('#'));

export const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' trovana://thumb";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
};

export async function startServer(root = UI_DIR) {
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    // Browsers ask for an icon on their own; the page has none.
    if (relative === 'favicon.ico') {
      response.writeHead(204).end();
      return;
    }
    const file = path.resolve(root, relative);
    if (file !== root && !file.startsWith(root + path.sep)) {
      response.writeHead(403).end();
      return;
    }
    if (root === UI_DIR && !PAGE_FILES.includes(relative)) {
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not a page file');
      return;
    }
    try {
      const body = await fs.readFile(file);
      response.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      response.end(body);
    } catch {
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(resolve);
    }),
  };
}
