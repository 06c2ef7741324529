// Small helpers on the page's document, shared by its modules.

export const $ = (id) => document.getElementById(id);

export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Keeps keyboard focus somewhere useful when the focused control disappears.
export function rescueFocus(from) {
  if (document.activeElement !== from && document.activeElement !== document.body) return;
  for (const id of ['start', 'quit']) {
    const el = $(id);
    if (!el.hidden && !el.disabled) {
      el.focus();
      return;
    }
  }
}
