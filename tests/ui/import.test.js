// Starting, following, cancelling and ending an import; the summary line;
// the after-import actions and eject.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, calls, commands, text, color, settleTime, setReply, emit, waitForCall,
  startImport, summary, row, READY_CONFIG, SOURCE, DESTINATION, GOOD, BAD, WIDE, SMALL,
} from './harness.js';

const env = useBrowser();

const SEP = ' \u00B7 ';

async function busyState(page) {
  return page.evaluate(() => ({
    formInert: document.getElementById('form').inert,
    cancel: !document.getElementById('cancel').hidden,
    progress: !document.getElementById('progress').hidden,
    quitDisabled: document.getElementById('quit').disabled,
    startDisabled: document.getElementById('start').disabled,
  }));
}

test('Import sends start_import with the settings and enters the busy state', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.fill('#keywords', 'Paris');
    const [start] = await startImport(page);
    assert.equal(start.args.config.source, SOURCE);
    assert.equal(start.args.config.destination, DESTINATION);
    assert.deepEqual(start.args.config.keywords, ['Paris']);
    assert.equal(await text(page, '#status'), 'Analyse de la source…');
    assert.deepEqual(await busyState(page),
      { formInert: true, cancel: true, progress: true, quitDisabled: true, startDisabled: true });
    assert.equal(await page.evaluate(() => document.getElementById('progress').value), 0);
    assert.equal((await page.evaluate(() => window.__fake.confirmCalls)).length, 0, 'no confirmation in copy mode');

    // The form ignores input while busy.
    await page.click('#mode-move', { force: true, timeout: 1000 }).catch(() => {});
    assert.equal(await page.getAttribute('#mode-move', 'aria-checked'), 'false');

    await emit(page, 'import-done', summary({ copied: 2 }));
    assert.deepEqual(await busyState(page),
      { formInert: false, cancel: false, progress: false, quitDisabled: false, startDisabled: false });
  } finally {
    await closePage(page);
  }
});

test('move mode: cancelling the confirmation starts nothing', async () => {
  for (const answer of [false, { promise: false }]) {
    const page = await openPage(env, { config: { ...READY_CONFIG, mode: 'move' }, confirm: answer });
    try {
      await page.click('#start');
      await page.waitForFunction(() => window.__fake.confirmCalls.length === 1);
      await settleTime(200);
      const [message] = await page.evaluate(() => window.__fake.confirmCalls);
      assert.equal(message, `Déplacer les photos et vidéos de « ${SOURCE} » dans la bibliothèque, et supprimer `
        + 'chaque original de la source après vérification de ses copies ?');
      // The accept button names the action; Cancel stays the native box's default.
      assert.deepEqual(await page.evaluate(() => window.__fake.confirmAccepts), ['Déplacer et supprimer les originaux']);
      assert.equal((await calls(page, 'start_import')).length, 0, JSON.stringify(answer));
      const state = await busyState(page);
      assert.equal(state.formInert, false);
      assert.equal(state.startDisabled, false);
      assert.equal(await text(page, '#status'), '');
    } finally {
      await closePage(page);
    }
  }
});

test('move mode: OK, answered at once or through a promise, starts the import', async () => {
  for (const answer of [true, { promise: true }]) {
    const page = await openPage(env, { config: { ...READY_CONFIG, mode: 'move' }, confirm: answer });
    try {
      const [start] = await startImport(page);
      assert.equal(start.args.config.mode, 'move');
      assert.equal((await page.evaluate(() => window.__fake.confirmCalls)).length, 1);
      assert.equal((await busyState(page)).cancel, true);
    } finally {
      await closePage(page);
    }
  }
});

test('a rejected start_import leaves the busy state and says the rejection in the page language', async () => {
  const page = await openPage(env, { config: READY_CONFIG, replies: { start_import: { reject: 'busy' } } });
  try {
    await page.click('#start');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Un import est déjà en cours');
    assert.deepEqual(await busyState(page),
      { formInert: false, cancel: false, progress: false, quitDisabled: false, startDisabled: false });
  } finally {
    await closePage(page);
  }
});

