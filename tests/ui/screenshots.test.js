// Screenshots of the window at its default and minimum sizes, into
// tests/ui/screenshots/ (git-ignored), for a person to look at; checks that
// nothing overflows sideways or overlaps at those sizes; and checks of what
// each picture shows: the dark window drawn, and the parts of each state
// painted in their colours where the page lays them out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  useBrowser, openPage, closePage, emit, startImport, summary, row, WIDE, SMALL, READY_CONFIG, DESTINATION,
  ACCENT, GOOD, BAD, WARN,
} from './harness.js';
import { decodePng, shareOf, countOf, brightness, colourCount } from './png.js';

const env = useBrowser();
const DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots');
fs.mkdirSync(DIR, { recursive: true });

const SIZES = [WIDE, SMALL];
const sizeName = (size) => `${size.width}x${size.height}`;

const REPORT_ROWS = [
  row('copied', 'DCIM/100NIKON/DSC_0042.NEF', { dst: '2024/07/14/20240714_183205_001.NEF', removed: true }),
  row('copied', 'DCIM/100NIKON/DSC_0042.JPG', { dst: '2024/07/14/20240714_183205_001.JPG', removed: true }),
  row('renamed', 'DCIM/100NIKON/DSC_0043.NEF', { dst: '2024/07/14/20240714_183207_002_1.NEF',
    reason: 'different_content', wanted: '2024/07/14/20240714_183207_002.NEF', removed: true }),
  row('identical', 'DCIM/100NIKON/DSC_0044.NEF', { dst: '2024/07/14/20240714_183209_003.NEF' }),
  row('error', 'DCIM/100NIKON/<img src=x onerror=alert(1)>.jpg', { dst: '2024/07/14/20240714_183211_004.JPG',
    detail: 'checksum mismatch' }),
  row('xmp_created', '', { dst: '2024/07/14/20240714_183205_001.xmp' }),
  row('excluded', 'DCIM/100NIKON/MOV_0045.MP4'),
  row('ignored', 'DCIM/100NIKON/INFO.TXT'),
];

// The colours of the dark theme, written here apart from the stylesheet.
const BACKGROUND = 'rgb(18, 20, 23)';
const BAR = 'rgb(26, 29, 33)';
const PANEL = 'rgb(32, 35, 40)';
const PANEL_HEAD = 'rgb(39, 43, 49)';
const BUTTON = 'rgb(42, 46, 53)';
const TRACK = 'rgb(42, 46, 52)';

// The box of the first element matching a selector, as the page lays it out,
// shrunk by `inset` pixels on each side (borders, rounded corners, focus
// rings); null when the element is not shown.
function boxOf(page, selector, inset = 3) {
  return page.evaluate(([css, by]) => {
    const el = document.querySelector(css);
    if (!el || el.getClientRects().length === 0) return null;
    const box = el.getBoundingClientRect();
    return { x: box.x + by, y: box.y + by, width: box.width - 2 * by, height: box.height - 2 * by };
  }, [selector, inset]);
}

// Takes the screenshot and checks what every state shows: the whole window,
// dark, drawn with text and more than a few colours, its top bar in place.
async function photograph(page, size, name) {
  const png = await page.screenshot({ path: path.join(DIR, `${name}-${sizeName(size)}.png`), animations: 'disabled' });
  const image = decodePng(png);
  const label = `${name} at ${sizeName(size)}`;
  assert.deepEqual([image.width, image.height], [size.width, size.height], label);
  const { mean, light } = brightness(image);
  assert.ok(mean > 0.02 && mean < 0.25, `${label}: a dark window, not blank (brightness ${mean})`);
  assert.ok(light > 0.001, `${label}: light text drawn (${light})`);
  assert.ok(colourCount(image) > 500, `${label}: ${colourCount(image)} colours`);
  return { image, label };
}

// Each [selector, colour, least share] is painted mostly in its colour.
async function assertPainted(page, { image, label }, expected) {
  for (const [selector, colour, least] of expected) {
    const box = await boxOf(page, selector);
    assert.ok(box, `${label}: ${selector} is shown`);
    const share = shareOf(image, box, colour);
    assert.ok(share >= least, `${label}: ${selector} is ${colour} on ${share.toFixed(2)} of its area`);
  }
}

// Each [selector, colour] has text drawn in that colour.
async function assertText(page, { image, label }, expected) {
  for (const [selector, colour] of expected) {
    const box = await boxOf(page, selector, 0);
    assert.ok(box, `${label}: ${selector} is shown`);
    const count = countOf(image, box, colour, 24);
    assert.ok(count >= 10, `${label}: ${selector} has ${count} pixels of ${colour}`);
  }
}

