// Accessibility: labels tied to their controls, a visible focus, the polite
// status line, and the whole window usable from the keyboard; plus the look.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, calls, waitForCall, emit, summary, row, READY_CONFIG, ACCENT,
} from './harness.js';

const env = useBrowser();

test('every control is named by its label', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.click('#panel-options > summary');
    const byLabel = [
      ['Arborescence', 'folder_template'], ['Nom des fichiers', 'filename_template'], ['Vidéos', 'video_mode'],
      ['Sous-dossier vidéos', 'video_template'], ['Mots-clés', 'keywords'], ['Fichier existant', 'duplicates'],
      ['Paires RAW+JPEG', 'pair_mode'], ['Sans date EXIF', 'date_fallback'],
      ['Ouvrir dans DxO PhotoLab', 'open_photolab'], ['Ouvrir le dossier dans le gestionnaire de fichiers', 'open_folder'],
      ['Langue / Language', 'lang'], ['Filtre', 'report-filter'],
    ];
    for (const [label, id] of byLabel) {
      const found = await page.getByLabel(label, { exact: true }).evaluate((el) => el.id);
      assert.equal(found, id, label);
    }
    const byRole = [
      ['button', 'Choisir… Source', 'choose-source'], ['button', 'Choisir… Destination', 'choose-destination'],
      ['button', 'Choisir… Sauvegarde', 'choose-backup_destination'], ['radio', 'Copier', 'mode-copy'],
      ['radio', 'Déplacer', 'mode-move'], ['button', 'Importer', 'start'], ['button', 'Quitter', 'quit'],
      ['button', 'Aide', 'help-btn'],
    ];
    for (const [role, name, id] of byRole) {
      const found = await page.getByRole(role, { name, exact: true }).evaluate((el) => el.id);
      assert.equal(found, id, name);
    }
    assert.equal(await page.getByRole('radiogroup', { name: 'Mode' }).count(), 1);
    assert.equal(await page.getAttribute('#status', 'aria-live'), 'polite');
    assert.equal(await page.getAttribute('#close-report', 'aria-label'), 'Fermer');
    assert.equal(await page.getAttribute('#help-close', 'aria-label'), 'Fermer');
    for (const id of ['folder_template', 'filename_template', 'video_template']) {
      assert.equal(await page.getAttribute(`#${id}`, 'spellcheck'), 'false');
      const font = await page.locator(`#${id}`).evaluate((el) => getComputedStyle(el).fontSize);
      assert.equal(font, '11.5px');
    }
  } finally {
    await closePage(page);
  }
});

test('keyboard focus is visible, in the accent colour, on every control reached with Tab', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await page.click('#panel-options > summary');
    await page.evaluate(() => document.activeElement.blur());
    const rings = [];
    for (let i = 0; i < 60; i += 1) {
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const el = document.activeElement;
        // Past the last control the focus leaves the page for a moment.
        if (el === document.body) return null;
        const s = getComputedStyle(el);
        const id = el.id || el.dataset.var || `${el.parentElement.id}>${el.tagName.toLowerCase()}`;
        // A text field shows its focus by an accent border instead of an outline.
        const text = el.matches('input[type="text"]');
        return { id, style: text ? s.borderTopStyle : s.outlineStyle,
          color: text ? s.borderTopColor : s.outlineColor,
          width: parseFloat(text ? s.borderTopWidth : s.outlineWidth) };
      });
      if (ring === null) continue;
      if (rings.some((seen) => seen.id === ring.id)) break;
      rings.push(ring);
    }
    const ids = rings.map((ring) => ring.id);
    for (const id of ['help-btn', 'lang', 'choose-source', 'mode-copy', 'folder_template', 'video_mode', 'YYYY',
      'duplicates', 'open_folder', 'quit', 'start']) {
      assert.ok(ids.includes(id), `${id} reached: ${ids.join(' ')}`);
    }
    for (const ring of rings) {
      assert.deepEqual([ring.style, ring.color], ['solid', ACCENT], ring.id);
      assert.ok(ring.width >= (ring.id.includes('template') || ring.id === 'keywords' ? 1 : 2), ring.id);
    }
  } finally {
    await closePage(page);
  }
});

