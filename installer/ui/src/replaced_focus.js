// A control whose name changes is drawn as a new element, since the web view tells the
// accessibility bus of a new element but of no name changed in place: a screen reader that keeps
// the names it has read would go on saying the old one. Where the user's focus was on the element
// replaced, the new one takes it, so the keyboard stays where it was and the new name is heard.
import { useLayoutEffect, useRef } from 'preact/hooks';

// The ref to give the element; keep the element's key changing with its name.
export function useFocusKeptOnReplacement() {
  const element = useRef(null);
  const hadFocus = useRef(false);
  // Read while the old element still stands: the drawing that replaces it takes its focus away.
  const current = element.current;
  hadFocus.current = current !== null && current.isConnected && current.ownerDocument.activeElement === current;
  useLayoutEffect(() => {
    const replacement = element.current;
    if (hadFocus.current && replacement !== null && replacement.ownerDocument.activeElement !== replacement) {
      replacement.focus();
      replacement.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
    hadFocus.current = false;
  });
  return element;
}
