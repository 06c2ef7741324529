// The folders checked as they are set: the back end's check_folders says
// what is wrong with each (a kind and, for a folder that cannot be written,
// the system's text); the field is marked, the message shown under it, and
// Import stays disabled until every folder is right. The import checks the
// folders again when it starts.
import { t, colon } from './i18n.js';
import { invoke, errorText } from './bridge.js';
import { $ } from './dom.js';

const FIELDS = ['source', 'destination', 'backup_destination'];

let problems = {};
let sequence = 0;

// Whether some folder is at fault.
export function folderAtFault() {
  return FIELDS.some((key) => problems[key]);
}

function problemText(problem) {
  const key = `err.${problem.kind}`;
  // A kind this page does not know is still said in its language.
  const label = t(key) === key ? t('err.other') : t(key);
  return problem.detail ? label + colon() + problem.detail : label;
}

// Shows the last answer in the current language.
export function showFolderProblems() {
  for (const key of FIELDS) {
    const problem = problems[key];
    const line = $(`${key}-problem`);
    line.textContent = problem ? problemText(problem) : '';
    line.hidden = !problem;
    $(key).classList.toggle('invalid', Boolean(problem));
    $(`choose-${key}`).setAttribute('aria-invalid', String(Boolean(problem)));
  }
}

function readProblem(value) {
  if (!value || typeof value !== 'object' || typeof value.kind !== 'string') return null;
  return { kind: value.kind, detail: typeof value.detail === 'string' ? value.detail : null };
}

// Checks the folders of `config`; `changed` is called once the answer is
// shown. Only the answer to the latest request is shown. A program that
// cannot check leaves every folder unmarked: the import checks them anyway.
export async function checkFolders(config, changed) {
  const mine = ++sequence;
  let reply = null;
  try {
    reply = await invoke('check_folders', {
      source: config.source || null,
      destination: config.destination || null,
      backup_destination: config.backup_destination || null,
    });
  } catch (error) {
    console.warn('check_folders:', errorText(error));
  }
  if (mine !== sequence) return;
  const next = {};
  for (const key of FIELDS) next[key] = reply && typeof reply === 'object' ? readProblem(reply[key]) : null;
  problems = next;
  showFolderProblems();
  changed();
}
