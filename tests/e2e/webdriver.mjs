// The WebDriver plumbing shared by the end-to-end tests: WebKitWebDriver on a
// free port, one session on the real program (`trovana --automation`), and
// plain WebDriver requests over HTTP with Node's fetch. No other package.
//
// Not a test itself (no ".test." in its name): tests/e2e/NAME.test.mjs files
// import it.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export const binary = resolve(process.env.TROVANA_BINARY || join(here, '../../build/shell/trovana'));
export const screenshots = join(here, 'screenshots');
export const PAGE_URL = 'trovana://app/index.html';

// WebDriver's codes of the special keys.
export const KEY = { F1: '\uE031', Escape: '\uE00C', Tab: '\uE004', Enter: '\uE007' };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

// Polls probe until it answers something truthy, which is returned.
export async function until(what, probe, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A fresh temporary folder for one test file.
export function temporaryFolder(prefix = 'trovana-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

// The program's web processes may still be writing their caches while they
// end: try again a little later, and only warn if the folder stays.
export async function removeFolder(folder) {
  for (let attempt = 0; folder && attempt < 10; attempt++) {
    try {
      rmSync(folder, { recursive: true, force: true });
      return;
    } catch (error) {
      if (attempt === 9) console.warn(`cannot remove ${folder}: ${error.message}`);
      else await sleep(500);
    }
  }
}

// The environment of a program that keeps its settings, data and caches in
// `home` (config/, data/, cache/), so that a test never touches the user's.
export function programEnvironment(home, extra = {}) {
  return {
    ...process.env,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
    MESA_SHADER_CACHE_DISABLE: 'true',
    ...extra,
  };
}

// The settings file the program reads at start, under XDG_CONFIG_HOME.
export function settingsFile(home) {
  return join(home, 'config', 'org.trovana.app', 'config.json');
}

// One WebDriver session on the real program. wd() paths that start with
// "/session" are absolute; any other path is relative to this session.
export class Program {
  constructor(base, driver) {
    this.base = base;
    this.driver = driver;
    this.id = null;
  }

  // One WebDriver request; every call has its own client timeout.
  async wd(method, path, body, timeoutMs = 15000) {
    const full = path.startsWith('/session') || path === '/status' || this.id === null
      ? path : `/session/${this.id}${path}`;
    const response = await fetch(this.base + full, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const data = await response.json();
    if (!response.ok) {
      const error = new Error(`${method} ${full}: ${data.value && data.value.error}: ${data.value && data.value.message}`);
      error.webdriver = data.value;
      throw error;
    }
    return data.value;
  }

  run(script, args = []) {
    return this.wd('POST', '/execute/sync', { script, args });
  }

  // Runs an async script whose last argument is the callback.
  runAsync(script, args = [], timeoutMs = 15000) {
    return this.wd('POST', '/execute/async', { script, args }, timeoutMs);
  }

  // Invokes a command through the page's own bridge; resolves to {value} or {error}.
  invoke(command, args) {
    return this.runAsync(
      `const done = arguments[arguments.length - 1];
       window.trovana.invoke(arguments[0], arguments[1]).then(
         (value) => done({ value }), (error) => done({ error: String(error) }));`,
      [command, args]);
  }

  url() {
    return this.wd('GET', '/url');
  }

  // Until the page has started: settings read, handlers attached, events
  // subscribed.
  waitReady(timeoutMs = 15000) {
    return until('the page', () => this.run("return document.documentElement.dataset.ready === 'true';"),
      timeoutMs);
  }

  async elementId(selector) {
    const element = await this.wd('POST', '/element', { using: 'css selector', value: selector });
    return element[Object.keys(element)[0]];
  }

  // A real click: WebDriver scrolls the element into view and sends the
  // pointer events to its centre.
  async click(selector) {
    await this.wd('POST', `/element/${await this.elementId(selector)}/click`, {});
  }

  // Key presses sent to the page as a user would type them.
  async press(...keys) {
    const actions = [];
    for (const key of keys) actions.push({ type: 'keyDown', value: key }, { type: 'keyUp', value: key });
    await this.wd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.wd('DELETE', '/actions');
  }

  // Moves the pointer to a point of the viewport, pressing nothing.
  async pointTo(x, y) {
    await this.wd('POST', '/actions', {
      actions: [{
        type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x, y }],
      }],
    });
  }

  // The window's outer size; the tests run without a window manager, so it
  // is also the page's viewport.
  async resize(width, height) {
    await this.wd('POST', '/window/rect', { width, height });
    await until(`a ${width}×${height} viewport`, async () => {
      const [w, h] = await this.run('return [window.innerWidth, window.innerHeight];');
      return w === width && h === height;
    }, 5000);
  }

  // Waits until the page has painted what it shows now: two animation frames.
  nextFrames() {
    return this.runAsync(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
      []);
  }

  // A PNG of the view, after two animation frames; written to
  // tests/e2e/screenshots/NAME.png when a name is given. The pointer is first
  // parked in the empty middle of the header, so that the control last
  // clicked does not show its hover state.
  //
  // The driver takes the picture at the page's next drawing, and the page,
  // drawn without the GPU compositor, is drawn only when something in it
  // changes: a pixel in its corner, all but transparent, changes at every
  // frame until the picture is taken.
  async screenshot(name) {
    const width = await this.run('return window.innerWidth;');
    await this.pointTo(Math.round(width / 2), 8);
    await this.nextFrames();
    await this.run(`const dot = document.createElement('div');
      dot.id = 'e2e-redraw';
      dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none;z-index:2147483647';
      document.documentElement.append(dot);
      let n = 0;
      const flip = () => {
        if (!dot.isConnected) return;
        dot.style.background = n++ % 2 ? '#000' : '#fff';
        requestAnimationFrame(flip);
      };
      flip();`);
    let png;
    try {
      png = Buffer.from(await this.wd('GET', '/screenshot'), 'base64');
    } finally {
      await this.run("document.getElementById('e2e-redraw')?.remove();");
    }
    if (png.subarray(1, 4).toString('latin1') !== 'PNG') throw new Error('the screenshot is not a PNG');
    if (name) {
      mkdirSync(screenshots, { recursive: true });
      writeFileSync(join(screenshots, `${name}.png`), png);
    }
    return png;
  }

  // Ends the session and WebKitWebDriver (which ends the program).
  async close() {
    try {
      if (this.id) await this.wd('DELETE', `/session/${this.id}`, undefined, 15000);
    } catch (error) {
      console.warn(`ending the session: ${error.message}`);
    } finally {
      this.id = null;
      const driver = this.driver;
      if (driver && driver.exitCode === null && driver.signalCode === null) {
        const exited = new Promise((ok) => driver.once('exit', ok));
        driver.kill();
        await Promise.race([exited, sleep(5000)]);
      }
    }
  }
}

// Starts WebKitWebDriver with `env` (see programEnvironment), opens a session
// on the program (given `args` after --automation) and waits until the page
// says it is ready.
export async function launch({ env, timeouts, args = [] } = {}) {
  if (!existsSync(binary)) throw new Error(`${binary} is missing: build the program first`);
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'inherit', 'inherit'],
    env: env || process.env,
  });
  const program = new Program(`http://127.0.0.1:${port}`, driver);
  try {
    await until('WebKitWebDriver', async () => {
      try {
        return (await program.wd('GET', '/status', undefined, 2000)).ready;
      } catch {
        return false;
      }
    });
    const alwaysMatch = {
      browserName: 'trovana',
      'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
    };
    if (timeouts) alwaysMatch.timeouts = timeouts;
    const created = await program.wd('POST', '/session', { capabilities: { alwaysMatch } }, 30000);
    program.id = created.sessionId;
    await program.waitReady();
  } catch (error) {
    await program.close();
    throw error;
  }
  return program;
}

