// The window under a window manager (openbox, started on the test's display):
// the desktop's title bar names the program, with its buttons, and the page's
// header does not name it again; the move question, a message box over the
// window, counts what it will move. Photographed with its frame at 1280×800
// and 640×600, in French and in English, to
// tests/e2e/screenshots/look-LANG-titlebar-WxH.png and
// look-LANG-move-question-WxH.png (not committed).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  DEFAULT_SETTINGS, launch, programEnvironment, removeFolder, screenCapture, settingsFile, sleep,
  temporaryFolder, until,
} from './webdriver.mjs';

const SIZES = [[1280, 800], [640, 600]];
const BOX_SHOWN_MS = 2500;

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

// The program's windows titled Trovana, found anywhere in the tree (the
// window manager puts each inside its frame): id, place on the screen, the
// frame's extents around it, and whether it is a message box (transient for
// another window).
// null when the tree could not be read: a window that goes while xwininfo
// walks the tree makes it fail, and the caller asks again.
function framedWindows() {
  let tree;
  try {
    tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
  const ids = [...tree.matchAll(/^\s*(0x[0-9a-f]+) "Trovana": /gm)].map((m) => m[1]);
  const found = [];
  for (const id of ids) {
    try {
      const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      if (!/Map State: IsViewable/.test(info)) continue;
      const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
      const hints = execFileSync('xprop', ['-id', id, '_NET_FRAME_EXTENTS', 'WM_NAME', 'WM_TRANSIENT_FOR'],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      const extents = /_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)/.exec(hints);
      if (!extents) continue;
      const [left, right, top, bottom] = extents.slice(1).map(Number);
      found.push({
        id, x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'),
        width: number('Width'), height: number('Height'), frame: { left, right, top, bottom },
        named: /WM_NAME\(\w+\) = "Trovana"/.test(hints), dialog: /WM_TRANSIENT_FOR\(WINDOW\): window id/.test(hints),
      });
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

// The window sought, null when it is not there, undefined when the tree could
// not be read.
const windowWhere = (wanted) => {
  const found = framedWindows();
  return found === null ? undefined : found.find(wanted) || null;
};
const programWindow = () => windowWhere((w) => !w.dialog);
const messageBox = () => windowWhere((w) => w.dialog);

before(() => {
  home = temporaryFolder();
  // Three photos and a video on a card.
  for (const name of ['IMG_0001.JPG', 'IMG_0002.JPG', 'IMG_0003.JPG', 'MVI_0004.MP4']) {
    mkdirSync(join(home, 'card', 'DCIM', '100TEST'), { recursive: true });
    writeFileSync(join(home, 'card', 'DCIM', '100TEST', name), `not really ${name}`);
  }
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
    const settings = { ...DEFAULT_SETTINGS, language, mode: 'move', source: join(home, 'card'),
      destination: join(home, 'library') };
    writeFileSync(settingsFile(home), `${JSON.stringify(settings, null, 2)}\n`);
    const app = await launch({ env: programEnvironment(home, { TROVANA_TEST_MESSAGE_BOX: `cancel@${BOX_SHOWN_MS}` }) });
    await until('the card surveyed', () => app.run("return document.querySelectorAll('#card-days .tile').length === 4;"));
    try {
      for (const [width, height] of SIZES) {
        await app.resize(width, height);
        await app.nextFrames();
        const shown = await until('the framed window', () => {
          const found = programWindow();
          return found && found.width === width && found.height === height && found.frame.top > 0 && found;
        }, 5000);
        // The frame's title bar, above the window, says the name.
        assert.equal(shown.named, true);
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

        // The move question over the window; the seam answers Cancel.
        await app.click('#start');
        const dialog = await until('the message box', messageBox, 5000);
        assert.ok(dialog.frame.top > 0 && dialog.x >= shown.x && dialog.x + dialog.width <= shown.x + width,
          `framed, over the window: ${JSON.stringify(dialog)}`);
        await sleep(500);
        screenCapture(box, `look-${language}-move-question-${width}x${height}`);
        await until('the box answered', () => messageBox() === null, BOX_SHOWN_MS + 5000);
        await sleep(200);
        assert.equal(await app.run("return document.getElementById('cancel').hidden;"), true, 'Cancel starts nothing');
      }
    } finally {
      await app.close();
    }
  }
});
