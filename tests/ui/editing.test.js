// The delayed save, validation of the Import button, the example path, and
// the editing handlers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, calls, text, color, settleTime, setReply, waitForCall, lastSave,
  READY_CONFIG, SOURCE, DESTINATION, BAD, ACCENT,
} from './harness.js';

const env = useBrowser();

async function saves(page) {
  return calls(page, 'save_config');
}

test('a burst of three keystrokes less than 300 ms apart is saved once, 300 ms after the last', async () => {
  const page = await openPage(env, { config: READY_CONFIG, clock: true });
  try {
    // Freeze the page's time: from here on it only moves when the test says so.
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    await page.focus('#filename_template');
    await page.keyboard.press('End');
    for (const key of ['_', 'a', 'b']) {
      await page.keyboard.type(key);
      await page.clock.runFor(250);
    }
    // 250 ms after the third key: still nothing.
    assert.equal((await saves(page)).length, 0);
    await page.clock.runFor(49);
    assert.equal((await saves(page)).length, 0, 'not before 300 ms');
    await page.clock.runFor(1);
    const sent = await saves(page);
    assert.equal(sent.length, 1, 'exactly one save, 300 ms after the last change');
    assert.equal(sent[0].args.config.filename_template, '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}_ab');
    await page.clock.runFor(2000);
    assert.equal((await saves(page)).length, 1, 'and no other');
    // Every keystroke asked for a new example.
    const previews = await calls(page, 'preview_path');
    assert.deepEqual(previews.slice(-3).map((c) => c.args.filename), [
      '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}_',
      '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}_a',
      '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}_ab',
    ]);
    assert.equal(await text(page, '#preview'), '2024/07/14/20240714_183205_001_ab.NEF');
  } finally {
    await closePage(page);
  }
});

test('changes 300 ms apart or more are saved separately', async () => {
  const page = await openPage(env, { config: READY_CONFIG, clock: true });
  try {
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    await page.click('#mode-move');
    await page.clock.runFor(300);
    await page.click('#mode-copy');
    await page.clock.runFor(300);
    const sent = await saves(page);
    assert.deepEqual(sent.map((c) => c.args.config.mode), ['move', 'copy']);
  } finally {
    await closePage(page);
  }
});

test('Import is disabled without a source or a destination, whatever the templates', async () => {
  for (const config of [{}, { source: SOURCE }, { destination: DESTINATION }]) {
    const page = await openPage(env, { config });
    try {
      assert.equal(await page.isDisabled('#start'), true, JSON.stringify(config));
      await page.fill('#folder_template', '{YYYY}');
      await page.waitForFunction(() => window.__fake.callsOf('preview_path').length >= 2);
      assert.equal(await page.isDisabled('#start'), true, JSON.stringify(config));
    } finally {
      await closePage(page);
    }
  }
});

test('choosing the missing folder enables Import; a dismissed dialog changes nothing', async () => {
  const page = await openPage(env, { config: { source: SOURCE } });
  try {
    assert.equal(await page.isDisabled('#start'), true);
    await setReply(page, 'pick_folder', { value: null });
    await page.click('#choose-destination');
    await settleTime(400);
    assert.equal(await page.locator('#destination').textContent(), 'Aucun dossier choisi');
    assert.equal((await saves(page)).length, 0);

    await setReply(page, 'pick_folder', { value: DESTINATION });
    await page.click('#choose-destination');
    await page.waitForFunction(() => !document.getElementById('start').disabled);
    assert.equal(await page.locator('#destination').textContent(), `\u200E${DESTINATION}\u200E`);
    const [save] = await waitForCall(page, 'save_config');
    assert.equal(save.args.config.destination, DESTINATION);
    assert.equal(save.args.config.source, SOURCE);
  } finally {
    await closePage(page);
  }
});

test('the backup folder can be chosen and removed with ×', async () => {
  const page = await openPage(env, { config: READY_CONFIG, replies: { pick_folder: { value: '/mnt/backup' } } });
  try {
    await page.click('#choose-backup_destination');
    await page.waitForSelector('#clear-backup', { state: 'visible' });
    assert.equal(await page.locator('#backup_destination').textContent(), '\u200E/mnt/backup\u200E');
    assert.equal(await page.getAttribute('#clear-backup', 'title'), 'Retirer');
    await page.click('#clear-backup');
    assert.equal(await page.isVisible('#clear-backup'), false);
    assert.equal(await page.locator('#backup_destination').textContent(), 'Aucune (optionnel)');
    assert.equal((await lastSave(page)).args.config.backup_destination, null);
  } finally {
    await closePage(page);
  }
});

