// The real program driven through WebKitWebDriver: the window, the page's
// bridge to the back end, the native dialogs, the folder-picker seam and a
// screenshot. Plain WebDriver over HTTP (Node's fetch), no other package.
//
// Run under a display (xvfb-run -a); TROVANA_BINARY names the program.
// Screenshots go to tests/e2e/screenshots/ (not committed).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const binary = resolve(process.env.TROVANA_BINARY || join(here, '../../build/shell/trovana'));
const screenshots = join(here, 'screenshots');

let driver = null;
let base = '';
let session = null;
let home = '';
let picked = '';

function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

// One WebDriver request; every call has its own client timeout.
async function wd(method, path, body, timeoutMs = 15000) {
  const response = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const data = await response.json();
  if (!response.ok) {
    const error = new Error(`${method} ${path}: ${data.value && data.value.error}: ${data.value && data.value.message}`);
    error.webdriver = data.value;
    throw error;
  }
  return data.value;
}

const s = (path) => `/session/${session}${path}`;
const run = (script, args = []) => wd('POST', s('/execute/sync'), { script, args });
// Runs an async script whose last argument is the callback.
const runAsync = (script, args = []) => wd('POST', s('/execute/async'), { script, args });

// Invokes a command through the page's own bridge; resolves to {value} or {error}.
function invoke(command, args) {
  return runAsync(
    `const done = arguments[arguments.length - 1];
     window.trovana.invoke(arguments[0], arguments[1]).then(
       (value) => done({ value }), (error) => done({ error: String(error) }));`,
    [command, args]);
}

async function until(what, probe, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  assert.ok(existsSync(binary), `${binary} is missing: build the program first`);
  home = mkdtempSync(join(tmpdir(), 'trovana-e2e-'));
  picked = join(home, 'Card "A" & $HOME');
  mkdirSync(picked);
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'inherit', 'inherit'],
    env: {
      ...process.env,
      // The program keeps its settings in the test's own folder.
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      TROVANA_TEST_PICK_FOLDER: picked,
      GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '1',
      MESA_SHADER_CACHE_DISABLE: 'true',
    },
  });
  await until('WebKitWebDriver', async () => {
    try {
      return (await wd('GET', '/status', undefined, 2000)).ready;
    } catch {
      return false;
    }
  });
  const created = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        browserName: 'trovana',
        'webkitgtk:browserOptions': { binary, args: ['--automation'] },
      },
    },
  }, 30000);
  session = created.sessionId;
  await until('the page', () => run("return document.documentElement.dataset.ready === 'true';"));
});

after(async () => {
  try {
    if (session) await wd('DELETE', `/session/${session}`, undefined, 15000);
  } finally {
    if (driver && driver.exitCode === null) {
      const exited = new Promise((ok) => driver.once('exit', ok));
      driver.kill();
      await Promise.race([exited, new Promise((ok) => setTimeout(ok, 5000))]);
    }
    // The program's web processes may still be writing their caches while
    // they end: try again a little later, and only warn if the folder stays.
    for (let attempt = 0; home && attempt < 10; attempt++) {
      try {
        rmSync(home, { recursive: true, force: true });
        break;
      } catch (error) {
        if (attempt === 9) console.warn(`cannot remove ${home}: ${error.message}`);
        else await new Promise((r) => setTimeout(r, 500));
      }
    }
  }
});

test('the window opens at 760×680 on the embedded page, titled Trovana', async () => {
  assert.equal(await wd('GET', s('/url')), 'trovana://app/index.html');
  assert.equal(await wd('GET', s('/title')), 'Trovana');
  const rect = await wd('GET', s('/window/rect'));
  assert.deepEqual([rect.width, rect.height], [760, 680]);
  const inner = await run('return [window.innerWidth, window.innerHeight];');
  assert.deepEqual(inner, [760, 680]);
});

test('preview_path is answered by the program', async () => {
  const reply = await invoke('preview_path', {
    folder: '{YYYY}/{MM}/{DD}', filename: '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}', lang: 'fr',
  });
  assert.deepEqual(reply, { value: '2024/07/14/20240714_183205_001.NEF' });
  assert.equal(await run("return document.getElementById('preview').textContent;"),
    '2024/07/14/20240714_183205_001.NEF');
  assert.deepEqual(await invoke('preview_path', { folder: '{YYYY', filename: 'x', lang: 'fr' }),
    { error: "missing '}'" });
  assert.deepEqual(await invoke('preview_path', { folder: '{YYYY}' }),
    { error: 'preview_path: missing argument "filename"' });
  assert.deepEqual(await invoke('format_disk', {}), { error: 'unknown command "format_disk"' });
});

