// The report: its filter, its rows, their colours, and texts shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, emit, startImport, summary, row, settleTime,
  READY_CONFIG, GOOD, BAD, WARN, MUTED, WIDE, SMALL,
} from './harness.js';

const env = useBrowser();

const HOSTILE = '<img src=x onerror=alert(1)>.jpg';

const ROWS = [
  row('renamed', 'DCIM/100/DSC_0001.NEF', { dst: '2024/07/14/20240714_183205_001_1.NEF', reason: 'different_content',
    wanted: '2024/07/14/20240714_183205_001.NEF', removed: true }),
  row('copied', 'DCIM/100/DSC_0002.NEF', { dst: '2024/07/14/20240714_183210_002.NEF', removed: true }),
  row('error', `DCIM/100/${HOSTILE}`, { dst: '2024/07/14/<b>x</b>.jpg', detail: '<script>alert(2)</script> denied' }),
  row('copied', 'DCIM/100/DSC_0003.JPG', { dst: '2024/07/14/20240714_183211_003.JPG' }),
  row('identical', 'DCIM/100/DSC_0004.NEF', { dst: '2024/07/14/20240714_183212_004.NEF' }),
  row('xmp_created', '', { dst: '2024/07/14/20240714_183205_001_1.xmp' }),
  row('excluded', 'DCIM/100/MOV_0005.MP4'),
  row('ignored', 'DCIM/MISC/readme.txt'),
  row('renamed', 'DCIM/100/DSC_0006.NEF', { dst: '2024/07/14/x_1.NEF', reason: 'same_import', wanted: '2024/07/14/x.NEF' }),
  row('existing', 'DCIM/100/DSC_0007.NEF', { dst: '2024/07/14/x_7.NEF' }),
];

async function finishedImport(page, rows = ROWS) {
  await startImport(page);
  await emit(page, 'import-done', summary({
    copied: 2, renamed: 2, skipped_identical: 1, skipped_existing: 1, excluded: 1, ignored: 1, removed: 2,
    keywords_written: 1, errors: [`/card/${HOSTILE} — <script>alert(2)</script> denied`], rows,
  }));
  await page.waitForSelector('#report', { state: 'visible' });
}

async function tableRows(page) {
  return page.locator('#report-rows tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText)));
}

test('the filter lists all, then each status in order of first occurrence, with counts', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await finishedImport(page);
    const options = await page.locator('#report-filter option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['all', 'Toutes les actions (10)'],
      ['renamed', 'Renommé (2)'],
      ['copied', 'Copié (2)'],
      ['error', 'Erreur (1)'],
      ['identical', 'Déjà présent (1)'],
      ['xmp_created', 'XMP créé (1)'],
      ['excluded', 'Laissé sur la source (1)'],
      ['ignored', 'Non pris en charge (1)'],
      ['existing', 'Ignoré (nom existant) (1)'],
    ]);
    assert.equal(await page.inputValue('#report-filter'), 'all');
    assert.equal(await page.locator('#report-filter').getAttribute('aria-label'), 'Filtre');
    assert.equal((await tableRows(page)).length, 10);
  } finally {
    await closePage(page);
  }
});

test('changing the filter shows only that status, in order; all shows every row again', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await finishedImport(page);
    await page.selectOption('#report-filter', 'renamed');
    const renamed = await tableRows(page);
    assert.equal(renamed.length, 2);
    assert.deepEqual(renamed.map((cells) => cells[1]), ['DCIM/100/DSC_0001.NEF', 'DCIM/100/DSC_0006.NEF']);
    await page.selectOption('#report-filter', 'excluded');
    assert.deepEqual(await tableRows(page), [['Laissé sur la source', 'DCIM/100/MOV_0005.MP4', '']]);
    await page.selectOption('#report-filter', 'all');
    assert.equal((await tableRows(page)).length, 10);
  } finally {
    await closePage(page);
  }
});

