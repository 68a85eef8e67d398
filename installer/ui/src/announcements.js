// What the page's status region says, and when: a screen reader hears it politely, after what it
// is reading. It speaks of what changes away from the focus: a worker run's start (with what its
// button now shows) and end, a start that failed, the running screen's phase, the welcome screen's
// hint, a key report that arrives, a blocker that a check replaced by another, and a command copied
// (or not). Everything else a screen reader finds where the focus goes.
import { blockerKey } from './blocked_screen.jsx';
import { ACTION_FAILURE_HEADER, INSTALL_FAILURE_HEADER } from './controller.js';
import { normaliseScreen } from './documents.js';
import { keyStatusSummary } from './key_status_view.js';
import { WELCOME_HINT } from './welcome_screen.jsx';

// The texts, one builder each, so that tests and the components read the same words.
export const ANNOUNCEMENTS = Object.freeze({
  // label: the pressed button's text at the press; busyLabel: what it reads while the run lasts,
  // where that differs.
  runStarted: (label, busyLabel) => `Started: ${label}.${busyLabel === null ? '' : ` ${busyLabel}`}`,
  runEnded: (label) => `Finished: ${label}.`,
  // lines: the failure lines the run left in the log.
  runFailed: (label, lines) => `Could not start: ${label}. ${lines.join(' ')}`,
  phase: (phase) => `Installing — ${phase ?? ''}`,
  keyReport: (summary) =>
    `Key status: ${summary.ready ? 'ready' : 'action needed'}; ${summary.configured} of ${summary.total} keys configured.`,
  // headline: the new blocker's, after a check that changed the blocker.
  blocker: (headline) => `Still blocked: ${headline}`,
  commandCopied: () => 'Command copied to the clipboard.',
  copyFailed: () => 'Could not copy the command: select it in its block and copy it from there.',
});

// The failure lines that a run which could not start left at the end of the log, or none. Output
// lines keep their own line ending; the page's failure lines carry none.
function failureLines(log) {
  const last = log.length > 0 ? log[log.length - 1] : undefined;
  if (typeof last !== 'string' || last.endsWith('\n')) return null;
  if (last.startsWith(ACTION_FAILURE_HEADER)) return [last];
  const start = log.findLastIndex((line) => typeof line === 'string' && line.startsWith(INSTALL_FAILURE_HEADER));
  return start < 0 ? null : log.slice(start);
}

const sameLines = (a, b) => a.length === b.length && a.every((line, index) => line === b[index]);

// Follows the wizard's drawings and says what a screen reader should hear of each. `labelOf`
// gives a pressed button's text as it reads now, or null once it is no longer on the page.
export function createAnnouncer({ labelOf = (button) => (button.isConnected ? button.textContent : null) } = {}) {
  let pressed = null; // { button, label } of the button pressed last
  let run = null; // { button, label, log } for the run in progress: its button, and the log at its start
  let previous = null; // { snapshot, kind, phase } of the latest drawing

  function started(current) {
    run = pressed === null ? null : { ...pressed, log: current.snapshot.log };
    pressed = null;
    if (run === null) return null;
    const now = labelOf(run.button);
    const said = ANNOUNCEMENTS.runStarted(run.label, now !== null && now !== run.label ? now : null);
    const hint = current.kind === 'welcome' && current.snapshot.log.length === 0;
    return hint ? `${said} ${WELCOME_HINT}` : said;
  }

  function ended(current) {
    const ending = run;
    run = null;
    if (ending === null) return null;
    const failed = failureLines(current.snapshot.log);
    // A failure line left by an earlier run is no news of this one.
    const news = failed !== null && !sameLines(ending.log, current.snapshot.log);
    return news ? ANNOUNCEMENTS.runFailed(ending.label, failed) : ANNOUNCEMENTS.runEnded(ending.label);
  }

  return {
    // A button was pressed (by a click, or by the keyboard, which clicks it too).
    pressed(button) {
      const label = labelOf(button);
      if (label !== null) pressed = { button, label };
    },
    // The wizard has drawn `snapshot` (the controller's values) on a screen of `kind` with this
    // phase; gives the text to announce, or null. A drawing of the same values says nothing.
    drawn(snapshot, kind, phase) {
      if (previous !== null && previous.snapshot === snapshot) return null;
      const current = { snapshot, kind, phase };
      const said = [];
      if (previous === null) {
        previous = current;
        return null;
      }
      if (!previous.snapshot.busy && snapshot.busy) said.push(started(current));
      else if (previous.snapshot.busy && !snapshot.busy) said.push(ended(current));
      if (kind === 'running' && previous.kind === 'running' && phase !== previous.phase) {
        said.push(ANNOUNCEMENTS.phase(phase));
      }
      if (kind === 'blocked' && previous.kind === 'blocked') {
        const blocker = normaliseScreen(snapshot.screen);
        if (blockerKey(blocker) !== blockerKey(normaliseScreen(previous.snapshot.screen))) {
          said.push(ANNOUNCEMENTS.blocker(blocker.headline));
        }
      }
      if (snapshot.keyStatus !== previous.snapshot.keyStatus && snapshot.keyStatus !== null) {
        const summary = keyStatusSummary(snapshot.keyStatus);
        if (summary !== null) said.push(ANNOUNCEMENTS.keyReport(summary));
      }
      previous = current;
      const text = said.filter((part) => part !== null).join(' ');
      return text === '' ? null : text;
    },
  };
}
