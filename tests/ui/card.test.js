// The card view: the card's groups by day from the survey, and the choice
// handed to the import (a day unchecked, "new only", all and none).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, closePage, calls, emit, startImport, text, setReply, waitForCall, settleTime,
  READY_CONFIG, SOURCE } from './harness.js';

const env = useBrowser();

const group = (name, day, fields = {}) => ({
  files: [`${SOURCE}/100NIKON/${name}`], kind: 'photo', raw: false, sidecar: false, taken: `${day}T10:00:00`,
  day, bytes: 1000, destination: `${day.replaceAll('-', '/')}/${name}`, present: false, ...fields,
});

const GROUPS = [
  group('DSC_0001.NEF', '2024-07-13', { raw: true, files: [`${SOURCE}/100NIKON/DSC_0001.NEF`, `${SOURCE}/100NIKON/DSC_0001.JPG`] }),
  group('DSC_0002.JPG', '2024-07-13', { present: true }),
  group('DSC_0003.JPG', '2024-07-14'),
  group('MOV_0004.MP4', '2024-07-14', { kind: 'video' }),
];
const SURVEY = {
  photos: 3, videos: 1, sidecars: 0, files: 5, bytes: 4000, present: 1, new: 3, ignored: 0, excluded: 0,
  first: '2024-07-13T10:00:00', last: '2024-07-14T10:00:00',
  days: [
    { date: '2024-07-13', groups: 2, bytes: 2000, present: 1, new: 1 },
    { date: '2024-07-14', groups: 2, bytes: 2000, present: 0, new: 2 },
  ],
  groups: GROUPS,
};

async function openCard(options = {}) {
  const page = await openPage(env, { config: { ...READY_CONFIG, language: 'en' }, survey: SURVEY, ...options });
  await page.waitForFunction(() => document.querySelectorAll('#card-days .tile').length === 4);
  return page;
}

async function importChoice(page) {
  const sent = await startImport(page);
  const [call] = sent.slice(-1);
  return call.args;
}

test('the card is shown by day with counts, badges and the present group dimmed', async () => {
  const page = await openCard();
  try {
    const days = await page.evaluate(() => [...document.querySelectorAll('#card-days section.day')].map((s) => ({
      title: s.querySelector('.day-title').textContent,
      count: s.querySelector('.day-count').textContent,
      tiles: [...s.querySelectorAll('.tile')].map((t) => [t.querySelector('.tile-name').textContent,
        [...t.querySelectorAll('.badge')].map((b) => b.textContent), t.classList.contains('present')]),
    })));
    assert.deepEqual(days, [
      { title: 'Saturday, July 13, 2024', count: '2 photos \u00B7 1 already in the library',
        tiles: [['DSC_0001.NEF', ['RAW'], false], ['DSC_0002.JPG', ['In library'], true]] },
      { title: 'Sunday, July 14, 2024', count: '1 photo \u00B7 1 video',
        tiles: [['DSC_0003.JPG', [], false], ['MOV_0004.MP4', ['Video'], false]] },
    ]);
    assert.equal(await text(page, '#card-chosen'), 'Chosen: 4 / 4 \u00B7 3.9\u00A0KB');
    // Thumbnails are asked of the program's scheme, never carried by the bridge.
    await page.waitForFunction(() => document.querySelector('#card-days img')?.getAttribute('src'));
    const src = await page.evaluate(() => document.querySelector('#card-days img').getAttribute('src'));
    assert.match(src, /^trovana:\/\/thumb\/1\/0\?size=(160|320|480)$/);
  } finally {
    await closePage(page);
  }
});

