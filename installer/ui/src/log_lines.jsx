// The lines of a log drawn inside its `pre`, one below the other, each line an element of its own
// that stays while the line stays: a new line is appended, never the whole text replaced, so that
// the accessibility bus carries each new line to a screen reader.
import { useRef } from 'preact/hooks';
import { keyLines } from './line_keys.js';

export function LogLines({ lines }) {
  // The keys of the drawing before: the lines' places in the document, not state of the log.
  const drawnKeys = useRef(null);
  const keyed = keyLines(drawnKeys.current, lines);
  drawnKeys.current = keyed;
  // Each line is a block of its own, not text in one run: the web view tells the accessibility bus of
  // a block that is added, but of no text or inline element added to a block it already shows.
  return keyed.keys.map((key, index) => (
    <div key={key} class="log-line">
      {lines[index]}
    </div>
  ));
}

// A right press leaves the focus where it is: moving it into a focusable block of text would clear
// a selection that begins outside it (the page's whole text, chosen with Ctrl+A) before the menu to
// copy it opens.
export function keepSelectionOnRightPress(event) {
  if (event.button === 2) event.preventDefault();
}