test('progress: counts, byte amounts and the current file name', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    const cases = [
      [{ done_files: 0, total_files: 3, done_bytes: 0, total_bytes: 1023, current: '' }, `0 / 3${SEP}0\u00A0o / 1\u202F023\u00A0o`, 0],
      [{ done_files: 1, total_files: 3, done_bytes: 1023, total_bytes: 1536, current: '/card/DCIM/100/DSC_0042.NEF' },
        `1 / 3${SEP}1\u202F023\u00A0o / 1,5\u00A0Ko${SEP}DSC_0042.NEF`, 1023 / 1536],
      [{ done_files: 2, total_files: 3, done_bytes: 1024, total_bytes: 2048 * 1024 ** 4, current: 'E:\\DCIM\\100\\IMG_1.JPG' },
        `2 / 3${SEP}1,0\u00A0Ko / 2\u202F048,0\u00A0To${SEP}IMG_1.JPG`, 1024 / (2048 * 1024 ** 4)],
      [{ done_files: 3, total_files: 3, done_bytes: 1.5 * 1024 ** 2, total_bytes: 1.5 * 1024 ** 2, current: 'a/b.mov' },
        `3 / 3${SEP}1,5\u00A0Mo / 1,5\u00A0Mo${SEP}b.mov`, 1],
      [{ done_files: 3, total_files: 3, done_bytes: 5 * 1024 ** 3, total_bytes: 5 * 1024 ** 3, current: 'c.mp4' },
        `3 / 3${SEP}5,0\u00A0Go / 5,0\u00A0Go${SEP}c.mp4`, 1],
    ];
    for (const [payload, expected, fraction] of cases) {
      await emit(page, 'import-progress', payload);
      assert.equal(await page.locator('#status').textContent(), expected);
      const value = await page.evaluate(() => document.getElementById('progress').value);
      assert.ok(Math.abs(value - fraction) < 1e-9, `${value} for ${expected}`);
    }
  } finally {
    await closePage(page);
  }
});

test('progress with total_bytes 0 leaves the bar empty', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    await emit(page, 'import-progress', { done_files: 1, total_files: 2, done_bytes: 0, total_bytes: 0, current: 'x.xmp' });
    assert.equal(await page.evaluate(() => document.getElementById('progress').value), 0);
    assert.equal(await page.locator('#status').textContent(), `1 / 2${SEP}0\u00A0o / 0\u00A0o${SEP}x.xmp`);
  } finally {
    await closePage(page);
  }
});

test('summary: every part in order, numbers above 0 only, in the good colour', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    await emit(page, 'import-done', summary({
      copied: 5, renamed: 2, overwritten: 1, skipped_identical: 3, skipped_existing: 4, removed: 6, excluded: 7,
      ignored: 8, keywords_written: 9, keywords_updated: 10, keywords_skipped: 11,
    }));
    const expected = ['Import terminé', '8 fichiers importés', '2 renommés', '3 déjà présents',
      '4 ignorés (nom existant)', '6 originaux supprimés', '7 laissés sur la source (selon vos choix)',
      '8 fichiers non pris en charge', '9 XMP de mots-clés créés', '10 XMP existants complétés',
      '11 sans mots-clés (XMP illisible)'].join(SEP);
    assert.equal(await page.locator('#status').textContent(), expected);
    assert.equal(await page.locator('#status strong').textContent(), 'Import terminé');
    const weight = await page.locator('#status strong').evaluate((el) => getComputedStyle(el).fontWeight);
    assert.ok(Number(weight) >= 700);
    assert.equal(await color(page, '#status'), GOOD);
    assert.equal(await page.locator('#show-report').count(), 0, 'no rows: no link');
    assert.equal(await page.isVisible('#report'), false);
  } finally {
    await closePage(page);
  }
});

test('summary: nothing imported still shows "0 fichier importé"; a cancelled import says so', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    await emit(page, 'import-done', summary({ cancelled: true }));
    assert.equal(await page.locator('#status').textContent(), `Import annulé${SEP}0 fichier importé`);
    assert.equal(await color(page, '#status'), GOOD);
  } finally {
    await closePage(page);
  }
});

