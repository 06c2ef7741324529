// The window under a window manager (openbox, started on the test's display):
// the desktop's title bar names the program, with its buttons, and the page's
// header does not name it again. Photographed with its frame at 1280×800 and
// 640×600, in French and in English, to
// tests/e2e/screenshots/look-LANG-titlebar-WxH.png (not committed).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import {
  DEFAULT_SETTINGS, launch, programEnvironment, removeFolder, screenCapture, settingsFile, sleep, temporaryFolder,
  until,
} from './webdriver.mjs';

const SIZES = [[1280, 800], [640, 600]];

let windowManager = null;
let home = '';

function installed(program) {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The window manager's check window on the root: set once it manages the display.
function managed() {
  try {
    return /window id # 0x/.test(execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
  } catch {
    return false;
  }
}

// The program's own window, found anywhere in the tree (the window manager
// puts it inside its frame): its id, where it is on the screen and the frame's
// extents around it.
function programWindow() {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const ids = [...tree.matchAll(/^\s*(0x[0-9a-f]+) "Trovana": /gm)].map((m) => m[1]);
  for (const id of ids) {
    const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
    if (!/Map State: IsViewable/.test(info)) continue;
    const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    const extents = /= (\d+), (\d+), (\d+), (\d+)/.exec(execFileSync('xprop', ['-id', id, '_NET_FRAME_EXTENTS'],
      { encoding: 'utf8' }));
    if (!extents) continue;
    const [left, right, top, bottom] = extents.slice(1).map(Number);
    return {
      id, x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'),
      width: number('Width'), height: number('Height'), frame: { left, right, top, bottom },
      name: execFileSync('xprop', ['-id', id, 'WM_NAME'], { encoding: 'utf8' }),
    };
  }
  return null;
}

before(() => {
  home = temporaryFolder();
});

after(async () => {
  if (windowManager && windowManager.exitCode === null) windowManager.kill();
  await removeFolder(home);
});

test('under a window manager the title bar names the program once, the header does not', async (t) => {
  if (!installed('openbox')) {
    t.skip('openbox is not installed (scripts/install-deps)');
    return;
  }
  windowManager = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await until('the window manager', managed, 10000);
  for (const language of ['fr', 'en']) {
    mkdirSync(dirname(settingsFile(home)), { recursive: true });
    writeFileSync(settingsFile(home), `${JSON.stringify({ ...DEFAULT_SETTINGS, language }, null, 2)}\n`);
    const app = await launch({ env: programEnvironment(home) });
    try {
      for (const [width, height] of SIZES) {
        await app.resize(width, height);
        await app.nextFrames();
        const shown = await until('the framed window', () => {
          const found = programWindow();
          return found && found.width === width && found.height === height && found.frame.top > 0 && found;
        }, 5000);
        // The frame's title bar, above the window, says the name.
        assert.match(shown.name, /WM_NAME\(\w+\) = "Trovana"/);
        assert.ok(shown.frame.top >= 12, JSON.stringify(shown.frame));
        const page = await app.run(`return {
          titled: document.documentElement.classList.contains('window-titled'),
          brand: getComputedStyle(document.querySelector('.brand')).display,
          help: document.getElementById('help-btn').getBoundingClientRect().width > 0,
          lang: document.documentElement.lang,
        };`);
        assert.deepEqual(page, { titled: true, brand: 'none', help: true, lang: language });
        await sleep(300);
        const { left, right, top, bottom } = shown.frame;
        const box = { x: Math.max(0, shown.x - left), y: Math.max(0, shown.y - top),
          width: width + left + right, height: height + top + bottom };
        const mean = screenCapture(box, `look-${language}-titlebar-${width}x${height}`);
        assert.ok(mean > 0.02 && mean < 0.5, `a dark window in its frame (${mean})`);
      }
    } finally {
      await app.close();
    }
  }
});
