// The main window: the settings form and the import it starts. The page owns
// the one working copy of the settings and reaches the program only through
// the bridge (bridge.js); the report of an import and the help are modules
// of their own.
import { t, tn, setLanguage, detectLanguage, colon, formatBytes, formatCount } from './i18n.js';
import { errorMessage } from './errors.js';
import { checkFolders, folderAtFault, showFolderProblems } from './checks.js';
import { invoke, listen, errorText, versionText, programDefaults } from './bridge.js';
import { $, element, rescueFocus } from './dom.js';
import { setStatus, addStatusLine } from './status.js';
import { readProgress, readSummary } from './records.js';
import { showSummary, hideReport, attachReport } from './report.js';
import { attachHelp, helpLanguageChanged } from './help.js';
import { attachCardOffer, cardRoots, cardOfferLanguageChanged, setCardOfferBusy } from './card_offer.js';
import { attachCardView, settingsChanged, startSurvey, readyToImport, importChoice, thumbnailOf, chosenKinds,
  languageChanged as cardLanguageChanged } from './card.js';

const VARS = ['YYYY', 'YY', 'MM', 'MMMM', 'DD', 'hh', 'mm', 'ss', 'Make', 'Model', 'Lens', 'Name', 'Ext',
  'seq', 'seq:4'];
const TEXT_FIELDS = ['folder_template', 'filename_template', 'video_template'];
const SELECTS = ['video_mode', 'duplicates', 'pair_mode', 'date_fallback'];
const CHECKS = ['open_photolab', 'open_folder'];
const PATHS = ['source', 'destination', 'backup_destination'];
const MODE_BUTTONS = ['mode-copy', 'mode-move'];
// The settings keys the form edits besides its controls': the program's
// default record must have every one.
const EDITED_KEYS = ['language', 'mode', 'keywords', ...PATHS, ...TEXT_FIELDS, ...SELECTS, ...CHECKS];

const SEP = ' \u00B7 ';
const LRM = '\u200E';
const SAVE_DELAY_MS = 300;

const state = {
  // The program's default settings record, keys in declared order: fills the
  // keys load_config leaves out and orders the record the page sends.
  defaults: null,
  config: null,
  busy: false,
  lastInput: 'folder_template',
  saveTimer: null,
  volume: null,
  ready: false,
  previewError: false,
  previewSeq: 0,
  cancelling: false,
  starting: false,
  quitting: false,
  // The import's pace: when it began, and recent (time, bytes) points.
  pace: null,
};

// The speed is measured over this last stretch of the import.
const PACE_WINDOW_MS = 8000;

// ---------------------------------------------------------------------------
// Helpers

function lastPathPart(path) {
  const parts = String(path).split(/[\\/]/).filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : String(path);
}

function normalizeConfig(reply) {
  const config = { ...state.defaults, keywords: [] };
  if (reply && typeof reply === 'object' && !Array.isArray(reply)) {
    for (const key of Object.keys(state.defaults)) {
      if (key in reply) config[key] = reply[key];
    }
  }
  return config;
}

// A copy of the working record, keys in declared order, for the back end.
function snapshot() {
  const copy = {};
  for (const key of Object.keys(state.defaults)) copy[key] = state.config[key];
  return JSON.parse(JSON.stringify(copy));
}

// ---------------------------------------------------------------------------
// Saving, paths, example, validation

function save() {
  if (state.saveTimer !== null) clearTimeout(state.saveTimer);
  state.saveTimer = setTimeout(() => {
    state.saveTimer = null;
    invoke('save_config', { config: snapshot() })
      .catch((error) => console.error('save_config:', errorText(error)));
  }, SAVE_DELAY_MS);
}

function showPaths() {
  for (const key of PATHS) {
    const el = $(key);
    const path = state.config[key];
    if (typeof path === 'string' && path !== '') {
      el.textContent = LRM + path + LRM;
      el.title = path;
      el.classList.add('is-set');
      el.classList.remove('unset');
    } else {
      el.textContent = t(key === 'backup_destination' ? 'none' : 'notSet');
      el.removeAttribute('title');
      el.classList.add('unset');
      el.classList.remove('is-set');
    }
  }
  $('clear-backup').hidden = !state.config.backup_destination;
}

// The templates the example is drawn from, with the label that names each.
const PREVIEW_TEMPLATES = [['folder_template', 'folderTemplate'], ['filename_template', 'filenameTemplate']];

