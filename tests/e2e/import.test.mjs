// The real program, the page and the back end together, through
// WebKitWebDriver: an import started by a real click on Import, its summary
// and report checked against the files now on disk, the language control,
// the help in each language, and screenshots of the window at 760×680 and
// 640×600 in French and English.
//
// The card is a small one made by the card generator (TROVANA_MAKE_CARD);
// where each file is planned to go is asked of trovana-cli --dry-run
// (TROVANA_CLI). Before the import the library already holds one photo
// byte for byte (skipped as already present) and, under the planned name of
// another, a different file (that photo is renamed).
//
// Screenshots: tests/e2e/screenshots/import-LANG-STATE-WxH.png (not committed).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  DEFAULT_SETTINGS, KEY, PAGE_URL, binary, launch, programEnvironment, removeFolder, settingsFile,
  temporaryFolder, until,
} from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const makeCard = resolve(process.env.TROVANA_MAKE_CARD || join(here, '../../build/bench/make_card'));
const cli = resolve(process.env.TROVANA_CLI || join(here, '../../build/cli/trovana-cli'));
const TABLES = {
  fr: JSON.parse(readFileSync(join(here, '../../ui/i18n/fr.json'), 'utf8')),
  en: JSON.parse(readFileSync(join(here, '../../ui/i18n/en.json'), 'utf8')),
};
const HELP_TITLES = { fr: "Notice d'utilisation", en: 'User guide' };
const SIZES = [[760, 680], [640, 600]];
const SEP = ' \u00B7 ';

let app = null;
let home = '';
let card = '';
let library = '';
let settings = null;
// The expected outcome of every card file: { src, status, dst, wanted }.
let expected = [];
let differentFile = '';   // the file that stands in the way of one photo

// Every file under a folder, as paths relative to it, sorted.
function filesUnder(root) {
  const found = [];
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else found.push(relative(root, path));
    }
  };
  if (existsSync(root)) walk(root);
  return found.sort();
}

// The library as it is before each import: one photo group already there
// byte for byte, and a different file under the planned name of another
// group's first member.
function prepareLibrary(plan) {
  rmSync(library, { recursive: true, force: true });
  mkdirSync(library, { recursive: true });
  const photos = plan.groups.filter((group) => group.kind === 'photo');
  assert.ok(photos.length >= 3, 'the card has at least three photos');
  const present = photos[photos.length - 1];
  const blocked = photos[photos.length - 2];
  for (const member of present.members) {
    const target = join(library, present.folder, member.name);
    mkdirSync(dirname(target), { recursive: true });
    copyFileSync(member.source, target);
  }
  const wanted = `${blocked.folder}/${blocked.members[0].name}`;
  differentFile = join(library, wanted);
  mkdirSync(dirname(differentFile), { recursive: true });
  writeFileSync(differentFile, 'a different photo under the same name\n');

  expected = [];
  for (const group of plan.groups) {
    for (const member of group.members) {
      const src = relative(card, member.source);
      const planned = `${group.folder}/${member.name}`;
      if (group === present) {
        expected.push({ src, status: 'identical', dst: planned, wanted: null });
      } else if (group === blocked) {
        const dot = member.name.indexOf('.');
        const renamed = `${group.folder}/${member.name.slice(0, dot)}_1${member.name.slice(dot)}`;
        expected.push({ src, status: 'renamed', dst: renamed, wanted });
      } else {
        expected.push({ src, status: 'copied', dst: planned, wanted: null });
      }
    }
  }
}

// The rows the page shows in its report table.
function shownRows() {
  return app.run(`return [...document.querySelectorAll('#report-rows tr')].map((tr) => ({
    status: tr.dataset.status,
    label: tr.querySelector('.st-label').textContent,
    src: tr.children[1].textContent,
    dst: tr.querySelector('.dst').textContent,
    detail: tr.querySelector('.detail') ? tr.querySelector('.detail').textContent : null,
    why: tr.querySelector('.why') ? tr.querySelector('.why').textContent : null,
  }));`);
}

function filterOptions() {
  return app.run(`return [...document.getElementById('report-filter').options]
    .map((option) => [option.value, option.textContent]);`);
}

