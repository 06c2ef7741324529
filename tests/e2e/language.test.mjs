// The real program on a first start under an English desktop, and its
// folder checks while the user sets the folders: the page speaks the
// desktop's language until a language is stored, and a folder at fault is
// marked under its field by the back end's own check.
//
// Run under a display (xvfb-run -a); TROVANA_BINARY names the program.
// Screenshots go to tests/e2e/screenshots/ (not committed).

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  launch, programEnvironment, removeFolder, settingsFile, temporaryFolder, until, DEFAULT_SETTINGS,
} from './webdriver.mjs';

const homes = [];
after(async () => {
  for (const home of homes) await removeFolder(home);
});

// An English desktop: LANG alone says the language.
function englishDesktop(home, extra = {}) {
  const env = programEnvironment(home, { LANG: 'en_US.UTF-8', ...extra });
  for (const name of ['LANGUAGE', 'LC_ALL', 'LC_MESSAGES']) delete env[name];
  return env;
}

const pageText = (app, selector) => app.run(`return document.querySelector(${JSON.stringify(selector)}).textContent;`);

test('a first start under LANG=en_US.UTF-8 opens in English; a folder equal to the source is marked at once',
  async () => {
    const home = temporaryFolder('trovana-e2e-');
    homes.push(home);
    const card = join(home, 'card');
    mkdirSync(join(card, 'DCIM'), { recursive: true });
    const app = await launch({ env: englishDesktop(home, { TROVANA_TEST_PICK_FOLDER: card }) });
    try {
      assert.equal(await app.run('return document.documentElement.lang;'), 'en');
      assert.equal(await pageText(app, '#start'), 'Import');
      assert.equal(await app.run("return document.getElementById('lang').value;"), 'en');
      await app.screenshot('language-first-start-en-760');

      // The seam answers the card for both pickers: the destination is then
      // the source itself.
      await app.click('#choose-source');
      await until('the source', async () => (await pageText(app, '#source')).includes('card'));
      await app.click('#choose-destination');
      await until('the destination marked', () => app.run(
        "return !document.getElementById('destination-problem').hidden;"));
      assert.equal(await pageText(app, '#destination-problem'), 'Source and destination are the same folder');
      assert.equal(await app.run("return document.getElementById('start').disabled;"), true);
      const reply = await app.invoke('check_folders', {
        source: card, destination: join(card, 'DCIM', 'Library'), backup_destination: null,
      });
      assert.deepEqual(reply.value.destination, { kind: 'destination_inside_source', detail: null });
      for (const [width, height] of [[760, 680], [640, 600]]) {
        await app.resize(width, height);
        await app.screenshot(`language-same-folder-en-${width}`);
      }
      await app.run("const s = document.getElementById('lang'); s.value = 'fr'; s.dispatchEvent(new Event('change'));");
      await until('the French text', async () => (await pageText(app, '#destination-problem'))
        === 'La source et la destination sont le même dossier');
      for (const [width, height] of [[760, 680], [640, 600]]) {
        await app.resize(width, height);
        await app.screenshot(`language-same-folder-fr-${width}`);
      }
    } finally {
      await app.close();
    }
  });

test('a stored language is kept under an English desktop', async () => {
  const home = temporaryFolder('trovana-e2e-');
  homes.push(home);
  const file = settingsFile(home);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, JSON.stringify({ ...DEFAULT_SETTINGS, language: 'fr' }, null, 2));
  const app = await launch({ env: englishDesktop(home) });
  try {
    assert.equal(await app.run('return document.documentElement.lang;'), 'fr');
    assert.equal(await pageText(app, '#start'), 'Importer');
  } finally {
    await app.close();
  }
});
