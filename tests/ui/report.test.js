// The report: its filter, its rows, their colours, and texts shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, emit, startImport, summary, row, settleTime,
  READY_CONFIG, GOOD, BAD, WARN, MUTED,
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
      ['all', 'Tout (10)'],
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
    assert.equal(await error.locator('.detail').textContent(), '<script>alert(2)</script> denied');
    assert.equal(await error.locator('.detail').evaluate((el) => getComputedStyle(el).color), BAD);
    assert.equal(await error.locator('.tag').count(), 0);
    const sidecar = page.locator('#report-rows tr').nth(5);
    assert.equal(await sidecar.locator('td').nth(1).textContent(), '');
    const tagStyle = await first.locator('.tag').evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.color, s.borderTopStyle, parseFloat(s.fontSize) < 12];
    });
    assert.deepEqual(tagStyle, [MUTED, 'solid', true]);
  } finally {
    await closePage(page);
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

test('the report is scrolled into view, scrolls within 300 px, and hides while busy', async () => {
  const many = Array.from({ length: 60 }, (_, i) => row('copied', `DCIM/100/DSC_${String(i).padStart(4, '0')}.NEF`,
    { dst: `2024/07/14/20240714_${String(i).padStart(3, '0')}.NEF` }));
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await finishedImport(page, many);
    // Scrolled as far as the form allows towards the report's top: here the
    // whole report comes into view.
    await page.waitForFunction(() => {
      const report = document.getElementById('report').getBoundingClientRect();
      const form = document.getElementById('form').getBoundingClientRect();
      return report.top >= form.top && report.bottom <= form.bottom;
    });
    const height = await page.locator('.report-scroll').evaluate((el) => [el.clientHeight, el.scrollHeight]);
    assert.ok(height[0] <= 300 && height[1] > 300, JSON.stringify(height));
    await startImport(page);
    assert.equal(await page.isVisible('#report'), false);
  } finally {
    await closePage(page);
  }
});

test('the report keeps the language it was built in; the next one uses the new language', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await finishedImport(page);
    await page.selectOption('#lang', 'en');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await page.locator('#report-filter option').first().textContent(), 'Tout (10)');
    assert.equal(await page.locator('#status strong').textContent(), 'Import terminé');
    assert.equal(await page.locator('#report th').first().textContent(), 'Action');
    await page.click('#close-report');
    await page.click('#show-report');
    assert.equal(await page.locator('#report-filter option').first().textContent(), 'All (10)');
    assert.equal(await page.locator('#report-rows .st-label').first().textContent(), 'Renamed');
  } finally {
    await closePage(page);
  }
});
