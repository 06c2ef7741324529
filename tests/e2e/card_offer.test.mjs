// The program and the desktop's cards: `trovana PATH` (a path or a file://
// URI, as a card's "open with" gives it) opens with PATH as the source; a
// card mounted while the window is open is offered in a bar (the
// TROVANA_TEST_CARD seam stands for the mount); the window's size is kept
// from one run to the next; the page is set in the desktop's font.
//
// Run under a display (xvfb-run -a); TROVANA_BINARY names the program.
// Screenshots of the bar go to tests/e2e/screenshots/card-bar-*.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import {
  launch, programEnvironment, removeFolder, settingsFile, temporaryFolder, until, xWindows, xProperties,
  DEFAULT_SETTINGS,
} from './webdriver.mjs';

let home = '';

before(() => {
  home = temporaryFolder('trovana-e2e-card-');
});

after(async () => {
  await removeFolder(home);
});

// A card's root as the camera leaves it, made elsewhere and moved into
// place at once, as a mount appears whole.
function insertCard(root) {
  const made = `${root}.making`;
  mkdirSync(join(made, 'DCIM', '100CANON'), { recursive: true });
  writeFileSync(join(made, 'DCIM', '100CANON', 'IMG_0001.JPG'), 'not really a JPEG');
  renameSync(made, root);
}

const barState = (app) => app.run(`const bar = document.getElementById('card-bar');
  return { shown: !bar.hidden && bar.getBoundingClientRect().height > 0,
           text: document.getElementById('card-text').textContent };`);

test('`trovana PATH` opens with PATH as the source, given as a path or a file:// URI', async () => {
  for (const form of ['path', 'uri']) {
    const own = join(home, `open-${form}`);
    const card = join(own, 'NIKON D850 (card)');
    mkdirSync(join(card, 'DCIM'), { recursive: true });
    mkdirSync(join(own, 'config', 'org.trovana.app'), { recursive: true });
    writeFileSync(settingsFile(own), JSON.stringify({ ...DEFAULT_SETTINGS, language: 'en', source: '/elsewhere' }));
    const argument = form === 'path' ? card : pathToFileURL(card).href;
    const app = await launch({ env: programEnvironment(own, { LANGUAGE: 'en', LANG: 'en_US.UTF-8' }), args: [argument] });
    try {
      assert.equal(await app.run("return document.getElementById('source').title;"), card, form);
      // Taken as if chosen: checked and saved.
      await until('the saved source', () => JSON.parse(readFileSync(settingsFile(own), 'utf8')).source === card);
      assert.equal(await app.run("return document.getElementById('source-problem').hidden;"), true);
    } finally {
      await app.close();
    }
  }
});

test('a card mounted while the window is open is offered, taken as the source, and its bar goes when it does', async () => {
  const own = join(home, 'seam');
  const root = join(own, 'media', 'EOS_DIGITAL');
  mkdirSync(join(own, 'media'), { recursive: true });
  const app = await launch({ env: programEnvironment(own, {
    LANGUAGE: 'en', LANG: 'en_US.UTF-8', TROVANA_TEST_CARD: root,
  }) });
  try {
    assert.equal((await barState(app)).shown, false);
    insertCard(root);
    await until('the card bar', async () => (await barState(app)).shown);
    assert.equal((await barState(app)).text, 'Card EOS_DIGITAL inserted — import from it?');
    await app.screenshot('card-bar-en-760x680');
    await app.resize(640, 600);
    await app.screenshot('card-bar-en-640x600');
    await app.run("const lang = document.getElementById('lang'); lang.value = 'fr'; lang.dispatchEvent(new Event('change'));");
    await until('the French bar', async () => (await barState(app)).text.startsWith('Carte'));
    assert.equal((await barState(app)).text, 'Carte EOS_DIGITAL insérée — importer ses photos\u00A0?');
    await app.screenshot('card-bar-fr-640x600');
    await app.resize(760, 680);
    await app.screenshot('card-bar-fr-760x680');

    // The card unmounted: its bar goes with it.
    rmSync(root, { recursive: true });
    await until('the bar gone with the card', async () => !(await barState(app)).shown);

    // Mounted again: offered again, and taken as the source.
    insertCard(root);
    await until('the bar for the card mounted again', async () => (await barState(app)).shown);
    await app.click('#card-use');
    await until('the card as the source', async () =>
      (await app.run("return document.getElementById('source').title;")) === root);
    assert.equal((await barState(app)).shown, false);
    await until('the saved source', () => JSON.parse(readFileSync(settingsFile(own), 'utf8')).source === root);
  } finally {
    await app.close();
  }
});

test('the window opens at its last size, and the page is set in the desktop\'s font', async () => {
  const own = join(home, 'size');
  // GTK reads the desktop's font from its settings file when no settings
  // daemon answers.
  mkdirSync(join(own, 'config', 'gtk-3.0'), { recursive: true });
  writeFileSync(join(own, 'config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-font-name=DejaVu Serif 11\n');
  const env = programEnvironment(own, { LANGUAGE: 'en', LANG: 'en_US.UTF-8' });
  let app = await launch({ env });
  try {
    const font = await app.run('return getComputedStyle(document.body).fontFamily;');
    assert.match(font, /^"DejaVu Serif", "Segoe UI"/);
    const [main] = xWindows();
    assert.ok(main, 'the main window is on the display');
    assert.match(xProperties(main.id), /WM_NAME\(\w+\) = "Trovana"/);
    await app.resize(900, 720);
    // The program ends before WebDriver could hand back an answer.
    await app.run("setTimeout(() => window.trovana.invoke('quit_app'), 300); return true;");
    const state = join(own, 'config', 'org.trovana.app', 'window-state.json');
    await until('the window state written', () => existsSync(state));
    assert.deepEqual(JSON.parse(readFileSync(state, 'utf8')), { width: 900, height: 720, maximized: false });
  } finally {
    await app.close();
  }
  app = await launch({ env });
  try {
    const rect = await app.wd('GET', '/window/rect');
    assert.deepEqual([rect.width, rect.height], [900, 720]);
    assert.equal(existsSync(settingsFile(own)), false, 'the window\'s size is not in the settings file');
  } finally {
    await app.close();
  }
});
