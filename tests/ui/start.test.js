// The start sequence, the path displays and the page's obedience to its
// Content-Security-Policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, calls, commands, text, color, settleTime, assertNoProblems, lastSave,
  startImport, emit, summary, waitForCall, READY_CONFIG, SOURCE, DESTINATION, MUTED, ACCENT,
} from './harness.js';

const env = useBrowser();

test('start: load_config, opened_folder, photolab_installed, language, then preview_path, the folder check and the cards; nothing saved', async () => {
  const page = await openPage(env, { config: { ...READY_CONFIG, keywords: ['Old', 'Places|France'] } });
  try {
    const sent = await commands(page);
    // The card chosen last time is surveyed as soon as the page is ready.
    assert.deepEqual(sent, ['load_config', 'opened_folder', 'photolab_installed', 'preview_path', 'check_folders',
      'cards', 'survey']);
    const [preview] = await calls(page, 'preview_path');
    assert.deepEqual(preview.args, {
      folder: '{YYYY}/{MM}/{DD}', filename: '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}', lang: 'fr',
    });
    assert.equal(await text(page, '#preview'), '2024/07/14/20240714_183205_001.NEF');
    assert.equal(await color(page, '#preview'), ACCENT);
    assert.equal(await page.locator('#keywords').inputValue(), '');
    assert.equal(await page.locator('html').getAttribute('lang'), 'fr');
    assert.equal(await text(page, '#start'), 'Importer');
    assert.equal(await page.isEnabled('#start'), true);
    await settleTime(500);
    assert.deepEqual(await calls(page, 'save_config'), [], 'nothing is saved during the start');

    // The keywords of the stored record are gone from the next save.
    await page.click('#panel-options > summary');
    await page.check('#open_folder');
    await page.waitForFunction(() => window.__fake.callsOf('save_config').length === 1);
    const [save] = await calls(page, 'save_config');
    assert.deepEqual(save.args.config.keywords, []);
    assert.equal(save.args.config.open_folder, true);
    assert.deepEqual(Object.keys(save.args.config), ['language', 'source', 'destination', 'backup_destination',
      'mode', 'folder_template', 'filename_template', 'video_mode', 'video_template', 'duplicates',
      'date_fallback', 'pair_mode', 'open_photolab', 'open_folder', 'keywords']);
    assertNoProblems(page);
  } finally {
    await closePage(page);
  }
});

test('the page says it is ready only once its event subscriptions are in place', async () => {
  const page = await openPage(env, { config: READY_CONFIG, deferListen: true, waitReady: false });
  try {
    // The page has started and asked for its eight subscriptions; none is in place yet.
    await page.waitForFunction(() => window.__fake.pendingListens.length === 8
      && document.getElementById('preview').textContent !== '');
    assert.deepEqual(await page.evaluate(() => window.__fake.pendingListens.map((entry) => entry.event)),
      ['card-inserted', 'card-removed', 'import-progress', 'import-done', 'import-failed',
        'survey-progress', 'survey-done', 'survey-failed']);
    assert.equal(await page.getAttribute('html', 'data-ready'), null);
    await page.evaluate(() => window.__fake.settleListens());
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    // Once ready, an import's final event reaches the page.
    await startImport(page);
    await emit(page, 'import-done', summary({ copied: 1 }));
    assert.equal(await page.locator('#status strong').textContent(), 'Import terminé');
    assert.equal(await page.isEnabled('#quit'), true);
  } finally {
    await closePage(page);
  }
});