// A complete settings record with the program's defaults, in its key order;
// tests spread it and set what they need.
export const DEFAULT_SETTINGS = Object.freeze({
  language: 'fr',
  source: null,
  destination: null,
  backup_destination: null,
  mode: 'copy',
  folder_template: '{YYYY}/{MM}/{DD}',
  filename_template: '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}',
  video_mode: 'separate',
  video_template: 'Videos',
  duplicates: 'hash_compare',
  date_fallback: 'created_then_modified',
  pair_mode: 'both',
  open_photolab: false,
  open_folder: false,
  keywords: [],
});

// The X display the tests run on (xvfb-run), seen from outside the program:
// its windows (xwininfo), their properties (xprop) and pictures of the screen
// (ImageMagick's import). What WebDriver cannot see, the program's native
// message boxes and the window before the page is drawn, is looked at here.

// The top-level windows titled `title`: [{ id, width, height, x, y }].
export function xWindows(title = 'Trovana') {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const found = [];
  for (const line of tree.split('\n')) {
    const match = /^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
    if (match && match[2] === title) {
      found.push({ id: match[1], width: Number(match[3]), height: Number(match[4]),
        x: Number(match[5]), y: Number(match[6]) });
    }
  }
  return found;
}

// The window manager hints of a window, as xprop prints them.
// A window that has gone meanwhile has none.
export function xProperties(id) {
  try {
    return execFileSync('xprop', ['-id', id, 'WM_NAME', 'WM_TRANSIENT_FOR', '_NET_WM_WINDOW_TYPE',
      '_NET_WM_STATE'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
}

// The program's main window and, when one is open, its message box: the
// dialog is the window of that title transient for the main window.
export function programWindows() {
  const windows = xWindows();
  const hints = new Map(windows.map((w) => [w.id, xProperties(w.id)]));
  const main = windows.find((w) => /_NET_WM_WINDOW_TYPE_NORMAL/.test(hints.get(w.id)));
  const dialog = main && windows.find((w) => new RegExp(`WM_TRANSIENT_FOR\\(WINDOW\\): window id # ${main.id}\\b`)
    .test(hints.get(w.id)));
  return { main, dialog, hints: dialog ? hints.get(dialog.id) : '' };
}

// A PNG of the screen's area `box` ({ x, y, width, height }), written to
// tests/e2e/screenshots/NAME.png when a name is given; answers the area's
// mean brightness (0 black, 1 white).
export function screenCapture(box, name) {
  const crop = `${box.width}x${box.height}+${box.x}+${box.y}`;
  const args = ['-silent', '-window', 'root', '-crop', crop, '+repage'];
  let file = null;
  if (name) {
    mkdirSync(screenshots, { recursive: true });
    file = join(screenshots, `${name}.png`);
    execFileSync('import', [...args, file]);
    return Number(execFileSync('convert', [file, '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'],
      { encoding: 'utf8' }));
  }
  return Number(execFileSync('import', [...args, '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'],
    { encoding: 'utf8' }));
}
