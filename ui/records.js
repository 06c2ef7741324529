// The import's records as the program sends them, the payloads of the events
// import-progress and import-done, read into the page's own fields. Their
// JSON keys are written here and nowhere else in the page.

function count(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function object(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

// The summary's counts shown after the number imported, in this order, with
// their message keys.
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

// An import-progress payload.
export function readProgress(payload) {
  const p = object(payload);
  return {
    doneFiles: count(p.done_files),
    totalFiles: count(p.total_files),
    doneBytes: count(p.done_bytes),
    totalBytes: count(p.total_bytes),
    current: p.current ? String(p.current) : '',
  };
}

// One row of the report: what was done with one source file.
function readRow(payload) {
  const r = object(payload);
  return {
    status: r.status,
    source: r.src,
    destination: r.dst,
    removed: r.removed === true,
    detail: r.detail,
    reason: r.reason,
    wanted: r.wanted,
    dateSource: r.date_source,
  };
}

// An import-done payload. imported counts every file that reached the
// library; counts pairs each message key of SUMMARY_PARTS with its number.
export function readSummary(payload) {
  const s = object(payload);
  return {
    cancelled: Boolean(s.cancelled),
    imported: count(s.copied) + count(s.renamed) + count(s.overwritten),
    counts: SUMMARY_PARTS.map(([field, key]) => [key, count(s[field])]),
    errors: Array.isArray(s.errors) ? s.errors.map(String) : [],
    rows: Array.isArray(s.rows) ? s.rows.map(readRow) : [],
    folder: s.folder,
  };
}
