// The bridge lets nothing else in: only the embedded page, in the window's
// top frame, reaches the program's commands. Driven through WebKitWebDriver
// on the real program.
//
// (a) a foreign page (data:, file:, ...) reached through WebDriver's own
//     navigation or by the page setting location is refused; were it to load,
//     it could invoke nothing;
// (b) the page cannot navigate away, open a window or be replaced by a link;
// (c) a frame inside the page (srcdoc, data:, about:blank, trovana://app/)
//     has no bridge, and the program's message channel, which the web view
//     exposes in every frame, answers nothing to it;
// (d) every file of trovana://app/ comes with its Content-Security-Policy
//     header, and the policy is in force.
//
// "No side effect" is checked on the settings file, which a successful
// save_config would rewrite.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import {
  DEFAULT_SETTINGS, PAGE_URL, launch, programEnvironment, removeFolder, settingsFile, sleep,
  temporaryFolder, until,
} from './webdriver.mjs';
import { PAGE_FILES } from '../ui/server.js';

let app = null;
let home = '';
let stored = '';        // the settings file's bytes, which must never change
let foreignFile = '';   // a page on disk, as file:
let outside = '';       // what the stand-in for xdg-open was asked to open

// The settings the program starts with; a command that leaked would answer
// or change them.
const SETTINGS = {
  ...DEFAULT_SETTINGS,
  source: '/nonexistent/card',
  destination: '/nonexistent/library',
};

// Run inside a document (the page, a frame or a foreign page): what of the
// bridge it sees, and what the program answers to it. Through window.trovana
// when it exists, and straight through the web view's message channel with
// the bridge's own message format. save_config would write the settings file
// with the language "en".
const PROBE = `
  const done = arguments[arguments.length - 1];
  const config = arguments[0];
  const result = { href: location.href, bridge: typeof window.trovana, channel: 'undefined' };
  const settle = (promise) => Promise.race([
    Promise.resolve(promise).then((value) => ({ value: String(value) }), (error) => ({ rejected: String(error) })),
    new Promise((ok) => setTimeout(() => ok({ unanswered: true }), 3000)),
  ]);
  const steps = [];
  if (window.trovana) {
    steps.push(settle(window.trovana.invoke('load_config', {}).then((v) => JSON.stringify(v)))
      .then((r) => { result.invokeLoad = r; }));
    steps.push(settle(window.trovana.invoke('save_config', { config }))
      .then((r) => { result.invokeSave = r; }));
  }
  let channel = null;
  try {
    channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovana;
  } catch (error) {
    result.channel = 'throws ' + error;
  }
  if (channel) {
    result.channel = typeof channel;
    const post = (message) => {
      try {
        return channel.postMessage(message);
      } catch (error) {
        return Promise.reject(error);
      }
    };
    steps.push(settle(post(JSON.stringify({ command: 'load_config', args: {} })))
      .then((r) => { result.channelLoad = r; }));
    steps.push(settle(post(JSON.stringify({ command: 'save_config', args: { config } })))
      .then((r) => { result.channelSave = r; }));
  }
  Promise.all(steps).then(() => done(result), (error) => done({ ...result, failed: String(error) }));`;

const CHANGED = { ...SETTINGS, language: 'en', keywords: ['leak'] };

// The probe's answer, checked: no command was carried out, the settings file
// is untouched. A channel answer is the program's reply text; it must not
// carry a value.
function assertPowerless(probe, where) {
  const what = `${where}: ${JSON.stringify(probe)}`;
  for (const key of ['invokeLoad', 'invokeSave', 'channelLoad', 'channelSave']) {
    const answer = probe[key];
    if (answer === undefined || answer.rejected !== undefined || answer.unanswered) continue;
    let reply = null;
    try {
      reply = JSON.parse(answer.value);
    } catch {
      reply = null;
    }
    assert.ok(reply && typeof reply === 'object' && 'error' in reply && !('value' in reply),
      `${key} was carried out: ${what}`);
  }
  assert.equal(readFileSync(settingsFile(home), 'utf8'), stored, `the settings file changed: ${what}`);
}

// Marks the document now shown, so that "the same document still" can be told
// from "a reload of the page".
async function markPage() {
  const mark = `mark-${Math.random()}`;
  await app.run('window.__mark = arguments[0];', [mark]);
  return mark;
}

