// The card offered when the desktop mounts it (the program's card-inserted
// and card-removed events), the folder the program was opened with, and what
// the page asks of the folder picker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, calls, setReply, waitForCall, emit, startImport, lastSave, summary,
  assertNoProblems, READY_CONFIG, SOURCE, DESTINATION,
} from './harness.js';

const env = useBrowser();

const CARD = { name: 'EOS_DIGITAL', root: '/media/user/EOS_DIGITAL' };

function bar(page) {
  return page.evaluate(() => {
    const el = document.getElementById('card-bar');
    return { shown: !el.hidden && el.getBoundingClientRect().height > 0, text: document.getElementById('card-text').textContent };
  });
}

test('an inserted card is offered in a bar at the top, in the page\'s language, and taken as the source', async () => {
  const page = await openPage(env, { config: { language: 'en', destination: DESTINATION } });
  try {
    assert.equal((await bar(page)).shown, false);
    await emit(page, 'card-inserted', CARD);
    assert.deepEqual(await bar(page), { shown: true, text: 'Card EOS_DIGITAL inserted — import from it?' });
    assert.equal(await page.locator('#card-use').innerText(), 'Import from this card');
    // At the top: between the header and the form.
    const [header, cardBar, form] = await page.evaluate(() => ['.topbar', '#card-bar', '#form']
      .map((selector) => document.querySelector(selector).getBoundingClientRect().toJSON()));
    assert.ok(cardBar.top >= header.bottom - 1 && cardBar.bottom <= form.top + 1, JSON.stringify({ header, cardBar, form }));

    await page.selectOption('#lang', 'fr');
    await page.waitForFunction(() => document.getElementById('card-text').textContent.startsWith('Carte'));
    assert.equal((await bar(page)).text, 'Carte EOS_DIGITAL insérée — importer ses photos\u00A0?');

    const checksBefore = (await calls(page, 'check_folders')).length;
    await page.click('#card-use');
    await waitForCall(page, 'check_folders', checksBefore + 1);
    assert.equal((await bar(page)).shown, false);
    assert.equal(await page.locator('#source').getAttribute('title'), CARD.root);
    assert.equal((await calls(page, 'check_folders')).at(-1).args.source, CARD.root);
    assert.equal((await lastSave(page)).args.config.source, CARD.root);
    assert.equal(await page.isDisabled('#start'), false);
    assertNoProblems(page);
  } finally {
    await closePage(page);
  }
});

test('the bar goes when it is dismissed or the card is unmounted, and is not shown for the source\'s own card', async () => {
  const page = await openPage(env, { config: { language: 'en', ...READY_CONFIG } });
  try {
    await emit(page, 'card-inserted', CARD);
    await page.click('#card-dismiss');
    assert.equal((await bar(page)).shown, false);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'card-dismiss');
    assert.equal(await page.locator('#source').getAttribute('title'), SOURCE, 'the source is kept');

    await emit(page, 'card-inserted', { name: 'SD', root: '/media/user/SD' });
    assert.equal((await bar(page)).text, 'Card SD inserted — import from it?');
    // Another card's going leaves it; its own going takes it away.
    await emit(page, 'card-removed', { root: CARD.root });
    assert.equal((await bar(page)).shown, true);
    await emit(page, 'card-removed', { root: '/media/user/SD' });
    assert.equal((await bar(page)).shown, false);

    // The source is on this card already (SOURCE is /media/user/NIKON D850/DCIM).
    await emit(page, 'card-inserted', { name: 'NIKON D850', root: '/media/user/NIKON D850' });
    assert.equal((await bar(page)).shown, false);
    // Events that are not cards change nothing.
    for (const payload of [null, 'x', { name: 'A' }, { name: 3, root: '/media/a' }, { name: 'A', root: '' }]) {
      await emit(page, 'card-inserted', payload);
    }
    assert.equal((await bar(page)).shown, false);
    assertNoProblems(page);
  } finally {
    await closePage(page);
  }
});