// The back end checks both templates together and names neither in its
// message: each is checked again beside the default of the other, so that
// only the faulty one is marked and named. Answers [id, message] pairs.
async function faultyTemplates(folder, filename, lang, reason) {
  const alone = {
    folder_template: { folder, filename: state.defaults.filename_template, lang },
    filename_template: { folder: state.defaults.folder_template, filename, lang },
  };
  const faults = [];
  for (const [id] of PREVIEW_TEMPLATES) {
    try {
      await invoke('preview_path', alone[id]);
    } catch (error) {
      faults.push([id, errorText(error)]);
    }
  }
  // Neither fails alone (the back end answered something else): both are
  // shown as at fault with the first answer.
  return faults.length ? faults : PREVIEW_TEMPLATES.map(([id]) => [id, errorText(reason)]);
}

async function updatePreview() {
  const seq = ++state.previewSeq;
  const { folder_template: folder, filename_template: filename, language: lang } = state.config;
  let text;
  let faults = [];
  try {
    text = String(await invoke('preview_path', { folder, filename, lang }));
  } catch (reason) {
    faults = await faultyTemplates(folder, filename, lang, reason);
    const label = (id) => t(PREVIEW_TEMPLATES.find(([key]) => key === id)[1]);
    text = faults.map(([id, message]) => `${t('templateError')} (${label(id)})${colon()}${errorMessage(message)}`)
      .join(SEP);
  }
  // A newer request was sent meanwhile: its answer decides.
  if (seq !== state.previewSeq) return;
  const error = faults.length > 0;
  const el = $('preview');
  el.textContent = text;
  el.classList.toggle('error', error);
  state.previewError = error;
  for (const [id] of PREVIEW_TEMPLATES) {
    $(id).setAttribute('aria-invalid', String(faults.some(([faulty]) => faulty === id)));
  }
  validate();
}

function validate() {
  const { source, destination } = state.config;
  $('start').disabled = !state.ready || state.busy || state.starting || !source || !destination ||
    state.previewError || folderAtFault() || !readyToImport();
}

// ---------------------------------------------------------------------------
// Busy state and the import

function setBusy(busy) {
  const wasFocused = document.activeElement;
  state.busy = busy;
  state.cancelling = false;
  $('cancel').disabled = false;
  const form = $('form');
  form.inert = busy;
  form.classList.toggle('busy', busy);
  form.setAttribute('aria-busy', String(busy));
  if (busy) {
    $('eject').hidden = true;
    $('open-result').hidden = true;
    hideReport();
  }
  $('cancel').hidden = !busy;
  $('quit').disabled = busy;
  setCardOfferBusy(busy);
  $('progress').hidden = !busy;
  if (!busy) $('progress-thumb').hidden = true;
  validate();
  if (busy && (wasFocused === $('start') || wasFocused === document.body)) $('cancel').focus();
  if (!busy) rescueFocus($('cancel'));
}

// "252 photos", "1 video", "3 photos and 1 video".
function kindsText({ photos, videos }) {
  const parts = [];
  if (photos > 0) parts.push(`${formatCount(photos)} ${tn('card.photos', photos)}`);
  if (videos > 0) parts.push(`${formatCount(videos)} ${tn('card.videos', videos)}`);
  return parts.length === 2 ? t('confirmMove.both').replace('{a}', parts[0]).replace('{b}', parts[1]) : parts[0];
}

// The question asked before a move: how many photos and videos are moved and
// deleted from where (the card when the source is on a card the window knows).
// Without a count it names the source folder.
function moveQuestion(kinds, source, onCard) {
  const total = kinds ? kinds.photos + kinds.videos : 0;
  if (total === 0) return t('confirmMove').replace('{source}', source);
  return tn(onCard ? 'confirmMove.card' : 'confirmMove.folder', total)
    .replace('{what}', kindsText(kinds)).replace('{source}', source);
}

function sourceOnCard(source) {
  return cardRoots().some((root) => source === root || source.startsWith(root.endsWith('/') ? root : `${root}/`));
}

// window.confirm is replaced by the desktop program with a native message box
// that answers asynchronously (a promise); a plain browser answers with a
// boolean. Both are awaited; only true starts the import. The survey still
// running is finished first, so that the question counts what is imported.
async function confirmMove() {
  try {
    await importChoice(snapshot());
    const source = state.config.source;
    const question = moveQuestion(chosenKinds(), source, sourceOnCard(source));
    return (await Promise.resolve(window.confirm(question, t('confirmMoveAccept')))) === true;
  } catch (error) {
    console.error('confirm:', error);
    return false;
  }
}

