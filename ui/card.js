// The card view: what the chosen card holds, by capture day, before it is
// imported, and the photographer's choice of it. The program surveys the
// card on a thread of its own (the survey command and its events); the
// thumbnails come through the program's own scheme, a tile's picture asked
// for only once the tile scrolls into view. The choice belongs to this card
// and this session: it is handed to the import, never saved.
import { t, tn, language, colon, formatBytes, formatCount } from './i18n.js';
import { errorMessage } from './errors.js';
import { invoke, listen, errorText } from './bridge.js';
import { $, element } from './dom.js';

// The settings that change the plan: a change of one surveys the card again.
export const PLAN_KEYS = ['source', 'destination', 'folder_template', 'filename_template', 'video_mode',
  'video_template', 'duplicates', 'date_fallback', 'pair_mode'];
const SURVEY_DELAY_MS = 400;
// Thumbnails asked for at once: the program makes two at a time, and a fast
// scroll past the card should not leave a long queue of tiles gone by.
const MAX_LOADS = 6;
// A tile is drawn whole once it comes this near the view: until then it is
// an empty box of its size, so that a card of thousands of photos costs the
// page thousands of boxes, not of pictures, check boxes and names.
const NEAR_PX = 1000;
// How far from sight a tile keeps its picture and its drawing.
const FAR_PX = 3000;
// The choice still for this long before the program names it again.
const WHERE_DELAY_MS = 150;
// Destinations shown beside the Example.
const SHOWN_DESTINATIONS = 3;
const SEP = ' \u00B7 ';

const view = {
  id: 0,            // the survey asked for last
  shownId: 0,       // the survey shown
  survey: null,
  leftOut: new Set(),  // positions of the groups left on the card
  newOnly: false,
  pending: false,   // a survey is waiting or running
  asking: false,    // the survey command has not answered yet
  early: [],        // events that came before the answer
  settled: [],      // what waits for the survey to end
  timer: null,
  near: null,       // draws the tiles coming near
  observer: null,   // asks for the pictures of tiles coming nearer
  far: null,        // lets go of the tiles gone far
  byFile: new Map(),   // a card file's path to its group's position
  source: null,     // the card of the survey shown
  asked: null,      // the card of the survey asked for last
  stale: false,     // the survey shown is not of the current settings (the last one failed)
  waiting: [],      // tiles in view whose picture is not asked for yet, in order
  loads: 0,         // pictures asked for and not yet loaded
  // A tile whose picture is asked for, to what ends the asking; tiles drawn
  // anew start a new map, so that loads of the tiles before no longer count.
  loading: new Map(),
  whereTimer: null,
  whereAsked: 0,    // the last naming asked for: an answer to an earlier one is dropped
  onChange: () => {},
};

// The long sides the program makes thumbnails at, and keeps in its cache:
// a tile asks for the smallest that covers its width in device pixels.
const THUMB_STEPS = [160, 320, 480];
// The widest a tile grows to (the grid's columns), when none is laid out.
const WIDEST_TILE = 150;

function thumbSize() {
  const picture = document.querySelector('#card-days .tile-picture');
  const width = picture?.getBoundingClientRect().width || WIDEST_TILE;
  const pixels = Math.ceil(width * (window.devicePixelRatio || 1));
  return THUMB_STEPS.find((step) => step >= pixels) ?? THUMB_STEPS[THUMB_STEPS.length - 1];
}

function thumbUri(group) {
  return `trovana://thumb/${view.shownId}/${group}?size=${thumbSize()}`;
}

function planKey(config) {
  return JSON.stringify(PLAN_KEYS.map((key) => config[key] ?? null));
}

// "Saturday 14 June 2025" in the page's language; the day is a calendar day,
// drawn in UTC so that no time zone moves it.
function dayTitle(date) {
  const [y, m, d] = String(date).split('-').map(Number);
  if (!y || !m || !d) return String(date);
  return new Intl.DateTimeFormat(language(), {
    weekday: 'long', day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC',
  }).format(new Date(Date.UTC(y, m - 1, d)));
}

