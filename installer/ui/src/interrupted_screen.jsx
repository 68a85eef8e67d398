// An unfinished install with no worker alive: resume it, here or in Terminal.

export function InterruptedScreen({ resumeCommand, onResume }) {
  return (
    <main>
      <h1>Install interrupted</h1>
      <p>
        The installer stopped before finishing (force-quit, reboot, or crash). Nothing is broken — the worker is
        idempotent and resumes where it left off.
      </p>
      <button class="primary" onClick={() => onResume()}>
        Resume install
      </button>
      <p class="muted">
        Equivalent terminal command: <code>{resumeCommand}</code>
      </p>
    </main>
  );
}