test('settings are saved to the user configuration folder and read back', async () => {
  const loaded = await invoke('load_config', {});
  assert.equal(loaded.value.language, 'fr');
  const config = { ...loaded.value, language: 'en', keywords: ['Paris'] };
  assert.deepEqual(await invoke('save_config', { config }), { value: null });
  assert.deepEqual(await invoke('load_config', {}), { value: config });
  const file = readFileSync(join(home, 'config', 'org.trovana.app', 'config.json'), 'utf8');
  assert.equal(file.split('\n').length, 19, file);
});

test('the folder picker seam answers the folder, and the page shows it', async () => {
  assert.deepEqual(await invoke('pick_folder', {}), { value: picked });
  await wd('POST', s(`/element/${await elementId('#choose-source')}/click`), {});
  await until('the chosen source', async () =>
    (await run("return document.getElementById('source').title;")) === picked);
});

test('a screenshot of the window', async () => {
  // Let the page paint what it shows now before the view is captured.
  await runAsync('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));', []);
  const png = Buffer.from(await wd('GET', s('/screenshot')), 'base64');
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
  mkdirSync(screenshots, { recursive: true });
  writeFileSync(join(screenshots, 'main-window.png'), png);
});

test('alert and confirm (a promise) are the web view’s own dialogs, answered through WebDriver', async () => {
  await run("setTimeout(() => alert('hello'), 0);");
  assert.equal(await until('the alert', () => wd('GET', s('/alert/text')).catch(() => null)), 'hello');
  await wd('POST', s('/alert/accept'), {});
  for (const [action, expected] of [['dismiss', false], ['accept', true]]) {
    await run(`window.__answer = undefined;
      setTimeout(() => {
        const answer = confirm('sure?');
        if (!(answer instanceof Promise)) window.__answer = 'not a promise';
        else answer.then((value) => { window.__answer = value; });
      }, 0);`);
    assert.equal(await until('the confirm', () => wd('GET', s('/alert/text')).catch(() => null)), 'sure?');
    await wd('POST', s(`/alert/${action}`), {});
    assert.equal(await until('the answer', () => run('return window.__answer !== undefined;')), true);
    assert.equal(await run('return window.__answer;'), expected);
  }
});

test('the page cannot navigate away from the embedded page', async () => {
  await run("location.href = 'https://example.com/';");
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await wd('GET', s('/url')), 'trovana://app/index.html');
  assert.equal(await run("return document.documentElement.dataset.ready;"), 'true');
});

test('an import started from the page sends its events back to the page', async () => {
  const source = join(home, 'card', 'DCIM', '100TEST');
  const destination = join(home, 'library');
  mkdirSync(source, { recursive: true });
  writeFileSync(join(source, 'DSC_0001.JPG'), 'not really a JPEG');
  const config = { ...(await invoke('load_config', {})).value, source: join(home, 'card'), destination };
  const started = await runAsync(
    `const done = arguments[arguments.length - 1];
     const config = arguments[0];
     window.__events = [];
     Promise.all(['import-progress', 'import-done', 'import-failed'].map((name) =>
       window.trovana.listen(name, (event) => window.__events.push([name, event.payload]))))
       .then(() => window.trovana.invoke('start_import', { config }))
       .then((value) => done({ value }), (error) => done({ error: String(error) }));`,
    [config]);
  assert.deepEqual(started, { value: null });
  const events = await until('import-done', async () => {
    const seen = await run('return window.__events;');
    return seen.some(([name]) => name !== 'import-progress') ? seen : null;
  });
  const [name, summary] = events[events.length - 1];
  assert.equal(name, 'import-done', JSON.stringify(events));
  assert.equal(summary.copied, 1, JSON.stringify(summary));
  assert.equal(summary.cancelled, false);
  assert.ok(summary.folder.startsWith(destination), summary.folder);
  assert.equal(readFileSync(join(destination, summary.rows[0].dst), 'utf8'), 'not really a JPEG');
  const progress = events.filter(([event]) => event === 'import-progress').map(([, p]) => p);
  assert.ok(progress.length >= 1, 'at least the final progress');
  assert.equal(progress[progress.length - 1].done_files, 1);
});

test('the window cannot be made smaller than 640×600', async () => {
  await wd('POST', s('/window/rect'), { width: 300, height: 200 });
  const rect = await wd('GET', s('/window/rect'));
  assert.ok(rect.width >= 640 && rect.height >= 600, JSON.stringify(rect));
  const [w, h] = await run('return [window.innerWidth, window.innerHeight];');
  assert.deepEqual([w, h], [640, 600]);
  await wd('POST', s('/window/rect'), { width: 760, height: 680 });
  assert.deepEqual(await run('return [window.innerWidth, window.innerHeight];'), [760, 680]);
});

async function elementId(selector) {
  const element = await wd('POST', s('/element'), { using: 'css selector', value: selector });
  return element[Object.keys(element)[0]];
}