function shortDate(iso) {
  const [y, m, d] = String(iso).slice(0, 10).split('-').map(Number);
  if (!y) return '';
  return new Intl.DateTimeFormat(language(), { day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' })
    .format(new Date(Date.UTC(y, m - 1, d)));
}

function selected(index) {
  const group = view.survey.groups[index];
  return !view.leftOut.has(index) && !(view.newOnly && group.present);
}

// ---------------------------------------------------------------------------
// Surveying

// The survey's progress bar and its Stop button, shown together.
function showProgress(on) {
  $('card-progress').hidden = !on;
  const stop = document.getElementById('card-stop');
  if (stop) stop.hidden = !on;
}

function setState(text, tone = '') {
  const el = $('card-state');
  el.textContent = text;
  el.className = `card-state ${tone}`.trim();
  el.hidden = text === '';
}

// Surveys the card again once the settings have been still for a moment,
// or at once (`now`) after a change made in one step, as a folder chosen.
export function settingsChanged(config, { now = false } = {}) {
  if (view.survey && view.shownKey === planKey(config) && !view.pending) return;
  if (now) {
    startSurvey(config);
    return;
  }
  if (view.timer !== null) clearTimeout(view.timer);
  view.pending = true;
  view.onChange();
  view.timer = setTimeout(() => {
    view.timer = null;
    startSurvey(config);
  }, SURVEY_DELAY_MS);
}

// Surveys the card now (a new card, or the card changed since). A quiet
// survey (after an import) keeps the view as it is until its answer.
export async function startSurvey(config, { quiet = false } = {}) {
  if (view.timer !== null) clearTimeout(view.timer);
  view.timer = null;
  if (!config || !config.source) {
    // No card any more: the survey under way has nothing left to tell.
    if (view.id !== 0 || view.asking) invoke('cancel_survey').catch(() => {});
    view.id = 0;
    settle();
    clearView();
    $('card').hidden = true;
    view.onChange();
    return;
  }
  $('card').hidden = false;
  view.pending = true;
  view.requestedKey = planKey(config);
  view.asked = config.source;
  view.quiet = quiet && view.survey !== null;
  if (!view.quiet) {
    showProgress(true);
    $('card-progress').removeAttribute('value');
    setState(t('card.surveying'), 'active');
  }
  view.onChange();
  view.asking = true;
  view.early = [];
  try {
    const reply = await invoke('survey', { config });
    view.id = Number(reply && reply.id) || 0;
  } catch (error) {
    surveyFailed(errorText(error));
    settle();
  } finally {
    view.asking = false;
  }
  // Events of this survey that came before its id did.
  for (const [handler, payload] of view.early.splice(0)) handler(payload);
}

// Whether an event is of the survey asked for last; one that may be of the
// survey being asked for is kept until its id is known.
function current(handler, payload) {
  if (!payload) return false;
  if (view.asking && payload.id > view.id) {
    view.early.push([handler, payload]);
    return false;
  }
  return payload.id === view.id;
}

function onSurveyProgress(payload) {
  if (!current(onSurveyProgress, payload) || view.quiet) return;
  const bar = $('card-progress');
  if (payload.total > 0) {
    bar.max = payload.total;
    bar.value = payload.done;
  }
  setState(`${t('card.surveying')} ${formatCount(payload.done)} / ${formatCount(payload.total)}`, 'active');
}

function onSurveyDone(payload) {
  if (!current(onSurveyDone, payload)) return;
  showProgress(false);
  // A choice made on the same card is kept across a new survey of it.
  const kept = view.survey ? leftOutFiles() : [];
  const before = view.survey;
  view.survey = payload.survey;
  view.shownId = payload.id;
  view.shownKey = view.requestedKey;
  view.source = view.asked;
  view.stale = false;
  view.byFile = new Map();
  view.survey.groups.forEach((group, index) => {
    for (const file of group.files) view.byFile.set(file, index);
  });
  view.leftOut = new Set();
  for (const file of kept) {
    const index = view.byFile.get(file);
    if (index !== undefined) view.leftOut.add(index);
  }
  setState('');
  if (before && sameGroups(before, view.survey)) {
    redrawPresence();
  } else {
    render();
  }
  settle();
  view.onChange();
}

// A survey of the card shown that fails (a template being typed) or is
// stopped leaves its tiles, the choice and the scroll as they were: only
// where the first photos would go is hidden, being of other settings. One of
// another card empties the view.
function surveyFailed(message) {
  showProgress(false);
  const cancelled = message === 'cancelled';
  if (view.survey && view.source === view.asked) {
    view.stale = true;
    view.whereAsked += 1;
    $('card-where-row').hidden = true;
  } else {
    clearView();
  }
  if (cancelled) {
    setState(t('card.stopped'));
  } else {
    setState(errorMessage(message), 'bad');
  }
  view.onChange();
}

function onSurveyFailed(payload) {
  if (!current(onSurveyFailed, payload)) return;
  surveyFailed(String(payload.message));
  settle();
}

function clearView() {
  view.survey = null;
  view.shownId = 0;
  view.shownKey = null;
  view.source = null;
  view.stale = false;
  view.byFile = new Map();
  stopObserving();
  forgetLoads();
  $('card-days').replaceChildren();
  $('card-summary').replaceChildren();
  $('card-where').replaceChildren();
  $('card-where-row').hidden = true;
  $('card-tools').hidden = true;
}

// ---------------------------------------------------------------------------
// Drawing

function count(key, n) {
  return `${formatCount(n)} ${tn(key, n)}`;
}

function renderSummary() {
  const s = view.survey;
  const parts = [];
  if (s.photos > 0 || s.videos === 0) parts.push(count('card.photos', s.photos));
  if (s.videos > 0) parts.push(count('card.videos', s.videos));
  parts.push(formatBytes(s.bytes));
  if (s.first && s.last) {
    const first = shortDate(s.first);
    const last = shortDate(s.last);
    parts.push(first === last ? first : `${first} – ${last}`);
  }
  const line = element('div', 'card-line', parts.join(SEP));
  const status = element('div', 'card-line');
  status.append(
    element('span', 'card-new', count('card.new', s.new)),
    document.createTextNode(SEP),
    element('span', 'card-present', count('card.present', s.present)),
  );
  const choice = element('div', 'card-line card-chosen');
  choice.id = 'card-chosen';
  $('card-summary').replaceChildren(line, status, choice);
  renderChosen();
}

// The count chosen and where the first of them would go. The survey named
// every group of the card, and a sequence number counts only what is
// imported: its names hold for the groups before the first one left out,
// and are shown at once; the program names the others for the choice.
function renderChosen() {
  if (!view.survey) return;
  let groups = 0;
  let bytes = 0;
  const where = [];
  let named = true;
  view.survey.groups.forEach((group, index) => {
    if (!selected(index)) {
      named = false;
      return;
    }
    groups += 1;
    bytes += Number(group.bytes) || 0;
    if (named && where.length < SHOWN_DESTINATIONS && !group.present) where.push(group.destination);
  });
  $('card-chosen').textContent = `${t('card.chosen')}${colon()}${formatCount(groups)} / `
    + `${formatCount(view.survey.groups.length)}${SEP}${formatBytes(bytes)}`;
  showWhere(where);
  view.whereAsked += 1;
  if (view.whereTimer !== null) clearTimeout(view.whereTimer);
  view.whereTimer = null;
  if (!named && where.length < SHOWN_DESTINATIONS && !view.stale) askWhere();
}

function showWhere(paths) {
  $('card-where').replaceChildren(...paths.map((path) => element('code', 'example', path)));
  $('card-where-row').hidden = paths.length === 0 || view.stale;
}

function askWhere() {
  const asked = view.whereAsked;
  const survey = view.shownId;
  view.whereTimer = setTimeout(async () => {
    view.whereTimer = null;
    try {
      const paths = await invoke('survey_destinations', { survey, left_out: leftOutFiles() });
      if (asked !== view.whereAsked || survey !== view.shownId || view.stale || !Array.isArray(paths)) return;
      showWhere(paths.map(String));
    } catch {
      // The survey's own names, those that hold, stay shown.
    }
  }, WHERE_DELAY_MS);
}

function badge(text, kind) {
  const el = element('span', `badge ${kind}`, text);
  return el;
}

// A tile as first drawn: an empty box of a tile's size (see fillTile).
function tile(group, index) {
  const box = element('label', 'tile');
  box.dataset.group = String(index);
  if (group.present) box.classList.add('present');
  if (!selected(index)) box.classList.add('left-out');
  return box;
}

function groupName(group) {
  return group.files[0].split(/[\\/]/).pop();
}

// The tile's picture, check box, badges and name, drawn once it comes near.
function fillTile(box) {
  if (box.firstChild || !view.survey) return;
  const index = Number(box.dataset.group);
  const group = view.survey.groups[index];
  const check = document.createElement('input');
  check.type = 'checkbox';
  check.className = 'tile-check';
  check.dataset.group = String(index);
  check.checked = selected(index);
  const name = groupName(group);
  check.setAttribute('aria-label', name);
  const picture = element('span', 'tile-picture');
  const img = document.createElement('img');
  img.alt = '';
  img.decoding = 'async';
  // A picture that ends after its tile was let go no longer marks it.
  img.addEventListener('load', () => { if (box.contains(img)) box.classList.add('loaded'); });
  img.addEventListener('error', () => { if (box.contains(img)) box.classList.add('placeholder'); });
  picture.append(img);
  const badges = element('span', 'badges');
  if (group.raw) badges.append(badge('RAW', 'raw'));
  if (group.kind === 'video') badges.append(badge(t('card.badge.video'), 'video'));
  if (group.sidecar) badges.append(badge('XMP', 'sidecar'));
  box.append(picture, check, badges, element('span', 'tile-name', name));
  drawPresence(box, group);
}

// A tile gone far: back to its empty box, its picture let go.
function emptyTile(box) {
  const finish = view.loading.get(box);
  if (finish) finish();
  box.querySelector('img')?.removeAttribute('src');
  box.replaceChildren();
  box.classList.remove('loaded', 'placeholder');
  box.removeAttribute('title');
}

function drawPresence(box, group) {
  box.classList.toggle('present', group.present);
  const badges = box.querySelector('.badges');
  if (!badges) return;
  const name = groupName(group);
  box.title = group.present ? `${name} — ${t('card.presentTitle')}` : name;
  const shown = badges.querySelector('.in-library');
  if (group.present && !shown) badges.append(badge(t('card.badge.present'), 'in-library'));
  if (!group.present && shown) shown.remove();
}

function render() {
  const s = view.survey;
  stopObserving();
  forgetLoads();
  renderSummary();
  $('card-tools').hidden = s.groups.length === 0;
  $('card-new-only').checked = view.newOnly;
  const days = [];
  let day = null;
  s.groups.forEach((group, index) => {
    if (!day || day.date !== group.day) {
      day = { date: group.day, groups: [] };
      days.push(day);
    }
    day.groups.push(index);
  });
  const dayInfo = new Map((s.days || []).map((day) => [day.date, day]));
  const sections = days.map((day) => {
    const section = element('section', 'day');
    section.dataset.day = day.date;
    const head = element('div', 'day-head');
    const label = element('label', 'day-label');
    const check = document.createElement('input');
    check.type = 'checkbox';
    check.className = 'day-check';
    check.dataset.day = day.date;
    const title = element('span', 'day-title', dayTitle(day.date));
    label.append(check, title);
    const counted = element('span', 'day-count');
    head.append(label, counted);
    const grid = element('div', 'grid');
    grid.append(...day.groups.map((index) => tile(s.groups[index], index)));
    section.append(head, grid);
    counted.textContent = dayCount(section, dayInfo.get(day.date));
    return section;
  });
  $('card-days').replaceChildren(...sections);
  if (sections.length === 0) setState(t('card.empty'));
  syncChecks();
  observeTiles();
}

// The same files in the same groups: the tiles stay, only what the library
// holds is drawn again (after an import).
function sameGroups(a, b) {
  if (a.groups.length !== b.groups.length) return false;
  return a.groups.every((group, i) => group.files.join('\n') === b.groups[i].files.join('\n')
    && group.day === b.groups[i].day);
}

function redrawPresence() {
  renderSummary();
  for (const el of $('card-days').querySelectorAll('.tile')) {
    drawPresence(el, view.survey.groups[Number(el.dataset.group)]);
  }
  const dayInfo = new Map((view.survey.days || []).map((day) => [day.date, day]));
  for (const section of $('card-days').querySelectorAll('section.day')) {
    section.querySelector('.day-count').textContent = dayCount(section, dayInfo.get(section.dataset.day));
  }
  syncChecks();
}

function dayCount(section, info) {
  const indexes = [...section.querySelectorAll('.tile')].map((el) => Number(el.dataset.group));
  const videos = indexes.filter((index) => view.survey.groups[index].kind === 'video').length;
  const present = info ? Number(info.present) : 0;
  const parts = [];
  if (videos < indexes.length) parts.push(count('card.photos', indexes.length - videos));
  if (videos > 0) parts.push(count('card.videos', videos));
  if (present > 0) parts.push(count('card.present', present));
  return parts.join(SEP);
}

// A tile is drawn once it comes near the view (NEAR_PX), and its picture
// asked for once it comes nearer, at most MAX_LOADS at a time, in the order
// the tiles came; a tile scrolled away before its turn is not asked for.
function observeTiles() {
  const tiles = $('card-days').querySelectorAll('.tile');
  if (typeof IntersectionObserver !== 'function') {
    for (const el of tiles) loadTile(el);
    return;
  }
  const root = $('form');
  view.near = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      fillTile(entry.target);
      view.near.unobserve(entry.target);
      view.far.observe(entry.target);
    }
  }, { root, rootMargin: `${NEAR_PX}px 0px` });
  view.observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (entry.isIntersecting) {
        loadTile(entry.target);
      } else {
        const at = view.waiting.indexOf(entry.target);
        if (at >= 0) view.waiting.splice(at, 1);
      }
    }
  }, { root, rootMargin: '300px 0px' });
  // A card holds thousands of photos: the tiles several screens away are
  // let go, pictures and all (the program's disk cache gives a picture back
  // at once when its tile comes near again), so that the window's memory
  // does not grow with every tile scrolled past.
  view.far = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (entry.isIntersecting) continue;
      const el = entry.target;
      view.far.unobserve(el);
      const at = view.waiting.indexOf(el);
      if (at >= 0) view.waiting.splice(at, 1);
      emptyTile(el);
      view.near.observe(el);
      view.observer.observe(el);
    }
  }, { root, rootMargin: `${FAR_PX}px 0px` });
  for (const el of tiles) {
    view.near.observe(el);
    view.observer.observe(el);
  }
}

