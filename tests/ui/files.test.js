// The list of the page's files, ui/files.txt, from which the build embeds the
// page and the test server serves it: every file of ui/ is listed, and
// every listed file exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { UI_DIR, PAGE_FILES } from './server.js';

function filesUnder(folder, prefix = '') {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => (entry.isDirectory()
    ? filesUnder(path.join(folder, entry.name), `${prefix}${entry.name}/`)
    : [`${prefix}${entry.name}`]));
}

test('ui/files.txt lists each page file once, and every file of ui/', () => {
  assert.equal(new Set(PAGE_FILES).size, PAGE_FILES.length, 'a file listed twice');
  assert.deepEqual([...PAGE_FILES].sort(), filesUnder(UI_DIR).filter((name) => name !== 'files.txt').sort());
  assert.ok(PAGE_FILES.includes('index.html') && PAGE_FILES.includes('main.js'));
});
