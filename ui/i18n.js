// Localization of the page: message tables looked up by key,
// applied to the elements marked data-i18n, data-i18n-placeholder and
// data-i18n-title, and re-used for the texts the page builds at run time.

// Supported languages, in order; the first is the fallback.
export const LANGUAGES = ['fr', 'en'];
export const FALLBACK = 'fr';

let table = {};
let current = FALLBACK;

function supported(code) {
  return LANGUAGES.includes(code) ? code : FALLBACK;
}

// The system's preferred language (the web view's), reduced to a supported code:
// "en-GB" gives "en", "de-DE" gives "fr".
export function detectLanguage() {
  const tag = navigator.language || (navigator.languages && navigator.languages[0]) || FALLBACK;
  return supported(String(tag).slice(0, 2).toLowerCase());
}

// The current table's text for a key; a key the table lacks shows itself.
export function t(key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

class HttpError extends Error {}

function requestText(url) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', url);
    request.onload = () => {
      // A custom scheme may answer without an HTTP status (0).
      if (request.status === 200 || (request.status === 0 && request.responseText !== '')) {
        resolve(request.responseText);
      } else {
        reject(new HttpError(`${url}: ${request.status}`));
      }
    };
    request.onerror = () => reject(new Error(`${url}: cannot be read`));
    request.send();
  });
}

// Reads one of the page's own files by a path relative to the page. Some web
// views refuse fetch() on a custom scheme; XMLHttpRequest is tried then.
export async function loadText(path) {
  const url = new URL(path, import.meta.url);
  try {
    const response = await fetch(url);
    if (!response.ok) throw new HttpError(`${url}: ${response.status}`);
    return await response.text();
  } catch (error) {
    if (error instanceof HttpError) throw error;
    return requestText(url.href);
  }
}

async function loadTable(code) {
  const data = JSON.parse(await loadText(`i18n/${code}.json`));
  if (data === null || typeof data !== 'object' || Array.isArray(data)) {
    throw new Error(`i18n/${code}.json: not a message table`);
  }
  return data;
}

// Fills every marked element under root with the texts of the current table.
export function applyTexts(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) {
    el.textContent = t(el.dataset.i18n);
  }
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) {
    el.placeholder = t(el.dataset.i18nPlaceholder);
  }
  for (const el of root.querySelectorAll('[data-i18n-title]')) {
    el.title = t(el.dataset.i18nTitle);
  }
  // An extra marker beside the text ones: the accessible name of icon-only buttons ("×").
  for (const el of root.querySelectorAll('[data-i18n-label]')) {
    el.setAttribute('aria-label', t(el.dataset.i18nLabel));
  }
}

// Applies a language and returns the code actually applied. When its table
// cannot be loaded the current table is emptied, so that every text shows
// its key rather than a text of another language.
export async function setLanguage(code) {
  const applied = supported(code);
  try {
    table = await loadTable(applied);
  } catch (error) {
    console.error('i18n:', error);
    table = {};
  }
  current = applied;
  document.documentElement.lang = applied;
  applyTexts();
  return applied;
}

// The language whose table is applied.
export function language() {
  return current;
}

// The text for a count: the key's plural form for `n` in the current
// language ("sum.imported.one", "sum.imported.other"), the key itself when
// the table has no plural forms of it. French takes the singular for 0 and 1.
export function tn(key, n) {
  const form = new Intl.PluralRules(current).select(Number(n));
  for (const candidate of [`${key}.${form}`, `${key}.other`]) {
    if (Object.prototype.hasOwnProperty.call(table, candidate)) return table[candidate];
  }
  return t(key);
}

// A count written in the current language ("1,234", "1 234").
export function formatCount(n) {
  return new Intl.NumberFormat(current, { maximumFractionDigits: 0 }).format(Number(n) || 0);
}

// "1.4 GB" in English, "1,4 Go" in French: binary multiples, one decimal
// from the kilobyte up, a no-break space before the unit.
export function formatBytes(bytes) {
  const units = (table['units.bytes'] || 'B KB MB GB TB').split(' ');
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : 1;
  const number = new Intl.NumberFormat(current, { minimumFractionDigits: digits, maximumFractionDigits: digits })
    .format(value);
  return `${number}\u00A0${units[unit]}`;
}

// The separator between a label and what it introduces: " : " in French,
// ": " in English.
export function colon() {
  return Object.prototype.hasOwnProperty.call(table, 'colon') ? table.colon : ': ';
}
