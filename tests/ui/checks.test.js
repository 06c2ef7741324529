// The folders checked as they are set: the field at fault is marked with its
// reason under it, Import is disabled until it is mended, and an old failure
// in the footer does not outlive a change of folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, calls, setReply, waitForCall, emit, startImport, READY_CONFIG, SOURCE,
  DESTINATION,
} from './harness.js';

const env = useBrowser();

const FINE = { source: null, destination: null, backup_destination: null };

async function fieldState(page) {
  return page.evaluate(() => Object.fromEntries(['source', 'destination', 'backup_destination'].map((key) => {
    const line = document.getElementById(`${key}-problem`);
    return [key, {
      text: line.hidden ? null : line.textContent,
      marked: document.getElementById(key).classList.contains('invalid'),
      invalid: document.getElementById(`choose-${key}`).getAttribute('aria-invalid'),
    }];
  })));
}

async function choose(page, key, folder, problems) {
  const before = (await calls(page, 'check_folders')).length;
  await setReply(page, 'pick_folder', { value: folder });
  await setReply(page, 'check_folders', { value: problems });
  await page.click(`#choose-${key}`);
  await waitForCall(page, 'check_folders', before + 1);
  await page.waitForFunction(() => true);
}

test('a destination equal to the source is marked at once, says so, and disables Import until mended', async () => {
  const page = await openPage(env, { config: { source: SOURCE } });
  try {
    const [first] = await waitForCall(page, 'check_folders');
    assert.deepEqual(first.args, { source: SOURCE, destination: null, backup_destination: null });

    await choose(page, 'destination', SOURCE, { ...FINE, destination: { kind: 'same_folder', detail: null } });
    await page.waitForSelector('#destination-problem:not([hidden])');
    const checks = await calls(page, 'check_folders');
    assert.deepEqual(checks.at(-1).args, { source: SOURCE, destination: SOURCE, backup_destination: null });
    const state = await fieldState(page);
    assert.deepEqual(state.destination,
      { text: 'La source et la destination sont le même dossier', marked: true, invalid: 'true' });
    assert.deepEqual(state.source, { text: null, marked: false, invalid: 'false' });
    assert.equal(await page.isDisabled('#start'), true);
    // The message sits under its field, not in the footer.
    const [field, line] = await page.evaluate(() => ['destination', 'destination-problem']
      .map((id) => document.getElementById(id).getBoundingClientRect().toJSON()));
    assert.ok(line.top >= field.bottom && line.top - field.bottom < 12, JSON.stringify({ field, line }));
    assert.equal(await page.locator('#status').textContent(), '');

    await choose(page, 'destination', DESTINATION, FINE);
    await page.waitForSelector('#destination-problem', { state: 'hidden' });
    assert.deepEqual((await fieldState(page)).destination, { text: null, marked: false, invalid: 'false' });
    assert.equal(await page.isDisabled('#start'), false);
  } finally {
    await closePage(page);
  }
});

test('each kind is said in the page language under its field; an unknown kind keeps its detail', async () => {
  const cases = [
    ['fr', 'backup_destination', { kind: 'backup_inside_source', detail: null },
      'La sauvegarde est à l’intérieur de la source'],
    ['fr', 'source', { kind: 'source_not_found', detail: null }, 'Le dossier source n’existe pas'],
    ['en', 'destination', { kind: 'destination_inside_source', detail: null }, 'The destination is inside the source'],
    ['en', 'destination', { kind: 'destination_unwritable', detail: 'Read-only file system' },
      'The destination cannot be written: Read-only file system'],
    ['fr', 'backup_destination', { kind: 'backup_unwritable', detail: 'Permission denied' },
      'Impossible d’écrire dans la sauvegarde : Permission denied'],
    ['en', 'destination', { kind: 'something_new', detail: 'No space left on device' },
      'The system reported an error: No space left on device'],
  ];
  for (const [lang, key, problem, shown] of cases) {
    const page = await openPage(env, {
      config: { ...READY_CONFIG, language: lang },
      replies: { check_folders: { value: { ...FINE, [key]: problem } } },
    });
    try {
      await page.waitForSelector(`#${key}-problem:not([hidden])`);
      assert.equal(await page.locator(`#${key}-problem`).textContent(), shown, `${lang} ${problem.kind}`);
      assert.equal(await page.isDisabled('#start'), true);
    } finally {
      await closePage(page);
    }
  }
});

test('switching language says the shown problem again in the new language', async () => {
  const page = await openPage(env, {
    config: READY_CONFIG,
    replies: { check_folders: { value: { ...FINE, destination: { kind: 'same_folder', detail: null } } } },
  });
  try {
    await page.waitForSelector('#destination-problem:not([hidden])');
    await page.selectOption('#lang', 'en');
    await page.waitForFunction(() => document.getElementById('destination-problem').textContent
      === 'Source and destination are the same folder');
  } finally {
    await closePage(page);
  }
});

test('a failure left in the footer is cleared when a folder changes', async () => {
  const page = await openPage(env, { config: READY_CONFIG });
  try {
    await startImport(page);
    await emit(page, 'import-failed', 'destination is inside source');
    assert.equal(await page.locator('#status').textContent(), 'Échec : La destination est à l’intérieur de la source');
    await choose(page, 'destination', '/home/user/Pictures/Other', FINE);
    await page.waitForFunction(() => document.getElementById('status').textContent === '');
    assert.equal(await page.isDisabled('#start'), false);
  } finally {
    await closePage(page);
  }
});

test('a back end that cannot check leaves the folders unmarked and Import usable', async () => {
  const page = await openPage(env, { config: READY_CONFIG, replies: { check_folders: { reject: 'unknown command' } } });
  try {
    await waitForCall(page, 'check_folders');
    assert.equal(await page.isDisabled('#start'), false);
    assert.equal((await fieldState(page)).destination.text, null);
    page.problems.length = 0;
  } finally {
    await closePage(page);
  }
});
