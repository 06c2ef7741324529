// What an import did: the summary line in the status and the report, a
// table of every action that can be filtered by status. Keeps the last
// summary until the next one.
import { t, tn, colon, formatCount } from './i18n.js';
import { errorMessage } from './errors.js';
import { $, element, rescueFocus } from './dom.js';
import { setStatus } from './status.js';

const SEP = ' \u00B7 ';
const ERROR_LINE_SEP = ' \u2014 ';

let lastSummary = null;

const rows = () => (lastSummary ? lastSummary.rows : []);

// Shows a summary read by readSummary: the summary line, its errors, and the
// report when it has rows.
export function showSummary(summary) {
  lastSummary = summary;
  const line = element('div', 'status-line summary');
  line.append(element('strong', '', t(summary.cancelled ? 'sum.cancelled' : 'sum.done')));
  const parts = [`${formatCount(summary.imported)} ${tn('sum.imported', summary.imported)}`];
  for (const [key, n] of summary.counts) {
    if (n > 0) parts.push(`${formatCount(n)} ${tn(key, n)}`);
  }
  // Each part is kept whole on one line: the line breaks only between parts.
  for (const part of parts) line.append(SEP, element('span', 'part', part));
  if (summary.rows.length) {
    line.append(SEP);
    const link = element('button', 'link', t('showReport'));
    link.type = 'button';
    link.id = 'show-report';
    link.addEventListener('click', openReport);
    line.append(link);
  }
  const nodes = [line];

  const { errors } = summary;
  if (errors.length) {
    const box = element('details', 'errors');
    box.open = true;
    box.append(element('summary', '', `${formatCount(errors.length)} ${tn('sum.errors', errors.length)}`));
    const list = element('ul');
    for (const text of errors) list.append(element('li', '', errorLine(text)));
    box.append(list);
    nodes.push(box);
  }
  setStatus(nodes, errors.length ? 'bad' : 'good');
  if (summary.rows.length) openReport();
}

// An error line of the summary: the file's full path, " — " and the error,
// which is said in the page's language.
function errorLine(text) {
  const at = text.lastIndexOf(ERROR_LINE_SEP);
  if (at < 0) return errorMessage(text);
  return text.slice(0, at + ERROR_LINE_SEP.length) + errorMessage(text.slice(at + ERROR_LINE_SEP.length));
}

function openReport() {
  const counts = new Map();
  for (const row of rows()) counts.set(row.status, (counts.get(row.status) || 0) + 1);
  const filter = $('report-filter');
  const all = element('option', '', `${t('all')} (${rows().length})`);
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

export function hideReport() {
  $('report').hidden = true;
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

// A path without its extension: a keyword sidecar is named as its photo,
// with ".xmp".
function stem(path) {
  return String(path).replace(/\.[^./\\]*$/, '');
}

// The source of each photo by its destination's stem (the first of a pair).
function photosByStem() {
  const photos = new Map();
  for (const row of rows()) {
    if (!row.source || !row.destination || String(row.status).startsWith('xmp_')) continue;
    const key = stem(row.destination);
    if (!photos.has(key)) photos.set(key, row.source);
  }
  return photos;
}

function renderReport() {
  const wanted = $('report-filter').value || 'all';
  const photos = photosByStem();
  const body = document.createDocumentFragment();
  for (const row of rows()) {
    if (wanted !== 'all' && row.status !== wanted) continue;
    const tr = element('tr');
    tr.dataset.status = String(row.status);

    const statusCell = element('td', 'c-status');
    statusCell.append(element('span', 'st-label', t(`st.${row.status}`)));
    if (row.removed) statusCell.append(element('span', 'tag', t('st.removed')));
    // A photo without a capture date was named from its file time, which
    // may be the day the card was copied: worth a second look.
    if (row.dateSource === 'file_time') {
      const mark = element('span', 'tag file-time', t('st.fileTime'));
      mark.title = t('st.fileTimeHint');
      statusCell.append(mark);
    }

    const sourceCell = element('td', 'c-path');
    // A keyword sidecar has no source file: it is made from the keywords,
    // for the photo imported beside it when the report has it.
    if (row.source) {
      sourceCell.append(pathSpan(row.source));
    } else {
      const photo = row.destination ? photos.get(stem(row.destination)) : undefined;
      if (photo) {
        const line = element('div', 'why');
        line.append(element('span', 'why-text generated', `${t('src.keywordsFor')} `), pathSpan(photo));
        line.title = line.textContent;
        sourceCell.append(line);
      } else {
        sourceCell.append(element('span', 'generated', t('src.keywords')));
      }
    }

    const destinationCell = element('td', 'c-path');
    destinationCell.append(pathSpan(row.destination, 'dst'));
    if (row.detail != null) {
      const detail = element('div', 'detail', errorMessage(row.detail));
      detail.title = String(row.detail);
      destinationCell.append(detail);
    }
    if (row.reason != null) {
      // The reason and the wanted name on one line: the reason is cut at
      // its end, the name at its beginning; the whole line is the tooltip.
      const why = element('div', 'why');
      why.append(element('span', 'why-text', `${t(`why.${row.reason}`)}${colon()}`), pathSpan(row.wanted));
      why.title = why.textContent;
      destinationCell.append(why);
    }
    tr.append(statusCell, sourceCell, destinationCell);
    body.append(tr);
  }
  $('report-rows').replaceChildren(body);
}

function closeReport() {
  const button = $('close-report');
  hideReport();
  rescueFocus(button);
}

export function attachReport() {
  $('report-filter').addEventListener('change', renderReport);
  $('close-report').addEventListener('click', closeReport);
}
