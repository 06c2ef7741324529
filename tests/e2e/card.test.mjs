// The card view in the real program, through WebKitWebDriver: a card made of
// real camera files (a JPEG, RAW files one of them paired with a JPEG, an
// iPhone's HEIC, a video and a file that is no picture at all) is shown by capture day, each
// day with its count, each group a tile whose thumbnail the program drew;
// the file that is no picture is a placeholder tile and the card has no
// error. Then a day is unchecked, the selection imported, and the library
// checked on disk: the day's files stayed on the card, the rest were copied.
// The card is chosen with the folder picker, answered by the test seam. What
// the card holds is asked of trovana-cli --survey --json on the same
// settings.
//
// Screenshots: tests/e2e/screenshots/card-LANG-STATE-WxH.png (not committed).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  DEFAULT_SETTINGS, launch, programEnvironment, removeFolder, settingsFile, temporaryFolder, until,
} from './webdriver.mjs';
import { decodePng } from '../ui/png.js';

const here = dirname(fileURLToPath(import.meta.url));
const cli = resolve(process.env.TROVANA_CLI || join(here, '../../build/cli/trovana-cli'));
const real = join(here, '../data/real/public');
const TABLES = {
  fr: JSON.parse(readFileSync(join(here, '../../ui/i18n/fr.json'), 'utf8')),
  en: JSON.parse(readFileSync(join(here, '../../ui/i18n/en.json'), 'utf8')),
};
const SIZES = [[760, 680], [640, 600]];

// The card: name on the card, real file it is a copy of.
const CARD_FILES = [
  ['DCIM/100TEST/IMG_0001.JPG', 'jpeg/metadata-extractor-images/Canon EOS 7D.jpg'],
  ['DCIM/100TEST/DSC_0002.NEF', 'raw/metadata-extractor-images/Issue 247-1.nef'],
  ['DCIM/100TEST/DSC_0002.JPG', 'jpeg/exifr/canon-dslr.jpg'],
  ['DCIM/100TEST/DSC_0003.NEF', 'raw/metadata-extractor-images/Issue 247-2.nef'],
  ['DCIM/100TEST/MOV_0004.MP4', 'video/metadata-extractor-images/with-gps.mp4'],
  ['DCIM/100TEST/IMG_0006.HEIC', 'heif/exiv2/2021-02-13-1929.heic'],
];
const BROKEN = 'DCIM/100TEST/IMG_0005.JPG';

let app = null;
let home = '';
let card = '';
let library = '';
let survey = null;  // trovana-cli's survey of the card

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

// The days and tiles the page shows.
function shownDays() {
  return app.run(`return [...document.querySelectorAll('#card-days section.day')].map((section) => ({
    day: section.dataset.day,
    title: section.querySelector('.day-title').textContent,
    count: section.querySelector('.day-count').textContent,
    tiles: [...section.querySelectorAll('.tile')].map((tile) => ({
      group: Number(tile.dataset.group),
      name: tile.querySelector('.tile-name').textContent,
      badges: [...tile.querySelectorAll('.badge')].map((badge) => badge.className.replace('badge ', '')),
    })),
  }));`);
}

// Scrolls every tile into view in turn and waits until each has its picture
// or is a placeholder; answers the names of the placeholders.
async function loadEveryTile() {
  const count = await app.run("return document.querySelectorAll('#card-days .tile').length;");
  for (let i = 0; i < count; i++) {
    await app.run("document.querySelectorAll('#card-days .tile')[arguments[0]].scrollIntoView({ block: 'center' });", [i]);
    await until(`tile ${i} drawn`, () => app.run(`const tile = document.querySelectorAll('#card-days .tile')[arguments[0]];
      return tile.classList.contains('loaded') || tile.classList.contains('placeholder');`, [i]), 20000);
  }
  return app.run(`return [...document.querySelectorAll('#card-days .tile.placeholder .tile-name')]
    .map((el) => el.textContent);`);
}

