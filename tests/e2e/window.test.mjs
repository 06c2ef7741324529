// The real program driven through WebKitWebDriver: the window, the page's
// bridge to the back end, the native message boxes (answered by their seam),
// the folder-picker seam and a screenshot. Plain WebDriver over HTTP (Node's fetch), no other package; the
// plumbing is in webdriver.mjs.
//
// Run under a display (xvfb-run -a); TROVANA_BINARY names the program.
// Screenshots go to tests/e2e/screenshots/ (not committed).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  launch, programEnvironment, programWindows, removeFolder, screenshots, temporaryFolder, until,
} from './webdriver.mjs';

// The box stays on screen this long before the seam answers it, so that the
// test sees it there.
const BOX_SHOWN_MS = 5000;

let app = null;
let home = '';
let picked = '';

before(async () => {
  home = temporaryFolder('trovana-e2e-');
  picked = join(home, 'Card "A" & $HOME');
  mkdirSync(picked);
  // The program keeps its settings in the test's own folder.
  // A French desktop: the first start speaks its language.
  app = await launch({ env: programEnvironment(home, {
    LANGUAGE: 'fr', LANG: 'fr_FR.UTF-8',
    TROVANA_TEST_PICK_FOLDER: picked, TROVANA_TEST_MESSAGE_BOX: `default@${BOX_SHOWN_MS}`,
  }) });
});

after(async () => {
  try {
    if (app) await app.close();
  } finally {
    await removeFolder(home);
  }
});

test('the window opens at 760×680 on the embedded page, titled Trovana', async () => {
  assert.equal(await app.wd('GET', '/url'), 'trovana://app/index.html');
  assert.equal(await app.wd('GET', '/title'), 'Trovana');
  const rect = await app.wd('GET', '/window/rect');
  assert.deepEqual([rect.width, rect.height], [760, 680]);
  const inner = await app.run('return [window.innerWidth, window.innerHeight];');
  assert.deepEqual(inner, [760, 680]);
});

test('preview_path is answered by the program', async () => {
  const reply = await app.invoke('preview_path', {
    folder: '{YYYY}/{MM}/{DD}', filename: '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}', lang: 'fr',
  });
  assert.deepEqual(reply, { value: '2024/07/14/20240714_183205_001.NEF' });
  assert.equal(await app.run("return document.getElementById('preview').textContent;"),
    '2024/07/14/20240714_183205_001.NEF');
  assert.deepEqual(await app.invoke('preview_path', { folder: '{YYYY', filename: 'x', lang: 'fr' }),
    { error: "missing '}'" });
  assert.deepEqual(await app.invoke('preview_path', { folder: '{YYYY}' }),
    { error: 'preview_path: missing argument "filename"' });
  assert.deepEqual(await app.invoke('format_disk', {}), { error: 'unknown command "format_disk"' });
});

test('settings are saved to the user configuration folder and read back', async () => {
  const loaded = await app.invoke('load_config', {});
  assert.equal(loaded.value.language, 'fr');
  const config = { ...loaded.value, language: 'en', keywords: ['Paris'] };
  assert.deepEqual(await app.invoke('save_config', { config }), { value: null });
  assert.deepEqual(await app.invoke('load_config', {}), { value: config });
  const file = readFileSync(join(home, 'config', 'org.trovana.app', 'config.json'), 'utf8');
  assert.equal(file.split('\n').length, 19, file);
});

test('the folder picker seam answers the folder, and the page shows it', async () => {
  assert.deepEqual(await app.invoke('pick_folder', {}), { value: picked });
  await app.click('#choose-source');
  await until('the chosen source', async () =>
    (await app.run("return document.getElementById('source').title;")) === picked);
});

test('a screenshot of the window', async () => {
  // The page paints what it shows now (two animation frames) before the
  // view is captured to tests/e2e/screenshots/main-window.png.
  const png = await app.screenshot('main-window');
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
  assert.ok(existsSync(join(screenshots, 'main-window.png')));
});

