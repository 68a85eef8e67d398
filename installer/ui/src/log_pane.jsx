// The worker's output, following its newest line.
import { useLayoutEffect, useRef } from 'preact/hooks';

export function LogPane({ lines }) {
  const pane = useRef(null);
  // A new list of lines moves the pane to its end, also when the user has scrolled up; a drawing
  // with the same list leaves it where it is.
  useLayoutEffect(() => {
    const element = pane.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [lines]);
  return (
    <pre ref={pane} class="log-pane" aria-label="installer log">
      {lines.join('\n')}
    </pre>
  );
}
