// The page's only way to the program: the bridge object that the desktop
// program injects before the page runs, window.trovana, with
// invoke(command, args), listen(event, handler), the program's version and
// its default settings record.

export function invoke(command, args = {}) {
  try {
    return Promise.resolve(window.trovana.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// The bridge's listen answers with a promise that resolves once the
// subscription is in place; events sent before that are not delivered.
// Settles when the subscription is done (or has failed, which is logged).
export async function listen(event, handler) {
  try {
    await window.trovana.listen(event, handler);
  } catch (error) {
    console.error(`listen ${event}:`, error);
  }
}

// A rejection's text: the bridge rejects with the handler's text, but an
// Error or any other value is shown sensibly too.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// The program names its own version through the bridge; the page keeps no
// copy of it.
export function versionText() {
  const version = window.trovana && window.trovana.version;
  return typeof version === 'string' ? `Trovana ${version}` : 'Trovana';
}

// The program's default settings record, keys in declared order, as a copy
// the page may change. The page keeps no defaults of its own: without the
// program's record it cannot tell a complete record from a damaged one, so
// a missing record, or one without a key the page edits, is an error.
export function programDefaults(requiredKeys) {
  const given = window.trovana && window.trovana.defaults;
  if (given === null || typeof given !== 'object' || Array.isArray(given)) {
    throw new Error('the program gave no default settings (window.trovana.defaults)');
  }
  const defaults = JSON.parse(JSON.stringify(given));
  const missing = requiredKeys.filter((key) => !Object.prototype.hasOwnProperty.call(defaults, key));
  if (missing.length) throw new Error(`the program's default settings lack ${missing.join(', ')}`);
  return defaults;
}
