// The worker's prerequisite checks: one row a gate, its mark and its label.

export const GATE_LABELS = Object.freeze({
  'xcode-tools': 'Apple Command Line Tools',
  'homebrew-path': 'Homebrew',
  '1password-app': '1Password app',
  '1password-cli': '1Password CLI',
  '1password-auth': '1Password sign-in',
  'github-cli': 'GitHub CLI',
  'github-auth': 'GitHub sign-in',
  'docker-cli': 'Docker CLI',
  'orbstack-runtime': 'Docker runtime (OrbStack)',
});

const GATE_MARKS = { pass: '\u2713', fail: '\u2717' };
const OTHER_GATE_MARK = '\u00b7';

export function gateLabel(id) {
  return Object.hasOwn(GATE_LABELS, id) ? GATE_LABELS[id] : id;
}

export function gateMark(status) {
  return Object.hasOwn(GATE_MARKS, status) ? GATE_MARKS[status] : OTHER_GATE_MARK;
}

// gates: records with a text id and a text status. An empty list draws nothing. Its roles are
// given outright: the web view takes a list drawn without markers for a mere panel.
export function GateList({ gates }) {
  if (gates.length === 0) return null;
  return (
    <ul class="gates" role="list">
      {gates.map((gate, index) => (
        <li key={index} class={`gate gate-${gate.status}`} role="listitem">
          <span class="gate-dot">{gateMark(gate.status)}</span>
          {gateLabel(gate.id)}
        </li>
      ))}
    </ul>
  );
}
