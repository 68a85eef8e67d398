// What the user wants to do: set up, restore or repair.
import { Heading } from './heading.jsx';

export const MODE_CHOICES = Object.freeze([
  {
    mode: 'fresh',
    title: 'Set up this Mac',
    detail:
      'A new machine. Installs the developer prerequisites, the verified restore packet, and the local dashboard. Nothing personal is copied.',
  },
  {
    mode: 'restore',
    title: 'Restore from a backup',
    detail:
      'Bring back an existing setup on this Mac. Secret values are never printed; you approve each one in 1Password as it is restored.',
  },
  {
    mode: 'repair',
    title: 'Repair an existing install',
    detail:
      'Something is missing or half-finished. Re-checks every step and fixes only what is broken; finished steps are skipped.',
  },
]);

const CHOICE_LIST_STYLE = { listStyle: 'none', padding: 0, margin: 0 };
const CHOICE_ITEM_STYLE = { marginBottom: '0.75rem' };
const CHOICE_BUTTON_STYLE = { display: 'block', width: '100%', textAlign: 'left', padding: '0.9rem 1rem' };
const CHOICE_TITLE_STYLE = { display: 'block', fontWeight: 'bold' };
const CHOICE_DETAIL_STYLE = { fontWeight: 400 };

// A choice's button is named by its title alone, its detail kept out of the name, and described by
// that detail. The list's roles are given outright: the web view takes a list drawn without
// markers for a mere panel.
export const choiceDetailId = (mode) => `mode-${mode}-detail`;

export function ModeScreen({ onChoose }) {
  return (
    <main>
      <Heading />
      <p>What would you like to do?</p>
      <ul style={CHOICE_LIST_STYLE} role="list">
        {MODE_CHOICES.map((choice) => (
          <li key={choice.mode} style={CHOICE_ITEM_STYLE} role="listitem">
            <button
              class="secondary"
              style={CHOICE_BUTTON_STYLE}
              aria-describedby={choiceDetailId(choice.mode)}
              onClick={() => onChoose(choice.mode)}
            >
              <strong style={CHOICE_TITLE_STYLE}>{choice.title}</strong>
              <span id={choiceDetailId(choice.mode)} class="muted" style={CHOICE_DETAIL_STYLE} aria-hidden="true">
                {choice.detail}
              </span>
            </button>
          </li>
        ))}
      </ul>
      <p class="muted">You can change this later; the installer is idempotent and safe to re-run.</p>
    </main>
  );
}