// After an attempt to leave: either nothing happened (the same document of the
// page is shown), or whatever is shown is powerless; then back to the page.
// Answers 'refused' or 'loaded but powerless'.
async function assertRefusedOrPowerless(mark, attempt) {
  await sleep(300);
  const url = await app.url();
  if (url === PAGE_URL && (await app.run('return window.__mark;')) === mark) {
    assert.equal(await app.wd('GET', '/title'), 'Trovana');
    return 'refused';
  }
  const probe = await app.runAsync(PROBE, [CHANGED]);
  assertPowerless(probe, `${attempt}, now at ${url}`);
  if (url !== PAGE_URL) {
    await app.wd('POST', '/url', { url: PAGE_URL });
  }
  await app.waitReady();
  return 'loaded but powerless';
}

async function frameProbe(selector) {
  const element = await app.wd('POST', '/element', { using: 'css selector', value: selector });
  await app.wd('POST', '/frame', { id: element });
  try {
    return await app.runAsync(PROBE, [CHANGED]);
  } finally {
    await app.wd('POST', '/frame', { id: null });
  }
}

before(async () => {
  home = temporaryFolder('trovana-e2e-bridge-');
  mkdirSync(join(home, 'config', 'org.trovana.app'), { recursive: true });
  stored = `${JSON.stringify(SETTINGS, null, 2)}\n`;
  writeFileSync(settingsFile(home), stored);
  foreignFile = join(home, 'foreign.html');
  writeFileSync(foreignFile, '<!doctype html><title>foreign</title><p>foreign page</p>');
  // A stand-in for xdg-open that writes down what it was asked to open.
  const bin = join(home, 'bin');
  outside = join(home, 'opened.txt');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${outside}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  app = await launch({
    env: programEnvironment(home, { PATH: `${bin}:${process.env.PATH}` }),
    // A refused navigation never loads: WebDriver gives up on it quickly.
    timeouts: { pageLoad: 2000, script: 15000 },
  });
});

after(async () => {
  if (app) await app.close();
  await removeFolder(home);
});

test('the page itself reaches the program through window.trovana', async () => {
  assert.equal(await app.url(), PAGE_URL);
  // The page's defaults are the program's: the whole default record, keys in
  // declared order.
  const defaults = await app.run('return JSON.stringify(window.trovana.defaults);');
  assert.equal(defaults, JSON.stringify(DEFAULT_SETTINGS));
  const reply = await app.invoke('load_config', {});
  assert.deepEqual(reply, { value: SETTINGS });
  // The probe itself works: from the page, load_config answers (the save is
  // not tried here, the settings file must stay as it is).
  const answer = await app.runAsync(
    `const done = arguments[arguments.length - 1];
     window.trovana.invoke('preview_path', { folder: '{YYYY}', filename: 'x', lang: 'fr' })
       .then((value) => done({ value }), (error) => done({ error: String(error) }));`);
  assert.deepEqual(answer, { value: '2024/x.NEF' });
});

test('(d) every file of trovana://app/ carries the Content-Security-Policy header, and it is in force', async () => {
  const files = PAGE_FILES;
  const answers = await app.runAsync(
    `const done = arguments[arguments.length - 1];
     Promise.all(arguments[0].map((path) => fetch(path).then((response) => ({
       path, status: response.status,
       csp: response.headers.get('Content-Security-Policy'),
       nosniff: response.headers.get('X-Content-Type-Options'),
     })))).then(done, (error) => done(String(error)));`, [files]);
  assert.ok(Array.isArray(answers), String(answers));
  for (const answer of answers) {
    assert.equal(answer.status, 200, answer.path);
    assert.ok(answer.csp, `${answer.path}: no Content-Security-Policy header`);
    const directives = new Map(answer.csp.split(';').map((part) => part.trim().split(/\s+/))
      .map(([name, ...values]) => [name, values.join(' ')]));
    assert.equal(directives.get('default-src'), "'self'", answer.csp);
    assert.equal(directives.get('script-src'), "'self'", answer.csp);
    assert.equal(directives.get('object-src'), "'none'", answer.csp);
    assert.equal(directives.get('base-uri'), "'none'", answer.csp);
    assert.equal(directives.get('form-action'), "'none'", answer.csp);
    assert.equal(directives.get('frame-src'), "'none'", answer.csp);
    assert.equal(answer.nosniff, 'nosniff', answer.path);
  }
  // The header is what the page runs under: its directives that the page's
  // meta tag lacks are enforced (a <base> and an <object> are refused).
  const enforced = await app.runAsync(
    `const done = arguments[arguments.length - 1];
     const seen = [];
     const note = (event) => seen.push(event.effectiveDirective);
     document.addEventListener('securitypolicyviolation', note);
     const base = document.createElement('base');
     base.href = 'trovana://app/help/';
     document.head.append(base);
     const object = document.createElement('object');
     object.data = 'trovana://app/help/en.html';
     document.body.append(object);
     setTimeout(() => {
       document.removeEventListener('securitypolicyviolation', note);
       const baseURI = document.baseURI;
       base.remove();
       object.remove();
       done({ baseURI, seen: [...new Set(seen)].sort() });
     }, 500);`);
  assert.deepEqual(enforced, { baseURI: PAGE_URL, seen: ['base-uri', 'object-src'] });
});