test('a tile asks for its picture at its width in device pixels, rounded up to a step', async () => {
  for (const ratio of [1, 2, 3]) {
    const page = await openCard({
      beforeGoto: (p) => p.addInitScript((r) => {
        Object.defineProperty(window, 'devicePixelRatio', { configurable: true, get: () => r });
      }, ratio),
    });
    try {
      await page.waitForFunction(() => document.querySelector('#card-days img')?.getAttribute('src'));
      const { src, width } = await page.evaluate(() => ({
        src: document.querySelector('#card-days img').getAttribute('src'),
        width: document.querySelector('#card-days .tile-picture').getBoundingClientRect().width,
      }));
      assert.ok(width > 100, `a tile ${width} px wide`);
      const needed = Math.ceil(width * ratio);
      const size = Number(new URL(src).searchParams.get('size'));
      assert.ok([160, 320, 480].includes(size), src);
      // The smallest step that covers the tile, the largest when none does.
      const steps = [160, 320, 480];
      const below = steps[steps.indexOf(size) - 1];
      assert.ok(size >= needed || size === 480, `${size} for ${needed} device pixels`);
      assert.ok(below === undefined || below < needed, `${size} for ${needed} device pixels`);
      if (ratio === 1) assert.ok(size <= 320, src);
      if (ratio === 2) assert.ok(size >= 320, src);
    } finally {
      await closePage(page);
    }
  }
});

test('a day unchecked leaves exactly its groups out of the import', async () => {
  const page = await openCard();
  try {
    await page.click('section.day[data-day="2024-07-13"] .day-check');
    assert.equal(await text(page, '#card-chosen'), 'Chosen: 2 / 4 \u00B7 2.0\u00A0KB');
    const args = await importChoice(page);
    assert.equal(args.survey, 1);
    assert.deepEqual(args.left_out, [GROUPS[0].files[0], GROUPS[1].files[0]]);
    assert.equal(args.config.source, SOURCE);
  } finally {
    await closePage(page);
  }
});

test('"new only" leaves out what the library has; a tile checked again, all and none', async () => {
  const page = await openCard();
  try {
    await page.click('#card-new-only');
    const dayCheck = await page.evaluate(() => {
      const box = document.querySelector('section.day[data-day="2024-07-13"] .day-check');
      return { checked: box.checked, indeterminate: box.indeterminate };
    });
    assert.deepEqual(dayCheck, { checked: false, indeterminate: true });
    await page.click('#card-none');
    assert.equal(await page.evaluate(() => document.getElementById('start').disabled), true, 'nothing chosen');
    await page.click('#card-all');
    await page.click('.tile-check[data-group="2"]');
    await page.click('#card-new-only');
    const args = await importChoice(page);
    assert.deepEqual(args.left_out, [GROUPS[1].files[0], GROUPS[2].files[0]]);
  } finally {
    await closePage(page);
  }
});

test('a card that changed since it was surveyed is surveyed again, and the footer says so', async () => {
  const page = await openCard();
  try {
    await importChoice(page);
    await emit(page, 'import-scanning', null);
    await emit(page, 'import-failed', 'card changed');
    await page.waitForFunction(() => window.__fake.callsOf('survey').length === 2);
    const status = await text(page, '#status');
    assert.match(status, /^The card changed since you looked at it: nothing was imported\./);
  } finally {
    await closePage(page);
  }
});

test('a survey that fails says why in the page language; a tile without picture is a placeholder', async () => {
  const failing = await openPage(env, { config: { ...READY_CONFIG, language: 'en' },
    replies: { survey: { survey: SURVEY, hold: true } } });
  try {
    const id = await failing.evaluate(() => window.__fake.lastSurveyId);
    await emit(failing, 'survey-failed', { id, message: 'source not found' });
    assert.equal(await text(failing, '#card-state'), 'The source folder does not exist');
  } finally {
    await closePage(failing);
  }
  const page = await openCard();
  try {
    // The test server has no trovana:// scheme: every picture fails to load.
    await page.evaluate(() => document.querySelector('#card').scrollIntoView());
    await page.waitForFunction(() => document.querySelector('#card-days .tile.placeholder') !== null);
    assert.equal(await text(page, '#card-state'), '');
  } finally {
    await closePage(page);
  }
});

