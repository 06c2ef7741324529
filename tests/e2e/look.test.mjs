// How the real window looks, state by state, at 760×680 and 640×600, in
// French and in English: the first frame before the page is drawn, the idle
// form, the Options panel with its check boxes, a template error, the move
// confirmation (the native message box), the report with its summary line,
// and an import being cancelled. Each state is checked in the page as
// WebKit lays it out, photographed to
// tests/e2e/screenshots/look-LANG-STATE-WxH.png (not committed), and the
// photograph is checked: the dark window drawn at its size, and the parts of
// the state painted in their colours where WebKit laid them out.
//
// The message boxes are answered Cancel by the program's test seam once they
// have been on screen for BOX_SHOWN_MS; the screen around them is captured
// from the X display, which WebDriver cannot see.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, truncateSync, writeFileSync, closeSync, openSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  DEFAULT_SETTINGS, KEY, binary, launch, programEnvironment, programWindows, removeFolder, screenCapture, settingsFile,
  sleep, temporaryFolder, until,
} from './webdriver.mjs';
import { brightness, colourCount, countOf, decodePng, shareOf } from '../ui/png.js';

const here = dirname(fileURLToPath(import.meta.url));
const TABLES = {
  fr: JSON.parse(readFileSync(join(here, '../../ui/i18n/fr.json'), 'utf8')),
  en: JSON.parse(readFileSync(join(here, '../../ui/i18n/en.json'), 'utf8')),
};
const SIZES = [[760, 680], [640, 600]];
const BOX_SHOWN_MS = 6000;
// Colours of the page's stylesheet, as WebKit computes them.
const FIELD = 'rgb(21, 23, 26)';
const ACCENT = 'rgb(45, 156, 240)';
const BACKGROUND = 'rgb(18, 20, 23)';
const BAR = 'rgb(26, 29, 33)';
const PANEL_HEAD = 'rgb(39, 43, 49)';
const GOOD = 'rgb(92, 194, 138)';
const BAD = 'rgb(239, 100, 97)';

let app = null;
let home = '';
let card = '';
let bigCard = '';
let library = '';

// A small card whose names are long and clash: with the file-name template
// {Name}, the second "Kyocera FC-S3.jpg" is renamed.
function makeCard() {
  const files = {
    'DCIM/100KYOCE/Kyocera FC-S3.jpg': 'first photo',
    'DCIM/101KYOCE/Kyocera FC-S3.jpg': 'second photo, another camera roll',
    'DCIM/100KYOCE/Vacances à la montagne avec toute la famille réunie.jpg': 'third photo',
    'DCIM/100KYOCE/IMG_0004.JPG': 'fourth photo',
    'DCIM/100KYOCE/notes.txt': 'not a photo',
  };
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(dirname(join(card, name)), { recursive: true });
    writeFileSync(join(card, name), content);
  }
  // One video long enough to copy that a cancel lands inside it: a sparse
  // file, read as zeros.
  const video = join(bigCard, 'DCIM', '100CANON', 'MVI_0001.MP4');
  mkdirSync(dirname(video), { recursive: true });
  closeSync(openSync(video, 'w'));
  truncateSync(video, 1536 * 1024 * 1024);
}

// Starts the page again on these settings (read from config.json at start).
async function startPageWith(changes) {
  rmSync(library, { recursive: true, force: true });
  mkdirSync(library, { recursive: true });
  const settings = { ...DEFAULT_SETTINGS, source: card, destination: library, filename_template: '{Name}', ...changes };
  writeFileSync(settingsFile(home), `${JSON.stringify(settings, null, 2)}\n`);
  await app.wd('POST', '/refresh', {});
  await app.waitReady();
  await until('the example path', () => app.run("return document.getElementById('preview').textContent !== '';"));
}

// Waits until the form has stopped scrolling (panels and the report scroll
// into view smoothly).
async function settleScroll() {
  let last = null;
  await until('the scroll to settle', async () => {
    await app.nextFrames();
    const now = await app.run("return document.getElementById('form').scrollTop;");
    const still = now === last;
    last = now;
    return still;
  }, 5000);
}

