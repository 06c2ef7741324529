// The main window. The page owns the one working copy of the
// settings and reaches the back end only through the bridge object that the
// desktop program injects: window.trovana.invoke(command, args) and
// window.trovana.listen(event, handler).
import { t, setLanguage, detectLanguage, loadText } from './i18n.js';

const VARS = ['YYYY', 'YY', 'MM', 'MMMM', 'DD', 'hh', 'mm', 'ss', 'Make', 'Model', 'Lens', 'Name', 'Ext',
  'seq', 'seq:4'];
const TEXT_FIELDS = ['folder_template', 'filename_template', 'video_template'];
const SELECTS = ['video_mode', 'duplicates', 'pair_mode', 'date_fallback'];
const CHECKS = ['open_photolab', 'open_folder'];
const PATHS = ['source', 'destination', 'backup_destination'];
const MODE_BUTTONS = ['mode-copy', 'mode-move'];

// The Config record's keys in declared order, with its defaults:
// used when load_config gives no usable record and to fill missing keys.
const DEFAULT_CONFIG = {
  language: 'fr',
  source: null,
  destination: null,
  backup_destination: null,
  mode: 'copy',
  folder_template: '{YYYY}/{MM}/{DD}',
  filename_template: '{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}',
  video_mode: 'separate',
  video_template: 'Videos',
  duplicates: 'hash_compare',
  date_fallback: 'created_then_modified',
  pair_mode: 'both',
  open_photolab: false,
  open_folder: false,
  keywords: [],
};

const SEP = ' \u00B7 ';
const LRM = '\u200E';
const SAVE_DELAY_MS = 300;

const SUMMARY_PARTS = [
  ['renamed', 'sum.renamed'],
  ['skipped_identical', 'sum.identical'],
  ['skipped_existing', 'sum.existing'],
  ['removed', 'sum.removed'],
  ['excluded', 'sum.excluded'],
  ['ignored', 'sum.ignored'],
  ['keywords_written', 'sum.kwWritten'],
  ['keywords_updated', 'sum.kwUpdated'],
  ['keywords_skipped', 'sum.kwSkipped'],
];

const state = {
  config: { ...DEFAULT_CONFIG },
  busy: false,
  lastInput: 'folder_template',
  saveTimer: null,
  volume: null,
  lastSummary: null,
  ready: false,
  previewError: false,
  previewSeq: 0,
  cancelling: false,
  starting: false,
  quitting: false,
  helpSeq: 0,
  helpReturnFocus: null,
};

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Bridge