function stopObserving() {
  for (const observer of [view.near, view.observer, view.far]) if (observer) observer.disconnect();
  view.near = null;
  view.observer = null;
  view.far = null;
}

function forgetLoads() {
  view.waiting = [];
  view.loads = 0;
  view.loading = new Map();
}

function loadTile(el) {
  fillTile(el);
  if (!view.waiting.includes(el)) view.waiting.push(el);
  pumpLoads();
}

function pumpLoads() {
  while (view.loads < MAX_LOADS && view.waiting.length > 0) {
    const el = view.waiting.shift();
    const img = el.querySelector('img');
    if (!img || img.getAttribute('src') || !el.isConnected) continue;
    if (view.observer) view.observer.unobserve(el);
    // Once, at the picture's load or error, or when its tile is let go first.
    const finished = () => {
      img.removeEventListener('load', finished);
      img.removeEventListener('error', finished);
      if (view.loading.get(el) !== finished) return;
      view.loading.delete(el);
      view.loads -= 1;
      pumpLoads();
    };
    img.addEventListener('load', finished);
    img.addEventListener('error', finished);
    view.loading.set(el, finished);
    view.loads += 1;
    img.src = thumbUri(el.dataset.group);
  }
}

// Every check box and dimmed tile from the choice.
function syncChecks() {
  if (!view.survey) return;
  for (const section of $('card-days').querySelectorAll('section.day')) {
    const tiles = section.querySelectorAll('.tile');
    let on = 0;
    for (const el of tiles) {
      const chosen = selected(Number(el.dataset.group));
      if (chosen) on += 1;
      el.classList.toggle('left-out', !chosen);
      const check = el.firstChild && el.querySelector('.tile-check');
      if (check) check.checked = chosen;
    }
    const dayCheck = section.querySelector('.day-check');
    dayCheck.checked = on === tiles.length;
    dayCheck.indeterminate = on > 0 && on < tiles.length;
  }
  renderChosen();
  view.onChange();
}

