// The chosen mode, the machine's gates and the start button, with an excerpt of the log once
// the worker speaks. The excerpt scrolls once it is long, so it takes the Tab key's focus; as a
// log it has a screen reader read out each line that arrives. `log` holds the lines that came
// while this screen has been up, so that a drawing of it anew adds no line already shown.
import { GateList } from './gate_list.jsx';
import { Heading } from './heading.jsx';
import { keepSelectionOnRightPress, LogLines } from './log_lines.jsx';
import { RunButton } from './run_button.jsx';

export const MODE_TEXTS = Object.freeze({
  fresh: {
    heading: 'Set up this Mac',
    body: 'Installs the developer prerequisites, the verified restore packet, and the local dashboard. Nothing personal is copied.',
    cta: 'Install Tessel Core',
  },
  restore: {
    heading: 'Restore from a backup',
    body: 'Brings back an existing setup on this Mac. Secret values are never printed; you approve each one in 1Password as it is restored.',
    cta: 'Restore Tessel Core',
  },
  repair: {
    heading: 'Repair an existing install',
    body: 'Re-checks every step and fixes only what is broken. Finished steps are skipped.',
    cta: 'Repair Tessel Core',
  },
});

export const LOG_EXCERPT_LINES = 30;
export const WELCOME_HINT =
  'Starting the install worker… If nothing appears within 15 seconds, quit and relaunch the installer.';

const HEADING_STYLE = { marginBottom: '0.25rem' };
const BACK_STYLE = { marginLeft: '0.5rem' };
const EXCERPT_STYLE = { maxHeight: '220px', overflow: 'auto' };

export function WelcomeScreen({ mode, gates, busy, run = null, log, onStart, onRescan, onBack }) {
  const texts = MODE_TEXTS[mode] ?? MODE_TEXTS.repair;
  return (
    <main>
      <Heading />
      <h2 style={HEADING_STYLE}>{texts.heading}</h2>
      <p>{texts.body}</p>
      <p>Live progress is shown for every step; when something needs you, you get exactly one action.</p>
      {gates.length > 0 && (
        <>
          <h2>Current machine state</h2>
          <GateList gates={gates} />
          <button class="secondary" onClick={() => onRescan()}>
            Re-scan
          </button>
        </>
      )}
      <RunButton class="primary" busy={busy} run={run} onClick={() => onStart()}>
        {busy ? 'Working…' : texts.cta}
      </RunButton>
      {!busy && (
        <button class="secondary" style={BACK_STYLE} onClick={() => onBack()}>
          Back
        </button>
      )}
      <p class="muted">The installer is idempotent — safe to re-run; finished steps are skipped.</p>
      {busy && log.length === 0 && (
        <p class="muted">{WELCOME_HINT}</p>
      )}
      {log.length > 0 && (
        <pre
          class="log"
          style={EXCERPT_STYLE}
          role="log"
          aria-label="recent installer output"
          tabIndex={0}
          onMouseDown={keepSelectionOnRightPress}
        >
          <LogLines lines={log.slice(-LOG_EXCERPT_LINES)} />
        </pre>
      )}
    </main>
  );
}
