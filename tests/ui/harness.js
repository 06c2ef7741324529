// Shared set-up of the page tests: Debian's Chromium driven by playwright-core,
// the static server for ui/, and a page opened with the fake bridge.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { startServer } from './server.js';
import { installFakeBridge } from './fake-bridge.js';

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const WIDE = { width: 760, height: 680 };
export const SMALL = { width: 640, height: 600 };

export const SOURCE = '/media/user/NIKON D850/DCIM';
export const DESTINATION = '/home/user/Pictures/Library';

// Starts one browser and one server for the test file; returns an object whose
// fields are filled once the file's tests begin.
export function useBrowser() {
  const env = { browser: null, server: null, contexts: new Map() };
  before(async () => {
    env.server = await startServer();
    env.browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// Browser contexts are shared by the pages of one file that ask for the same
// locale and size (a new page in an existing context starts faster); a page
// that installs the fake clock gets a context of its own.
async function contextFor(env, options) {
  const settings = {
    viewport: options.viewport ?? WIDE,
    locale: options.locale ?? 'fr-FR',
    deviceScaleFactor: 1,
  };
  if (options.clock) return { context: await env.browser.newContext(settings), own: true };
  const key = JSON.stringify(settings);
  if (!env.contexts.has(key)) env.contexts.set(key, await env.browser.newContext(settings));
  return { context: env.contexts.get(key), own: false };
}

// Opens the page with the fake bridge. Options: config (merged into the
// default record that load_config answers), photolab, replies, confirm,
// deferListen, defaults (the program's default record that the bridge hands
// the page; null for none), windowTitled (the bridge says the window's title
// bar names the program), locale, viewport, clock (install Playwright's
// fake clock), beforeGoto(page), waitReady (false: do not wait for the page).
export async function openPage(env, options = {}) {
  const { context, own } = await contextFor(env, options);
  const page = await context.newPage();
  page.setDefaultTimeout(8000);
  page.ownContext = own;
  const problems = [];
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.problems = problems;
  if (options.clock) await page.clock.install();
  await page.addInitScript(installFakeBridge, {
    config: options.config,
    photolab: options.photolab,
    replies: options.replies,
    confirm: options.confirm,
    deferListen: options.deferListen,
    survey: options.survey,
    version: options.version,
    defaults: options.defaults,
    windowTitled: options.windowTitled,
  });
  if (options.beforeGoto) await options.beforeGoto(page);
  await page.goto(`${env.server.url}index.html`);
  if (options.waitReady !== false) await waitReady(page);
  return page;
}

export async function waitReady(page) {
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await page.waitForFunction(() => document.getElementById('preview').textContent !== '');
}

export async function closePage(page) {
  if (page.ownContext) await page.context().close();
  else await page.close();
}

// A configured page: source and destination set.
export const READY_CONFIG = { source: SOURCE, destination: DESTINATION };

export function calls(page, command) {
  return page.evaluate((name) => window.__fake.callsOf(name), command);
}

export function commands(page) {
  return page.evaluate(() => window.__fake.commands());
}

export function setReply(page, command, reply) {
  return page.evaluate(([name, value]) => window.__fake.setReply(name, value), [command, reply]);
}

export function emit(page, event, payload) {
  return page.evaluate(([name, value]) => window.__fake.emit(name, value), [event, payload]);
}

export function settle(page, command, outcome) {
  return page.evaluate(([name, value]) => window.__fake.settle(name, value), [command, outcome]);
}

export async function waitForCall(page, command, n = 1) {
  await page.waitForFunction(([name, count]) => window.__fake.callsOf(name).length >= count, [command, n]);
  return calls(page, command);
}

// The last save once the page has been quiet for longer than the save delay.
export async function lastSave(page) {
  await settleTime(450);
  const saves = await waitForCall(page, 'save_config');
  return saves.at(-1);
}

export function text(page, selector) {
  return page.locator(selector).innerText();
}

export function color(page, selector) {
  return page.locator(selector).first().evaluate((el) => getComputedStyle(el).color);
}

// Waits a little real time so that a call that should not happen would have.
export function settleTime(ms = 150) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function summary(fields = {}) {
  return {
    copied: 0,
    renamed: 0,
    overwritten: 0,
    skipped_identical: 0,
    skipped_existing: 0,
    removed: 0,
    ignored: 0,
    excluded: 0,
    keywords_written: 0,
    keywords_updated: 0,
    keywords_skipped: 0,
    cancelled: false,
    errors: [],
    folder: `${DESTINATION}/2024/07/14`,
    rows: [],
    ...fields,
  };
}

export function row(status, src, fields = {}) {
  return { status, src, dst: null, removed: false, detail: null, reason: null, wanted: null, ...fields };
}

// Clicks Import and waits until the page has sent start_import.
export async function startImport(page) {
  const before = (await calls(page, 'start_import')).length;
  await page.click('#start');
  return waitForCall(page, 'start_import', before + 1);
}

export const GOOD = 'rgb(92, 194, 138)';
export const BAD = 'rgb(239, 100, 97)';
export const WARN = 'rgb(233, 180, 76)';
export const MUTED = 'rgb(139, 145, 153)';
export const ACCENT = 'rgb(45, 156, 240)';

export function assertNoProblems(page) {
  assert.deepEqual(page.problems.filter((p) => !p.includes('help:') && !p.includes('i18n:')), []);
}