test('the whole import can be driven from the keyboard', async () => {
  const page = await openPage(env, {
    config: { ...READY_CONFIG, mode: 'move' },
    confirm: { promise: true },
    replies: { pick_folder: { value: '/mnt/backup' } },
  });
  try {
    // Tab order reaches every control, in the order shown.
    const order = [];
    for (let i = 0; i < 60; i += 1) {
      await page.keyboard.press('Tab');
      const id = await page.evaluate(() => {
        const el = document.activeElement;
        return el.id || el.dataset.var || `${el.parentElement.id}>${el.tagName.toLowerCase()}`;
      });
      if (order.includes(id)) break;
      order.push(id);
    }
    const expected = ['help-btn', 'lang', 'panel-folders>summary', 'choose-source', 'choose-destination',
      'choose-backup_destination', 'panel-naming>summary', 'mode-move', 'folder_template', 'filename_template', 'video_mode',
      'video_template', 'keywords'];
    assert.deepEqual(order.slice(0, expected.length), expected);
    assert.ok(order.includes('start') && order.includes('quit'), order.join(' '));

    // The mode switch answers the arrow keys.
    await page.focus('#mode-move');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.getAttribute('#mode-copy', 'aria-checked'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'mode-copy');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getAttribute('#mode-move', 'aria-checked'), 'true');

    // A folder chosen with Enter, a variable inserted with Space.
    await page.focus('#choose-backup_destination');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#clear-backup', { state: 'visible' });
    await page.focus('#filename_template');
    await page.keyboard.press('End');
    await page.focus('#vars button[data-var="seq:4"]');
    await page.keyboard.press('Space');
    assert.match(await page.inputValue('#filename_template'), /\{seq:4\}$/);

    // Options open with Enter on their title bar.
    await page.focus('#panel-options > summary');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#panel-options', 'open'), '');

    // Import with Enter; the focus moves to Cancel.
    await page.focus('#start');
    await page.keyboard.press('Enter');
    await waitForCall(page, 'start_import');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cancel');
    await emit(page, 'import-done', summary({ copied: 1, rows: [row('copied', 'a.NEF', { dst: 'b.NEF' })] }));
    await page.waitForSelector('#report', { state: 'visible' });
    await page.focus('#report-filter');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.inputValue('#report-filter'), 'copied');
    await page.focus('#show-report');
    await page.keyboard.press('Enter');
    await page.focus('#close-report');
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#report'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'start');
    assert.equal((await calls(page, 'start_import')).length, 1);
  } finally {
    await closePage(page);
  }
});

test('the look: colours and sizes of the main parts', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    const look = await page.evaluate(() => {
      const s = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        body: [s('body').backgroundColor, s('body').fontSize, s('body').color],
        lineHeight: parseFloat(s('body').lineHeight) / parseFloat(s('body').fontSize),
        header: [s('.topbar').height, s('.topbar').backgroundColor],
        footer: s('.bottombar').backgroundColor,
        panel: s('.panel').backgroundColor,
        panelHead: [s('.panel > summary').height, s('.panel > summary').backgroundColor,
          s('.panel > summary').fontSize, s('.panel > summary').textTransform],
        field: [s('#folder_template').backgroundColor, s('#folder_template').borderTopColor],
        label: s('label[for=folder_template]').color,
        labelColumn: document.querySelector('label[for=folder_template]').getBoundingClientRect().width,
        mode: [s('#mode-copy').backgroundColor, s('#mode-copy').fontWeight, s('#mode-move').backgroundColor],
        start: [s('#start').backgroundColor, s('#start').color, s('#start').fontWeight, s('#start').borderTopLeftRadius],
        progress: s('#progress').height,
        var: [s('.var').color, s('.var').backgroundColor],
        selectable: [s('body').userSelect, s('#status').userSelect, s('#preview').userSelect,
          s('#source').userSelect, s('.report-table').userSelect],
      };
    });
    assert.equal(look.body[0], 'rgb(18, 20, 23)');
    assert.equal(look.body[1], '12px');
    assert.equal(look.body[2], 'rgb(214, 217, 221)');
    assert.ok(Math.abs(look.lineHeight - 1.45) < 0.01);
    assert.deepEqual(look.header, ['42px', 'rgb(26, 29, 33)']);
    assert.equal(look.footer, 'rgb(26, 29, 33)');
    assert.equal(look.panel, 'rgb(32, 35, 40)');
    assert.deepEqual(look.panelHead, ['28px', 'rgb(39, 43, 49)', '11px', 'uppercase']);
    assert.deepEqual(look.field, ['rgb(21, 23, 26)', 'rgb(51, 56, 63)']);
    assert.equal(look.label, 'rgb(139, 145, 153)');
    assert.equal(look.labelColumn, 130);
    assert.deepEqual(look.mode, [ACCENT, '700', 'rgb(21, 23, 26)']);
    assert.deepEqual(look.start, [ACCENT, 'rgb(255, 255, 255)', '700', '3px']);
    assert.equal(look.progress, '3px');
    assert.deepEqual(look.var, ['rgb(139, 145, 153)', 'rgb(21, 23, 26)']);
    assert.deepEqual(look.selectable, ['none', 'text', 'text', 'text', 'text']);
  } finally {
    await closePage(page);
  }
});

test('check boxes are drawn for the dark page: field colour, accent with a tick when checked, muted when disabled', async () => {
  const page = await openPage(env, { config: READY_CONFIG, photolab: false });
  try {
    await page.click('#panel-options > summary');
    const look = (id) => page.evaluate((box) => {
      const el = document.getElementById(box);
      const s = getComputedStyle(el);
      const tick = getComputedStyle(el, '::after');
      return { background: s.backgroundColor, border: s.borderTopColor, width: s.width, tick: tick.content !== 'none'
        && tick.content !== 'normal' ? tick.borderRightColor : null };
    }, id);
    assert.deepEqual(await look('open_folder'),
      { background: 'rgb(21, 23, 26)', border: 'rgb(68, 74, 82)', width: '14px', tick: null });
    await page.click('#open_folder');
    assert.deepEqual(await look('open_folder'),
      { background: ACCENT, border: ACCENT, width: '14px', tick: 'rgb(255, 255, 255)' });
    // Without PhotoLab its box is disabled: darker than the field, its label muted.
    const disabled = await look('open_photolab');
    assert.equal(disabled.background, 'rgb(26, 29, 33)');
    assert.equal(await page.locator('#label-open_photolab').evaluate((el) => getComputedStyle(el).color),
      'rgb(139, 145, 153)');
  } finally {
    await closePage(page);
  }
});