async function onStart() {
  if (state.busy || state.starting || $('start').disabled) return;
  state.starting = true;
  validate();
  try {
    if (state.config.mode === 'move' && !(await confirmMove())) return;
    setStatus(t('scanning'), 'active');
    $('progress').value = 0;
    setBusy(true);
  } finally {
    state.starting = false;
    validate();
  }
  try {
    state.pace = { start: performance.now(), points: [] };
    const config = snapshot();
    await invoke('start_import', { config, ...(await importChoice(config)) });
  } catch (error) {
    setBusy(false);
    const message = errorText(error);
    if (message === 'plan changed') {
      cardChanged('card.planChanged');
    } else {
      setStatus(errorMessage(message), 'bad');
    }
  }
}

// The card or the plan changed since the photographer looked: nothing was
// imported; the card is surveyed again and the footer says why.
function cardChanged(key) {
  setStatus(t(key), 'bad');
  startSurvey(snapshot());
}

// "12 MB/s · 3 min left" from the bytes copied over the last seconds.
function paceText(p) {
  const pace = state.pace;
  if (!pace) return '';
  const now = performance.now();
  pace.points.push([now, p.doneBytes]);
  while (pace.points.length > 2 && now - pace.points[0][0] > PACE_WINDOW_MS) pace.points.shift();
  const [since, bytesThen] = pace.points[0];
  const seconds = (now - since) / 1000;
  if (seconds < 1 || p.doneBytes <= bytesThen) return '';
  const speed = (p.doneBytes - bytesThen) / seconds;
  const left = Math.max(0, p.totalBytes - p.doneBytes) / speed;
  let remaining;
  if (left < 60) {
    remaining = t('pace.seconds').replace('{n}', formatCount(Math.max(1, Math.round(left / 5) * 5)));
  } else if (left < 3600) {
    remaining = t('pace.minutes').replace('{n}', formatCount(Math.round(left / 60)));
  } else {
    remaining = t('pace.hours').replace('{h}', formatCount(Math.floor(left / 3600)))
      .replace('{m}', formatCount(Math.round((left % 3600) / 60)));
  }
  return `${formatBytes(speed)}/s${SEP}${remaining}`;
}

function onProgress(payload) {
  const p = readProgress(payload);
  $('progress').value = p.totalBytes > 0 ? Math.min(p.doneBytes / p.totalBytes, 1) : 0;
  // Once cancelled, the status keeps saying so until the run ends: the
  // current photo (maybe a long video) is still being copied.
  if (state.cancelling) return;
  let text = `${formatCount(p.doneFiles)} / ${formatCount(p.totalFiles)}${SEP}${formatBytes(p.doneBytes)} / `
    + formatBytes(p.totalBytes);
  const pace = paceText(p);
  if (pace) text += SEP + pace;
  const name = p.current ? lastPathPart(p.current) : '';
  if (name) text += SEP + name;
  setStatus(text, 'active');
  // The photo being imported, beside its name, when the card view shows it.
  const thumb = $('progress-thumb');
  const uri = p.current ? thumbnailOf(p.current) : null;
  if (uri && thumb.getAttribute('src') !== uri) thumb.src = uri;
  thumb.hidden = !uri;
}

async function afterImport(summary) {
  const config = state.config;
  if (!summary.cancelled) {
    if (config.open_photolab) {
      invoke('open_photolab', { folder: summary.folder })
        .catch((error) => addStatusLine(`PhotoLab${colon()}${errorMessage(errorText(error))}`, 'bad'));
    }
    if (config.open_folder) {
      invoke('reveal_folder', { folder: summary.folder })
        .catch((error) => addStatusLine(`${t('openFolderFailed')}${colon()}${errorText(error)}`, 'bad'));
    }
  }
  if (!config.source) return;
  let volume = null;
  try {
    volume = await invoke('source_volume', { path: config.source });
  } catch (error) {
    volume = null;
  }
  state.volume = typeof volume === 'string' && volume !== '' ? volume : null;
  // A new import may have begun meanwhile; its busy state keeps eject hidden.
  if (!state.volume || state.busy) return;
  const eject = $('eject');
  eject.textContent = t('ejectVolume').replace('{name}', lastPathPart(state.volume));
  eject.hidden = false;
}

