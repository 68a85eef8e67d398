// What the page's status region says, and when: a screen reader hears it politely, after what it
// is reading. It speaks of what changes away from the focus: a worker run's start (with what its
// button now shows) and end, a start that failed, the running screen's phase, the welcome screen's
// hint, a key report that arrives, a blocker that a check replaced by another, and a command copied
// (or not). Everything else a screen reader finds where the focus goes.
import { blockerKey } from './blocked_screen.jsx';
import { RUN_STAGES } from './controller.js';
import { normaliseScreen } from './documents.js';
import { keyStatusSummary } from './key_status_model.js';
import { WELCOME_HINT } from './welcome_screen.jsx';

// The texts, one builder each, so that tests and the components read the same words.
export const ANNOUNCEMENTS = Object.freeze({
  // label: the pressed button's text at the press; busyLabel: what it reads while the run lasts,
  // where that differs.
  runStarted: (label, busyLabel) => `Started: ${label}.${busyLabel === null ? '' : ` ${busyLabel}`}`,
  runEnded: (label) => `Finished: ${label}.`,
  // lines: the failure lines of the run.
  runFailed: (label, lines) => `Could not start: ${label}. ${lines.join(' ')}`,
  phase: (phase) => `Installing — ${phase ?? ''}`,
  keyReport: (summary) =>
    `Key status: ${summary.ready ? 'ready' : 'action needed'}; ${summary.configured} of ${summary.total} keys configured.`,
  // headline: the new blocker's, after a check that changed the blocker.
  blocker: (headline) => `Still blocked: ${headline}`,
  commandCopied: () => 'Command copied to the clipboard.',
  copyFailed: () => 'Could not copy the command: select it in its block and copy it from there.',
});

// Follows the wizard's drawings and says what a screen reader should hear of each. A run is told
// from the controller's run record: its start, then its end or that it could not start, each once.
// Its control is what the page noted of the press that started it, { element, label }: the label
// is the text at the press, and `labelOf` gives the element's text as it reads now, or null once
// it is no longer on the page. A run that no press started is not told.
export function createAnnouncer({
  labelOf = (element) => (element.isConnected ? element.textContent : null),
} = {}) {
  let told = null; // { serial, stage } of the run last told
  let previous = null; // { snapshot, kind, phase } of the latest drawing

  function started(current, control) {
    const now = labelOf(control.element);
    const said = ANNOUNCEMENTS.runStarted(control.label, now !== null && now !== control.label ? now : null);
    const hint = current.kind === 'welcome' && current.snapshot.screenLog.length === 0;
    return hint ? `${said} ${WELCOME_HINT}` : said;
  }

  // What the drawing says of the run record, told or not before.
  function ofRun(current) {
    const run = current.snapshot.run ?? null;
    if (run === null || run.control === null) return null;
    const fresh = told === null || told.serial !== run.serial;
    if (!fresh && told.stage === run.stage) return null;
    const wasActive = !fresh && (told.stage === RUN_STAGES.STARTING || told.stage === RUN_STAGES.RUNNING);
    told = { serial: run.serial, stage: run.stage };
    switch (run.stage) {
      case RUN_STAGES.FAILED:
        return ANNOUNCEMENTS.runFailed(run.control.label, run.failureLines);
      case RUN_STAGES.ENDED:
        return fresh || wasActive ? ANNOUNCEMENTS.runEnded(run.control.label) : null;
      default:
        return fresh ? started(current, run.control) : null;
    }
  }

  return {
    // The wizard has drawn `snapshot` (the controller's values) on a screen of `kind` with this
    // phase; gives the text to announce, or null. A drawing of the same values says nothing.
    drawn(snapshot, kind, phase) {
      if (previous !== null && previous.snapshot === snapshot) return null;
      const current = { snapshot, kind, phase };
      if (previous === null) {
        // What stands on the page as it opens is read where the focus goes, not told.
        const run = snapshot.run ?? null;
        if (run !== null) told = { serial: run.serial, stage: run.stage };
        previous = current;
        return null;
      }
      const said = [ofRun(current)];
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