// The parts of the form cut by its bottom edge (the footer's top): a panel
// title or a row shown only in part.
function cutAtFooter() {
  return app.run(`const form = document.getElementById('form').getBoundingClientRect();
    return [...document.querySelectorAll('#form summary, #form .row')]
      .filter((el) => el.getClientRects().length > 0 && !el.closest('details:not([open]) > .panel-body'))
      .filter((el) => { const box = el.getBoundingClientRect(); return box.top < form.bottom && box.bottom > form.bottom + 0.5; })
      .map((el) => el.textContent.trim().slice(0, 40));`);
}

// The box of the first element matching a selector, shrunk by `inset`
// pixels on each side; null when it is not shown.
function boxOf(selector, inset = 3) {
  return app.run(`const el = document.querySelector(arguments[0]);
    if (!el || el.getClientRects().length === 0) return null;
    const box = el.getBoundingClientRect();
    return { x: box.x + arguments[1], y: box.y + arguments[1], width: box.width - 2 * arguments[1],
      height: box.height - 2 * arguments[1] };`, [selector, inset]);
}

// Photographs the view as `name` and checks what it shows: the whole
// viewport, dark, drawn with text and many colours; then each
// [selector, colour, least share] painted mostly in its colour, and each
// [selector, colour, 'text'] holding text drawn in that colour.
async function photograph(name, [width, height], expected = []) {
  const image = decodePng(await app.screenshot(name));
  assert.deepEqual([image.width, image.height], [width, height], name);
  const { mean, light } = brightness(image);
  assert.ok(mean > 0.02 && mean < 0.25, `${name}: a dark window, not blank (brightness ${mean})`);
  assert.ok(light > 0.001, `${name}: light text drawn (${light})`);
  assert.ok(colourCount(image) > 500, `${name}: ${colourCount(image)} colours`);
  assert.ok(shareOf(image, await boxOf('.topbar'), BAR) > 0.8, `${name}: the top bar`);
  for (const [selector, colour, least] of expected) {
    const box = await boxOf(selector, least === 'text' ? 0 : 3);
    assert.ok(box, `${name}: ${selector} is shown`);
    if (least === 'text') {
      const count = countOf(image, box, colour, 24);
      assert.ok(count >= 10, `${name}: ${selector} has ${count} pixels of ${colour}`);
    } else {
      const share = shareOf(image, box, colour);
      assert.ok(share >= least, `${name}: ${selector} is ${colour} on ${share.toFixed(2)} of its area`);
    }
  }
  return image;
}

function busy() {
  return app.run("return !document.getElementById('cancel').hidden;");
}

// The screen around the main window, with its message box when one is open.
function captureWindow(name) {
  const { main } = programWindows();
  return screenCapture(main, name);
}

before(async () => {
  home = temporaryFolder('trovana-e2e-look-');
  card = join(home, 'card');
  bigCard = join(home, 'big-card');
  library = join(home, 'library');
  makeCard();
  mkdirSync(dirname(settingsFile(home)), { recursive: true });
  writeFileSync(settingsFile(home), `${JSON.stringify({ ...DEFAULT_SETTINGS, source: card, destination: library })}\n`);
});

after(async () => {
  try {
    if (app) await app.close();
  } finally {
    await removeFolder(home);
  }
});