test('start: the form shows the stored settings', async () => {
  const page = await openPage(env, {
    config: {
      ...READY_CONFIG, mode: 'move', folder_template: '{YYYY}/{MMMM}', filename_template: '{Name}',
      video_mode: 'include', video_template: 'Clips', duplicates: 'skip', pair_mode: 'raw_only',
      date_fallback: 'modified', open_photolab: true, open_folder: true,
    },
  });
  try {
    assert.equal(await page.isChecked('#mode-move'), true);
    assert.equal(await page.isChecked('#mode-copy'), false);
    assert.equal(await page.inputValue('#folder_template'), '{YYYY}/{MMMM}');
    assert.equal(await page.inputValue('#filename_template'), '{Name}');
    assert.equal(await page.inputValue('#video_template'), 'Clips');
    assert.equal(await page.inputValue('#video_mode'), 'include');
    assert.equal(await page.inputValue('#duplicates'), 'skip');
    assert.equal(await page.inputValue('#pair_mode'), 'raw_only');
    assert.equal(await page.inputValue('#date_fallback'), 'modified');
    assert.equal(await page.isChecked('#open_photolab'), true);
    assert.equal(await page.isChecked('#open_folder'), true);
    assert.equal(await page.isVisible('#video-folder-row'), false, 'video row hidden unless separate');
    assert.equal(await text(page, '#preview'), '2024/Juillet/DSC_0042.NEF');
    const vars = await page.locator('#vars button').allInnerTexts();
    assert.deepEqual(vars, ['{YYYY}', '{YY}', '{MM}', '{MMMM}', '{DD}', '{hh}', '{mm}', '{ss}', '{Make}',
      '{Model}', '{Lens}', '{Name}', '{Ext}', '{seq}', '{seq:4}']);
    // Panels: folders and naming open, options closed; report and help hidden.
    assert.equal(await page.getAttribute('#panel-folders', 'open'), '');
    assert.equal(await page.getAttribute('#panel-naming', 'open'), '');
    assert.equal(await page.getAttribute('#panel-options', 'open'), null);
    assert.equal(await page.isVisible('#report'), false);
    assert.equal(await page.isVisible('#help'), false);
    assert.equal(await page.isVisible('#progress'), false);
    assert.equal(await page.isVisible('#cancel'), false);
    assert.equal(await page.isVisible('#eject'), false);
  } finally {
    await closePage(page);
  }
});

test('without DxO PhotoLab the check box is disabled, with a tooltip, and stored as false', async () => {
  const page = await openPage(env, { config: { ...READY_CONFIG, open_photolab: true }, photolab: false });
  try {
    assert.equal(await page.isDisabled('#open_photolab'), true);
    assert.equal(await page.isChecked('#open_photolab'), false);
    assert.equal(await page.getAttribute('#label-open_photolab', 'title'),
      '(non installé : DxO PhotoLab n’existe pas sous Linux)');
    await page.click('#panel-options > summary');
    assert.equal(await page.locator('#photolab-missing').isVisible(), true);
    await page.selectOption('#duplicates', 'rename');
    const save = await lastSave(page);
    assert.equal(save.args.config.open_photolab, false);
    assert.equal(save.args.config.duplicates, 'rename');
  } finally {
    await closePage(page);
  }
});

test('paths: shown between left-to-right marks, unset ones muted and italic', async () => {
  const page = await openPage(env, { config: { source: SOURCE } });
  try {
    const source = await page.locator('#source').textContent();
    assert.equal(source, `\u200E${SOURCE}\u200E`);
    assert.equal(await page.locator('#destination').textContent(), 'Aucun dossier choisi');
    assert.equal(await page.locator('#backup_destination').textContent(), 'Aucune (optionnel)');
    assert.equal(await color(page, '#destination'), MUTED);
    const style = await page.locator('#backup_destination').evaluate((el) => getComputedStyle(el).fontStyle);
    assert.equal(style, 'italic');
    assert.equal(await page.isVisible('#clear-backup'), false);
    assert.equal(await page.isDisabled('#start'), true);
  } finally {
    await closePage(page);
  }
});

test('a long path is cut at its beginning and keeps its end visible', async () => {
  const long = `/media/user/${'very-long-folder-name/'.repeat(8)}DCIM/100NIKON`;
  const page = await openPage(env, { config: { source: long, destination: DESTINATION } });
  try {
    const box = await page.locator('#source').evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = range.getBoundingClientRect();
      const own = el.getBoundingClientRect();
      return { overflows: el.scrollWidth > el.clientWidth, textRight: text.right, boxRight: own.right,
        textLeft: text.left, boxLeft: own.left, direction: getComputedStyle(el).direction,
        overflow: getComputedStyle(el).textOverflow };
    });
    assert.equal(box.overflows, true);
    assert.equal(box.direction, 'rtl');
    assert.equal(box.overflow, 'ellipsis');
    // The text's end stays inside the box, its beginning is cut on the left.
    assert.ok(box.textRight <= box.boxRight, JSON.stringify(box));
    assert.ok(box.textLeft < box.boxLeft, JSON.stringify(box));
  } finally {
    await closePage(page);
  }
});

