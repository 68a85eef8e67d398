// The worker needs the user to do exactly one thing.
import { CopyCommandBlock } from './copy_command_block.jsx';
import { GateList } from './gate_list.jsx';

export const SETTINGS_COMMAND_PREFIX = "open 'x-apple.systempreferences:";

// The settings link of a command that opens a settings pane, or null for any other command. The
// word open, the blank and the opening apostrophe go, and so does the last character.
export function settingsLink(command) {
  return command.startsWith(SETTINGS_COMMAND_PREFIX) ? command.slice(6, -1) : null;
}

// What names a blocker: a check whose result changes it draws the screen anew (the focus goes to the
// new heading and the status region says it), so that a screen reader hears no name of the old one.
export const blockerKey = (screen) => JSON.stringify([screen.id, screen.headline]);

// onCopied(done): whether the command to copy reached the clipboard.
export function BlockedScreen({ id, headline, message, command, label, gates, onCheckAgain, onOpen, onCopied }) {
  const link = settingsLink(command);
  return (
    <main>
      <h1 class="blocked-h">{headline}</h1>
      <p>{message}</p>
      {link !== null ? (
        <button key={label} class="primary" onClick={() => onOpen(link)}>
          {label}
        </button>
      ) : (
        <CopyCommandBlock command={command} onCopied={onCopied} />
      )}
      <GateList gates={gates} />
      <button class="secondary" onClick={() => onCheckAgain()}>
        Check again
      </button>
      <p class="muted">
        Blocker id: {id}. Complete the action above, then Check again — do not re-run the blocked command in a loop.
      </p>
      <p class="muted">
        If you are stuck, send the audit report: <code>~/.qvor-core/INSTALL_REPORT.txt</code>
      </p>
    </main>
  );
}
