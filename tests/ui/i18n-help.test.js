// Both languages, the message tables, and the help overlay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  useBrowser, openPage, closePage, calls, text, waitForCall, settleTime, emit, startImport, summary,
  READY_CONFIG, SOURCE,
} from './harness.js';
import { UI_DIR, PAGE_FILES } from './server.js';

const env = useBrowser();

const readJson = (name) => JSON.parse(fs.readFileSync(path.join(UI_DIR, 'i18n', name), 'utf8'));

test('the message tables: the same keys in the same order in both, exact texts', () => {
  const fr = readJson('fr.json');
  const en = readJson('en.json');
  assert.deepEqual(Object.keys(en), Object.keys(fr));
  const keys = Object.keys(fr);
  assert.equal(keys[0], 'source');
  assert.equal(keys[keys.indexOf('keywords') + 1], 'keywordsPlaceholder');
  assert.equal(keys[keys.indexOf('keywordsPlaceholder') + 1], 'sum.kwWritten.one');
  assert.equal(en.keywordsPlaceholder, 'Holiday, Places|France|Paris (comma-separated)');
  assert.equal(fr.keywordsPlaceholder, 'Vacances, Lieux|France|Paris (séparés par des virgules)');
  assert.equal(en['why.name_exists'], 'This name already exists ("always rename" option)');
  assert.equal(fr['why.name_exists'], 'Ce nom existe déjà (option « toujours renommer »)');
  assert.equal(fr.preview, 'Exemple :');
  assert.equal(fr.choose, 'Choisir\u2026');
  assert.equal(en.cancelling, 'Cancelling\u2026');
  assert.equal(fr.confirmMove, 'Déplacer les photos et vidéos de « {source} » dans la bibliothèque, et supprimer '
    + 'chaque original de la source après vérification de ses copies ?');
  for (const table of [fr, en]) {
    for (const [key, value] of Object.entries(table)) {
      assert.equal(typeof value, 'string', key);
      assert.doesNotMatch(value, /[\u00A0\u202F]/, `${key}: ordinary spaces only`);
      assert.doesNotMatch(value, /\.\.\./, `${key}: the ellipsis is one character`);
    }
  }
});

test('every key the page uses is in both tables', () => {
  const fr = readJson('fr.json');
  const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const script = PAGE_FILES.filter((name) => name.endsWith('.js'))
    .map((name) => fs.readFileSync(path.join(UI_DIR, name), 'utf8')).join('\n');
  const used = new Set();
  for (const m of html.matchAll(/data-i18n(?:-placeholder|-title|-label)?="([^"]+)"/g)) used.add(m[1]);
  for (const m of script.matchAll(/\bt\('([^']+)'\)/g)) used.add(m[1]);
  for (const prefix of ['st.', 'why.', 'dup.', 'pair.', 'fb.', 'video.', 'sum.']) {
    assert.ok(Object.keys(fr).some((key) => key.startsWith(prefix)), prefix);
  }
  assert.ok(used.size > 40);
  for (const key of used) assert.ok(key in fr, `missing key ${key}`);
});

test('French texts by default, English after switching, saved at once', async () => {
  const page = await openPage(env, { config: { source: SOURCE } });
  try {
    assert.equal(await text(page, '#help-btn'), 'Aide');
    assert.equal(await text(page, '#panel-folders > summary'), 'SOURCE ET DESTINATION');
    assert.equal(await page.getAttribute('#keywords', 'placeholder'),
      'Vacances, Lieux|France|Paris (séparés par des virgules)');
    assert.equal(await page.locator('#destination').textContent(), 'Aucun dossier choisi');
    assert.equal(await page.getAttribute('#lang', 'aria-label'), 'Langue / Language');

    await page.selectOption('#lang', 'en');
    await page.waitForFunction(() => document.getElementById('start').textContent === 'Import');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await text(page, '#help-btn'), 'Help');
    assert.equal(await text(page, 'label[for=folder_template]'), 'Folder structure');
    assert.equal(await page.locator('#video_mode option').first().textContent(), 'In a subfolder of the photo folder');
    assert.equal(await page.getAttribute('#keywords', 'placeholder'), 'Holiday, Places|France|Paris (comma-separated)');
    assert.equal(await page.locator('#destination').textContent(), 'No folder selected');
    assert.equal(await page.locator('#backup_destination').textContent(), 'None (optional)');
    const previews = await calls(page, 'preview_path');
    assert.equal(previews.at(-1).args.lang, 'en');
    const [save] = await waitForCall(page, 'save_config');
    assert.equal(save.args.config.language, 'en');
  } finally {
    await closePage(page);
  }
});