test('a survey of the same card that fails or is stopped keeps its tiles, choice and scroll', async () => {
  const page = await openCard();
  try {
    await page.click('section.day[data-day="2024-07-13"] .day-check');
    await page.evaluate(() => { document.getElementById('form').scrollTop = 120; });
    const scrolled = await page.evaluate(() => document.getElementById('form').scrollTop);
    assert.ok(scrolled > 0, 'the page scrolls');
    await setReply(page, 'survey', { survey: SURVEY, hold: true });

    // A template being typed: the survey fails, the error shows above the tiles.
    await page.fill('#filename_template', '{Foo}_{seq}');
    await waitForCall(page, 'survey', 2);
    await page.waitForFunction(() => !document.getElementById('card-stop').hidden);
    let id = await page.evaluate(() => window.__fake.lastSurveyId);
    await emit(page, 'survey-failed', { id, message: 'filename: unknown variable {Foo}' });
    assert.match(await text(page, '#card-state'), /Foo/);
    const kept = () => page.evaluate(() => ({
      tiles: document.querySelectorAll('#card-days .tile').length,
      chosen: document.getElementById('card-chosen').textContent,
      where: document.getElementById('card-where-row').hidden,
      stop: document.getElementById('card-stop').hidden,
      scroll: document.getElementById('form').scrollTop,
    }));
    assert.deepEqual(await kept(), { tiles: 4, chosen: 'Chosen: 2 / 4 \u00B7 2.0\u00A0KB', where: true, stop: true,
      scroll: scrolled });

    // Stop while the next survey runs: the button asks the program to cancel.
    await page.fill('#filename_template', '{YYYY}_{seq}');
    await waitForCall(page, 'survey', 3);
    await page.click('#card-stop');
    await waitForCall(page, 'cancel_survey');
    id = await page.evaluate(() => window.__fake.lastSurveyId);
    await emit(page, 'survey-failed', { id, message: 'cancelled' });
    assert.equal(await text(page, '#card-state'), 'Stopped looking at the card.');
    assert.deepEqual(await kept(), { tiles: 4, chosen: 'Chosen: 2 / 4 \u00B7 2.0\u00A0KB', where: true, stop: true,
      scroll: scrolled });
    // The kept survey is not of the settings now: the import surveys again first.
    const importing = startImport(page);
    await waitForCall(page, 'survey', 4);
    id = await page.evaluate(() => window.__fake.lastSurveyId);
    await emit(page, 'survey-done', { id, survey: SURVEY });
    const [call] = (await importing).slice(-1);
    assert.equal(call.args.survey, id);
  } finally {
    await closePage(page);
  }
});

test('a survey of another card that fails empties the view', async () => {
  const page = await openCard();
  try {
    await setReply(page, 'survey', { survey: SURVEY, hold: true });
    await emit(page, 'card-inserted', { name: 'OTHER', root: '/media/user/OTHER' });
    await page.click('#card-use');
    await waitForCall(page, 'survey', 2);
    const id = await page.evaluate(() => window.__fake.lastSurveyId);
    await emit(page, 'survey-failed', { id, message: 'source not found' });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#card-days .tile').length), 0);
  } finally {
    await closePage(page);
  }
});

// A card of `n` photos, the first half taken on one day, the rest the next.
function longCard(n) {
  const groups = Array.from({ length: n }, (_, i) => group(`DSC_${String(i).padStart(4, '0')}.JPG`,
    i < n / 2 ? '2024-07-13' : '2024-07-14'));
  return { groups, survey: { ...SURVEY, photos: n, videos: 0, new: n, present: 0, groups, days: [] } };
}