// How many different colours the picture of a tile shows on screen: a
// decoded photo has many, a blank or a flat placeholder a handful.
async function coloursOfTile(index) {
  await app.run("document.querySelectorAll('#card-days .tile')[arguments[0]].scrollIntoView({ block: 'center' });", [index]);
  await app.nextFrames();
  const box = await app.run(`const el = document.querySelectorAll('#card-days .tile-picture')[arguments[0]];
    const r = el.getBoundingClientRect();
    return { x: Math.ceil(r.x), y: Math.ceil(r.y), width: Math.floor(r.width), height: Math.floor(r.height) };`, [index]);
  const image = decodePng(await app.screenshot());
  const seen = new Set();
  for (let y = box.y + 2; y < box.y + box.height - 2 && y < image.height; y++) {
    for (let x = box.x + 2; x < box.x + box.width - 2 && x < image.width; x++) {
      const at = (y * image.width + x) * 4;
      seen.add((image.rgba[at] << 16) | (image.rgba[at + 1] << 8) | image.rgba[at + 2]);
    }
  }
  return seen.size;
}

async function screenshots(name) {
  for (const [width, height] of SIZES) {
    await app.resize(width, height);
    await app.run("document.getElementById('card').scrollIntoView({ block: 'start' });");
    await app.nextFrames();
    await until('the visible tiles drawn', () => app.run(`const form = document.getElementById('form').getBoundingClientRect();
      return [...document.querySelectorAll('#card-days .tile')]
        .filter((tile) => { const r = tile.getBoundingClientRect(); return r.bottom > form.top && r.top < form.bottom; })
        .every((tile) => tile.classList.contains('loaded') || tile.classList.contains('placeholder'));`), 20000);
    await app.screenshot(`${name}-${width}x${height}`);
  }
  await app.resize(760, 680);
}

before(async () => {
  home = temporaryFolder('trovana-e2e-card-');
  card = join(home, 'card');
  library = join(home, 'library');
  for (const [name, from] of CARD_FILES) {
    mkdirSync(dirname(join(card, name)), { recursive: true });
    copyFileSync(join(real, from), join(card, name));
  }
  writeFileSync(join(card, BROKEN), 'not a picture, whatever its name says\n');
  mkdirSync(library, { recursive: true });
  const settings = { ...DEFAULT_SETTINGS, source: card, destination: library };
  const settingsArgument = join(home, 'settings.json');
  writeFileSync(settingsArgument, JSON.stringify(settings));
  survey = JSON.parse(execFileSync(cli, ['--survey', '--json', settingsArgument], { encoding: 'utf8' }));
  assert.ok(survey.days.length >= 3, 'the card spans several days');
  // The library is stored from last time; the card is chosen in the window.
  mkdirSync(dirname(settingsFile(home)), { recursive: true });
  writeFileSync(settingsFile(home), `${JSON.stringify({ ...settings, source: null }, null, 2)}\n`);
  app = await launch({ env: programEnvironment(home, { TROVANA_TEST_PICK_FOLDER: card }) });
});

after(async () => {
  try {
    if (app) await app.close();
  } finally {
    await removeFolder(home);
  }
});

