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