async function noOverflow(page, label) {
  const problems = await page.evaluate(() => {
    const found = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) found.push(`page ${root.scrollWidth} > ${root.clientWidth}`);
    const form = document.getElementById('form');
    if (form.scrollWidth > form.clientWidth) found.push(`form ${form.scrollWidth} > ${form.clientWidth}`);
    // Footer: the status line and the buttons side by side, never over each other.
    const status = document.getElementById('status').getBoundingClientRect();
    const actions = document.querySelector('.actions').getBoundingClientRect();
    const apart = status.right <= actions.left || status.bottom <= actions.top || actions.bottom <= status.top;
    if (!apart) found.push('status overlaps the buttons');
    if (actions.right > window.innerWidth) found.push('buttons cut off');
    // Each visible control fits its row.
    for (const el of document.querySelectorAll('#form button, #form input, #form select, #form output')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0) continue;
      if (box.right > form.getBoundingClientRect().right) found.push(`${el.id || el.textContent} cut off`);
    }
    return found;
  });
  assert.deepEqual(problems, [], label);
}

for (const size of SIZES) {
  test(`screenshots at ${sizeName(size)}`, async () => {
    const page = await openPage(env, {
      viewport: size,
      config: { ...READY_CONFIG, source: '/media/user/NIKON D850/DCIM', backup_destination: '/mnt/backup/Photos' },
      replies: { source_volume: { value: '/media/user/NIKON D850' } },
    });
    try {
      await noOverflow(page, 'idle');
      const idle = await photograph(page, size, 'idle');
      await assertPainted(page, idle, [['.topbar', BAR, 0.8], ['#panel-folders > summary', PANEL_HEAD, 0.7],
        ['#start', ACCENT, 0.7], ['#quit', BUTTON, 0.6]]);
      // Between the panels, the window's own background.
      const folders = await boxOf(page, '#panel-folders', 0);
      const naming = await boxOf(page, '#panel-naming', 0);
      const gap = { x: folders.x + 20, y: folders.y + folders.height + 1, width: folders.width - 40,
        height: naming.y - folders.y - folders.height - 2 };
      assert.ok(gap.height >= 2 && shareOf(idle.image, gap, BACKGROUND) > 0.95, `idle: the background between panels`);

      await startImport(page);
      await emit(page, 'import-progress', { done_files: 37, total_files: 120, done_bytes: 1.2 * 1024 ** 3,
        total_bytes: 3.9 * 1024 ** 3, current: '/media/user/NIKON D850/DCIM/100NIKON/DSC_0042.NEF' });
      await noOverflow(page, 'busy');
      // The bar's fill moves with a short transition.
      await page.waitForTimeout(300);
      const busy = await photograph(page, size, 'busy');
      await assertPainted(page, busy, [['#cancel', BUTTON, 0.6]]);
      // The bar is filled with the accent from its left end up to the share
      // copied (1.2 of 3.9 Gio), the rest is its track.
      const bar = await boxOf(page, '#progress', 0);
      assert.ok(bar && bar.height >= 2, 'busy: the bar is shown');
      const middle = { x: bar.x, y: bar.y + Math.floor(bar.height / 2), width: bar.width, height: 1 };
      const filled = shareOf(busy.image, middle, ACCENT);
      assert.ok(Math.abs(filled - 1.2 / 3.9) < 0.02, `busy: the bar is ${filled.toFixed(3)} filled`);
      assert.ok(shareOf(busy.image, { ...middle, width: bar.width * 0.3 }, ACCENT) > 0.98, 'busy: filled from the left');
      assert.ok(shareOf(busy.image, { ...middle, x: bar.x + bar.width * 0.32, width: bar.width * 0.68 }, TRACK) > 0.98,
        'busy: the track after the filled part');

      await emit(page, 'import-done', summary({
        copied: 2, renamed: 1, skipped_identical: 1, removed: 3, excluded: 1, ignored: 1, keywords_written: 1,
        errors: ['/media/user/NIKON D850/DCIM/100NIKON/<img src=x onerror=alert(1)>.jpg — checksum mismatch'],
        folder: `${DESTINATION}/2024/07/14`, rows: REPORT_ROWS,
      }));
      await page.waitForSelector('#eject', { state: 'visible' });
      await page.waitForTimeout(700);
      await noOverflow(page, 'report');
      const report = await photograph(page, size, 'report');
      await assertPainted(page, report, [['.report-head', PANEL_HEAD, 0.6]]);
      await assertText(page, report, [['tr[data-status="copied"] .st-label', GOOD],
        ['tr[data-status="renamed"] .st-label', WARN], ['tr[data-status="error"] .st-label', BAD],
        ['#status .summary strong', BAD]]);

      for (const lang of ['fr', 'en']) {
        if (lang === 'en') {
          await page.selectOption('#lang', 'en');
          await page.waitForFunction(() => document.documentElement.lang === 'en');
        }
        await page.keyboard.press('F1');
        await page.waitForSelector('#help', { state: 'visible' });
        await page.waitForFunction((l) => document.querySelector('#help-content h1')?.textContent
          === (l === 'fr' ? "Notice d'utilisation" : 'User guide'), lang);
        const fits = await page.evaluate(() => {
          const panel = document.querySelector('.help-panel').getBoundingClientRect();
          const content = document.getElementById('help-content');
          return panel.top >= 0 && panel.bottom <= window.innerHeight && panel.width <= 720
            && content.scrollWidth <= content.clientWidth;
        });
        assert.equal(fits, true, `help ${lang}`);
        const help = await photograph(page, size, `help-${lang}`);
        await assertPainted(page, help, [['.help-head', PANEL_HEAD, 0.6]]);
        // The backdrop darkens the window around the panel: no bar colour left.
        const top = await boxOf(page, '.topbar');
        assert.ok(shareOf(help.image, top, BAR) < 0.05, `help ${lang}: the top bar under the backdrop`);
        assert.ok(brightness(help.image, await boxOf(page, '#help-content')).light > 0.01, `help ${lang}: its text`);
        await page.keyboard.press('Escape');
      }

      // The idle window in English, the options panel open.
      await page.click('#close-report');
      await page.click('#panel-options > summary');
      await page.locator('#form').evaluate((el) => { el.scrollTop = el.scrollHeight; });
      await page.waitForTimeout(250);
      await noOverflow(page, 'options');
      const options = await photograph(page, size, 'options-en');
      await assertPainted(page, options, [['#panel-options > summary', PANEL_HEAD, 0.7], ['#start', ACCENT, 0.7]]);
    } finally {
      await closePage(page);
    }
  });
}

