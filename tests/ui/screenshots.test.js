// Screenshots of the window at its default and minimum sizes, into
// tests/ui/screenshots/ (git-ignored), for a person to look at; and checks
// that nothing overflows sideways or overlaps at those sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  useBrowser, openPage, closePage, emit, startImport, summary, row, WIDE, SMALL, READY_CONFIG, DESTINATION,
} from './harness.js';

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
      await page.screenshot({ path: path.join(DIR, `idle-${sizeName(size)}.png`) });

      await startImport(page);
      await emit(page, 'import-progress', { done_files: 37, total_files: 120, done_bytes: 1.2 * 1024 ** 3,
        total_bytes: 3.9 * 1024 ** 3, current: '/media/user/NIKON D850/DCIM/100NIKON/DSC_0042.NEF' });
      await noOverflow(page, 'busy');
      await page.screenshot({ path: path.join(DIR, `busy-${sizeName(size)}.png`) });

      await emit(page, 'import-done', summary({
        copied: 2, renamed: 1, skipped_identical: 1, removed: 3, excluded: 1, ignored: 1, keywords_written: 1,
        errors: ['/media/user/NIKON D850/DCIM/100NIKON/<img src=x onerror=alert(1)>.jpg — checksum mismatch'],
        folder: `${DESTINATION}/2024/07/14`, rows: REPORT_ROWS,
      }));
      await page.waitForSelector('#eject', { state: 'visible' });
      await page.waitForTimeout(700);
      await noOverflow(page, 'report');
      await page.screenshot({ path: path.join(DIR, `report-${sizeName(size)}.png`) });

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
        await page.screenshot({ path: path.join(DIR, `help-${lang}-${sizeName(size)}.png`) });
        await page.keyboard.press('Escape');
      }

      // The idle window in English, the options panel open.
      await page.click('#close-report');
      await page.click('#panel-options > summary');
      await page.locator('#form').evaluate((el) => { el.scrollTop = el.scrollHeight; });
      await page.waitForTimeout(250);
      await noOverflow(page, 'options');
      await page.screenshot({ path: path.join(DIR, `options-en-${sizeName(size)}.png`) });
    } finally {
      await closePage(page);
    }
  });
}
