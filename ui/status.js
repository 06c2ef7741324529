// The status line at the bottom of the window: one line that says what the
// page is doing or what went wrong, and lines added below it.
import { $, element } from './dom.js';

// Replaces the status with one line of text (none when text is null), or
// with the given nodes.
export function setStatus(content, tone = '') {
  const status = $('status');
  status.className = tone ? `status ${tone}` : 'status';
  status.replaceChildren();
  if (content === undefined || content === null) return;
  if (Array.isArray(content)) status.append(...content);
  else status.append(element('div', 'status-line', content));
}

export function addStatusLine(text, tone = '') {
  $('status').append(element('div', tone ? `status-line added ${tone}` : 'status-line added', text));
}