// The states that speak of what went wrong, in each language: folders at
// fault under their fields, a failed import, and a report with row errors.
for (const lang of ['fr', 'en']) {
  for (const size of SIZES) {
    test(`screenshots of problems in ${lang} at ${sizeName(size)}`, async () => {
      const page = await openPage(env, {
        viewport: size,
        config: { ...READY_CONFIG, language: lang, backup_destination: '/mnt/backup/Photos' },
        replies: { check_folders: { value: {
          source: null,
          destination: { kind: 'same_folder', detail: null },
          backup_destination: { kind: 'backup_unwritable', detail: 'Read-only file system' },
        } } },
      });
      try {
        await page.waitForSelector('#backup_destination-problem:not([hidden])');
        await noOverflow(page, 'folders');
        await photograph(page, size, `problems-folders-${lang}`);

        await page.evaluate(() => window.__fake.setReply('check_folders', { value: {} }));
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await page.waitForSelector('#destination-problem', { state: 'hidden' });
        await startImport(page);
        await emit(page, 'import-failed', 'folder: unknown variable {AAAA}');
        await noOverflow(page, 'failed');
        await photograph(page, size, `problems-failed-${lang}`);

        await startImport(page);
        await emit(page, 'import-done', summary({
          copied: 1, keywords_written: 1,
          errors: ['/media/user/NIKON D850/DCIM/100NIKON/DSC_0043.NEF \u2014 Read-only file system'],
          rows: [
            row('copied', 'DCIM/100NIKON/DSC_0042.NEF', { dst: '2024/07/14/20240714_183205_001.NEF' }),
            row('error', 'DCIM/100NIKON/DSC_0043.NEF', { dst: '2024/07/14/20240714_183206_002.NEF',
              detail: 'Read-only file system' }),
            row('xmp_created', '', { dst: '2024/07/14/20240714_183205_001.xmp' }),
          ],
        }));
        await page.waitForSelector('#report', { state: 'visible' });
        await page.waitForTimeout(400);
        await noOverflow(page, 'report');
        await photograph(page, size, `problems-report-${lang}`);
      } finally {
        await closePage(page);
      }
    });
  }
}
