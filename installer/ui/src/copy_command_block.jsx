// A command for the user to run, between brackets, with a button that copies the bare command.
// A long command scrolls sideways in its block, which therefore takes the Tab key's focus.
import { keepSelectionOnRightPress } from './log_lines.jsx';

export const COPY_LABEL = 'COPY ONLY THE COMMAND BETWEEN THE BRACKETS';

// Nothing waits for the clipboard; the promise tells whether the write was done, and a refusal (or
// a web view without the API) shows nothing: the command stays selectable in its block.
export async function copyToClipboard(text) {
  const clipboard = typeof navigator === 'undefined' ? undefined : navigator.clipboard;
  if (!clipboard || typeof clipboard.writeText !== 'function') return false;
  try {
    await clipboard.writeText(text);
    return true;
  } catch {
    // An API that throws at once is as good as none.
    return false;
  }
}

// onCopied(done): told, once the clipboard has answered, whether the command was copied, so that a
// screen reader can hear it.
export function CopyCommandBlock({ command, onCopied = () => {} }) {
  return (
    <div class="cmd-block">
      <div class="cmd-label">{COPY_LABEL}</div>
      <pre role="region" aria-label="command to copy" tabIndex={0} onMouseDown={keepSelectionOnRightPress}>
        {`[\n${command}\n]`}
      </pre>
      <button onClick={() => copyToClipboard(command).then(onCopied)}>Copy command</button>
    </div>
  );
}
