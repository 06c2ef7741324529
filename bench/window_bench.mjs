// window_bench: the card view as a photographer meets it, in the real
// program under Xvfb through WebKitWebDriver: the card is chosen with the
// folder picker (answered by the test seam) and the clock runs from that
// click until every tile of the first screen shows its picture (or its
// placeholder). Then the whole card is scrolled through, a screen at a time,
// each screen waited for, and the memory of the program and of its web
// processes is read. A second opening, with the thumbnail cache the first
// one filled, is timed the same way (the program started again, with no
// card stored).
//
//   node bench/window_bench.mjs CARD
//
// Prints one line: shown=S first=S again_shown=S again_first=S scroll=S
// tiles=N first_tiles=N pss_kib=K. `shown` is when the first tiles were
// there, `first` when those in sight all had their pictures; pss_kib the
// proportional set size of the program and its web processes together, the
// most seen while scrolling (shared libraries counted once between them).
// WINDOW_BENCH_SCROLL=0 leaves out the scrolling (and so the memory seen
// with every tile drawn).

import { readFileSync, readdirSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  DEFAULT_SETTINGS, launch, programEnvironment, removeFolder, settingsFile, temporaryFolder, until,
} from '../tests/e2e/webdriver.mjs';

const card = process.argv[2];
if (!card) {
  console.error('usage: node bench/window_bench.mjs CARD');
  process.exit(2);
}

// The processes under `root` (its children, theirs, ...), from /proc.
function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const [child, parent] of parents) {
      if (parent === pid) {
        found.push(child);
        walk(child);
      }
    }
  };
  walk(root);
  return found;
}

function pssKib(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const match = /^Pss:\s+(\d+) kB/m.exec(rollup);
      if (match) total += Number(match[1]);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

// Counts, in the page, from the click on "Choose" until the tiles of the
// first screen are drawn: each animation frame looks, and brings the card
// view into sight once it is there, as the photographer scrolls to it.
const WATCH_FIRST_SCREEN = `
  const started = performance.now();
  window.__firstScreen = null;
  let scrolled = false;
  const look = () => {
    const view = document.getElementById('card');
    // The first screen is among the first tiles: only those are looked at,
    // so that the looking costs the page little.
    const tiles = [...document.querySelectorAll('#card-days .tile')].slice(0, 60);
    if (view && !view.hidden && tiles.length > 0) {
      if (!scrolled) {
        window.__tilesShown = performance.now() - started;
        view.scrollIntoView({ block: 'start' });
        scrolled = true;
      } else {
        const form = document.getElementById('form').getBoundingClientRect();
        const seen = tiles.filter((tile) => {
          const r = tile.getBoundingClientRect();
          return r.bottom > form.top && r.top < form.bottom;
        });
        if (seen.length > 0 && seen.every((tile) => tile.classList.contains('loaded')
            || tile.classList.contains('placeholder'))) {
          window.__firstScreen = { ms: performance.now() - started, tiles: seen.length, shown: window.__tilesShown };
          return;
        }
      }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);`;

async function firstScreen(app) {
  await app.run(WATCH_FIRST_SCREEN);
  await app.click('#choose-source');
  const seen = await until('the first screen of tiles', () => app.run('return window.__firstScreen;'), 120000);
  return seen;
}

// Scrolls the form down a screen at a time until its end, each screen's
// tiles waited for; answers the seconds it took and the most memory seen.
async function scrollThrough(app, pids) {
  const started = Date.now();
  let most = pssKib(pids());
  for (;;) {
    await until('the tiles in sight', () => app.run(`const form = document.getElementById('form').getBoundingClientRect();
      return [...document.querySelectorAll('#card-days .tile')]
        .filter((tile) => { const r = tile.getBoundingClientRect(); return r.bottom > form.top && r.top < form.bottom; })
        .every((tile) => tile.classList.contains('loaded') || tile.classList.contains('placeholder'));`), 60000);
    most = Math.max(most, pssKib(pids()));
    const atEnd = await app.run(`const form = document.getElementById('form');
      const before = form.scrollTop;
      form.scrollTop += form.clientHeight;
      return form.scrollTop === before;`);
    if (atEnd) break;
  }
  return { seconds: (Date.now() - started) / 1000, most };
}

const home = temporaryFolder('trovana-window-bench-');
let app = null;
try {
  const library = join(home, 'library');
  mkdirSync(library, { recursive: true });
  mkdirSync(dirname(settingsFile(home)), { recursive: true });
  // No card is stored: each opening starts from the click that chooses it.
  const noCard = () => writeFileSync(settingsFile(home),
    `${JSON.stringify({ ...DEFAULT_SETTINGS, source: null, destination: library }, null, 2)}\n`);
  noCard();
  const env = programEnvironment(home, { TROVANA_TEST_PICK_FOLDER: card });

  app = await launch({ env });
  const pids = () => descendants(app.driver.pid);
  const first = await firstScreen(app);
  const scroll = process.env.WINDOW_BENCH_SCROLL === '0'
    ? { seconds: 0, most: pssKib(pids()) } : await scrollThrough(app, pids);
  const tiles = await app.run("return document.querySelectorAll('#card-days .tile').length;");
  await app.close();
  app = null;

  // The first opening stored the card chosen; the program would survey it
  // at start, alongside the click.
  noCard();
  app = await launch({ env });
  const again = await firstScreen(app);
  await app.close();
  app = null;

  console.log(`shown=${(first.shown / 1000).toFixed(3)} first=${(first.ms / 1000).toFixed(3)} `
    + `again_shown=${(again.shown / 1000).toFixed(3)} again_first=${(again.ms / 1000).toFixed(3)} `
    + `scroll=${scroll.seconds.toFixed(3)} tiles=${tiles} first_tiles=${first.tiles} pss_kib=${scroll.most}`);
} finally {
  if (app) await app.close();
  await removeFolder(home);
}