test('a template error shows in red, disables Import, and is still saved; correcting it re-enables', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    assert.equal(await page.isEnabled('#start'), true);
    await page.fill('#folder_template', '{YYYY}/{Foo}');
    await page.waitForFunction(() => document.getElementById('preview').classList.contains('error'));
    assert.equal(await text(page, '#preview'), 'Modèle invalide (Arborescence) : Variable inconnue {Foo}');
    assert.equal(await color(page, '#preview'), BAD);
    assert.equal(await page.isDisabled('#start'), true);
    const [save] = await waitForCall(page, 'save_config');
    assert.equal(save.args.config.folder_template, '{YYYY}/{Foo}');

    await page.fill('#folder_template', '{YYYY');
    await page.waitForFunction(() => document.getElementById('preview').textContent.endsWith('Accolade fermante « } » manquante'));
    assert.equal(await page.isDisabled('#start'), true);

    await page.fill('#folder_template', '{YYYY}/{MM}');
    await page.waitForFunction(() => !document.getElementById('preview').classList.contains('error'));
    assert.equal(await text(page, '#preview'), '2024/07/20240714_183205_001.NEF');
    assert.equal(await color(page, '#preview'), ACCENT);
    assert.equal(await page.isEnabled('#start'), true);
    assert.deepEqual(await invalidFields(page), []);
  } finally {
    await closePage(page);
  }
});

// The template fields marked invalid, with their border colour.
function invalidFields(page) {
  return page.evaluate(() => ['folder_template', 'filename_template', 'video_template']
    .filter((id) => document.getElementById(id).getAttribute('aria-invalid') === 'true')
    .map((id) => [id, getComputedStyle(document.getElementById(id)).borderTopColor]));
}

test('only the faulty template is marked, and the message names it, in the page language', async () => {
  const cases = [
    { lang: 'fr', folder: '{YYYY', filename: '{YYYY}_{seq}', marked: ['folder_template'],
      shown: 'Modèle invalide (Arborescence) : Accolade fermante « } » manquante' },
    { lang: 'fr', folder: '{YYYY}', filename: '{Foo}_{seq}', marked: ['filename_template'],
      shown: 'Modèle invalide (Nom des fichiers) : Variable inconnue {Foo}' },
    { lang: 'en', folder: '{YYYY}', filename: '{seq', marked: ['filename_template'],
      shown: 'Invalid template (File names): Missing closing brace “}”' },
    { lang: 'en', folder: '{Bar}', filename: '  ', marked: ['folder_template', 'filename_template'],
      shown: 'Invalid template (Folder structure): Unknown variable {Bar} \u00B7 Invalid template (File names): Empty template' },
  ];
  for (const c of cases) {
    const page = await openPage(env, { config: { ...READY_CONFIG, language: c.lang, folder_template: c.folder,
      filename_template: c.filename } });
    try {
      await page.waitForFunction(() => document.getElementById('preview').classList.contains('error'));
      assert.equal(await text(page, '#preview'), c.shown, JSON.stringify(c));
      assert.deepEqual(await invalidFields(page), c.marked.map((id) => [id, BAD]), JSON.stringify(c));
      assert.equal(await page.isDisabled('#start'), true);
    } finally {
      await closePage(page);
    }
  }
});

test('a late answer of an older example request does not overwrite a newer one', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await setReply(page, 'preview_path', [{ defer: true }, { preview: true }]);
    await page.fill('#folder_template', '{Bad}');
    await page.fill('#folder_template', '{YYYY}');
    await page.waitForFunction(() => document.getElementById('preview').textContent.startsWith('2024/2024'));
    await page.evaluate(() => window.__fake.settle('preview_path', { reject: 'unknown variable {Bad}' }));
    await settleTime(100);
    assert.equal(await text(page, '#preview'), '2024/20240714_183205_001.NEF');
    assert.equal(await page.isEnabled('#start'), true);
  } finally {
    await closePage(page);
  }
});

test('the video sub-folder row is shown only for "separate"; its template is saved and re-previewed', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    assert.equal(await page.isVisible('#video-folder-row'), true);
    await page.selectOption('#video_mode', 'exclude');
    assert.equal(await page.isVisible('#video-folder-row'), false);
    await page.selectOption('#video_mode', 'separate');
    assert.equal(await page.isVisible('#video-folder-row'), true);
    const before = (await calls(page, 'preview_path')).length;
    await page.fill('#video_template', 'Clips {YYYY}');
    await waitForCall(page, 'preview_path', before + 1);
    const save = await lastSave(page);
    assert.equal(save.args.config.video_mode, 'separate');
    assert.equal(save.args.config.video_template, 'Clips {YYYY}');
  } finally {
    await closePage(page);
  }
});