function setGroups(indexes, on) {
  for (const index of indexes) {
    if (on) {
      view.leftOut.delete(index);
    } else {
      view.leftOut.add(index);
    }
  }
  // Checking a present group by hand takes "new only" off.
  if (on && view.newOnly && indexes.some((index) => view.survey.groups[index].present)) {
    view.newOnly = false;
    $('card-new-only').checked = false;
    for (const index of view.survey.groups.keys()) {
      if (view.survey.groups[index].present && !indexes.includes(index)) view.leftOut.add(index);
    }
  }
  syncChecks();
}

function onDaysChange(event) {
  const target = event.target;
  if (!view.survey || !(target instanceof HTMLInputElement)) return;
  if (target.classList.contains('tile-check')) {
    setGroups([Number(target.dataset.group)], target.checked);
  } else if (target.classList.contains('day-check')) {
    const section = target.closest('section.day');
    const indexes = [...section.querySelectorAll('.tile')].map((el) => Number(el.dataset.group));
    setGroups(indexes, target.checked);
  }
}

function chooseAll(on) {
  if (!view.survey) return;
  view.newOnly = false;
  $('card-new-only').checked = false;
  view.leftOut = on ? new Set() : new Set(view.survey.groups.keys());
  syncChecks();
}

// ---------------------------------------------------------------------------
// What the rest of the page asks