function onDone(payload) {
  const summary = readSummary(payload);
  setBusy(false);
  showSummary(summary);
  // A source with nothing to import (an empty card) is no success: the line
  // keeps the plain colour.
  const found = summary.imported + summary.counts
    .filter(([key]) => key === 'sum.identical' || key === 'sum.existing')
    .reduce((sum, [, n]) => sum + n, 0);
  if (!summary.cancelled && !summary.errors.length && found === 0) {
    $('status').classList.remove('good');
  }
  state.resultFolder = typeof summary.folder === 'string' && summary.folder !== '' ? summary.folder : null;
  // What the library now holds changes what the card view shows as new.
  startSurvey(snapshot(), { quiet: true });
  $('open-result').hidden = state.resultFolder === null || summary.imported === 0;
  afterImport(summary);
}

function onFailed(payload) {
  setBusy(false);
  const message = typeof payload === 'string' ? payload : errorText(payload);
  if (message === 'card changed') {
    cardChanged('card.changed');
    return;
  }
  setStatus(`${t('failed')}${colon()}${errorMessage(message)}`, 'bad');
}

function onCancel() {
  if (!state.busy || state.cancelling) return;
  state.cancelling = true;
  $('cancel').disabled = true;
  setStatus(t('cancelling'), 'active');
  invoke('cancel_import').catch((error) => {
    console.error('cancel_import:', errorText(error));
    if (!state.busy || !state.cancelling) return;
    state.cancelling = false;
    $('cancel').disabled = false;
    setStatus(errorMessage(errorText(error)), 'bad');
  });
}

async function onEject() {
  const button = $('eject');
  if (!state.volume || button.disabled) return;
  button.disabled = true;
  try {
    await invoke('eject_volume', { volume: state.volume });
    button.hidden = true;
    addStatusLine(t('ejected'), 'good');
    rescueFocus(button);
  } catch (error) {
    addStatusLine(`${t('ejectFailed')}${colon()}${errorText(error)}`, 'bad');
  } finally {
    button.disabled = false;
  }
}

// The summary's "Open folder": the imported folder in the file manager.
async function onOpenResult() {
  if (!state.resultFolder) return;
  try {
    await invoke('reveal_folder', { folder: state.resultFolder });
  } catch (error) {
    addStatusLine(`${t('openFolderFailed')}${colon()}${errorText(error)}`, 'bad');
  }
}

async function onQuit() {
  if (state.busy || state.quitting) return;
  state.quitting = true;
  if (state.saveTimer !== null) {
    clearTimeout(state.saveTimer);
    state.saveTimer = null;
  }
  try {
    await invoke('save_config', { config: snapshot() });
  } catch (error) {
    console.error('save_config:', errorText(error));
  }
  try {
    await invoke('quit_app');
  } finally {
    state.quitting = false;
  }
}

// Ctrl+Q quits as the desktop's programs do. While an import runs, the user
// is asked first (Cancel is the default); the import is then cancelled, and
// the program stops it after its current group before it exits.
async function onQuitKey(event) {
  if (!event.ctrlKey || event.altKey || event.shiftKey || event.key.toLowerCase() !== 'q') return;
  event.preventDefault();
  if (!state.busy) {
    onQuit();
    return;
  }
  if (state.quitting) return;
  state.quitting = true;
  try {
    const answer = await Promise.resolve(window.confirm(t('confirmQuit'), t('confirmQuitAccept')));
    if (answer !== true) return;
    await invoke('cancel_import').catch((error) => console.error('cancel_import:', errorText(error)));
    await invoke('save_config', { config: snapshot() }).catch((error) => console.error('save_config:', errorText(error)));
    await invoke('quit_app');
  } catch (error) {
    console.error('quit:', errorText(error));
  } finally {
    state.quitting = false;
  }
}

// ---------------------------------------------------------------------------
// Editing

// An opened panel is scrolled into view, its rows up to its bottom edge when
// they fit, else from its title down; it is never scrolled past its title.
function revealPanel(panel) {
  if (!state.ready || !panel.open) return;
  const form = $('form');
  const box = panel.getBoundingClientRect();
  const view = form.getBoundingClientRect();
  const margin = 12;
  let delta = 0;
  if (box.bottom > view.bottom - margin) delta = box.bottom - view.bottom + margin;
  delta = Math.min(delta, box.top - view.top - margin);
  if (delta !== 0) form.scrollBy({ top: delta, behavior: 'smooth' });
}

async function onLanguage() {
  const applied = await setLanguage($('lang').value);
  state.config.language = applied;
  $('lang').value = applied;
  helpLanguageChanged();
  cardOfferLanguageChanged();
  cardLanguageChanged();
  save();
  showPaths();
  showFolderProblems();
  updatePreview();
}