test('a stored "de" gives the French texts with FR selected', async () => {
  const page = await openPage(env, { config: { ...READY_CONFIG, language: 'de' }, locale: 'de-DE' });
  try {
    assert.equal(await text(page, '#start'), 'Importer');
    assert.equal(await page.inputValue('#lang'), 'fr');
    assert.equal(await page.locator('#lang option:checked').textContent(), 'FR');
    assert.equal((await calls(page, 'preview_path'))[0].args.lang, 'fr');
  } finally {
    await closePage(page);
  }
});

test('an empty language follows the system language and is stored with the next save', async () => {
  for (const [locale, expected, startText] of [['en-US', 'en', 'Import'], ['en-GB', 'en', 'Import'],
    ['de-DE', 'fr', 'Importer'], ['fr-CA', 'fr', 'Importer']]) {
    const page = await openPage(env, { config: { ...READY_CONFIG, language: '' }, locale });
    try {
      assert.equal(await text(page, '#start'), startText, locale);
      assert.equal(await page.inputValue('#lang'), expected, locale);
      await page.click('#mode-move');
      const [save] = await waitForCall(page, 'save_config');
      assert.equal(save.args.config.language, expected, locale);
    } finally {
      await closePage(page);
    }
  }
});

test('the first start is French whatever the system language', async () => {
  const page = await openPage(env, { config: READY_CONFIG, locale: 'en-US' });
  try {
    assert.equal(await text(page, '#start'), 'Importer');
  } finally {
    await closePage(page);
  }
});

test('a key missing from the table shows itself', async () => {
  const table = readJson('fr.json');
  delete table.start;
  delete table['pal.naming'];
  delete table.keywordsPlaceholder;
  const page = await openPage(env, {
    config: READY_CONFIG,
    beforeGoto: (p) => p.route('**/i18n/fr.json', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify(table),
    })),
  });
  try {
    assert.equal(await text(page, '#start'), 'start');
    assert.equal(await page.locator('#panel-naming > summary').textContent(), 'pal.naming');
    assert.equal(await page.getAttribute('#keywords', 'placeholder'), 'keywordsPlaceholder');
    assert.equal(await text(page, '#help-btn'), 'Aide');
  } finally {
    await closePage(page);
  }
});

test('a summary already shown keeps its language after a switch; the next one is in the new language', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    await emit(page, 'import-done', summary({ copied: 1 }));
    await page.selectOption('#lang', 'en');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await page.locator('#status').textContent(), 'Import terminé · 1 fichier importé');
    await startImport(page);
    assert.equal(await page.locator('#status').textContent(), 'Scanning source…');
    await emit(page, 'import-done', summary({ copied: 1, skipped_identical: 2 }));
    assert.equal(await page.locator('#status').textContent(), 'Import complete · 1 file imported · 2 already present');
  } finally {
    await closePage(page);
  }
});

test('help: the button opens the French page, focus on ×, Escape closes and gives the focus back', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.click('#help-btn');
    await page.waitForSelector('#help', { state: 'visible' });
    assert.equal(await page.locator('#help-content h1').textContent(), "Notice d'utilisation");
    assert.equal(await page.locator('#help-title').textContent(), 'Aide');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'help-close');
    assert.equal(await page.getAttribute('#help-close', 'title'), 'Fermer');
    assert.equal(await page.evaluate(() => document.getElementById('help-content').scrollTop), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#help'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'help-btn');
  } finally {
    await closePage(page);
  }
});

test('the footer and the help name the version the program gives', async () => {
  const page = await openPage(env, { config: READY_CONFIG, version: '9.8.7' });
  try {
    assert.equal(await page.locator('.credit').textContent(), 'Trovana 9.8.7');
    await page.click('#help-btn');
    await page.waitForSelector('#help', { state: 'visible' });
    assert.equal(await page.locator('.help-foot').textContent(), 'Trovana 9.8.7 · F1 · Esc');
    assert.match(await page.locator('#help-content').textContent(), /Trovana 9\.8\.7 importe les photos/);
  } finally {
    await closePage(page);
  }
});

test('help: F1 opens it at the top; a click on the backdrop closes it, a click inside does not', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.keyboard.press('F1');
    await page.waitForSelector('#help', { state: 'visible' });
    await page.evaluate(() => { document.getElementById('help-content').scrollTop = 400; });
    await page.click('#help-content h1');
    assert.equal(await page.isVisible('#help'), true);
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible('#help'), false);
    await page.keyboard.press('F1');
    await page.waitForSelector('#help', { state: 'visible' });
    assert.equal(await page.evaluate(() => document.getElementById('help-content').scrollTop), 0);
    await page.click('#help-close');
    assert.equal(await page.isVisible('#help'), false);
  } finally {
    await closePage(page);
  }
});