test('tiles ask for their pictures as they come into view, a few at a time', async () => {
  const { survey } = longCard(2000);
  // Pictures of the program's scheme never finish here until the test says.
  const holdPictures = (p) => p.addInitScript(() => {
    const real = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
    window.__asked = [];
    Object.defineProperty(HTMLImageElement.prototype, 'src', {
      configurable: true,
      get() { return real.get.call(this); },
      set(value) {
        if (String(value).startsWith('trovana://')) {
          window.__asked.push(this);
          this.setAttribute('data-asked', value);
          return;
        }
        real.set.call(this, value);
      },
    });
  });
  const page = await openPage(env, { config: { ...READY_CONFIG, language: 'en' }, survey, beforeGoto: holdPictures });
  try {
    await page.waitForFunction(() => document.querySelectorAll('#card-days .tile').length === 2000);
    await page.evaluate(() => document.querySelector('#card').scrollIntoView());
    await page.waitForFunction(() => window.__asked.length > 0);
    await settleTime(200);
    assert.equal(await page.evaluate(() => window.__asked.length), 6, 'six at a time');
    // One finished: the next one in view is asked for.
    await page.evaluate(() => {
      window.__asked[0].__finished = true;
      window.__asked[0].dispatchEvent(new Event('error'));
    });
    await page.waitForFunction(() => window.__asked.length === 7);
    assert.match(await page.evaluate(() => window.__asked[6].getAttribute('data-asked')),
      /^trovana:\/\/thumb\/1\/6\?size=\d+$/);
    // Far down the card: tiles passed by on the way are not asked for.
    await page.evaluate(() => {
      const last = document.querySelector('.tile[data-group="1999"]');
      last.scrollIntoView();
    });
    await settleTime(200);
    // Each picture asked for finishes, until the last tile's turn comes.
    await page.waitForFunction(() => {
      for (const img of window.__asked) {
        if (img.__finished) continue;
        img.__finished = true;
        img.dispatchEvent(new Event('load'));
      }
      return window.__asked.some((img) => img.getAttribute('data-asked').includes('/1999?'));
    });
    const asked = await page.evaluate(() => window.__asked.length);
    assert.ok(asked < 100, `${asked} pictures asked for`);
    // Only the tiles near the view are drawn: those left far behind are let
    // go, pictures and all, and drawn and asked for again when they come near.
    const first = '.tile[data-group="1"]';
    await page.waitForFunction((sel) => document.querySelector(sel).childElementCount === 0, first);
    assert.equal(await page.evaluate((sel) => document.querySelector(sel).classList.contains('loaded'), first), false);
    assert.deepEqual(await page.evaluate(() => {
      const last = document.querySelector('.tile[data-group="1999"]');
      return [last.classList.contains('loaded'), last.querySelector('.tile-name')?.textContent];
    }), [true, 'DSC_1999.JPG']);
    const drawn = await page.evaluate(() => document.querySelectorAll('#card-days .tile-check').length);
    assert.ok(drawn > 0 && drawn < 500, `${drawn} tiles drawn`);
    await page.evaluate((sel) => document.querySelector(sel).scrollIntoView(), first);
    await page.waitForFunction(([sel, n]) => {
      for (const img of window.__asked) {
        if (img.__finished) continue;
        img.__finished = true;
        img.dispatchEvent(new Event('load'));
      }
      return window.__asked.slice(n).some((img) => img.closest('.tile') === document.querySelector(sel));
    }, [first, asked]);
    assert.equal(await page.evaluate((sel) => document.querySelector(sel).querySelector('.tile-name').textContent, first),
      'DSC_0001.JPG');
  } finally {
    await closePage(page);
  }
});