// Whether the import may start: something is chosen. A card with nothing on
// it imports as before (its report says so).
export function readyToImport() {
  if (!view.survey || view.survey.groups.length === 0) return true;
  return chosenCount() > 0;
}

export function chosenCount() {
  if (!view.survey) return 0;
  let n = 0;
  for (const index of view.survey.groups.keys()) if (selected(index)) n += 1;
  return n;
}

// What the import will take from the view's choice: its photos and videos
// (a photo with its RAW and sidecar counts once, as the view shows it); null
// when no survey is shown or nothing is on it.
export function chosenKinds() {
  if (!view.survey || view.survey.groups.length === 0) return null;
  let photos = 0;
  let videos = 0;
  view.survey.groups.forEach((group, index) => {
    if (!selected(index)) return;
    if (group.kind === 'video') videos += 1; else photos += 1;
  });
  return { photos, videos };
}

function leftOutFiles() {
  if (!view.survey) return [];
  const files = [];
  view.survey.groups.forEach((group, index) => {
    if (!selected(index)) files.push(group.files[0]);
  });
  return files;
}

// The import's arguments besides the settings `config`: the survey looked
// at and the groups left on the card (their first files). A survey still
// waiting or running is finished first, so that the import executes the
// plan shown.
export async function importChoice(config) {
  if (view.timer !== null || (view.survey && view.shownKey !== planKey(config) && !view.pending)) {
    startSurvey(config);
  }
  if (view.pending) await new Promise((resolve) => view.settled.push(resolve));
  if (!view.survey) return {};
  return { survey: view.shownId, left_out: leftOutFiles() };
}

