// A button that starts a worker run. While a run lasts every such button is disabled but the one
// that started it: a disabled button would drop the keyboard's focus, so that one stays focusable
// where the user left it, marked busy and unavailable, and takes no activation until the run ends.
import { useRef } from 'preact/hooks';

// The attributes of such a button: `held` when it is the one that started the run in progress.
export function runButtonState(busy, held) {
  if (!busy) return { disabled: false, 'aria-disabled': undefined, 'aria-busy': undefined };
  if (held) return { disabled: false, 'aria-disabled': 'true', 'aria-busy': 'true' };
  return { disabled: true, 'aria-disabled': undefined, 'aria-busy': undefined };
}

// origin: the page's element of the button that started the run (or null); a button is held when
// it is drawn by the element that was pressed.
export function RunButton({ busy, origin = null, class: className, onClick, children }) {
  const self = useRef(null);
  const held = busy && origin !== null && self.current === origin;
  return (
    <button
      ref={self}
      class={className}
      {...runButtonState(busy, held)}
      onClick={(event) => {
        if (!held) onClick(event);
      }}
    >
      {children}
    </button>
  );
}