test('summary: a source with nothing to import is not shown in the good colour', async () => {
  const cases = [
    [{}, false],
    [{ ignored: 2, rows: [row('ignored', 'notes.txt')] }, false],
    [{ skipped_identical: 3 }, true],
    [{ copied: 1 }, true],
  ];
  for (const [fields, good] of cases) {
    const page = await openPage(env, { config: READY_CONFIG });
    try {
      await startImport(page);
      await emit(page, 'import-done', summary(fields));
      assert.equal(await page.locator('#status strong').textContent(), 'Import terminé');
      assert.equal((await color(page, '#status')) === GOOD, good, JSON.stringify(fields));
      assert.notEqual(await color(page, '#status'), BAD, JSON.stringify(fields));
    } finally {
      await closePage(page);
    }
  }
});

test('summary: all copied opens the report and offers the link', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    await emit(page, 'import-done', summary({ copied: 2, rows: [
      row('copied', 'DSC_0042.NEF', { dst: '2024/07/14/20240714_183205_001.NEF' }),
      row('copied', 'DSC_0042.JPG', { dst: '2024/07/14/20240714_183205_001.JPG' }),
    ] }));
    assert.equal(await page.locator('#status').textContent(),
      `Import terminé${SEP}2 fichiers importés${SEP}Afficher le détail`);
    assert.equal(await color(page, '#status'), GOOD);
    await page.waitForSelector('#report', { state: 'visible' });
    await page.click('#close-report');
    assert.equal(await page.isVisible('#report'), false);
    await page.click('#show-report');
    assert.equal(await page.isVisible('#report'), true);
  } finally {
    await closePage(page);
  }
});

test('summary: a long summary wraps between its parts, never inside one', async () => {
  for (const [viewport, language] of [[SMALL, 'fr'], [SMALL, 'en'], [WIDE, 'fr']]) {
    const page = await openPage(env, { viewport, config: { ...READY_CONFIG, language } });
    try {
      await startImport(page);
      await emit(page, 'import-done', summary({
        copied: 120, renamed: 3, skipped_identical: 14, skipped_existing: 2, removed: 123, excluded: 5,
        ignored: 1, keywords_written: 3, keywords_updated: 1, keywords_skipped: 1,
      }));
      const shown = await page.locator('#status .summary').evaluate((line) => ({
        lines: Math.round(line.getBoundingClientRect().height / parseFloat(getComputedStyle(line).lineHeight)),
        parts: [...line.querySelectorAll('.part')].map((part) => [part.textContent, part.getClientRects().length]),
      }));
      assert.ok(shown.lines >= 2, `the summary wraps at ${viewport.width} px: ${JSON.stringify(shown)}`);
      assert.equal(shown.parts.length, 10);
      for (const [part, rects] of shown.parts) assert.equal(rects, 1, `"${part}" is broken at ${viewport.width} px`);
    } finally {
      await closePage(page);
    }
  }
});

test('summary: errors make it red and add an unfolded box of error lines', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    const errors = [`${SOURCE}/DSC_1.NEF — checksum mismatch`, `${SOURCE}/<b>bold</b>.JPG — Permission denied`];
    await emit(page, 'import-done', summary({ copied: 1, errors, rows: [
      row('copied', 'DSC_0.NEF', { dst: 'a/DSC_0.NEF' }),
      row('error', 'DSC_1.NEF', { dst: 'a/DSC_1.NEF', detail: 'checksum mismatch' }),
      row('error', '<b>bold</b>.JPG', { detail: 'Permission denied' }),
    ] }));
    assert.equal(await color(page, '#status'), BAD);
    assert.equal(await page.locator('#status details').getAttribute('open'), '');
    assert.equal(await page.locator('#status details > summary').textContent(), '2 erreurs');
    assert.deepEqual(await page.locator('#status details li').allTextContents(), [
      `${SOURCE}/DSC_1.NEF — La copie diffère de l’original (somme de contrôle différente)`,
      `${SOURCE}/<b>bold</b>.JPG — Le système a signalé une erreur : Permission denied`,
    ]);
    assert.equal(await page.locator('#status b').count(), 0, 'markup is shown as text');
    const maxHeight = await page.locator('#status details ul').evaluate((el) => getComputedStyle(el).maxHeight);
    assert.equal(maxHeight, '90px');
  } finally {
    await closePage(page);
  }
});