test('keywords are split at commas and trimmed, and go with the next save only', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.fill('#keywords', ' Vacances , Lieux|France|Paris,, ,Été ');
    await settleTime(450);
    assert.equal((await saves(page)).length, 0, 'keywords do not save by themselves');
    await page.click('#mode-move');
    const [save] = await waitForCall(page, 'save_config');
    assert.deepEqual(save.args.config.keywords, ['Vacances', 'Lieux|France|Paris', 'Été']);
    assert.equal(save.args.config.mode, 'move');
  } finally {
    await closePage(page);
  }
});

test('a variable button inserts at the caret of the last template field, replacing the selection', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    // Before any template field had the focus: into folder_template, at its end.
    await page.click('#vars button:text-is("{seq:4}")');
    assert.equal(await page.inputValue('#folder_template'), '{YYYY}/{MM}/{DD}{seq:4}');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'folder_template');

    // The caret at the end of the file-name field.
    await page.focus('#filename_template');
    await page.keyboard.press('End');
    await page.click('#vars button:text-is("{seq:4}")');
    assert.equal(await page.inputValue('#filename_template'), '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}{seq:4}');
    const caret = await page.evaluate(() => {
      const field = document.getElementById('filename_template');
      return [document.activeElement.id, field.selectionStart, field.selectionEnd, field.value.length];
    });
    assert.deepEqual(caret, ['filename_template', caret[3], caret[3], caret[3]]);
    await page.waitForFunction(() => document.getElementById('preview').textContent.includes('0010001'));

    // A selection in the middle is replaced; the caret stays after the insert.
    await page.evaluate(() => document.getElementById('filename_template').setSelectionRange(0, 6));
    await page.click('#vars button:text-is("{Make}")');
    assert.equal(await page.inputValue('#filename_template'), '{Make}{MM}{DD}_{hh}{mm}{ss}_{seq}{seq:4}');
    assert.deepEqual(await page.evaluate(() => {
      const field = document.getElementById('filename_template');
      return [field.selectionStart, field.selectionEnd];
    }), [6, 6]);

    // The video template counts as a template field too.
    await page.focus('#video_template');
    await page.keyboard.press('Home');
    await page.click('#vars button:text-is("{YYYY}")');
    assert.equal(await page.inputValue('#video_template'), '{YYYY}Videos');

    const save = await lastSave(page);
    assert.equal(save.args.config.folder_template, '{YYYY}/{MM}/{DD}{seq:4}');
    assert.equal(save.args.config.filename_template, '{Make}{MM}{DD}_{hh}{mm}{ss}_{seq}{seq:4}');
    assert.equal(save.args.config.video_template, '{YYYY}Videos');
  } finally {
    await closePage(page);
  }
});

test('choices and check boxes are stored and saved', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.click('#panel-options > summary');
    await page.selectOption('#duplicates', 'overwrite');
    await page.selectOption('#pair_mode', 'jpeg_only');
    await page.selectOption('#date_fallback', 'created');
    await page.check('#open_photolab');
    await page.check('#open_folder');
    const { config } = (await lastSave(page)).args;
    assert.deepEqual([config.duplicates, config.pair_mode, config.date_fallback, config.open_photolab,
      config.open_folder], ['overwrite', 'jpeg_only', 'created', true, true]);
  } finally {
    await closePage(page);
  }
});

test('a failed save is only written to the console', async () => {
  const page = await openPage(env, { config: READY_CONFIG, replies: { save_config: { reject: 'disk full' } } });
  try {
    const logged = page.waitForEvent('console', (m) => m.type() === 'error' && m.text().includes('disk full'));
    await page.click('#mode-move');
    await logged;
    assert.equal(await text(page, '#status'), '');
  } finally {
    await closePage(page);
  }
});

test('Quit cancels the pending save, saves, waits for the save, then quits', async () => {
  const page = await openPage(env, { config: READY_CONFIG, replies: { save_config: { defer: true } }, clock: true });
  try {
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    await page.fill('#keywords', 'A, B');
    await page.click('#mode-move');
    await page.clock.runFor(100);
    await page.click('#quit');
    await waitForCall(page, 'save_config');
    await page.clock.runFor(1000);
    assert.equal((await saves(page)).length, 1, 'the delayed save was cancelled');
    assert.equal((await calls(page, 'quit_app')).length, 0, 'quit waits for the save');
    await page.evaluate(() => window.__fake.settle('save_config', { reject: 'disk full' }));
    await waitForCall(page, 'quit_app');
    const [save] = await saves(page);
    assert.equal(save.args.config.mode, 'move');
    assert.deepEqual(save.args.config.keywords, ['A', 'B']);
    const order = await page.evaluate(() => window.__fake.commands().slice(-2));
    assert.deepEqual(order, ['save_config', 'quit_app']);
  } finally {
    await closePage(page);
  }
});