test('the card is shown by day, each group a tile with its thumbnail, the broken file a placeholder', async () => {
  assert.equal(await app.run("return document.getElementById('card').hidden;"), true, 'no card yet');
  await app.click('#choose-source');
  await until('the card view', () => app.run(
    "return document.querySelectorAll('#card-days section.day').length > 0;"), 30000);
  const days = await shownDays();
  assert.deepEqual(days.map((day) => day.day), survey.days.map((day) => day.date));
  for (const [i, day] of days.entries()) {
    assert.equal(day.tiles.length, survey.days[i].groups, day.day);
    assert.match(day.count, new RegExp(`^${survey.days[i].groups} `), day.day);
    assert.ok(day.title.length > 8, day.title);
    for (const tile of day.tiles) assert.equal(survey.groups[tile.group].day, day.day, tile.name);
  }
  // A RAW+JPEG pair is one tile with its RAW badge; the video has its own.
  const tiles = days.flatMap((day) => day.tiles);
  assert.equal(tiles.length, survey.groups.length);
  assert.deepEqual(tiles.find((tile) => tile.name === 'DSC_0002.NEF').badges, ['raw']);
  assert.ok(!tiles.some((tile) => tile.name === 'DSC_0002.JPG'), 'the pair is one tile');
  assert.deepEqual(tiles.find((tile) => tile.name === 'MOV_0004.MP4').badges, ['video']);
  // The summary says what the card holds; nothing is an error.
  assert.equal(await app.run("return document.getElementById('card-state').hidden;"), true);
  const summary = await app.run("return document.getElementById('card-summary').textContent;");
  assert.ok(summary.includes(`${survey.new} ${survey.new === 1 ? TABLES.fr['card.new.one'] : TABLES.fr['card.new.other']}`), summary);
  // Where the first photos go, beside the Example.
  const where = await app.run("return [...document.querySelectorAll('#card-where code')].map((el) => el.textContent);");
  assert.deepEqual(where, survey.groups.slice(0, where.length).map((group) => group.destination));
  assert.ok(where.length > 0);

  const placeholders = await loadEveryTile();
  assert.deepEqual(placeholders, ['IMG_0005.JPG']);
  for (const [i, tile] of tiles.entries()) {
    if (tile.name === 'IMG_0005.JPG') continue;
    const colours = await coloursOfTile(i);
    assert.ok(colours > 200, `${tile.name}: ${colours} colours, not a blank tile`);
  }
  await screenshots('card-fr-view');
});

test('in English the days and counts are said in English', async () => {
  await app.click('#lang option[value="en"]');
  await until('the English page', () => app.run("return document.documentElement.lang === 'en';"));
  await until('the English days', () => app.run(
    "return document.querySelector('#card-days .day-count').textContent.includes(arguments[0]);",
    [TABLES.en['card.photos.other']]).catch(() => false));
  await screenshots('card-en-view');
});

test('a day unchecked stays on the card; the rest is imported', async () => {
  // The day of the two RAW files.
  const day = survey.groups.find((group) => group.files.some((file) => file.endsWith('DSC_0003.NEF'))).day;
  await app.click(`#card-days section.day[data-day="${day}"] .day-check`);
  const left = survey.groups.filter((group) => group.day === day);
  await until('the day unchecked', () => app.run(`return [...document.querySelectorAll(
    '#card-days section.day[data-day="${day}"] .tile-check')].every((check) => !check.checked);`));
  const chosen = await app.run("return document.getElementById('card-chosen').textContent;");
  assert.ok(chosen.includes(`${survey.groups.length - left.length} / ${survey.groups.length}`), chosen);
  await screenshots('card-en-day-unchecked');

  await until('Import enabled', () => app.run("return !document.getElementById('start').disabled;"));
  await app.click('#start');
  await until('the summary', () => app.run("return document.querySelector('#status .summary') !== null;"), 30000);

  // Every file of the chosen groups is in the library, byte for byte, and
  // nothing else: the names count only what was chosen.
  const leftFiles = new Set(left.flatMap((group) => group.files).map((file) => relative(card, file)));
  const imported = survey.groups.filter((group) => group.day !== day).flatMap((group) => group.files);
  const onDisk = filesUnder(library).map((path) => readFileSync(join(library, path)).toString('base64'));
  assert.equal(onDisk.length, imported.length);
  for (const file of imported) {
    assert.ok(onDisk.includes(readFileSync(file).toString('base64')), `${relative(card, file)} imported`);
  }
  for (const file of leftFiles) assert.ok(existsSync(join(card, file)), `${file} left on the card`);
  // The report lists the files left on the card as excluded, not selected.
  const excluded = await app.run(`return [...document.querySelectorAll('#report-rows tr[data-status="excluded"]')]
    .map((tr) => tr.children[1].textContent).sort();`);
  assert.deepEqual(excluded, [...leftFiles].sort());
  // Once imported, the card view says what the library now holds.
  await until('the new survey', () => app.run(
    "return document.querySelectorAll('#card-days .tile.present').length === arguments[0];",
    [survey.groups.length - left.length]), 30000);
});