test('on a long card, Tab goes from tile to tile, and tiles drawn late show the choice made', async () => {
  const { groups: many, survey } = longCard(1200);
  const page = await openPage(env, { config: { ...READY_CONFIG, language: 'en' }, survey });
  const drawn = (index) => page.waitForFunction((i) => document.querySelector(`.tile-check[data-group="${i}"]`) !== null, index);
  try {
    await page.waitForFunction(() => document.querySelectorAll('#card-days .tile').length === 1200);
    await page.evaluate(() => document.querySelector('#card').scrollIntoView());
    // From the last tile of the first day, Tab goes to the second day's check
    // box and then to its first tile, and Shift+Tab comes back: the tiles
    // around the one focused are drawn.
    await page.evaluate(() => document.querySelector('.tile[data-group="599"]').scrollIntoView());
    await drawn(599);
    await page.focus('.tile-check[data-group="599"]');
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      return el.classList.contains('day-check') ? `day ${el.dataset.day}` : `tile ${el.dataset.group}`;
    });
    const keys = [['Tab', 'day 2024-07-14'], ['Tab', 'tile 600'], ['Tab', 'tile 601'], ['Shift+Tab', 'tile 600'],
      ['Shift+Tab', 'day 2024-07-14'], ['Shift+Tab', 'tile 599'], ['Shift+Tab', 'tile 598']];
    for (const [key, expected] of keys) {
      await page.keyboard.press(key);
      assert.equal(await focused(), expected, key);
    }
    // A tile not drawn takes the room of a drawn one: nothing moves when it is.
    assert.deepEqual(await page.evaluate(() => {
      const tiles = [...document.querySelectorAll('#card-days .tile')];
      for (const tile of tiles) tile.style.contentVisibility = 'visible';
      const size = (group) => {
        const tile = tiles[group];
        const r = tile.getBoundingClientRect();
        return [tile.childElementCount > 0, Math.round(r.width * 10) / 10, Math.round(r.height * 10) / 10];
      };
      const [drawn, empty] = [size(599), size(1100)];
      for (const tile of tiles) tile.style.contentVisibility = '';
      return [drawn[0], empty[0], drawn[1] === empty[1] && drawn[2] === empty[2]];
    }), [true, false, true]);
    // The second day, far from the view and not drawn, is left out with its
    // day's check box; its tiles come drawn unchecked and dimmed.
    await page.evaluate(() => document.querySelector('.tile[data-group="0"]').scrollIntoView());
    await page.waitForFunction(() => document.querySelector('.tile[data-group="1100"]').childElementCount === 0);
    await page.click('section.day[data-day="2024-07-14"] .day-check');
    assert.equal(await text(page, '#card-chosen'), 'Chosen: 600 / 1,200 \u00B7 585.9\u00A0KB');
    await page.evaluate(() => document.querySelector('.tile[data-group="1100"]').scrollIntoView());
    await drawn(1100);
    assert.deepEqual(await page.evaluate(() => {
      const tile = document.querySelector('.tile[data-group="1100"]');
      return [tile.querySelector('.tile-check').checked, tile.classList.contains('left-out')];
    }), [false, true]);
    const args = await importChoice(page);
    assert.deepEqual(args.left_out, many.slice(600).map((g) => g.files[0]));
  } finally {
    await closePage(page);
  }
});

test('where the first chosen photos go follows the choice, named again by the program', async () => {
  const page = await openCard();
  const where = () => page.evaluate(() => (document.getElementById('card-where-row').hidden ? null
    : [...document.querySelectorAll('#card-where code')].map((el) => el.textContent)));
  try {
    // Nothing left out: the survey's names, the present group passed over.
    assert.deepEqual(await where(), [GROUPS[0].destination, GROUPS[2].destination, GROUPS[3].destination]);
    assert.equal((await calls(page, 'survey_destinations')).length, 0);
    // A group left out renumbers the ones after it: the program names them.
    await setReply(page, 'survey_destinations', { value: ['2024/07/13/A_001.NEF', '2024/07/14/A_002.MP4'] });
    await page.click('.tile-check[data-group="2"]');
    assert.deepEqual(await where(), [GROUPS[0].destination], 'what holds, at once');
    const [asked] = await waitForCall(page, 'survey_destinations');
    assert.deepEqual(asked.args, { survey: 1, left_out: [GROUPS[2].files[0]] });
    await page.waitForFunction(() => document.querySelectorAll('#card-where code').length === 2);
    assert.deepEqual(await where(), ['2024/07/13/A_001.NEF', '2024/07/14/A_002.MP4']);
    // Nothing chosen that would be copied: no line.
    await setReply(page, 'survey_destinations', { value: [] });
    await page.click('#card-none');
    await waitForCall(page, 'survey_destinations', 2);
    await settleTime(300);
    assert.equal(await where(), null);
    await page.click('#card-all');
    assert.deepEqual(await where(), [GROUPS[0].destination, GROUPS[2].destination, GROUPS[3].destination]);
    await settleTime(300);
    assert.equal((await calls(page, 'survey_destinations')).length, 2, 'all chosen: nothing to ask');
  } finally {
    await closePage(page);
  }
});