test('each row: status label with the "original supprimé" tag, source, destination, detail and reason', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await finishedImport(page);
    const first = page.locator('#report-rows tr').nth(0);
    assert.equal(await first.locator('td').nth(0).locator('.st-label').textContent(), 'Renommé');
    assert.equal(await first.locator('.tag').textContent(), 'original supprimé');
    assert.equal(await first.locator('td').nth(1).textContent(), 'DCIM/100/DSC_0001.NEF');
    assert.equal(await first.locator('.dst').textContent(), '2024/07/14/20240714_183205_001_1.NEF');
    assert.equal(await first.locator('.why').textContent(),
      'Un fichier différent porte déjà ce nom : 2024/07/14/20240714_183205_001.NEF');
    assert.equal(await first.locator('.why').evaluate((el) => getComputedStyle(el).color), MUTED);
    const ninth = page.locator('#report-rows tr').nth(8);
    assert.equal(await ninth.locator('.why').textContent(),
      'Nom déjà donné à une autre photo de cet import : 2024/07/14/x.NEF');
    const error = page.locator('#report-rows tr').nth(2);
    assert.equal(await error.locator('.detail').textContent(), 'Le système a signalé une erreur : <script>alert(2)</script> denied');
    assert.equal(await error.locator('.detail').evaluate((el) => getComputedStyle(el).color), BAD);
    assert.equal(await error.locator('.tag').count(), 0);
    const sidecar = page.locator('#report-rows tr').nth(5);
    // A keyword sidecar says what it was made from, for the photo named as it.
    assert.equal(await sidecar.locator('td').nth(1).textContent(), 'Mots-clés pour DCIM/100/DSC_0001.NEF');
    assert.equal(await sidecar.locator('td').nth(1).locator('.why').getAttribute('title'),
      'Mots-clés pour DCIM/100/DSC_0001.NEF');
    assert.equal(await sidecar.locator('.generated').evaluate((el) => getComputedStyle(el).color), MUTED);
    const tagStyle = await first.locator('.tag').evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.color, s.borderTopStyle, parseFloat(s.fontSize) < 12];
    });
    assert.deepEqual(tagStyle, [MUTED, 'solid', true]);
  } finally {
    await closePage(page);
  }
});

test('a keyword sidecar names the photo it was written for, when the report has it', async () => {
  const rows = [
    row('copied', 'DCIM/100/DSC_0010.NEF', { dst: '2024/07/14/a.NEF' }),
    row('copied', 'DCIM/100/DSC_0010.JPG', { dst: '2024/07/14/a.JPG' }),
    row('identical', 'DCIM/100/DSC_0011.NEF', { dst: '2024/07/14/b.v2.NEF' }),
    row('xmp_created', '', { dst: '2024/07/14/a.xmp' }),
    row('xmp_updated', '', { dst: '2024/07/14/b.v2.xmp' }),
    row('xmp_skipped', '', { dst: '2024/07/15/c.xmp' }),
    row('xmp_created', '', { dst: '2024/07/14/a.v2.xmp' }),
  ];
  for (const [language, made, forPhoto] of [
    ['fr', 'Créé à partir des mots-clés', 'Mots-clés pour'],
    ['en', 'Made from the keywords', 'Keywords for'],
  ]) {
    const page = await openPage(env, { config: { ...READY_CONFIG, language } });
    try {
      await finishedImport(page, rows);
      const sources = (await page.locator('#report-rows tr').evaluateAll((trs) => trs.map((tr) => tr.cells[1].textContent)))
        .slice(3);
      // The first of a pair; the stem whole (a dot inside the name is kept);
      // no photo of that name: what it was made from only.
      assert.deepEqual(sources, [`${forPhoto} DCIM/100/DSC_0010.NEF`, `${forPhoto} DCIM/100/DSC_0011.NEF`, made, made],
        language);
    } finally {
      await closePage(page);
    }
  }
});