test('alert and confirm are native message boxes, modal over the window; confirm answers a promise', async () => {
  for (const [call, expected] of [["alert('hello')", undefined], ["confirm('sure?')", false]]) {
    await app.run(`window.__answer = 'pending';
      const answer = ${call};
      window.__isPromise = answer instanceof Promise;
      answer.then((value) => { window.__answer = value === undefined ? 'closed' : value; });`);
    assert.equal(await app.run('return window.__isPromise;'), true, call);
    // The GTK message box, not WebKit's own script dialog: WebDriver sees no
    // alert, and the display shows a dialog titled Trovana, transient for the
    // main window and modal.
    const shown = await until(`the message box of ${call}`, () => programWindows().dialog && programWindows(), BOX_SHOWN_MS);
    assert.match(shown.hints, /WM_NAME\(\w+\) = "Trovana"/);
    assert.match(shown.hints, /_NET_WM_WINDOW_TYPE\(ATOM\) = _NET_WM_WINDOW_TYPE_DIALOG/);
    assert.match(shown.hints, /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_MODAL/);
    await assert.rejects(app.wd('GET', '/alert/text'), /no such alert/);
    assert.equal(await app.run('return window.__answer;'), 'pending', 'answered only once the box is closed');
    // The seam presses the default button, as Enter would: Cancel for
    // confirm (nothing is deleted unless OK is chosen), OK for alert.
    await until('the answer', async () => (await app.run('return window.__answer;')) !== 'pending', BOX_SHOWN_MS + 5000);
    assert.equal(await app.run('return window.__answer;'), expected === undefined ? 'closed' : expected, call);
    assert.equal(programWindows().dialog, undefined, 'the box is gone');
  }
});

test('the page cannot navigate away from the embedded page', async () => {
  await app.run("location.href = 'https://example.com/';");
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await app.wd('GET', '/url'), 'trovana://app/index.html');
  assert.equal(await app.run("return document.documentElement.dataset.ready;"), 'true');
});

test('an import started from the page sends its events back to the page', async () => {
  const source = join(home, 'card', 'DCIM', '100TEST');
  const destination = join(home, 'library');
  mkdirSync(source, { recursive: true });
  writeFileSync(join(source, 'DSC_0001.JPG'), 'not really a JPEG');
  const config = { ...(await app.invoke('load_config', {})).value, source: join(home, 'card'), destination };
  const started = await app.runAsync(
    `const done = arguments[arguments.length - 1];
     const config = arguments[0];
     window.__events = [];
     Promise.all(['import-progress', 'import-done', 'import-failed'].map((name) =>
       window.trovana.listen(name, (event) => window.__events.push([name, event.payload]))))
       .then(() => window.trovana.invoke('start_import', { config }))
       .then((value) => done({ value }), (error) => done({ error: String(error) }));`,
    [config]);
  assert.deepEqual(started, { value: null });
  const events = await until('import-done', async () => {
    const seen = await app.run('return window.__events;');
    return seen.some(([name]) => name !== 'import-progress') ? seen : null;
  });
  const [name, summary] = events[events.length - 1];
  assert.equal(name, 'import-done', JSON.stringify(events));
  assert.equal(summary.copied, 1, JSON.stringify(summary));
  assert.equal(summary.cancelled, false);
  assert.ok(summary.folder.startsWith(destination), summary.folder);
  assert.equal(readFileSync(join(destination, summary.rows[0].dst), 'utf8'), 'not really a JPEG');
  const progress = events.filter(([event]) => event === 'import-progress').map(([, p]) => p);
  assert.ok(progress.length >= 1, 'at least the final progress');
  assert.equal(progress[progress.length - 1].done_files, 1);
});

test('the window cannot be made smaller than 640×600', async () => {
  await app.wd('POST', '/window/rect', { width: 300, height: 200 });
  const rect = await app.wd('GET', '/window/rect');
  assert.ok(rect.width >= 640 && rect.height >= 600, JSON.stringify(rect));
  // The page hears of a new size after the window manager has answered, so wait for it.
  const settlesAt = async (size) => {
    let last = null;
    await until(`the page at ${size.join('×')}`, async () => {
      last = await app.run('return [window.innerWidth, window.innerHeight];');
      return last[0] === size[0] && last[1] === size[1];
    }, 5000).catch(() => {});
    assert.deepEqual(last, size);
  };
  await settlesAt([640, 600]);
  await app.resize(760, 680);
});
