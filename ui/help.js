// The help: the user guide of the current language in a modal panel, opened
// with the Help button or F1 and closed with its button, Escape or a click
// on the backdrop.
import { loadText } from './i18n.js';
import { $ } from './dom.js';
import { versionText } from './bridge.js';

let language = () => 'fr';
// Each load is numbered: only the answer of the latest one is shown.
let loadSeq = 0;
let returnFocus = null;

async function loadHelp() {
  const seq = ++loadSeq;
  let nodes;
  try {
    const html = await loadText(`help/${language()}.html`);
    const doc = new DOMParser().parseFromString(html, 'text/html');
    for (const el of doc.querySelectorAll('script, style, link, meta, base, iframe, object, embed')) el.remove();
    nodes = [...doc.body.childNodes].map((node) => document.importNode(node, true));
  } catch (error) {
    console.error('help:', error);
    nodes = [document.createTextNode('\u2014')];
  }
  if (seq !== loadSeq) return;
  const content = $('help-content');
  content.replaceChildren(...nodes);
  for (const el of content.querySelectorAll('.app-version')) el.textContent = versionText();
  content.scrollTop = 0;
}

async function openHelp() {
  const help = $('help');
  if (help.hidden) returnFocus = document.activeElement;
  await loadHelp();
  help.hidden = false;
  $('help-content').scrollTop = 0;
  $('help-close').focus();
}

function closeHelp() {
  const help = $('help');
  if (help.hidden) return;
  help.hidden = true;
  const back = returnFocus;
  returnFocus = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

// Keeps Tab inside the help panel while it is open.
function trapFocus(event) {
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
    trapFocus(event);
  }
}

// The page's language changed: an open help is shown again in it.
export function helpLanguageChanged() {
  if (!$('help').hidden) loadHelp();
}

// Attaches the help's controls and keys; currentLanguage() answers the
// language whose guide is shown.
export function attachHelp(currentLanguage) {
  language = currentLanguage;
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