test('the states of the window, in French and English, at both sizes', async (t) => {
  app = await launch({ env: programEnvironment(home, { TROVANA_TEST_MESSAGE_BOX: `cancel@${BOX_SHOWN_MS}` }) });
  for (const lang of ['fr', 'en']) {
    const text = TABLES[lang];
    await startPageWith({ language: lang });

    await t.test(`${lang}: idle, nothing cut at the footer`, async () => {
      for (const [width, height] of SIZES) {
        await app.resize(width, height);
        await app.run("document.getElementById('form').scrollTop = 0;");
        await app.nextFrames();
        assert.deepEqual(await cutAtFooter(), [], `${width}×${height}`);
        const image = await photograph(`look-${lang}-idle-${width}x${height}`, [width, height],
          [['#panel-folders > summary', PANEL_HEAD, 0.7], ['#start', ACCENT, 0.7], ['#preview', ACCENT, 'text']]);
        // Between the first two panels, the window's own background.
        const [folders, naming] = [await boxOf('#panel-folders', 0), await boxOf('#panel-naming', 0)];
        const gap = { x: folders.x + 20, y: folders.y + folders.height + 1, width: folders.width - 40,
          height: naming.y - folders.y - folders.height - 2 };
        assert.ok(gap.height >= 2 && shareOf(image, gap, BACKGROUND) > 0.95, 'the background between panels');
      }
    });

    await t.test(`${lang}: opening Options brings it into view; its check boxes are dark, accent when checked`, async () => {
      for (const [width, height] of SIZES) {
        await app.resize(width, height);
        await app.run("document.getElementById('form').scrollTop = 0; document.getElementById('panel-options').open = false;");
        await app.nextFrames();
        await app.click('#panel-options > summary');
        const inView = `const form = document.getElementById('form').getBoundingClientRect();
          const panel = document.getElementById('panel-options').getBoundingClientRect();
          return document.getElementById('panel-options').open && panel.top >= form.top && panel.bottom <= form.bottom;`;
        await until(`Options in view at ${width}×${height}`, () => app.run(inView), 5000);
        await settleScroll();
        assert.equal(await app.run(inView), true, `${width}×${height}`);
        assert.deepEqual(await cutAtFooter(), [], `${width}×${height}`);

        const box = "getComputedStyle(document.getElementById('open_folder'))";
        assert.equal(await app.run(`return ${box}.backgroundColor;`), FIELD, 'unchecked: the field colour');
        // Reached with Tab (PhotoLab's box is disabled) and checked with
        // Space: the accent colour and the keyboard's focus ring.
        try {
          await app.run("document.getElementById('date_fallback').focus();");
          await app.press(KEY.Tab, ' ');
          assert.equal(await app.run('return document.activeElement.id;'), 'open_folder');
          const checked = await app.run(`return [document.getElementById('open_folder').checked, ${box}.backgroundColor,
            document.getElementById('open_folder').matches(':focus-visible'), ${box}.outlineColor, ${box}.outlineStyle];`);
          // Without a window manager the X server gives the keyboard focus to
          // the window under its pointer, which rests at the screen's centre:
          // outside the window once it is 640 wide. A page without focus draws
          // no focus ring; at 760 wide it has the focus.
          const focused = await app.run('return document.hasFocus();');
          if (width === 760) assert.equal(focused, true, 'the page has the keyboard focus at 760×680');
          assert.deepEqual(checked, focused ? [true, ACCENT, true, ACCENT, 'solid'] : [true, ACCENT, false, checked[3], 'none']);
          await photograph(`look-${lang}-options-${width}x${height}`, [width, height],
            [['#panel-options > summary', PANEL_HEAD, 0.7], ['#open_folder', ACCENT, 0.5]]);
        } finally {
          // Left unchecked: the imports below open no file manager.
          await app.run("const box = document.getElementById('open_folder'); if (box.checked) box.click();");
        }
        assert.equal(await app.run("return document.getElementById('open_folder').checked;"), false);
      }
      await app.click('#panel-options > summary');
    });

    await t.test(`${lang}: a template error marks and names the faulty field only`, async () => {
      const field = await app.elementId('#folder_template');
      await app.wd('POST', `/element/${field}/clear`, {});
      await app.wd('POST', `/element/${field}/value`, { text: '{YYYY}/{MM' });
      const wanted = `${text.templateError} (${text.folderTemplate})${text.colon}${text['err.missing_brace']}`;
      await until('the error', async () => (await app.run("return document.getElementById('preview').textContent;")) === wanted);
      assert.deepEqual(await app.run(`return ['folder_template', 'filename_template']
        .map((id) => document.getElementById(id).getAttribute('aria-invalid'));`), ['true', 'false']);
      assert.equal(await app.run("return document.getElementById('start').disabled;"), true);
      // The card is surveyed again a moment after the change and the survey
      // fails on the same template: the card view is emptied and the form
      // grows shorter. It is photographed once that is over, so that what
      // the photograph shows is where the page says it is.
      await until('the card view naming the error', () => app.run(`const state = document.getElementById('card-state');
        return !state.hidden && state.classList.contains('bad') && state.textContent.includes(arguments[0]);`,
      [text['err.missing_brace']]));
      for (const [width, height] of SIZES) {
        await app.resize(width, height);
        await app.run("document.getElementById('panel-naming').scrollIntoView({ block: 'start' });");
        await photograph(`look-${lang}-template-error-${width}x${height}`, [width, height],
          [['#preview', BAD, 'text']]);
      }
      await app.wd('POST', `/element/${field}/clear`, {});
      await app.wd('POST', `/element/${field}/value`, { text: '{YYYY}/{MM}/{DD}' });
      await until('Import enabled again', () => app.run("return !document.getElementById('start').disabled;"));
    });

    await t.test(`${lang}: the move confirmation is the native message box; Cancel starts nothing`, async () => {
      await app.click('#mode-move');
      try {
        for (const [width, height] of SIZES) {
          await app.resize(width, height);
          // The page must be on the screen behind the box.
          await until('the page drawn on the screen', () => captureWindow() > 0.1);
          await app.click('#start');
          const shown = await until('the message box', () => programWindows().dialog && programWindows(), BOX_SHOWN_MS);
          assert.match(shown.hints, /_NET_WM_STATE_MODAL/);
          const { main, dialog } = shown;
          assert.ok(dialog.x >= main.x && dialog.x + dialog.width <= main.x + main.width, 'over the window');
          captureWindow(`look-${lang}-confirm-${width}x${height}`);
          await until('the box answered', () => !programWindows().dialog, BOX_SHOWN_MS + 5000);
          await sleep(200);
          assert.equal(await busy(), false, 'Cancel starts nothing');
          assert.equal(await app.run("return document.getElementById('status').textContent;"), '');
        }
      } finally {
        await app.click('#mode-copy');
        await app.resize(760, 680);
      }
    });

    await t.test(`${lang}: the summary line and the report, one line per row`, async () => {
      await app.click('#start');
      await until('the summary', () => app.run(
        "return document.querySelector('#status .summary') !== null && !document.getElementById('report').hidden;"), 30000);
      await settleScroll();
      const parts = await app.run(`return [...document.querySelectorAll('#status .summary .part')]
        .map((part) => [part.textContent, part.getClientRects().length]);`);
      assert.deepEqual(parts.map(([part]) => part), [`4 ${text['sum.imported.other']}`, `1 ${text['sum.renamed.one']}`,
        `1 ${text['sum.ignored.one']}`]);
      const rows = await app.run(`return [...document.querySelectorAll('#report-rows tr')].map((tr) => ({
        status: tr.dataset.status,
        lines: [...tr.querySelectorAll('.st-label, td > .cut, .why')].map((el) => el.getBoundingClientRect().height < 20),
        why: tr.querySelector('.why') && tr.querySelector('.why').textContent,
      }));`);
      assert.equal(rows.length, 5);
      for (const [width, height] of SIZES) {
        await app.resize(width, height);
        await app.run("document.getElementById('report').scrollIntoView({ block: 'start' });");
        await settleScroll();
        const laidOut = await app.run(`return {
          parts: [...document.querySelectorAll('#status .summary .part')].map((part) => part.getClientRects().length),
          lines: [...document.querySelectorAll('#report-rows tr')].map((tr) =>
            [...tr.querySelectorAll('.st-label, td > .cut, .why')].every((el) => el.getBoundingClientRect().height < 20)),
          cutHasTitle: [...document.querySelectorAll('#report-rows .cut')]
            .filter((el) => el.scrollWidth > el.clientWidth).every((el) => el.title !== ''),
        };`);
        assert.ok(laidOut.parts.every((n) => n === 1), `summary parts whole at ${width}: ${JSON.stringify(laidOut)}`);
        assert.ok(laidOut.lines.every(Boolean), `one line per row at ${width}: ${JSON.stringify(laidOut)}`);
        assert.equal(laidOut.cutHasTitle, true);
        await photograph(`look-${lang}-report-${width}x${height}`, [width, height],
          [['.report-head', PANEL_HEAD, 0.6], ['tr[data-status="copied"] .st-label', GOOD, 'text'],
            ['#status .summary strong', GOOD, 'text']]);
      }
      // The second "Kyocera FC-S3.jpg" gives its reason and the name it wanted.
      const renamed = rows.find((row) => row.status === 'renamed');
      assert.ok(['why.same_import', 'why.different_content'].some((key) => renamed.why.startsWith(`${text[key]}${text.colon}`)),
        renamed.why);
      assert.ok(renamed.why.endsWith('/Kyocera FC-S3.jpg'), renamed.why);
      await app.resize(760, 680);
    });

    await t.test(`${lang}: after Cancel the status keeps saying so and Cancel is disabled until the end`, async () => {
      await startPageWith({ language: lang, source: bigCard });
      await app.click('#start');
      await until('the progress', async () => /\d+ \/ \d+/.test(await app.run("return document.getElementById('status').textContent;")), 30000);
      await app.click('#cancel');
      const state = () => app.run(`return { status: document.getElementById('status').textContent,
        cancelDisabled: document.getElementById('cancel').disabled, bar: document.getElementById('progress').value,
        busy: !document.getElementById('cancel').hidden };`);
      const first = await state();
      assert.deepEqual({ ...first, bar: 0 }, { status: text.cancelling, cancelDisabled: true, bar: 0, busy: true });
      // A cancel stops the copy inside the video, so the cancelling state may
      // be short: it is photographed at each size while it lasts, and as long
      // as the run goes on, the status keeps saying so.
      for (const [width, height] of SIZES) {
        if (!(await state()).busy) break;
        await app.resize(width, height);
        await photograph(`look-${lang}-cancelling-${width}x${height}`, [width, height]);
        const now = await state();
        if (!now.busy) break;
        assert.equal(now.status, text.cancelling);
        assert.equal(now.cancelDisabled, true);
      }
      // Even inside a file of 1.5 GB, the run ends within seconds of the cancel.
      await until('the end of the run', async () => !(await busy()), 10000);
      assert.ok((await app.run("return document.querySelector('#status strong').textContent;")).length > 0);
      assert.equal(await app.run("return document.getElementById('cancel').disabled;"), false);
      await app.resize(760, 680);
    });
  }
  await app.close();
  app = null;
});

