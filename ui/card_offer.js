// The card offered as the source when the desktop mounts it: a bar at the
// top of the window ("Card EOS_DIGITAL inserted — import from it?") with its
// two answers, gone when the card is unmounted. The cards mounted now are
// kept for the folder picker, which opens on the newest one for the source.
import { t } from './i18n.js';
import { invoke, listen, errorText } from './bridge.js';
import { $, rescueFocus } from './dom.js';

// {name, root}, newest first.
let cards = [];
let offered = null;
let hooks = { use() {}, removed() {}, source: () => null };

function isCard(value) {
  return value !== null && typeof value === 'object' && typeof value.root === 'string' && value.root !== ''
    && typeof value.name === 'string';
}

function insideCard(path, root) {
  if (typeof path !== 'string' || path === '') return false;
  const base = root.endsWith('/') ? root : `${root}/`;
  return path === root || path.startsWith(base);
}

function render() {
  if (!offered) return;
  const name = offered.name !== '' ? offered.name : offered.root;
  // The French question mark stays with its word when the line wraps.
  $('card-text').textContent = t('cardInserted').replace('{name}', name).replace(/ ([?!:;])/g, '\u00A0$1');
}

function hide() {
  offered = null;
  const bar = $('card-bar');
  if (bar.hidden) return;
  const focused = bar.contains(document.activeElement) ? document.activeElement : null;
  bar.hidden = true;
  if (focused) rescueFocus(focused);
}

function onInserted(card) {
  if (!isCard(card)) return;
  cards = [card, ...cards.filter((known) => known.root !== card.root)];
  // The source is on this card already: nothing to offer.
  if (insideCard(hooks.source(), card.root)) return;
  offered = card;
  render();
  $('card-bar').hidden = false;
}

function onRemoved(payload) {
  if (!payload || typeof payload.root !== 'string') return;
  cards = cards.filter((card) => card.root !== payload.root);
  if (offered && offered.root === payload.root) hide();
  hooks.removed(payload.root);
}

function onUse() {
  if (!offered || $('card-use').disabled) return;
  const card = offered;
  hide();
  hooks.use(card);
}

// The roots of the cards mounted now, newest first.
export function cardRoots() {
  return cards.map((card) => card.root);
}

export function cardOfferLanguageChanged() {
  render();
}

// While an import runs the source stays as it is.
export function setCardOfferBusy(busy) {
  $('card-use').disabled = busy;
}

// use(card): the user took the card as the source; removed(root): a card
// was unmounted; source(): the source folder set now. Resolves once the
// events are subscribed to and the cards mounted already are known.
export async function attachCardOffer(given) {
  hooks = { ...hooks, ...given };
  $('card-use').addEventListener('click', onUse);
  $('card-dismiss').addEventListener('click', hide);
  await Promise.all([
    listen('card-inserted', (event) => onInserted(event && event.payload)),
    listen('card-removed', (event) => onRemoved(event && event.payload)),
  ]);
  try {
    const mounted = await invoke('cards');
    // Newest first: the program lists them in the order it found them.
    const known = Array.isArray(mounted) ? mounted.filter(isCard).reverse() : [];
    cards = [...cards, ...known.filter((card) => !cards.some((seen) => seen.root === card.root))];
  } catch (error) {
    console.warn('cards:', errorText(error));
  }
}