test('after import: PhotoLab and the folder are opened with the summary folder; failures become lines', async () => {
  const page = await openPage(env, {
    config: { ...READY_CONFIG, open_photolab: true, open_folder: true },
    replies: { open_photolab: { reject: 'DxO PhotoLab not found' }, reveal_folder: { reject: 'No such file' } },
  });
  try {
    await startImport(page);
    await emit(page, 'import-done', summary({ copied: 1, folder: `${DESTINATION}/2024` }));
    const [photolab] = await waitForCall(page, 'open_photolab');
    const [reveal] = await waitForCall(page, 'reveal_folder');
    assert.deepEqual(photolab.args, { folder: `${DESTINATION}/2024` });
    assert.deepEqual(reveal.args, { folder: `${DESTINATION}/2024` });
    await page.waitForFunction(() => document.querySelectorAll('#status .status-line').length === 3);
    const lines = await page.locator('#status .status-line').allTextContents();
    assert.equal(lines[0], `Import terminé${SEP}1 fichier importé`);
    assert.deepEqual(lines.slice(1).sort(), ['Impossible d’ouvrir le dossier : No such file', 'PhotoLab : DxO PhotoLab est introuvable']);
  } finally {
    await closePage(page);
  }
});

test('after import: nothing is opened when the settings say no, when cancelled, or without PhotoLab', async () => {
  const cases = [
    [{ open_photolab: false, open_folder: false }, true, { cancelled: false }],
    [{ open_photolab: true, open_folder: true }, true, { cancelled: true }],
    [{ open_photolab: true, open_folder: false }, false, { cancelled: false }],
  ];
  for (const [settings, photolab, fields] of cases) {
    const page = await openPage(env, { config: { ...READY_CONFIG, ...settings }, photolab });
    try {
      await startImport(page);
      await emit(page, 'import-done', summary(fields));
      await waitForCall(page, 'source_volume');
      await settleTime(100);
      const sent = await commands(page);
      assert.equal(sent.includes('open_photolab'), false, JSON.stringify(settings));
      assert.equal(sent.includes('reveal_folder'), false, JSON.stringify(settings));
    } finally {
      await closePage(page);
    }
  }
});

test('eject: the button names the volume; success hides it and says so', async () => {
  const page = await openPage(env, { config: READY_CONFIG, replies: { source_volume: { value: '/media/user/NIKON D850/' } } });
  try {
    await startImport(page);
    await emit(page, 'import-done', summary({ cancelled: true }));
    const [volume] = await waitForCall(page, 'source_volume');
    assert.deepEqual(volume.args, { path: SOURCE });
    await page.waitForSelector('#eject', { state: 'visible' });
    assert.equal(await text(page, '#eject'), 'Éjecter « NIKON D850 »');
    await setReply(page, 'eject_volume', { defer: true });
    await page.click('#eject');
    const [eject] = await waitForCall(page, 'eject_volume');
    assert.deepEqual(eject.args, { volume: '/media/user/NIKON D850/' });
    assert.equal(await page.isDisabled('#eject'), true, 'disabled while ejecting');
    await page.evaluate(() => window.__fake.settle('eject_volume', { value: null }));
    await page.waitForSelector('#eject', { state: 'hidden' });
    assert.equal(await page.isDisabled('#eject'), false);
    const lines = await page.locator('#status .status-line').allTextContents();
    assert.equal(lines.at(-1), 'Carte éjectée, vous pouvez la retirer.');

    // The next import hides it until its own end.
    await startImport(page);
    assert.equal(await page.isVisible('#eject'), false);
  } finally {
    await closePage(page);
  }
});

test('eject: a failure adds "Éjection impossible : …" and keeps the button', async () => {
  const page = await openPage(env, {
    config: READY_CONFIG,
    replies: { source_volume: { value: 'E:\\' }, eject_volume: { reject: 'device is busy' } },
  });
  try {
    await startImport(page);
    await emit(page, 'import-done', summary({ copied: 1 }));
    await page.waitForSelector('#eject', { state: 'visible' });
    assert.equal(await text(page, '#eject'), 'Éjecter « E: »');
    await page.click('#eject');
    await page.waitForFunction(() => document.getElementById('status').textContent.includes('device is busy'));
    const lines = await page.locator('#status .status-line').allTextContents();
    assert.equal(lines.at(-1), 'Éjection impossible : device is busy');
    assert.equal(await page.isVisible('#eject'), true);
    assert.equal(await page.isEnabled('#eject'), true);
    assert.equal(await page.locator('#status').evaluate((el) => el.lastElementChild.className.includes('bad')), true);
  } finally {
    await closePage(page);
  }
});

