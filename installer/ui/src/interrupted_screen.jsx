// An unfinished install with no worker alive: resume it, here or in Terminal.
import { RunButton } from './run_button.jsx';

export function InterruptedScreen({ resumeCommand, busy = false, run = null, onResume }) {
  return (
    <main>
      <h1>Install interrupted</h1>
      <p>
        The installer stopped before finishing (force-quit, reboot, or crash). Nothing is broken — the worker is
        idempotent and resumes where it left off.
      </p>
      <RunButton class="primary" busy={busy} run={run} onClick={() => onResume()}>
        Resume install
      </RunButton>
      <p class="muted">
        Equivalent terminal command: <code>{resumeCommand}</code>
      </p>
    </main>
  );
}
