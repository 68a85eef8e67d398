// The worker's output, following its newest line. As a log, it has a screen reader read out each
// line that arrives; it takes the Tab key's focus, so that the keyboard can scroll it (and so that
// the running screen, which has no button, has a place for the keyboard at all).
import { useLayoutEffect, useRef } from 'preact/hooks';
import { keepSelectionOnRightPress, LogLines } from './log_lines.jsx';

export function LogPane({ lines }) {
  const pane = useRef(null);
  // A new list of lines moves the pane to its end, also when the user has scrolled up; a drawing
  // with the same list leaves it where it is.
  useLayoutEffect(() => {
    const element = pane.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [lines]);
  return (
    <pre
      ref={pane}
      class="log-pane"
      role="log"
      aria-label="installer log"
      tabIndex={0}
      onMouseDown={keepSelectionOnRightPress}
    >
      <LogLines lines={lines} />
    </pre>
  );
}