test('eject: no button when the source is on the system drive or source_volume fails', async () => {
  for (const reply of [{ value: null }, { reject: 'No such file or directory' }]) {
    const page = await openPage(env, { config: READY_CONFIG, replies: { source_volume: reply } });
    try {
      await startImport(page);
      await emit(page, 'import-done', summary({ copied: 1 }));
      await waitForCall(page, 'source_volume');
      await settleTime(100);
      assert.equal(await page.isVisible('#eject'), false);
    } finally {
      await closePage(page);
    }
  }
});

test('a failed import leaves the busy state and shows "Échec : message" in red', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    await emit(page, 'import-failed', 'destination is inside source');
    assert.equal(await page.locator('#status').textContent(), 'Échec : La destination est à l’intérieur de la source');
    assert.equal(await color(page, '#status'), BAD);
    assert.equal((await busyState(page)).formInert, false);
    assert.equal(await page.isEnabled('#quit'), true);
    assert.equal((await calls(page, 'source_volume')).length, 0);
  } finally {
    await closePage(page);
  }
});

test('Cancel sends cancel_import and says "Annulation…" until the final event; it cannot be clicked twice', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    await emit(page, 'import-progress', { done_files: 1, total_files: 4, done_bytes: 100, total_bytes: 400,
      current: '/card/DCIM/MOV_0001.MP4' });
    await page.click('#cancel');
    await waitForCall(page, 'cancel_import');
    assert.equal(await page.locator('#status').textContent(), 'Annulation…');
    assert.equal(await page.isDisabled('#cancel'), true);
    assert.equal((await busyState(page)).cancel, true, 'still busy until the final event');
    // The current video is still being copied: the bar moves, the status
    // keeps saying the import is being cancelled.
    await emit(page, 'import-progress', { done_files: 1, total_files: 4, done_bytes: 300, total_bytes: 400,
      current: '/card/DCIM/MOV_0001.MP4' });
    await settleTime(100);
    assert.equal(await page.locator('#status').textContent(), 'Annulation…');
    assert.equal(await page.locator('#progress').evaluate((el) => el.value), 0.75);
    assert.equal(await page.isDisabled('#cancel'), true);
    await page.click('#cancel', { force: true });
    await settleTime(100);
    assert.equal((await calls(page, 'cancel_import')).length, 1);

    await emit(page, 'import-done', summary({ cancelled: true, copied: 1 }));
    assert.equal(await page.locator('#status').textContent(), `Import annulé${SEP}1 fichier importé`);
    assert.equal((await busyState(page)).cancel, false);

    // The next import can be cancelled again, and shows its progress.
    await startImport(page);
    assert.equal(await page.isEnabled('#cancel'), true);
    await emit(page, 'import-progress', { done_files: 2, total_files: 4, done_bytes: 200, total_bytes: 400,
      current: '/card/DCIM/DSC_0002.NEF' });
    assert.equal(await page.locator('#status').textContent(), `2 / 4${SEP}200\u00A0o / 400\u00A0o${SEP}DSC_0002.NEF`);
  } finally {
    await closePage(page);
  }
});

test('Cancel in English says "Cancelling…"; a failed import after a cancel ends it too', async () => {
  const page = await openPage(env, { config: { ...READY_CONFIG, language: 'en' } });
  try {
    await startImport(page);
    await page.click('#cancel');
    await waitForCall(page, 'cancel_import');
    assert.equal(await page.locator('#status').textContent(), 'Cancelling…');
    assert.equal(await page.isDisabled('#cancel'), true);
    await emit(page, 'import-failed', 'no source');
    assert.equal(await page.locator('#status').textContent(), 'Failed: No source folder chosen');
    assert.equal((await busyState(page)).cancel, false);
    assert.equal(await page.isEnabled('#cancel'), true);
  } finally {
    await closePage(page);
  }
});

test('Quit is disabled while an import runs', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    assert.equal(await page.isDisabled('#quit'), true);
    await page.click('#quit', { force: true });
    await settleTime(100);
    assert.equal((await calls(page, 'quit_app')).length, 0);
  } finally {
    await closePage(page);
  }
});