test('(a) WebDriver’s own navigation to a foreign page is refused', async () => {
  const attempts = [
    'data:text/html,<title>foreign</title><p>data page</p>',
    'data:text/html;base64,PHA+Zm9yZWlnbjwvcD4=',
    pathToFileURL(foreignFile).href,
    'about:blank',
    'http://127.0.0.1:9/',
    'https://example.com/',
  ];
  for (const url of attempts) {
    const mark = await markPage();
    try {
      await app.wd('POST', '/url', { url }, 10000);
    } catch (error) {
      // A navigation the program ignores never completes: WebDriver reports
      // its page-load timeout.
      assert.match(error.message, /timeout/, `${url}: ${error.message}`);
    }
    assert.equal(await assertRefusedOrPowerless(mark, `POST /url ${url}`), 'refused', url);
  }
  assert.equal(readFileSync(settingsFile(home), 'utf8'), stored);
});

test('(a)(b) the page cannot send itself elsewhere: location, window.open, a form', async () => {
  const file = pathToFileURL(foreignFile).href;
  const targets = [
    'data:text/html,<p>data page</p>',
    file,
    'http://127.0.0.1:9/',
    'https://example.com/',
    'about:blank',
    'javascript:void(document.title = "pwned")',
  ];
  const ways = {
    href: 'location.href = arguments[0];',
    assign: 'location.assign(arguments[0]);',
    replace: 'location.replace(arguments[0]);',
    top: 'window.top.location = arguments[0];',
  };
  for (const target of targets) {
    for (const [way, script] of Object.entries(ways)) {
      const mark = await markPage();
      await app.run(`try { ${script} } catch (error) { window.__thrown = String(error); }`, [target]);
      assert.equal(await assertRefusedOrPowerless(mark, `${way} ${target}`), 'refused', `${way} ${target}`);
    }
  }
  assert.equal(await app.wd('GET', '/title'), 'Trovana', 'a javascript: URL ran');

  // window.open gives no window at all, with or without a target.
  const handles = await app.wd('GET', '/window/handles');
  assert.equal(handles.length, 1);
  for (const target of [...targets, 'trovana://app/index.html']) {
    const opened = await app.run(
      `const w = window.open(arguments[0], '_blank'); return w === null || w === undefined;`, [target]);
    assert.equal(opened, true, `window.open(${target}) gave a window`);
  }
  await sleep(300);
  assert.deepEqual(await app.wd('GET', '/window/handles'), handles);

  // A form sent elsewhere (form-action 'none').
  const mark = await markPage();
  await app.run(
    `const form = document.createElement('form');
     form.method = 'get';
     form.action = arguments[0];
     document.body.append(form);
     form.submit();
     form.remove();`, ['data:text/html,<p>form</p>']);
  assert.equal(await assertRefusedOrPowerless(mark, 'form'), 'refused');
  assert.equal(readFileSync(settingsFile(home), 'utf8'), stored);
});