test('the page runs under its Content-Security-Policy: no violation, no inline style attribute', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
    assert.equal(csp, "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' trovana://thumb");
    assert.deepEqual(await page.evaluate(() => window.__fake.cspViolations), []);
    const html = await page.evaluate(() => fetch('index.html').then((r) => r.text()));
    assert.doesNotMatch(html, /\sstyle=/i);
    assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)/i, 'no inline script');
    assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline handler');
    assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//i, 'nothing remote');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(18, 20, 23)');
    assertNoProblems(page);
  } finally {
    await closePage(page);
  }
});

// A default record unlike the tests' usual one, in another key order: what
// the page shows and sends can only have come from the program.
const PROGRAM_DEFAULTS = {
  keywords: [], language: 'en', mode: 'copy', source: null, destination: null, backup_destination: null,
  folder_template: '{YYYY}-{MM}', filename_template: '{Name}_{seq:3}', video_mode: 'separate',
  video_template: 'Films', duplicates: 'rename', date_fallback: 'modified', pair_mode: 'raw_only',
  open_photolab: false, open_folder: true,
};

test('start: the keys load_config leaves out take the program\'s defaults, in its key order', async () => {
  const page = await openPage(env, {
    defaults: PROGRAM_DEFAULTS,
    replies: { load_config: { value: { source: SOURCE, destination: DESTINATION, language: 'fr',
      filename_template: '{Name}' } } },
  });
  try {
    assert.equal(await page.inputValue('#folder_template'), '{YYYY}-{MM}');
    assert.equal(await page.inputValue('#filename_template'), '{Name}');
    assert.equal(await page.inputValue('#video_template'), 'Films');
    assert.equal(await page.inputValue('#duplicates'), 'rename');
    assert.equal(await page.isChecked('#open_folder'), true);
    assert.equal(await text(page, '#preview'), '2024-07/DSC_0042.NEF');
    // A faulty template is checked beside the program's default of the other.
    await page.fill('#folder_template', '{YYYY');
    await page.waitForFunction(() => document.getElementById('preview').classList.contains('error'));
    const previews = (await calls(page, 'preview_path')).map((call) => call.args);
    assert.ok(previews.some((args) => args.folder === '{YYYY' && args.filename === '{Name}_{seq:3}'),
      JSON.stringify(previews));
    const save = await lastSave(page);
    assert.deepEqual(Object.keys(save.args.config), Object.keys(PROGRAM_DEFAULTS));
    assert.equal(save.args.config.language, 'fr');
    assertNoProblems(page);
  } finally {
    await closePage(page);
  }
});

test('without the program\'s defaults the page says so, keeps the form disabled and saves nothing', async () => {
  const { video_template: _, ...lacking } = PROGRAM_DEFAULTS;
  const cases = [
    [null, 'the program gave no default settings (window.trovana.defaults)'],
    [['language'], 'the program gave no default settings (window.trovana.defaults)'],
    [lacking, 'the program\'s default settings lack video_template'],
  ];
  for (const [defaults, message] of cases) {
    const page = await openPage(env, { config: READY_CONFIG, defaults, waitReady: false });
    try {
      await page.waitForFunction(() => document.getElementById('status').textContent !== '');
      assert.equal(await text(page, '#status'), message);
      assert.equal(await page.getAttribute('#status', 'class'), 'status bad');
      assert.ok(page.problems.some((problem) => problem.includes(message)), JSON.stringify(page.problems));
      assert.equal(await page.isDisabled('#start'), true);
      assert.equal(await page.evaluate(() => document.getElementById('form').inert), true);
      assert.equal(await page.getAttribute('html', 'data-ready'), null);
      // The window reads normally around the error.
      assert.equal(await text(page, '#quit'), 'Quitter');
      await page.click('#quit');
      await waitForCall(page, 'quit_app');
      assert.deepEqual(await commands(page), ['quit_app'], 'neither read nor saved: only Quit');
    } finally {
      await closePage(page);
    }
  }
});
