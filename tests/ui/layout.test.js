// The form at the window's default and minimum sizes: nothing shown in part
// at the footer's edge at start, and a panel opened is brought into view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, emit, startImport, summary, row, settleTime, READY_CONFIG, WIDE, SMALL,
} from './harness.js';

const env = useBrowser();

// Panel titles and rows cut by the form's bottom edge (the footer's top).
function cutAtFooter(page) {
  return page.evaluate(() => {
    const form = document.getElementById('form').getBoundingClientRect();
    return [...document.querySelectorAll('#form summary, #form .row')]
      .filter((el) => el.getClientRects().length > 0 && !el.closest('details:not([open]) > .panel-body'))
      .filter((el) => {
        const box = el.getBoundingClientRect();
        return box.top < form.bottom && box.bottom > form.bottom + 0.5;
      })
      .map((el) => el.textContent.trim().slice(0, 40));
  });
}

// Where a panel is within the form's visible area, once scrolling has ended.
async function placeOf(page, id) {
  let last = null;
  for (;;) {
    await settleTime(120);
    const now = await page.evaluate((panelId) => {
      const form = document.getElementById('form').getBoundingClientRect();
      const box = document.getElementById(panelId).getBoundingClientRect();
      return { top: Math.round(box.top - form.top), bottom: Math.round(form.bottom - box.bottom),
        scroll: document.getElementById('form').scrollTop };
    }, id);
    if (last && now.scroll === last.scroll) return now;
    last = now;
  }
}

for (const viewport of [WIDE, SMALL]) {
  for (const language of ['fr', 'en']) {
    test(`${viewport.width}×${viewport.height}, ${language}: at start every panel title and row shows whole or not at all`, async () => {
      const page = await openPage(env, { viewport, config: { ...READY_CONFIG, language,
        backup_destination: '/mnt/backup/Photos' } });
      try {
        assert.deepEqual(await cutAtFooter(page), []);
        // The Options title is on screen at start.
        const options = await placeOf(page, 'panel-options');
        assert.ok(options.bottom >= 0, JSON.stringify(options));
      } finally {
        await closePage(page);
      }
    });
  }

  test(`${viewport.width}×${viewport.height}: opening Options brings the whole panel into view`, async () => {
    const page = await openPage(env, { viewport, config: READY_CONFIG });
    try {
      await page.click('#panel-options > summary');
      const place = await placeOf(page, 'panel-options');
      assert.ok(place.top >= 0 && place.bottom >= 0 && place.scroll > 0, JSON.stringify(place));
      assert.deepEqual(await cutAtFooter(page), []);
    } finally {
      await closePage(page);
    }
  });
}

test('after an import, with a tall footer, a reopened panel is brought into view; one in view does not move', async () => {
  const page = await openPage(env, { viewport: SMALL, config: READY_CONFIG });
  try {
    // After an import the footer holds a summary and an error box: the form
    // is short, and the reopened naming panel runs past its bottom edge.
    await startImport(page);
    await emit(page, 'import-done', summary({ copied: 1, errors: ['a', 'b', 'c'],
      rows: [row('copied', 'DCIM/A.JPG', { dst: '2024/07/14/A.JPG' })] }));
    await page.click('#close-report');
    await page.evaluate(() => { document.getElementById('form').scrollTop = 0; });
    await page.click('#panel-naming > summary');
    await page.click('#panel-naming > summary');
    const naming = await placeOf(page, 'panel-naming');
    assert.ok(naming.top >= 0 && naming.bottom >= 0 && naming.scroll > 0, JSON.stringify(naming));

    // The folders panel, opened while in view, stays where it is.
    await page.evaluate(() => { document.getElementById('form').scrollTop = 0; });
    await page.click('#panel-folders > summary');
    await page.click('#panel-folders > summary');
    assert.equal((await placeOf(page, 'panel-folders')).scroll, 0);
  } finally {
    await closePage(page);
  }
});