test('help: a press and release that do not both fall on the backdrop leave it open', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.keyboard.press('F1');
    await page.waitForSelector('#help', { state: 'visible' });
    const text = await page.locator('#help-content p').first().boundingBox();
    const inside = [text.x + 20, text.y + text.height / 2];
    const backdrop = [5, 5];
    // Selecting help text with a drag that ends on the backdrop, and the reverse.
    for (const [from, to] of [[inside, backdrop], [backdrop, inside]]) {
      await page.mouse.move(...from);
      await page.mouse.down();
      await page.mouse.move(...to, { steps: 5 });
      await page.mouse.up();
      assert.equal(await page.isVisible('#help'), true, `from ${from} to ${to}`);
    }
    await page.mouse.move(...inside);
    await page.mouse.down();
    await page.mouse.move(...backdrop, { steps: 5 });
    await page.mouse.up();
    assert.notEqual(await page.evaluate(() => window.getSelection().toString()), '', 'the drag selected text');
    // A click on the backdrop still closes it.
    await page.mouse.click(...backdrop);
    assert.equal(await page.isVisible('#help'), false);
  } finally {
    await closePage(page);
  }
});

test('help: Tab stays inside the open help', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.keyboard.press('F1');
    await page.waitForSelector('#help', { state: 'visible' });
    const seen = [];
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(seen, ['help-content', 'help-close', 'help-content', 'help-close']);
  } finally {
    await closePage(page);
  }
});

test('help: switching to English while it is open reloads it in English', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.click('#help-btn');
    await page.waitForSelector('#help', { state: 'visible' });
    await page.selectOption('#lang', 'en');
    await page.waitForFunction(() => document.querySelector('#help-content h1')?.textContent === 'User guide');
    assert.equal(await page.locator('#help-title').textContent(), 'Help');
  } finally {
    await closePage(page);
  }
});

test('help: shows "—" when the page cannot be loaded', async () => {
  for (const how of ['404', 'abort']) {
    const page = await openPage(env, {
      config: READY_CONFIG,
      beforeGoto: (p) => p.route('**/help/*.html', (route) => (how === 'abort'
        ? route.abort() : route.fulfill({ status: 404, body: 'nope' }))),
    });
    try {
      await page.keyboard.press('F1');
      await page.waitForSelector('#help', { state: 'visible' });
      assert.equal(await page.locator('#help-content').textContent(), '\u2014', how);
    } finally {
      await closePage(page);
    }
  }
});

test('the help pages: the same sections in both languages, with the variables table and About', async () => {
  const headings = {
    fr: ["Notice d'utilisation", '1. Démarrage rapide', '2. Source, destination, sauvegarde', '3. Copier ou Déplacer',
      '4. Arborescence et noms', '5. Vidéos', '6. Mots-clés', '7. Options', '8. Fichiers associés',
      "9. Pendant et après l'import", '10. Questions fréquentes', 'À propos'],
    en: ['User guide', '1. Quick start', '2. Source, destination, backup', '3. Copy or Move',
      '4. Folder structure and names', '5. Videos', '6. Keywords', '7. Options', '8. Related files',
      '9. During and after import', '10. FAQ', 'About'],
  };
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    for (const lang of ['fr', 'en']) {
      if (lang === 'en') {
        await page.selectOption('#lang', 'en');
        await page.waitForFunction(() => document.documentElement.lang === 'en');
      }
      await page.keyboard.press('F1');
      await page.waitForSelector('#help', { state: 'visible' });
      await page.waitForFunction((l) => document.querySelector('#help-content h1')?.textContent
        === (l === 'fr' ? "Notice d'utilisation" : 'User guide'), lang);
      assert.deepEqual(await page.locator('#help-content h1, #help-content h2').allTextContents(), headings[lang]);
      assert.equal(await page.locator('#help-content table tbody tr').count(), 7);
      assert.equal(await page.locator('#help-content ol > li').count(), 3);
      const about = await page.locator('#help-content .about').textContent();
      assert.match(about, /0\.1\.0/);
      assert.match(about, /Trovana/);
      const styles = await page.evaluate(() => {
        const get = (sel) => getComputedStyle(document.querySelector(sel));
        return [get('#help-content h1').fontSize, get('#help-content h2').fontSize,
          get('#help-content h2').textTransform, get('#help-content .about').fontSize,
          get('#help-content').userSelect];
      });
      assert.deepEqual(styles, ['16px', '12px', 'uppercase', '11px', 'text']);
      await page.keyboard.press('Escape');
    }
    await settleTime(50);
  } finally {
    await closePage(page);
  }
});

test('a web view that refuses fetch() on its scheme still gets its texts and help', async () => {
  const page = await openPage(env, {
    config: { ...READY_CONFIG, language: 'en' },
    beforeGoto: (p) => p.route(/\/(i18n|help)\//, (route) => (route.request().resourceType() === 'fetch'
      ? route.abort() : route.continue())),
  });
  try {
    assert.equal(await text(page, '#start'), 'Import');
    await page.keyboard.press('F1');
    await page.waitForSelector('#help', { state: 'visible' });
    assert.equal(await page.locator('#help-content h1').textContent(), 'User guide');
  } finally {
    await closePage(page);
  }
});