function invoke(command, args = {}) {
  try {
    return Promise.resolve(window.trovana.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// The bridge's listen answers with a promise that resolves once the
// subscription is in place; events sent before that are not delivered.
// Settles when the subscription is done (or has failed, which is logged).
async function listen(event, handler) {
  try {
    await window.trovana.listen(event, handler);
  } catch (error) {
    console.error(`listen ${event}:`, error);
  }
}

// A rejection's text: the bridge rejects with the handler's text, but an
// Error or any other value is shown sensibly too.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// ---------------------------------------------------------------------------
// Helpers

export function formatBytes(bytes) {
  const units = ['o', 'Ko', 'Mo', 'Go', 'To'];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = unit === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${number} ${units[unit]}`;
}

function lastPathPart(path) {
  const parts = String(path).split(/[\\/]/).filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : String(path);
}

function count(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function normalizeConfig(reply) {
  const config = { ...DEFAULT_CONFIG, keywords: [] };
  if (reply && typeof reply === 'object' && !Array.isArray(reply)) {
    for (const key of Object.keys(DEFAULT_CONFIG)) {
      if (key in reply) config[key] = reply[key];
    }
  }
  return config;
}

// A copy of the working record, keys in declared order, for the back end.
function snapshot() {
  const copy = {};
  for (const key of Object.keys(DEFAULT_CONFIG)) copy[key] = state.config[key];
  return JSON.parse(JSON.stringify(copy));
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Keeps keyboard focus somewhere useful when the focused control disappears.
function rescueFocus(from) {
  if (document.activeElement !== from && document.activeElement !== document.body) return;
  for (const id of ['start', 'quit']) {
    const el = $(id);
    if (!el.hidden && !el.disabled) {
      el.focus();
      return;
    }
  }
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
    folder_template: { folder, filename: DEFAULT_CONFIG.filename_template, lang },
    filename_template: { folder: DEFAULT_CONFIG.folder_template, filename, lang },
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
    text = faults.map(([id, message]) => `${t('templateError')} (${label(id)}) : ${message}`).join(SEP);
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
    state.previewError;
}

// ---------------------------------------------------------------------------
// Status line

function setStatus(text, tone = '') {
  const status = $('status');
  status.className = tone ? `status ${tone}` : 'status';
  status.replaceChildren();
  if (text !== undefined && text !== null) status.append(element('div', 'status-line', text));
}

function addStatusLine(text, tone = '') {
  $('status').append(element('div', tone ? `status-line added ${tone}` : 'status-line added', text));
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
    $('report').hidden = true;
  }
  $('cancel').hidden = !busy;
  $('quit').disabled = busy;
  $('progress').hidden = !busy;
  validate();
  if (busy && (wasFocused === $('start') || wasFocused === document.body)) $('cancel').focus();
  if (!busy) rescueFocus($('cancel'));
}

// window.confirm is replaced by the desktop program with a native message box
// that answers asynchronously (a promise); a plain browser answers with a
// boolean. Both are awaited; only true starts the import.
async function confirmMove() {
  try {
    return (await Promise.resolve(window.confirm(t('confirmMove')))) === true;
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
    await invoke('start_import', { config: snapshot() });
  } catch (error) {
    setBusy(false);
    setStatus(errorText(error), 'bad');
  }
}

function onProgress(progress) {
  const p = progress || {};
  const total = count(p.total_bytes);
  const done = count(p.done_bytes);
  $('progress').value = total > 0 ? Math.min(done / total, 1) : 0;
  // Once cancelled, the status keeps saying so until the run ends: the
  // current photo (maybe a long video) is still being copied.
  if (state.cancelling) return;
  let text = `${count(p.done_files)} / ${count(p.total_files)}${SEP}${formatBytes(done)} / ${formatBytes(total)}`;
  const name = p.current ? lastPathPart(p.current) : '';
  if (name) text += SEP + name;
  setStatus(text, 'active');
}

function showSummary(summary) {
  const errors = Array.isArray(summary.errors) ? summary.errors : [];
  const rows = Array.isArray(summary.rows) ? summary.rows : [];
  const status = $('status');
  status.className = errors.length ? 'status bad' : 'status good';
  status.replaceChildren();

  const line = element('div', 'status-line summary');
  line.append(element('strong', '', t(summary.cancelled ? 'sum.cancelled' : 'sum.done')));
  const imported = count(summary.copied) + count(summary.renamed) + count(summary.overwritten);
  const parts = [`${imported} ${t('sum.imported')}`];
  for (const [field, key] of SUMMARY_PARTS) {
    const n = count(summary[field]);
    if (n > 0) parts.push(`${n} ${t(key)}`);
  }
  // Each part is kept whole on one line: the line breaks only between parts.
  for (const part of parts) line.append(SEP, element('span', 'part', part));
  if (rows.length) {
    line.append(SEP);
    const link = element('button', 'link', t('showReport'));
    link.type = 'button';
    link.id = 'show-report';
    link.addEventListener('click', openReport);
    line.append(link);
  }
  status.append(line);

  if (errors.length) {
    const box = element('details', 'errors');
    box.open = true;
    box.append(element('summary', '', `${errors.length} ${t('sum.errors')}`));
    const list = element('ul');
    for (const text of errors) list.append(element('li', '', String(text)));
    box.append(list);
    status.append(box);
  }
}

async function afterImport(summary) {
  const config = state.config;
  if (!summary.cancelled) {
    if (config.open_photolab) {
      invoke('open_photolab', { folder: summary.folder })
        .catch((error) => addStatusLine(`PhotoLab : ${errorText(error)}`, 'bad'));
    }
    if (config.open_folder) {
      invoke('reveal_folder', { folder: summary.folder })
        .catch((error) => addStatusLine(errorText(error), 'bad'));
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
  eject.textContent = `${t('eject')} « ${lastPathPart(state.volume)} »`;
  eject.hidden = false;
}

function onDone(payload) {
  const summary = payload && typeof payload === 'object' ? payload : {};
  setBusy(false);
  state.lastSummary = summary;
  showSummary(summary);
  if (Array.isArray(summary.rows) && summary.rows.length) openReport();
  afterImport(summary);
}

function onFailed(payload) {
  setBusy(false);
  const message = typeof payload === 'string' ? payload : errorText(payload);
  setStatus(`${t('failed')} : ${message}`, 'bad');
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
    setStatus(errorText(error), 'bad');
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
    addStatusLine(`${t('ejectFailed')} : ${errorText(error)}`, 'bad');
  } finally {
    button.disabled = false;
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

// ---------------------------------------------------------------------------
// Report

function openReport() {
  const rows = (state.lastSummary && Array.isArray(state.lastSummary.rows)) ? state.lastSummary.rows : [];
  const counts = new Map();
  for (const row of rows) counts.set(row.status, (counts.get(row.status) || 0) + 1);
  const filter = $('report-filter');
  const all = element('option', '', `${t('all')} (${rows.length})`);
  all.value = 'all';
  const options = [all];
  for (const [status, n] of counts) {
    const option = element('option', '', `${t(`st.${status}`)} (${n})`);
    option.value = String(status);
    options.push(option);
  }
  filter.replaceChildren(...options);
  filter.selectedIndex = 0;
  renderReport();
  const report = $('report');
  report.hidden = false;
  report.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

// A path on one line: when it does not fit, it is cut at its beginning (the
// file name stays visible); the whole path is its tooltip.
function pathSpan(path, className) {
  const span = element('span', className ? `cut ${className}` : 'cut');
  if (path === null || path === undefined || path === '') return span;
  span.title = String(path);
  span.textContent = String(path);
  return span;
}

function renderReport() {
  const rows = (state.lastSummary && Array.isArray(state.lastSummary.rows)) ? state.lastSummary.rows : [];
  const wanted = $('report-filter').value || 'all';
  const body = document.createDocumentFragment();
  for (const row of rows) {
    if (wanted !== 'all' && row.status !== wanted) continue;
    const tr = element('tr');
    tr.dataset.status = String(row.status);

    const statusCell = element('td', 'c-status');
    statusCell.append(element('span', 'st-label', t(`st.${row.status}`)));
    if (row.removed === true) statusCell.append(element('span', 'tag', t('st.removed')));

    const sourceCell = element('td', 'c-path');
    sourceCell.append(pathSpan(row.src));

    const destinationCell = element('td', 'c-path');
    destinationCell.append(pathSpan(row.dst, 'dst'));
    if (row.detail != null) destinationCell.append(element('div', 'detail', String(row.detail)));
    if (row.reason != null) {
      // The reason and the wanted name on one line: the reason is cut at
      // its end, the name at its beginning; the whole line is the tooltip.
      const why = element('div', 'why');
      why.append(element('span', 'why-text', `${t(`why.${row.reason}`)} : `), pathSpan(row.wanted));
      why.title = why.textContent;
      destinationCell.append(why);
    }
    tr.append(statusCell, sourceCell, destinationCell);
    body.append(tr);
  }
  $('report-rows').replaceChildren(body);
}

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

function closeReport() {
  const button = $('close-report');
  $('report').hidden = true;
  rescueFocus(button);
}

// ---------------------------------------------------------------------------
// Help

// The program names its own version through the bridge; the page keeps no
// copy of it.
function versionText() {
  const version = window.trovana && window.trovana.version;
  return typeof version === 'string' ? `Trovana ${version}` : 'Trovana';
}

async function loadHelp() {
  const seq = ++state.helpSeq;
  let nodes;
  try {
    const html = await loadText(`help/${state.config.language}.html`);
    const doc = new DOMParser().parseFromString(html, 'text/html');
    for (const el of doc.querySelectorAll('script, style, link, meta, base, iframe, object, embed')) el.remove();
    nodes = [...doc.body.childNodes].map((node) => document.importNode(node, true));
  } catch (error) {
    console.error('help:', error);
    nodes = [document.createTextNode('\u2014')];
  }
  if (seq !== state.helpSeq) return;
  const content = $('help-content');
  content.replaceChildren(...nodes);
  for (const el of content.querySelectorAll('.app-version')) el.textContent = versionText();
  content.scrollTop = 0;
}

async function openHelp() {
  const help = $('help');
  if (help.hidden) state.helpReturnFocus = document.activeElement;
  await loadHelp();
  help.hidden = false;
  $('help-content').scrollTop = 0;
  $('help-close').focus();
}

function closeHelp() {
  const help = $('help');
  if (help.hidden) return;
  help.hidden = true;
  const back = state.helpReturnFocus;
  state.helpReturnFocus = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

// Keeps Tab inside the help panel while it is open.
function trapHelpFocus(event) {
  const focusable = [$('help-close'), $('help-content')];
  const index = focusable.indexOf(document.activeElement);
  event.preventDefault();
  const step = event.shiftKey ? -1 : 1;
  const next = index < 0 ? 0 : (index + step + focusable.length) % focusable.length;
  focusable[next].focus();
}

function onKeyDown(event) {
  if (event.key === 'F1') {
    event.preventDefault();
    openHelp();
    return;
  }
  if ($('help').hidden) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    closeHelp();
  } else if (event.key === 'Tab') {
    trapHelpFocus(event);
  }
}

// ---------------------------------------------------------------------------
// Editing

async function onLanguage() {
  const applied = await setLanguage($('lang').value);
  state.config.language = applied;
  $('lang').value = applied;
  if (!$('help').hidden) loadHelp();
  save();
  showPaths();
  updatePreview();
}

async function onChoose(key) {
  let folder;
  try {
    folder = await invoke('pick_folder');
  } catch (error) {
    setStatus(errorText(error), 'bad');
    return;
  }
  if (typeof folder !== 'string' || folder === '') return;
  state.config[key] = folder;
  save();
  showPaths();
  validate();
}

function onClearBackup() {
  state.config.backup_destination = null;
  save();
  showPaths();
  $('choose-backup_destination').focus();
}

function onTemplateInput(field) {
  state.config[field.id] = field.value;
  save();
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
  for (const panel of document.querySelectorAll('#form > details.panel')) {
    panel.addEventListener('toggle', () => revealPanel(panel));
  }
  $('report-filter').addEventListener('change', renderReport);
  $('close-report').addEventListener('click', closeReport);
  $('help-btn').addEventListener('click', openHelp);
  $('help-close').addEventListener('click', closeHelp);
  // Only a click pressed and released on the backdrop closes the help: a drag
  // that selects help text and ends outside the panel must not.
  let pressedOnBackdrop = false;
  $('help').addEventListener('pointerdown', (event) => {
    pressedOnBackdrop = event.target === event.currentTarget;
  });
  $('help').addEventListener('pointerup', (event) => {
    if (event.target !== event.currentTarget) pressedOnBackdrop = false;
  });
  $('help').addEventListener('click', (event) => {
    if (event.target === event.currentTarget && pressedOnBackdrop) closeHelp();
    pressedOnBackdrop = false;
  });
  document.addEventListener('keydown', onKeyDown);
}

function subscribe() {
  return Promise.all([
    listen('import-progress', (event) => onProgress(event && event.payload)),
    listen('import-done', (event) => onDone(event && event.payload)),
    listen('import-failed', (event) => onFailed(event && event.payload)),
  ]);
}

// ---------------------------------------------------------------------------
// Start of the page

async function startPage() {
  for (const id of ['app-version', 'app-credit']) $(id).textContent = versionText();
  let loaded = null;
  try {
    loaded = await invoke('load_config');
  } catch (error) {
    console.error('load_config:', errorText(error));
  }
  state.config = normalizeConfig(loaded);
  state.config.keywords = [];

  let installed = false;
  try {
    installed = (await invoke('photolab_installed')) === true;
  } catch (error) {
    installed = false;
  }
  if (!installed) {
    state.config.open_photolab = false;
    $('open_photolab').disabled = true;
    $('label-open_photolab').title = 'DxO PhotoLab ?';
    $('label-open_photolab').classList.add('disabled');
  }

  const wanted = state.config.language ? state.config.language : detectLanguage();
  state.config.language = await setLanguage(wanted);
  $('lang').value = state.config.language;

  fillForm();
  state.ready = true;
  updatePreview();
  validate();
  attachHandlers();
  await subscribe();
  document.documentElement.dataset.ready = 'true';
}

startPage();
