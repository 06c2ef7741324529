// The program's errors said in the page's language. The program names each
// of its own errors by a fixed English text (the import checks, the template
// errors, the failures of one file), sometimes followed by the system's own
// text; that fixed text is the error's kind. This table reads a text into its
// kind, the message key that says it, and the system's text kept as a detail.
// A text of no known kind (the system's own message, a new error) is said
// with a general label in the page's language, the text itself as detail.
import { t, colon } from './i18n.js';

// Kinds whose whole text is fixed: the text, then its message key.
const EXACT = new Map([
  // Import checks.
  ['no source', 'err.no_source'],
  ['no destination', 'err.no_destination'],
  ['destination is inside source', 'err.destination_inside_source'],
  ['backup is inside source', 'err.backup_inside_source'],
  ['backup is inside destination', 'err.backup_inside_destination'],
  ['destination is inside backup', 'err.destination_inside_backup'],
  ['source not found', 'err.source_not_found'],
  ['source cannot be read', 'err.source_unreadable'],
  // Template errors.
  ["missing '}'", 'err.missing_brace'],
  ['empty template', 'err.empty_template'],
  // The failures of one file.
  ['checksum mismatch', 'err.checksum_mismatch'],
  ['source ended early', 'err.source_ended'],
  ['source changed during the copy', 'err.source_changed'],
  ['destination exists', 'err.destination_exists'],
  ['different file exists', 'err.different_file_exists'],
  ['not a regular file', 'err.not_regular_file'],
  ['no parent', 'err.no_parent'],
  // Commands.
  ['busy', 'err.busy'],
  ['path contains invalid UTF-8 characters', 'err.invalid_path'],
  ['DxO PhotoLab not found', 'err.photolab_not_found'],
]);

// Kinds whose text is a fixed beginning followed by the system's text.
const WITH_DETAIL = [
  ['destination cannot be written: ', 'err.destination_unwritable'],
  ['backup cannot be written: ', 'err.backup_unwritable'],
];

// The template an import check names, with the label of its field.
const TEMPLATE_LABELS = [
  ['folder: ', 'folderTemplate'],
  ['filename: ', 'filenameTemplate'],
  ['video: ', 'videoTemplate'],
];

// What a file error happened to: its copy (no prefix), its backup copy, or
// the deletion of its original.
const STEPS = [
  ['backup: ', 'err.step_backup'],
  ['remove source: ', 'err.step_remove_source'],
];

// The parts of a file found changed after it was copied.
const CHANGES = new Map([
  ['file identity', 'chg.identity'],
  ['size', 'chg.size'],
  ['modification time', 'chg.modified'],
  ['change time', 'chg.changed'],
  ['content', 'chg.content'],
]);
const CHANGED_SINCE_COPY = 'changed since it was copied: ';

const UNKNOWN_VARIABLE = /^unknown variable \{(.*)\}$/s;

// An error text read into {kind, text, detail}: kind is the message key of
// the error's kind ("err.other" when unknown), text the whole message in the
// page's language, detail the system's own text it carries, if any.
export function describeError(raw) {
  const message = String(raw ?? '');
  const key = EXACT.get(message);
  if (key) return { kind: key, text: t(key), detail: null };

  const variable = UNKNOWN_VARIABLE.exec(message);
  if (variable) {
    return { kind: 'err.unknown_variable', text: t('err.unknown_variable').replace('{name}', `{${variable[1]}}`), detail: null };
  }
  for (const [prefix, kindKey] of WITH_DETAIL) {
    if (message.startsWith(prefix)) {
      const detail = message.slice(prefix.length);
      return { kind: kindKey, text: t(kindKey) + colon() + detail, detail };
    }
  }
  if (message.startsWith(CHANGED_SINCE_COPY)) {
    const parts = message.slice(CHANGED_SINCE_COPY.length).split(', ')
      .map((part) => (CHANGES.has(part) ? t(CHANGES.get(part)) : part));
    return { kind: 'err.changed_since_copy', text: t('err.changed_since_copy') + colon() + parts.join(', '), detail: null };
  }
  for (const [prefix, labelKey] of TEMPLATE_LABELS) {
    if (message.startsWith(prefix)) {
      const inner = describeError(message.slice(prefix.length));
      return { ...inner, text: `${t('templateError')} (${t(labelKey)})${colon()}${inner.text}` };
    }
  }
  for (const [prefix, stepKey] of STEPS) {
    if (message.startsWith(prefix)) {
      const inner = describeError(message.slice(prefix.length));
      return { ...inner, text: t(stepKey) + colon() + inner.text };
    }
  }
  return { kind: 'err.other', text: message === '' ? t('err.other') : t('err.other') + colon() + message, detail: message };
}

// The error's whole message in the page's language.
export function errorMessage(raw) {
  return describeError(raw).text;
}

// The texts every kind above is said by, for the tests of the tables.
export function errorKeysForTesting() {
  return [...EXACT.values(), 'err.unknown_variable', ...WITH_DETAIL.map(([, key]) => key),
    'err.changed_since_copy', ...CHANGES.values(), ...STEPS.map(([, key]) => key), 'err.other',
    // The kinds of the folder checks made while the user sets them (checks.js).
    'err.same_folder', 'err.backup_same_as_source', 'err.backup_same_as_destination', 'err.not_a_folder'];
}