function settle() {
  view.pending = false;
  for (const resolve of view.settled.splice(0)) resolve();
}

// The thumbnail of the card file being imported, if the view shows it.
export function thumbnailOf(path) {
  const index = view.byFile.get(path);
  return index === undefined ? null : thumbUri(index);
}

// The language changed: the dates and counts are drawn again.
export function languageChanged() {
  if (view.survey) {
    render();
  } else if (view.pending) {
    setState(t('card.surveying'), 'active');
  }
}

export function attachCardView({ onChange }) {
  view.onChange = onChange;
  // The Stop button beside the survey's progress.
  const stop = element('button', 'btn small card-stop', t('card.stop'));
  stop.id = 'card-stop';
  stop.type = 'button';
  stop.hidden = true;
  stop.dataset.i18n = 'card.stop';
  stop.addEventListener('click', () => invoke('cancel_survey').catch(() => {}));
  const row = element('div', 'card-progress-row');
  const bar = $('card-progress');
  bar.replaceWith(row);
  row.append(bar, stop);
  $('card-days').addEventListener('change', onDaysChange);
  $('card-all').addEventListener('click', () => chooseAll(true));
  $('card-none').addEventListener('click', () => chooseAll(false));
  $('card-new-only').addEventListener('change', (event) => {
    view.newOnly = event.target.checked;
    if (!view.newOnly && view.survey) {
      for (const index of view.survey.groups.keys()) {
        if (view.survey.groups[index].present) view.leftOut.delete(index);
      }
    }
    syncChecks();
  });
  return Promise.all([
    listen('survey-progress', (event) => onSurveyProgress(event && event.payload)),
    listen('survey-done', (event) => onSurveyDone(event && event.payload)),
    listen('survey-failed', (event) => onSurveyFailed(event && event.payload)),
  ]);
}