// The summary line, the report and its filter, checked against `expected`
// and against the files on disk, in the language `lang`.
async function checkReport(lang) {
  const t = TABLES[lang];
  const count = (status) => expected.filter((row) => row.status === status).length;
  const imported = count('copied') + count('renamed');
  // A count's text in its plural form: French takes the singular for 0 and 1.
  const n = (key, value) => `${value} ${t[`${key}.${value === 1 || (lang === 'fr' && value === 0) ? 'one' : 'other'}`]}`;
  assert.equal(await app.run("return document.querySelector('#status .summary').textContent;"),
    `${t['sum.done']}${SEP}${n('sum.imported', imported)}${SEP}${n('sum.renamed', count('renamed'))}`
    + `${SEP}${n('sum.identical', count('identical'))}${SEP}${t.showReport}`);
  assert.equal(await app.run("return document.getElementById('status').className;"), 'status good');
  assert.equal(await app.run("return document.getElementById('report').hidden;"), false);
  assert.equal(await app.run("return document.getElementById('report-title').textContent;"), t.report);

  // Every file of the card has its row, in the order handled, and what the
  // row says is what is on disk.
  const rows = await shownRows();
  assert.deepEqual(rows.map((row) => row.src).sort(), filesUnder(card));
  const byPlan = new Map(expected.map((row) => [row.src, row]));
  for (const row of rows) {
    const want = byPlan.get(row.src);
    assert.equal(row.status, want.status, row.src);
    assert.equal(row.label, t[`st.${want.status}`], row.src);
    assert.equal(row.dst, want.dst, row.src);
    assert.equal(row.detail, null, row.src);
    assert.equal(row.why, want.wanted === null ? null : `${t['why.different_content']}${t.colon}${want.wanted}`, row.src);
    assert.ok(readFileSync(join(library, row.dst)).equals(readFileSync(join(card, row.src))),
      `${row.dst} is not a byte-identical copy of ${row.src}`);
  }
  // Nothing else was written: the library holds the rows' files and the file
  // that was in the way, untouched.
  assert.deepEqual(filesUnder(library),
    [...rows.map((row) => row.dst), relative(library, differentFile)].sort());
  assert.equal(readFileSync(differentFile, 'utf8'), 'a different photo under the same name\n');

  // The filter: all, then each status in the order it first occurs.
  const statuses = [...new Set(rows.map((row) => row.status))];
  assert.deepEqual(await filterOptions(), [
    ['all', `${t.all} (${rows.length})`],
    ...statuses.map((status) => [status, `${t[`st.${status}`]} (${count(status)})`]),
  ]);
  for (const status of [...statuses, 'all']) {
    await app.click(`#report-filter option[value="${status}"]`);
    assert.equal(await app.run("return document.getElementById('report-filter').value;"), status);
    const filtered = await shownRows();
    assert.deepEqual(filtered, rows.filter((row) => status === 'all' || row.status === status), status);
  }
}

// Waits until the page has stopped scrolling (the report scrolls into view
// smoothly).
async function settleScroll() {
  let last = null;
  await until('the scroll to settle', async () => {
    const now = await app.run("return document.getElementById('form').scrollTop;");
    const still = now === last;
    last = now;
    if (!still) await app.nextFrames();
    return still;
  }, 5000);
}

// A screenshot at each size, back at 760×680 afterwards; `prepare` runs after
// each resize.
async function screenshots(name, prepare = async () => {}) {
  for (const [width, height] of SIZES) {
    await app.resize(width, height);
    await prepare();
    await app.screenshot(`${name}-${width}x${height}`);
  }
  await app.resize(760, 680);
}

const showReportTop = async () => {
  await app.run("document.getElementById('report').scrollIntoView({ block: 'start' });");
  await settleScroll();
};

async function clickImportAndWait(lang) {
  assert.equal(await app.run("return document.getElementById('start').disabled;"), false);
  assert.equal(await app.run("return document.getElementById('start').textContent;"), TABLES[lang].start);
  await app.click('#start');
  await until('the summary', () => app.run(
    "return document.querySelector('#status .summary') !== null && !document.getElementById('report').hidden;"),
  30000);
  await settleScroll();
}

async function openHelpAndCheck(lang, how) {
  if (how === 'F1') await app.press(KEY.F1);
  else await app.click('#help-btn');
  await until('the help', () => app.run(
    "return !document.getElementById('help').hidden && document.querySelector('#help-content h1') !== null;"));
  await until(`the ${lang} help`, async () =>
    (await app.run("return document.querySelector('#help-content h1').textContent;")) === HELP_TITLES[lang]);
  const shown = await app.run(`return {
    lang: document.documentElement.lang,
    title: document.getElementById('help-title').textContent,
    sections: [...document.querySelectorAll('#help-content h2')].map((h) => h.textContent),
    focused: document.activeElement && document.activeElement.id,
    scrollTop: document.getElementById('help-content').scrollTop,
  };`);
  const page = readFileSync(join(here, `../../ui/help/${lang}.html`), 'utf8');
  const sections = [...page.matchAll(/<h2>([^<]*)<\/h2>/g)].map((match) => match[1]);
  assert.deepEqual(shown, {
    lang, title: TABLES[lang].help, sections, focused: 'help-close', scrollTop: 0,
  });
  assert.equal(sections.length, 11);
  // The foot names the version the program answers to --version.
  const [, version] = execFileSync(binary, ['--version'], { encoding: 'utf8' }).trim().split(' ');
  assert.equal(await app.run("return document.querySelector('.help-foot').textContent;"),
    `Trovana ${version} · F1 · Esc`);
}

