// After an import the footer offers to open the imported folder; a file
// manager that cannot be started says so in the page's language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, closePage, emit, startImport, summary, setReply, waitForCall, READY_CONFIG, DESTINATION,
} from './harness.js';

const env = useBrowser();

test('"Open folder" after an import opens the summary folder, and says when it cannot', async () => {
  const page = await openPage(env, { config: { ...READY_CONFIG, language: 'en' } });
  try {
    assert.equal(await page.isVisible('#open-result'), false);
    await startImport(page);
    await emit(page, 'import-done', summary({ copied: 0 }));
    assert.equal(await page.isVisible('#open-result'), false, 'nothing imported: nothing to open');

    await startImport(page);
    assert.equal(await page.isVisible('#open-result'), false);
    await emit(page, 'import-done', summary({ copied: 2, folder: `${DESTINATION}/2024` }));
    assert.equal(await page.locator('#open-result').textContent(), 'Open folder');
    await setReply(page, 'reveal_folder', { reject: 'Failed to execute child process “xdg-open” (No such file or directory)' });
    await page.click('#open-result');
    const [reveal] = await waitForCall(page, 'reveal_folder');
    assert.deepEqual(reveal.args, { folder: `${DESTINATION}/2024` });
    await page.waitForFunction(() => document.querySelectorAll('#status .status-line').length === 2);
    assert.equal(await page.locator('#status .status-line').nth(1).textContent(),
      'Could not open the folder: Failed to execute child process “xdg-open” (No such file or directory)');
  } finally {
    await closePage(page);
  }
});

test('Ctrl+Q quits; during an import it asks first, and quits only when the user agrees', async () => {
  for (const agree of [false, true]) {
    const page = await openPage(env, { config: READY_CONFIG, confirm: agree });
    try {
      await startImport(page);
      await page.keyboard.press('Control+q');
      await page.waitForFunction(() => window.__fake.confirmCalls.length === 1);
      assert.deepEqual(await page.evaluate(() => window.__fake.confirmAccepts), ['Arrêter et quitter']);
      if (agree) {
        const [cancel] = await waitForCall(page, 'cancel_import');
        const [quit] = await waitForCall(page, 'quit_app');
        assert.ok(cancel.at < quit.at, 'the import is cancelled before the program quits');
      } else {
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.deepEqual(await page.evaluate(() => window.__fake.commands().filter((c) => c === 'quit_app'
          || c === 'cancel_import')), []);
      }
    } finally {
      await closePage(page);
    }
  }
  const idle = await openPage(env, { config: READY_CONFIG });
  try {
    await idle.keyboard.press('Control+q');
    await waitForCall(idle, 'quit_app');
    assert.equal(await idle.evaluate(() => window.__fake.confirmCalls.length), 0, 'no question when idle');
  } finally {
    await closePage(idle);
  }
});