test('a file dated from its file time is marked in its row, with a tooltip; in English too', async () => {
  const rows = [
    row('copied', 'DCIM/100/IMG_0001.JPG', { dst: '2026/12/15/20261215_090000_001.JPG', date_source: 'file_time' }),
    row('copied', 'DCIM/100/IMG_0002.JPG', { dst: '2024/07/14/20240714_183205_001.JPG', date_source: 'exif' }),
    row('renamed', 'DCIM/100/IMG_0003.JPG', { dst: '2026/12/15/x_1.JPG', reason: 'same_import',
      wanted: '2026/12/15/x.JPG', removed: true, date_source: 'file_time' }),
    row('copied', 'DCIM/100/IMG_0004.JPG', { dst: '2024/07/14/y.JPG', date_source: 'iptc' }),
    row('xmp_created', '', { dst: '2026/12/15/20261215_090000_001.xmp' }),
  ];
  for (const [language, mark, hint] of [
    ['fr', 'daté par le fichier', 'Aucune date de prise de vue dans ce fichier'],
    ['en', 'dated from file time', 'No capture date in this file'],
  ]) {
    const page = await openPage(env, { config: { ...READY_CONFIG, language } });
    try {
      await finishedImport(page, rows);
      const marks = await page.locator('#report-rows tr').evaluateAll((trs) => trs.map((tr) => {
        const tag = tr.querySelector('.file-time');
        return tag ? [tag.textContent, tag.title] : null;
      }));
      assert.equal(marks.length, 5);
      assert.deepEqual(marks.map((m) => (m ? m[0] : null)), [mark, null, mark, null, null], language);
      assert.ok(marks[0][1].startsWith(hint), marks[0][1]);
      // Beside the other tag of a row, not in place of it.
      const third = page.locator('#report-rows tr').nth(2);
      assert.equal(await third.locator('.tag').count(), 2);
      assert.equal(await third.locator('.file-time').evaluate((el) => getComputedStyle(el).color), WARN);
    } finally {
      await closePage(page);
    }
  }
});

test('status colours: good, warn, bad, muted', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await finishedImport(page);
    const colours = await page.locator('#report-rows tr').evaluateAll((trs) => trs.map((tr) => [
      tr.dataset.status, getComputedStyle(tr.cells[0]).color, getComputedStyle(tr.cells[1]).color]));
    const byStatus = Object.fromEntries(colours.map(([status, first, second]) => [status, [first, second]]));
    assert.equal(byStatus.copied[0], GOOD);
    assert.equal(byStatus.xmp_created[0], GOOD);
    assert.equal(byStatus.renamed[0], WARN);
    assert.equal(byStatus.error[0], BAD);
    for (const status of ['identical', 'excluded', 'ignored']) {
      assert.deepEqual(byStatus[status], [MUTED, MUTED], status);
    }
  } finally {
    await closePage(page);
  }
});

test('a hostile file name shows literally and runs nothing', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    await finishedImport(page);
    await settleTime(200);
    const error = page.locator('#report-rows tr').nth(2);
    assert.equal(await error.locator('td').nth(1).textContent(), `DCIM/100/${HOSTILE}`);
    assert.equal(await error.locator('.dst').textContent(), '2024/07/14/<b>x</b>.jpg');
    assert.equal(await page.locator('#report img, #report b, #report script, #status img, #status script').count(), 0);
    assert.equal(await page.evaluate(() => window.__fake.alertCalls.length), 0);
    assert.deepEqual(dialogs, []);
    assert.equal((await page.locator('#status li').textContent()).startsWith(`/card/${HOSTILE}`), true);
  } finally {
    await closePage(page);
  }
});

test('the report is scrolled into view and scrolls with the form (one scroll area); it hides while busy', async () => {
  const many = Array.from({ length: 60 }, (_, i) => row('copied', `DCIM/100/DSC_${String(i).padStart(4, '0')}.NEF`,
    { dst: `2024/07/14/20240714_${String(i).padStart(3, '0')}.NEF` }));
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await finishedImport(page, many);
    // Scrolled smoothly until the report's top is at the form's top.
    await page.waitForFunction(() => {
      const report = document.getElementById('report').getBoundingClientRect();
      const form = document.getElementById('form').getBoundingClientRect();
      return Math.abs(report.top - 12 - form.top) <= 1;
    });
    // Nothing between the rows and the form scrolls on its own.
    const scrollers = await page.evaluate(() => {
      const found = [];
      for (let el = document.querySelector('#report-rows td'); el && el.id !== 'form'; el = el.parentElement) {
        const { overflowY } = getComputedStyle(el);
        if (overflowY === 'auto' || overflowY === 'scroll' || overflowY === 'hidden') found.push(el.className || el.tagName);
      }
      return found;
    });
    assert.deepEqual(scrollers, []);
    // Scrolled further, the report's title bar and its column heads stay
    // at the top of the form.
    await page.locator('#form').evaluate((form) => { form.scrollTop += 600; });
    const heads = await page.evaluate(() => {
      const form = document.getElementById('form').getBoundingClientRect();
      const head = document.querySelector('.report-head').getBoundingClientRect();
      const th = document.querySelector('#report th').getBoundingClientRect();
      return [Math.round(head.top - form.top), Math.round(th.top - head.bottom)];
    });
    assert.deepEqual(heads, [0, 0]);
    await startImport(page);
    assert.equal(await page.isVisible('#report'), false);
  } finally {
    await closePage(page);
  }
});