async function closeHelpWithEscape() {
  await app.press(KEY.Escape);
  await until('the help to close', () => app.run("return document.getElementById('help').hidden;"));
}

before(async () => {
  home = temporaryFolder('trovana-e2e-import-');
  card = join(home, 'card');
  library = join(home, 'library');
  // A few photos (RAW+JPEG pairs), a video and a sidecar, small files.
  execFileSync(makeCard, [card, '--photos', '3', '--videos', '1', '--sidecars', '1',
    '--jpeg-size', '24000', '--raw-size', '40000', '--video-size', '16000'], { stdio: 'inherit' });
  settings = { ...DEFAULT_SETTINGS, source: card, destination: library };
  // Where each file goes, asked of the command-line program on the same
  // settings (a plan only: nothing is copied).
  const settingsArgument = join(home, 'settings.json');
  writeFileSync(settingsArgument, JSON.stringify(settings));
  const plan = JSON.parse(execFileSync(cli, ['--dry-run', '--json', settingsArgument], { encoding: 'utf8' }));
  prepareLibrary(plan);
  assert.equal(expected.length, filesUnder(card).length);
  assert.ok(expected.some((row) => row.src.endsWith('.xmp')), 'the card has a sidecar');
  assert.ok(plan.groups.some((group) => group.kind === 'video'), 'the card has a video');
  // The settings the program reads at start, as it would have written them.
  mkdirSync(dirname(settingsFile(home)), { recursive: true });
  writeFileSync(settingsFile(home), `${JSON.stringify(settings, null, 2)}\n`);

  app = await launch({ env: programEnvironment(home) });
  // The example path is drawn once the back end has answered.
  await until('the example path', () => app.run("return document.getElementById('preview').textContent !== '';"));
});

after(async () => {
  try {
    if (app) await app.close();
  } finally {
    await removeFolder(home);
  }
});

test('the window starts idle, in French, with the stored source and destination', async () => {
  assert.equal(await app.url(), PAGE_URL);
  assert.equal(await app.run('return document.documentElement.lang;'), 'fr');
  assert.equal(await app.run("return document.getElementById('lang').value;"), 'fr');
  assert.deepEqual(await app.run(`return ['source', 'destination'].map((id) => document.getElementById(id).textContent);`),
    [`\u200E${card}\u200E`, `\u200E${library}\u200E`]);
  assert.equal(await app.run("return document.getElementById('start').disabled;"), false);
  assert.equal(await app.run("return document.getElementById('report').hidden;"), true);
  assert.equal(await app.run("return document.getElementById('status').textContent;"), '');
  await screenshots('import-fr-idle');
});

test('a click on Import copies the card; the summary and the report match the files on disk', async () => {
  await clickImportAndWait('fr');
  await checkReport('fr');
  await screenshots('import-fr-report', showReportTop);
});

test('F1 opens the French help, Escape closes it', async () => {
  await openHelpAndCheck('fr', 'F1');
  await screenshots('import-fr-help');
  await closeHelpWithEscape();
});

test('the language control switches the page to English; the help button opens the English help', async () => {
  await app.click('#lang option[value="en"]');
  await until('the English page', () => app.run("return document.documentElement.lang === 'en';"));
  assert.equal(await app.run("return document.getElementById('start').textContent;"), TABLES.en.start);
  assert.equal(await app.run("return document.getElementById('lang').value;"), 'en');
  // The choice is saved with the other settings.
  await until('the saved language', () =>
    JSON.parse(readFileSync(settingsFile(home), 'utf8')).language === 'en');
  assert.deepEqual({ ...JSON.parse(readFileSync(settingsFile(home), 'utf8')), language: 'fr' }, settings);
  await openHelpAndCheck('en', 'button');
  await screenshots('import-en-help');
  await closeHelpWithEscape();
  // The help's button has the focus back.
  assert.equal(await app.run('return document.activeElement.id;'), 'help-btn');
});

test('in English: the idle window at the next start of the page, and an import with its report', async () => {
  // The library as it was before the first import, and the page started
  // again: it reads the stored settings, now in English.
  prepareLibrary(JSON.parse(execFileSync(cli, ['--dry-run', '--json', join(home, 'settings.json')],
    { encoding: 'utf8' })));
  await app.wd('POST', '/refresh', {});
  await app.waitReady();
  await until('the example path', () => app.run("return document.getElementById('preview').textContent !== '';"));
  assert.equal(await app.run('return document.documentElement.lang;'), 'en');
  assert.equal(await app.run("return document.getElementById('status').textContent;"), '');
  await screenshots('import-en-idle');

  await clickImportAndWait('en');
  await checkReport('en');
  await screenshots('import-en-report', showReportTop);
});