test('while an import runs the card cannot be taken; the summary\'s Eject goes with the card', async () => {
  const page = await openPage(env, {
    config: { language: 'en', source: `${CARD.root}/DCIM`, destination: DESTINATION },
    replies: { source_volume: { value: CARD.root } },
  });
  try {
    await startImport(page);
    await emit(page, 'card-inserted', { name: 'SD', root: '/media/user/SD' });
    assert.equal(await page.isDisabled('#card-use'), true);
    await emit(page, 'import-done', summary({ copied: 2 }));
    await page.waitForSelector('#eject:not([hidden])');
    assert.equal(await page.locator('#eject').innerText(), 'Eject “EOS_DIGITAL”');
    assert.equal(await page.isDisabled('#card-use'), false);
    await emit(page, 'card-removed', { root: '/media/user/SD' });
    assert.equal(await page.isHidden('#eject'), false, 'another card\'s going keeps Eject');
    await emit(page, 'card-removed', { root: CARD.root });
    assert.equal(await page.isHidden('#eject'), true);
    assertNoProblems(page);
  } finally {
    await closePage(page);
  }
});

test('the folder picker is titled by what it picks and opens at the field\'s folder, else the card', async () => {
  const mounted = [{ name: 'OLD', root: '/media/user/OLD' }];
  for (const [language, titles, accept] of [
    ['en', ['Choose the source folder', 'Choose the destination folder', 'Choose the backup folder'], 'Select'],
    ['fr', ['Choisir le dossier source', 'Choisir le dossier de destination', 'Choisir le dossier de sauvegarde'],
      'Sélectionner'],
  ]) {
    const page = await openPage(env, {
      config: { language, destination: DESTINATION },
      replies: { cards: { value: mounted } },
    });
    try {
      await page.click('#choose-source');
      await page.click('#choose-destination');
      await page.click('#choose-backup_destination');
      // A card inserted since the start comes first for the source.
      await emit(page, 'card-inserted', CARD);
      await page.click('#choose-source');
      const picks = (await waitForCall(page, 'pick_folder', 4)).map((call) => call.args);
      assert.deepEqual(picks, [
        { title: titles[0], accept, folders: ['/media/user/OLD'] },
        { title: titles[1], accept, folders: [DESTINATION] },
        { title: titles[2], accept, folders: [] },
        { title: titles[0], accept, folders: [CARD.root, '/media/user/OLD'] },
      ], language);
      assertNoProblems(page);
    } finally {
      await closePage(page);
    }
  }
  // A source already set comes before the cards.
  const page = await openPage(env, { config: READY_CONFIG, replies: { cards: { value: mounted } } });
  try {
    await page.click('#choose-source');
    const [pick] = await waitForCall(page, 'pick_folder');
    assert.deepEqual(pick.args.folders, [SOURCE, '/media/user/OLD']);
  } finally {
    await closePage(page);
  }
});

test('a folder the program was opened with is the source, as if chosen', async () => {
  const page = await openPage(env, {
    config: { language: 'en', ...READY_CONFIG },
    replies: { opened_folder: { value: CARD.root } },
  });
  try {
    assert.equal(await page.locator('#source').getAttribute('title'), CARD.root);
    const [first] = await waitForCall(page, 'check_folders');
    assert.equal(first.args.source, CARD.root);
    assert.equal((await lastSave(page)).args.config.source, CARD.root);
    assert.equal((await lastSave(page)).args.config.destination, DESTINATION);
  } finally {
    await closePage(page);
  }
  // Without one, nothing is saved at start.
  const plain = await openPage(env, { config: READY_CONFIG });
  try {
    assert.equal(await plain.locator('#source').getAttribute('title'), SOURCE);
    await new Promise((resolve) => setTimeout(resolve, 450));
    assert.deepEqual(await calls(plain, 'save_config'), []);
  } finally {
    await closePage(plain);
  }
});