// Each row's cells: how many lines each takes, and whether its text is cut.
function rowLayout(page) {
  return page.locator('#report-rows tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => {
    const lines = [...td.querySelectorAll('.st-label, .cut, .why, .detail')]
      .filter((el) => !el.parentElement.closest('.why'))
      .map((el) => el.getClientRects().length === 1 && el.getBoundingClientRect().height < 20);
    const cut = [...td.querySelectorAll('.cut')].map((el) => el.scrollWidth > el.clientWidth);
    return { lines, cut, height: Math.round(td.getBoundingClientRect().height) };
  })));
}

test('each row reads on one line where the window allows; long paths are cut at their beginning', async () => {
  const long = 'DCIM/100NIKON/a folder with a rather long name/Kyocera FC-S3.jpg';
  const rows = [
    row('copied', 'DCIM/100NIKON/Kyocera FC-S3.jpg', { dst: '2024/07/14/20240714_183205_001.JPG', removed: true }),
    row('renamed', 'DCIM/100NIKON/DSC_0043.NEF', { dst: '2024/07/14/20240714_183207_002_1.NEF',
      reason: 'different_content', wanted: '2024/07/14/20240714_183207_002.NEF' }),
    row('identical', long, { dst: `2024/07/14/${'very_long_name_'.repeat(4)}.JPG` }),
  ];
  for (const viewport of [WIDE, SMALL]) {
    const page = await openPage(env, { viewport, config: READY_CONFIG });
    try {
      await finishedImport(page, rows);
      const layout = await rowLayout(page);
      for (const [i, cells] of layout.entries()) {
        // Every piece of the row (label, paths, reason) is one line.
        for (const cell of cells) assert.ok(cell.lines.every(Boolean), `row ${i} at ${viewport.width}: ${JSON.stringify(cells)}`);
      }
      // The first row's paths fit whole at 760 px: one line, nothing cut.
      if (viewport === WIDE) assert.deepEqual(layout[0].map((cell) => cell.cut), [[], [false], [false]]);
      // The rename: the destination and the reason each on one line under it.
      assert.ok(layout[1][2].height < 45, JSON.stringify(layout[1]));
      // The long source is cut, its end (the file name) shown, its whole path on hover.
      const source = page.locator('#report-rows tr').nth(2).locator('td').nth(1).locator('.cut');
      assert.equal(await source.getAttribute('title'), long);
      assert.equal(await source.evaluate((el) => el.scrollWidth > el.clientWidth), true);
      const end = await source.evaluate((el) => {
        const text = el.firstChild;
        const range = document.createRange();
        range.setStart(text, text.textContent.length - 1);
        range.setEnd(text, text.textContent.length);
        const last = range.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return last.right <= box.right + 0.5 && last.left >= box.left;
      });
      assert.equal(end, true, 'the last character of the cut path is visible');
      const why = page.locator('#report-rows tr').nth(1).locator('.why');
      assert.equal(await why.getAttribute('title'),
        'Un fichier différent porte déjà ce nom : 2024/07/14/20240714_183207_002.NEF');
    } finally {
      await closePage(page);
    }
  }
});

test('the report keeps the language it was built in; the next one uses the new language', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await finishedImport(page);
    await page.selectOption('#lang', 'en');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await page.locator('#report-filter option').first().textContent(), 'Toutes les actions (10)');
    assert.equal(await page.locator('#status strong').textContent(), 'Import terminé');
    assert.equal(await page.locator('#report th').first().textContent(), 'Action');
    await page.click('#close-report');
    await page.click('#show-report');
    assert.equal(await page.locator('#report-filter option').first().textContent(), 'All actions (10)');
    assert.equal(await page.locator('#report-rows .st-label').first().textContent(), 'Renamed');
  } finally {
    await closePage(page);
  }
});
