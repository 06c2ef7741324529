// A move confirmed with OK in the native message box: the real program, a
// click on Import in move mode, the box on the X display, answered OK by the
// program's test seam, and the originals gone from the card once copied.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  DEFAULT_SETTINGS, launch, programEnvironment, programWindows, removeFolder, settingsFile, temporaryFolder,
  until,
} from './webdriver.mjs';

// Long enough for the test to see the box: WebDriver's click itself may take
// a second to return while the box is up, and several on a loaded machine.
const BOX_SHOWN_MS = 6000;

let app = null;
let home = '';
let card = '';
let library = '';

before(async () => {
  home = temporaryFolder('trovana-e2e-move-');
  card = join(home, 'card');
  library = join(home, 'library');
  mkdirSync(join(card, 'DCIM', '100TEST'), { recursive: true });
  writeFileSync(join(card, 'DCIM', '100TEST', 'DSC_0001.JPG'), 'the only photo');
  mkdirSync(dirname(settingsFile(home)), { recursive: true });
  writeFileSync(settingsFile(home), `${JSON.stringify({ ...DEFAULT_SETTINGS, language: 'en', mode: 'move',
    source: card, destination: library, filename_template: '{Name}' }, null, 2)}\n`);
  app = await launch({ env: programEnvironment(home, { TROVANA_TEST_MESSAGE_BOX: `ok@${BOX_SHOWN_MS}` }) });
  await until('the example path', () => app.run("return document.getElementById('preview').textContent !== '';"));
});

after(async () => {
  try {
    if (app) await app.close();
  } finally {
    await removeFolder(home);
  }
});

test('OK in the move confirmation starts the import; the original is deleted once copied', async () => {
  assert.equal(await app.run("return document.getElementById('mode-move').getAttribute('aria-checked');"), 'true');
  assert.equal(await app.run("return document.getElementById('start').disabled;"), false);
  await app.click('#start');
  // The box is on screen, modal over the window, and nothing has started.
  const shown = await until('the message box', () => programWindows().dialog && programWindows(), BOX_SHOWN_MS);
  assert.match(shown.hints, /_NET_WM_STATE_MODAL/);
  assert.equal(await app.run("return document.getElementById('cancel').hidden;"), true, 'not started before OK');
  assert.ok(existsSync(join(card, 'DCIM', '100TEST', 'DSC_0001.JPG')));

  await until('the summary', () => app.run("return document.querySelector('#status .summary') !== null;"), 30000);
  assert.equal(programWindows().dialog, undefined);
  const summary = await app.run("return document.querySelector('#status .summary').textContent;");
  assert.match(summary, /^Import complete · 1 file imported · 1 original deleted/);
  const row = await app.run(`const tr = document.querySelector('#report-rows tr');
    return [tr.dataset.status, tr.querySelector('.dst').textContent, tr.querySelector('.tag').textContent];`);
  assert.equal(row[0], 'copied');
  assert.equal(row[2], 'original deleted');
  assert.equal(readFileSync(join(library, row[1]), 'utf8'), 'the only photo');
  assert.equal(existsSync(join(card, 'DCIM', '100TEST', 'DSC_0001.JPG')), false, 'the original is gone');
});