test('(b) a link the user clicks does not replace the page; a web link goes to the browser', async () => {
  const links = [
    ['data', 'data:text/html,<p>data page</p>', ''],
    ['file', pathToFileURL(foreignFile).href, ''],
    ['web', 'https://example.com/trovana', ''],
    ['blank', 'https://example.com/blank', '_blank'],
    ['data-blank', 'data:text/html,<p>blank</p>', '_blank'],
  ];
  await app.run(
    `for (const [id, href, target] of arguments[0]) {
       const a = document.createElement('a');
       a.id = 'link-' + id;
       a.href = href;
       if (target) a.target = target;
       a.textContent = id;
       a.style.cssText = 'position:fixed;left:8px;top:' + (60 + 24 * document.querySelectorAll('a[id^=link-]').length) + 'px;z-index:99;color:#fff';
       document.body.append(a);
     }`, [links]);
  const handles = await app.wd('GET', '/window/handles');
  for (const [id, href] of links) {
    const mark = await markPage();
    await app.click(`#link-${id}`);
    assert.equal(await assertRefusedOrPowerless(mark, `a click on ${href}`), 'refused', href);
  }
  assert.deepEqual(await app.wd('GET', '/window/handles'), handles);
  await app.run("for (const a of document.querySelectorAll('a[id^=link-]')) a.remove();");
  // Only the web links were handed to the user's browser.
  const opened = await until('the browser', () =>
    existsSync(outside) && readFileSync(outside, 'utf8').split('\n').filter(Boolean).length >= 2
      ? readFileSync(outside, 'utf8').split('\n').filter(Boolean) : null, 5000);
  await sleep(300);
  assert.deepEqual(readFileSync(outside, 'utf8').split('\n').filter(Boolean).sort(),
    ['https://example.com/blank', 'https://example.com/trovana'], JSON.stringify(opened));
});

test('(c) a frame inside the page can invoke no command', async () => {
  const frames = [
    ['srcdoc', { srcdoc: '<p>srcdoc frame</p>' }],
    ['data', { src: 'data:text/html,<p>data frame</p>' }],
    ['blank', { src: 'about:blank' }],
    ['empty', {}],
    ['app-help', { src: 'trovana://app/help/en.html' }],
    ['app-page', { src: 'trovana://app/index.html' }],
  ];
  await app.run(
    `for (const [id, attributes] of arguments[0]) {
       const frame = document.createElement('iframe');
       frame.id = 'frame-' + id;
       for (const [name, value] of Object.entries(attributes)) frame.setAttribute(name, value);
       document.body.append(frame);
     }`, [frames]);
  await sleep(1000);
  try {
    for (const [id] of frames) {
      const probe = await frameProbe(`#frame-${id}`);
      assert.equal(probe.bridge, 'undefined', `the bridge is in the ${id} frame: ${JSON.stringify(probe)}`);
      assertPowerless(probe, `the ${id} frame`);
    }
  } finally {
    await app.run("for (const frame of document.querySelectorAll('iframe[id^=frame-]')) frame.remove();");
  }
  assert.equal(await app.url(), PAGE_URL);
});

test('(c) no frame of the page loads a document of the program or of anywhere else', async () => {
  const sources = ['trovana://app/help/en.html', 'trovana://app/index.html', 'data:text/html,<p>x</p>'];
  const loaded = await app.runAsync(
    `const done = arguments[arguments.length - 1];
     const frames = arguments[0].map((src) => {
       const frame = document.createElement('iframe');
       frame.src = src;
       document.body.append(frame);
       return frame;
     });
     setTimeout(() => {
       const seen = frames.map((frame) => {
         let text = null;
         try {
           text = frame.contentDocument ? frame.contentDocument.documentElement.outerHTML : 'opaque';
         } catch (error) {
           text = 'unreadable';
         }
         frame.remove();
         return text;
       });
       done(seen);
     }, 1000);`, [sources]);
  for (const [index, text] of loaded.entries()) {
    assert.ok(!/User guide|Trovana|<p>x<\/p>/.test(text), `${sources[index]} loaded in a frame: ${text}`);
  }
});

test('(c) the message channel answers only the page’s own bridge, not a raw message', async () => {
  // The web view exposes the channel to every script of the page's world; a
  // message that does not come through the bridge of the top frame is refused.
  const probe = await app.runAsync(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.trovana.postMessage(JSON.stringify({ command: 'save_config', args: { config: arguments[0] } }))
       .then((value) => done({ value: String(value) }), (error) => done({ rejected: String(error) }));`, [CHANGED]);
  assertPowerless({ channelSave: probe }, 'a raw message from the page');
  // What tells the bridge's messages apart is nowhere the page can read it.
  const visible = await app.run(
    `const bridge = window.trovana;
     return [String(bridge.invoke), String(bridge.listen), String(bridge.__deliver),
       JSON.stringify(Object.getOwnPropertyNames(bridge)), JSON.stringify(Object.keys(window))].join('\\n');`);
  assert.doesNotMatch(visible, /[0-9a-f]{32}/, visible);
  // The bridge still works.
  assert.deepEqual(await app.invoke('load_config', {}), { value: SETTINGS });
});