// Last, with no other window on the display: a window started before the
// driven one would keep the keyboard focus from it once gone.
test('the first frame of the window is already dark, before the page is drawn', async (t) => {
  // The X server starts afresh each time its last client has gone, and a
  // program connecting meanwhile may find no display: a client of our own
  // stays connected while the program starts.
  const holder = await holdDisplay();
  const started = startProgram();
  const frames = [];
  try {
    const painted = await until('the page drawn in the window', () => {
      assert.ok(!started.ended(),
        `the program ended before its page was drawn (${started.ended()}): ${started.output()}`);
      const { main } = programWindows();
      if (!main) return false;
      const brightness = captureWindow(frames.length === 0 ? 'look-first-frame-760x680' : undefined);
      frames.push(brightness);
      // The drawn page has lighter panels, text and buttons on the background.
      return brightness > 0.1 ? brightness : false;
    }, 30000);
    assert.ok(painted < 0.3, `the drawn page is dark (${painted})`);
    assert.deepEqual(frames.filter((brightness) => brightness > 0.3), [],
      `every frame dark, from the first: ${frames.join(', ')}`);
    t.diagnostic(`brightness of the window's frames until the page was drawn: ${frames.join(', ')}`);
  } finally {
    await started.stop();
    await holder.stop();
  }
});

