// The fake desktop bridge, injected before the page's own script with
// page.addInitScript(installFakeBridge, options). It stands in for the
// program's window.trovana (invoke/listen) and for the native confirm/alert,
// records everything the page asks, and plays the replies and events the
// test sets through window.__fake.
//
// This function is serialised into the page: it must not use anything from
// its module scope.
export function installFakeBridge(options = {}) {
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  // The program's default settings record, which its bridge hands to the
  // page as window.trovana.defaults; the tests' own copy.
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

  // A small rendering of the naming templates with the fixed sample capture,
  // close enough to the back end's preview_path for the page's tests.
  function render(template, lang) {
    if (template.trim() === '') throw 'empty template';
    const sample = {
      YYYY: '2024', YY: '24', MM: '07', MMMM: lang === 'en' ? 'July' : 'Juillet', DD: '14',
      hh: '18', mm: '32', ss: '05', Make: 'NIKON CORPORATION', Model: 'NIKON D850',
      Lens: lang === 'en' ? 'Unknown' : 'Inconnu', Name: 'DSC_0042', Ext: 'NEF', seq: '001',
    };
    let out = '';
    let i = 0;
    while (i < template.length) {
      const open = template.indexOf('{', i);
      if (open < 0) {
        out += template.slice(i);
        break;
      }
      out += template.slice(i, open);
      const close = template.indexOf('}', open);
      if (close < 0) throw "missing '}'";
      const name = template.slice(open + 1, close).trim();
      const seq = /^seq:\+?(\d+)$/.exec(name);
      if (seq) out += '1'.padStart(Math.min(Math.max(Number(seq[1]), 1), 9), '0');
      else if (Object.prototype.hasOwnProperty.call(sample, name)) out += sample[name];
      else throw `unknown variable {${name}}`;
      i = close + 1;
    }
    return out;
  }

  function previewPath(args) {
    const folder = render(args.folder, args.lang);
    const filename = render(args.filename, args.lang);
    return (folder ? `${folder}/` : '') + `${filename}.NEF`;
  }

  // A card with nothing on it, the survey every page gets unless a test
  // sets one.
  const EMPTY_SURVEY = {
    photos: 0, videos: 0, sidecars: 0, files: 0, bytes: 0, present: 0, new: 0, ignored: 0, excluded: 0,
    first: null, last: null, days: [], groups: [],
  };
  let surveyId = 0;

  const fake = {
    calls: [],
    listeners: {},
    replies: {
      load_config: { value: { ...DEFAULT_CONFIG, ...(options.config || {}) } },
      photolab_installed: { value: options.photolab !== undefined ? options.photolab : true },
      preview_path: { preview: true },
      save_config: { value: null },
      pick_folder: { value: null },
      start_import: { value: null },
      cancel_import: { value: null },
      source_volume: { value: null },
      eject_volume: { value: null },
      reveal_folder: { value: null },
      open_photolab: { value: null },
      quit_app: { value: null },
      check_folders: { value: { source: null, destination: null, backup_destination: null } },
      cards: { value: [] },
      opened_folder: { value: null },
      survey: { survey: options.survey || EMPTY_SURVEY },
      cancel_survey: { value: null },
      survey_destinations: { value: null },
      ...(options.replies || {}),
    },
    pending: [],
    pendingListens: [],
    confirmAnswer: options.confirm !== undefined ? options.confirm : true,
    confirmCalls: [],
    alertCalls: [],

    // A reply for a command: {value}, {reject: text}, {defer: true} (held until
    // settle()), {preview: true} (the template rendering above), {survey:
    // record} (the survey command: its id, then survey-done with the record
    // a moment later; {survey: record, hold: true} leaves the event to the
    // test, which finds the id in lastSurveyId), or a list of
    // such replies used one per call (the last one repeats).
    setReply(command, reply) {
      this.replies[command] = reply;
    },
    emit(event, payload) {
      for (const handler of this.listeners[event] || []) handler({ event, id: 0, payload: clone(payload) });
    },
    callsOf(command) {
      return this.calls.filter((call) => call.command === command);
    },
    commands() {
      return this.calls.map((call) => call.command);
    },
    // Completes the subscriptions held back by the option deferListen.
    settleListens() {
      for (const entry of this.pendingListens.splice(0)) entry.resolve();
    },
    // Settles the oldest deferred call of a command.
    settle(command, outcome) {
      const index = this.pending.findIndex((entry) => entry.command === command);
      if (index < 0) throw new Error(`no pending ${command}`);
      const [entry] = this.pending.splice(index, 1);
      if (outcome && 'reject' in outcome) entry.reject(outcome.reject);
      else entry.resolve(clone(outcome ? outcome.value : null));
    },
  };

  function replyFor(command, args) {
    let reply = fake.replies[command];
    if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
    if (reply === undefined) return Promise.reject(`unknown command ${command}`);
    if (reply.defer) {
      return new Promise((resolve, reject) => fake.pending.push({ command, resolve, reject }));
    }
    if ('reject' in reply) return Promise.reject(reply.reject);
    if (reply.survey) {
      surveyId += 1;
      const id = surveyId;
      fake.lastSurveyId = id;
      // A task of its own, which a test's fake clock leaves running.
      if (!reply.hold) {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => fake.emit('survey-done', { id, survey: reply.survey });
        channel.port2.postMessage(null);
      }
      return Promise.resolve({ id });
    }
    if (reply.preview) {
      try {
        return Promise.resolve(previewPath(args));
      } catch (message) {
        return Promise.reject(message);
      }
    }
    return Promise.resolve(clone(reply.value));
  }

  window.trovana = {
    version: options.version || '0.1.0',
    // The option defaults replaces the record (null: the program gave none).
    defaults: clone(options.defaults !== undefined ? options.defaults : DEFAULT_CONFIG),
    // The desktop program says its window's title bar names the program.
    ...(options.windowTitled ? { windowTitled: true } : {}),
    invoke(command, args) {
      fake.calls.push({ command, args: clone(args), at: performance.now(), wall: Date.now() });
      return replyFor(command, args || {});
    },
    // Like the program's bridge, listen answers with a promise that resolves
    // once the subscription is in place. With the option deferListen the
    // subscriptions stay pending (and receive nothing) until settleListens().
    listen(event, handler) {
      const register = () => {
        (fake.listeners[event] = fake.listeners[event] || []).push(handler);
        return () => {
          fake.listeners[event] = fake.listeners[event].filter((h) => h !== handler);
        };
      };
      if (options.deferListen) {
        return new Promise((resolve) => fake.pendingListens.push({ event, resolve: () => resolve(register()) }));
      }
      return Promise.resolve(register());
    },
  };

  // The program replaces confirm with a native box answering asynchronously;
  // {promise: answer} imitates that, a plain boolean imitates a browser.
  fake.confirmAccepts = [];
  window.confirm = (message, accept) => {
    fake.confirmCalls.push(String(message));
    fake.confirmAccepts.push(accept === undefined ? null : String(accept));
    const answer = fake.confirmAnswer;
    if (answer && typeof answer === 'object' && 'promise' in answer) {
      return Promise.resolve().then(() => answer.promise);
    }
    return answer;
  };
  window.alert = (message) => {
    fake.alertCalls.push(String(message));
  };

  // Content-Security-Policy violations, for the test that the page obeys it.
  fake.cspViolations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    fake.cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  window.__fake = fake;
}
