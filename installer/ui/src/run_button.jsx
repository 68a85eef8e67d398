// A button that starts a worker run. While a run lasts every such button is disabled but the one
// that started it: a disabled button would drop the keyboard's focus, so that one stays focusable
// where the user left it, marked busy and unavailable, and takes no activation until the run ends.
// A run that could not start shows its failure lines beside the button that started it, which they
// describe; the status region says them, so they are no live region of their own.
import { useRef } from 'preact/hooks';
import { RUN_STAGES } from './controller.js';

// The attributes of such a button: `held` when it is the one that started the run in progress.
export function runButtonState(busy, held) {
  if (!busy) return { disabled: false, 'aria-disabled': undefined, 'aria-busy': undefined };
  if (held) return { disabled: false, 'aria-disabled': 'true', 'aria-busy': 'true' };
  return { disabled: true, 'aria-disabled': undefined, 'aria-busy': undefined };
}

export const runFailureId = (run) => `run-failure-${run.serial}`;

// What a button drawn by `element` shows of the run record: whether it holds the run in progress,
// and the failure lines of its run that could not start (or null).
export function runButtonShows(busy, run, element) {
  const own = element !== null && run !== null && run.control !== null && run.control.element === element;
  return { held: busy && own, failure: own && run.stage === RUN_STAGES.FAILED ? run.failureLines : null };
}

// run: the controller's run record (or null); the button is the run's when it is drawn by the
// element whose press started it.
export function RunButton({ busy, run = null, class: className, onClick, children }) {
  const self = useRef(null);
  const { held, failure } = runButtonShows(busy, run, self.current);
  return (
    <>
      <button
        ref={self}
        class={className}
        {...runButtonState(busy, held)}
        aria-describedby={failure === null ? undefined : runFailureId(run)}
        onClick={(event) => {
          if (!held) onClick(event);
        }}
      >
        {children}
      </button>
      {failure !== null && (
        <span id={runFailureId(run)} class="run-failure">
          {failure.map((line) => (
            <span class="run-failure-line">{line}</span>
          ))}
        </span>
      )}
    </>
  );
}