// The picker's title for each field.
const PICK_TITLES = { source: 'pickSource', destination: 'pickDestination', backup_destination: 'pickBackup' };

async function onChoose(key) {
  // The picker opens at the field's folder when it exists, else (for the
  // source) at the newest card's root, else at the user's Pictures folder.
  const folders = [];
  if (typeof state.config[key] === 'string' && state.config[key] !== '') folders.push(state.config[key]);
  if (key === 'source') folders.push(...cardRoots());
  let folder;
  try {
    folder = await invoke('pick_folder', { title: t(PICK_TITLES[key]), accept: t('pickAccept'), folders });
  } catch (error) {
    setStatus(errorMessage(errorText(error)), 'bad');
    return;
  }
  if (typeof folder !== 'string' || folder === '') return;
  state.config[key] = folder;
  foldersChanged();
}

// A folder was set or removed: it is checked at once, and a failure that the
// footer still shows from an earlier import no longer applies.
function foldersChanged() {
  save();
  // A folder is chosen in one step: nothing to wait for.
  if (state.ready) settingsChanged(snapshot(), { now: true });
  showPaths();
  const status = $('status');
  if (status.classList.contains('bad') && !status.querySelector('.summary')) setStatus(null);
  validate();
  checkFolders(state.config, validate);
}

// The card in the bar was taken as the source.
function onCardUsed(card) {
  if (state.busy) return;
  state.config.source = card.root;
  foldersChanged();
}

// A card went: the summary's Eject has nothing left to eject.
function onCardRemoved(root) {
  if (state.volume !== root) return;
  state.volume = null;
  $('eject').hidden = true;
  rescueFocus($('eject'));
}

function onClearBackup() {
  state.config.backup_destination = null;
  foldersChanged();
  $('choose-backup_destination').focus();
}

// A setting that decides the plan changed: the card is surveyed again once
// the settings have been still for a moment.
function planMayHaveChanged() {
  if (state.ready) settingsChanged(snapshot());
}

function onTemplateInput(field) {
  state.config[field.id] = field.value;
  save();
  planMayHaveChanged();
  updatePreview();
}

// The mode switch is a radio group of two buttons: the selected one is
// checked (aria-checked) and is the one reached with Tab; arrows switch.
function showMode() {
  for (const id of MODE_BUTTONS) {
    const selected = $(id).dataset.value === (state.config.mode === 'move' ? 'move' : 'copy');
    $(id).setAttribute('aria-checked', String(selected));
    $(id).tabIndex = selected ? 0 : -1;
  }
}

function setMode(mode) {
  state.config.mode = mode;
  showMode();
  save();
}

