// The program's errors, sizes and counts said in the page's language: every
// error kind has its text in both tables, an error of no known kind keeps the
// system's text as its detail, and nothing of the other language shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, emit, startImport, summary, row, READY_CONFIG,
} from './harness.js';

const env = useBrowser();

// Each error text of the program with what each language shows for it.
const CASES = [
  ['destination is inside source', 'La destination est à l’intérieur de la source',
    'The destination is inside the source'],
  ['no source', 'Aucun dossier source choisi', 'No source folder chosen'],
  ['backup is inside destination', 'La sauvegarde est à l’intérieur de la destination',
    'The backup is inside the destination'],
  ['source not found', 'Le dossier source n’existe pas', 'The source folder does not exist'],
  ['destination cannot be written: Read-only file system',
    'Impossible d’écrire dans la destination : Read-only file system',
    'The destination cannot be written: Read-only file system'],
  ['folder: unknown variable {AAAA}', 'Modèle invalide (Arborescence) : Variable inconnue {AAAA}',
    'Invalid template (Folder structure): Unknown variable {AAAA}'],
  ["video: missing '}'", 'Modèle invalide (Sous-dossier vidéos) : Accolade fermante « } » manquante',
    'Invalid template (Video subfolder): Missing closing brace “}”'],
  ['filename: empty template', 'Modèle invalide (Nom des fichiers) : Modèle vide',
    'Invalid template (File names): Empty template'],
  ['backup: checksum mismatch', 'Sauvegarde : La copie diffère de l’original (somme de contrôle différente)',
    'Backup: The copy differs from the original (checksum mismatch)'],
  ['remove source: Permission denied', 'Original non supprimé : Le système a signalé une erreur : Permission denied',
    'Original not deleted: The system reported an error: Permission denied'],
  ['changed since it was copied: size, modification time', 'Original conservé, modifié après sa copie : taille, date de modification',
    'Original kept, changed after it was copied: size, modification time'],
  ['not a regular file', 'Ce n’est pas un fichier ordinaire', 'Not a regular file'],
  // A text of no known kind: the general label, the text kept as it is.
  ['Read-only file system', 'Le système a signalé une erreur : Read-only file system',
    'The system reported an error: Read-only file system'],
];

test('every error kind has a text in both languages, and they differ', async () => {
  const page = await openPage(env);
  try {
    const missing = await page.evaluate(async () => {
      const { errorKeysForTesting } = await import('./errors.js');
      const tables = {};
      for (const lang of ['fr', 'en']) tables[lang] = await (await fetch(`i18n/${lang}.json`)).json();
      return errorKeysForTesting().filter((key) => !tables.fr[key] || !tables.en[key] || tables.fr[key] === tables.en[key]);
    });
    assert.deepEqual(missing, []);
  } finally {
    await closePage(page);
  }
});

for (const [lang, column, failed] of [['fr', 1, 'Échec : '], ['en', 2, 'Failed: ']]) {
  test(`a failed import says its error in ${lang}`, async () => {
    const page = await openPage(env, { config: { ...READY_CONFIG, language: lang } });
    try {
      for (const entry of CASES) {
        await startImport(page);
        await emit(page, 'import-failed', entry[0]);
        assert.equal(await page.locator('#status').textContent(), failed + entry[column], entry[0]);
      }
    } finally {
      await closePage(page);
    }
  });
}

test('the report says row errors in the page language and keeps the system text as detail', async () => {
  const page = await openPage(env, { config: { ...READY_CONFIG, language: 'en' } });
  try {
    await startImport(page);
    await emit(page, 'import-done', summary({
      copied: 1,
      errors: ['/card/DCIM/a.NEF \u2014 Read-only file system', '/card/DCIM/b.NEF \u2014 backup: checksum mismatch'],
      rows: [
        row('error', 'DCIM/a.NEF', { detail: 'Read-only file system' }),
        row('error', 'DCIM/b.NEF', { detail: 'backup: checksum mismatch' }),
      ],
    }));
    await page.waitForSelector('#report', { state: 'visible' });
    assert.deepEqual(await page.locator('#report-rows .detail').allTextContents(), [
      'The system reported an error: Read-only file system',
      'Backup: The copy differs from the original (checksum mismatch)',
    ]);
    assert.equal(await page.locator('#report-rows .detail').first().getAttribute('title'), 'Read-only file system');
    assert.equal(await page.locator('#status details > summary').textContent(), '2 errors');
    assert.deepEqual(await page.locator('#status details li').allTextContents(), [
      '/card/DCIM/a.NEF \u2014 The system reported an error: Read-only file system',
      '/card/DCIM/b.NEF \u2014 Backup: The copy differs from the original (checksum mismatch)',
    ]);
  } finally {
    await closePage(page);
  }
});

test('sizes in each language\'s units and number form; counts with their plural', async () => {
  const GIB = 1024 ** 3;
  const cases = [
    ['en', `1 / 3 \u00B7 1.4\u00A0GB / 195.5\u00A0GB`, '1 file imported', '2 files imported · 1 original deleted',
      '1 error'],
    ['fr', `1 / 3 \u00B7 1,4\u00A0Go / 195,5\u00A0Go`, '1 fichier importé', '2 fichiers importés · 1 original supprimé',
      '1 erreur'],
  ];
  for (const [lang, progress, one, two, error] of cases) {
    const page = await openPage(env, { config: { ...READY_CONFIG, language: lang } });
    try {
      await startImport(page);
      await emit(page, 'import-progress', {
        done_files: 1, total_files: 3, done_bytes: Math.round(1.4 * GIB), total_bytes: Math.round(195.5 * GIB), current: '',
      });
      assert.equal(await page.locator('#status').textContent(), progress, lang);
      await emit(page, 'import-done', summary({ copied: 1 }));
      assert.ok((await page.locator('#status').textContent()).endsWith(one), lang);
      await startImport(page);
      await emit(page, 'import-done', summary({ copied: 2, removed: 1, errors: ['/x \u2014 no parent'] }));
      assert.match(await page.locator('#status .summary').textContent(), new RegExp(`${two}$`), lang);
      assert.equal(await page.locator('#status details > summary').textContent(), error, lang);
    } finally {
      await closePage(page);
    }
  }
});