// A client that keeps the display up (xprop watching a property of the root
// window, with no window of its own), once it has answered.
async function holdDisplay() {
  let client = null;
  await until('the display', async () => {
    if (client && !client.ended()) return /WM_NAME/.test(client.output());
    if (client) await client.stop();
    client = startProgram('xprop', ['-root', '-spy', 'WM_NAME'], 'stdout');
    return false;
  }, 10000);
  return client;
}

// The program on its own, not driven, or another `command`; the output on
// `stream` is kept to say why it ended when it does.
function startProgram(command = binary, args = [], stream = 'stderr') {
  const program = spawn(command, args, { env: programEnvironment(home), stdio: ['ignore', 'pipe', 'pipe'] });
  let kept = '';
  program.stdout.resume();
  program.stderr.resume();
  program[stream].setEncoding('utf8');
  program[stream].on('data', (chunk) => { kept = (kept + chunk).slice(-4000); });
  const exited = new Promise((resolve) => program.once('exit', resolve));
  const ended = () => (program.exitCode !== null ? `status ${program.exitCode}`
    : program.signalCode !== null ? program.signalCode : '');
  return {
    ended,
    output: () => kept.trim() || `(nothing on its ${stream})`,
    async stop() {
      if (!ended()) program.kill();
      await exited;
    },
  };
}