function onModeKey(event) {
  if (!['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) return;
  event.preventDefault();
  const next = state.config.mode === 'move' ? 'mode-copy' : 'mode-move';
  setMode($(next).dataset.value);
  $(next).focus();
}

function updateVideoRow() {
  $('video-folder-row').hidden = state.config.video_mode !== 'separate';
}

function onKeywords() {
  state.config.keywords = $('keywords').value.split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

function insertVariable(text) {
  const field = $(state.lastInput);
  const length = field.value.length;
  const start = field.selectionStart ?? length;
  const end = field.selectionEnd ?? start;
  field.setRangeText(text, start, end, 'end');
  const caret = start + text.length;
  field.focus();
  field.setSelectionRange(caret, caret);
  onTemplateInput(field);
}

function buildVarButtons() {
  const buttons = VARS.map((name) => {
    const button = element('button', 'var', `{${name}}`);
    button.type = 'button';
    button.dataset.var = name;
    return button;
  });
  $('vars').replaceChildren(...buttons);
}

function fillForm() {
  const config = state.config;
  showPaths();
  showMode();
  for (const id of TEXT_FIELDS) $(id).value = config[id] == null ? '' : String(config[id]);
  for (const id of SELECTS) $(id).value = config[id];
  for (const id of CHECKS) $(id).checked = config[id] === true;
  $('keywords').value = '';
  updateVideoRow();
  buildVarButtons();
}

function attachHandlers() {
  $('lang').addEventListener('change', onLanguage);
  for (const key of PATHS) $(`choose-${key}`).addEventListener('click', () => onChoose(key));
  $('clear-backup').addEventListener('click', onClearBackup);
  for (const id of MODE_BUTTONS) {
    $(id).addEventListener('click', () => setMode($(id).dataset.value));
    $(id).addEventListener('keydown', onModeKey);
  }
  for (const id of TEXT_FIELDS) {
    const field = $(id);
    field.addEventListener('focus', () => { state.lastInput = id; });
    field.addEventListener('input', () => onTemplateInput(field));
  }
  for (const id of SELECTS) {
    $(id).addEventListener('change', (event) => {
      state.config[id] = event.target.value;
      updateVideoRow();
      save();
      planMayHaveChanged();
    });
  }
  for (const id of CHECKS) {
    $(id).addEventListener('change', (event) => {
      state.config[id] = event.target.checked;
      save();
    });
  }
  $('keywords').addEventListener('input', onKeywords);
  $('vars').addEventListener('click', (event) => {
    const button = event.target.closest('button.var');
    if (button) insertVariable(`{${button.dataset.var}}`);
  });
  $('start').addEventListener('click', onStart);
  $('cancel').addEventListener('click', onCancel);
  $('quit').addEventListener('click', onQuit);
  $('eject').addEventListener('click', onEject);
  $('open-result').addEventListener('click', onOpenResult);
  document.addEventListener('keydown', onQuitKey);
  // A folder may have been created, mounted or made writable meanwhile.
  window.addEventListener('focus', () => {
    if (!state.busy) checkFolders(state.config, validate);
  });
  for (const panel of document.querySelectorAll('#form > details.panel')) {
    panel.addEventListener('toggle', () => revealPanel(panel));
  }
  attachReport();
  attachHelp(() => state.config.language);
}

function subscribe() {
  return Promise.all([
    attachCardOffer({ use: onCardUsed, removed: onCardRemoved, source: () => state.config.source }),
    listen('import-progress', (event) => onProgress(event && event.payload)),
    listen('import-done', (event) => onDone(event && event.payload)),
    listen('import-failed', (event) => onFailed(event && event.payload)),
  ]);
}

// ---------------------------------------------------------------------------
// Start of the page

// The page cannot work without the program's default settings: it says so
// in the window and the console, leaves the form disabled and saves nothing.
// Quit still ends the program.
async function refuseToStart(error) {
  console.error('defaults:', errorText(error));
  await setLanguage(detectLanguage());
  $('form').inert = true;
  $('form').classList.add('busy');
  setStatus(errorText(error), 'bad');
  $('quit').addEventListener('click', () => invoke('quit_app'));
}

// The desktop program's window has a title bar naming the program (the
// desktop's own, with its buttons): the page's header then does not name it
// again. In a plain browser the header keeps the name.
function markWindowTitled() {
  const bridge = window.trovana;
  document.documentElement.classList.toggle('window-titled', Boolean(bridge && bridge.windowTitled === true));
}

async function startPage() {
  markWindowTitled();
  for (const id of ['app-version', 'app-credit']) $(id).textContent = versionText();
  try {
    state.defaults = programDefaults(EDITED_KEYS);
  } catch (error) {
    await refuseToStart(error);
    return;
  }
  let loaded = null;
  try {
    loaded = await invoke('load_config');
  } catch (error) {
    console.error('load_config:', errorText(error));
  }
  state.config = normalizeConfig(loaded);
  state.config.keywords = [];
  // Started to open a folder (a card's "open with"): it is the source, as
  // if the user had chosen it.
  let opened = null;
  try {
    opened = await invoke('opened_folder');
  } catch (error) {
    console.warn('opened_folder:', errorText(error));
  }
  const openedFolder = typeof opened === 'string' && opened !== '';
  if (openedFolder) state.config.source = opened;

  let installed = false;
  try {
    installed = (await invoke('photolab_installed')) === true;
  } catch (error) {
    installed = false;
  }
  if (!installed) {
    state.config.open_photolab = false;
    $('open_photolab').disabled = true;
    $('label-open_photolab').dataset.i18nTitle = 'photolabMissing';
    $('photolab-missing').hidden = false;
    $('open_photolab').setAttribute('aria-describedby', 'photolab-missing');
    $('label-open_photolab').classList.add('disabled');
  }

  const wanted = state.config.language ? state.config.language : detectLanguage();
  state.config.language = await setLanguage(wanted);
  $('lang').value = state.config.language;

  fillForm();
  if (openedFolder) save();
  state.ready = true;
  updatePreview();
  validate();
  checkFolders(state.config, validate);
  attachHandlers();
  await Promise.all([subscribe(), attachCardView({ onChange: validate })]);
  // The card chosen last time is looked at as soon as the window opens.
  startSurvey(snapshot());
  document.documentElement.dataset.ready = 'true';
}

startPage();
