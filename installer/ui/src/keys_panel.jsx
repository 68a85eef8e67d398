// The API keys panel: which keys the agent stack needs, which are configured, and the three steps
// that supply the missing ones. Its values of its own are whether the optional tier shows and
// which keys' steps are open; each starts off whenever its part is mounted anew and survives
// redrawings while it stays mounted. A heading or control whose name changes is drawn anew (its
// key changes with the name), so that a screen reader hears the new name.
import { useId, useState } from 'preact/hooks';
import { keyStatusModel } from './key_status_model.js';
import { useFocusKeptOnReplacement } from './replaced_focus.js';
import { RunButton } from './run_button.jsx';
import { StepText } from './step_text.jsx';

export const RESTORE_KEYS_FLAGS = '--restore-keys';
// The optional tier, which the switch below the tiers shows and hides.
export const OPTIONAL_TIER_ID = 'optional-keys';
export const STEPS_LABEL = 'Show me how — step by step';

// The name of a key's link: its visible words first, then the key it gets.
export const keyLinkName = (name) => `get key for ${name}`;

// A key's steps behind a switch that a screen reader hears as a button that expands them.
function KeySteps({ steps }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  return (
    <div class="key-steps">
      <button
        type="button"
        class="secondary"
        aria-expanded={open ? 'true' : 'false'}
        aria-controls={id}
        onClick={() => setOpen(!open)}
      >
        {STEPS_LABEL}
      </button>
      <ol id={id} hidden={!open}>
        {steps.map((step) => (
          <li>
            <StepText text={step} />
          </li>
        ))}
      </ol>
    </div>
  );
}

function KeyItem({ row }) {
  return (
    <li>
      {row.glyph} <code>{row.name}</code>
      {' — '}
      {row.what}
      {row.getLink && (
        <>
          {' · '}
          <a href={row.getHref} target="_blank" rel="noreferrer" aria-label={keyLinkName(row.name)}>
            get key
          </a>
        </>
      )}
      {row.steps && <KeySteps steps={row.steps} />}
    </li>
  );
}

export function KeysPanel({ status, busy, run = null, onRunWorker, onRefreshStatus }) {
  const [showOptional, setShowOptional] = useState(false);
  const toggle = useFocusKeptOnReplacement();
  const model = keyStatusModel(status, showOptional);
  if (!model) {
    return (
      <section class="keys-panel" key="unchecked">
        <h2>API keys</h2>
        <p>Check which keys this stack needs and which are already configured.</p>
        <RunButton busy={busy} run={run} onClick={() => onRefreshStatus()}>
          {busy ? 'Checking…' : 'Check key status'}
        </RunButton>
      </section>
    );
  }
  const toggleLabel = showOptional ? 'Hide optional integrations' : 'Show optional integrations';
  return (
    <section class="keys-panel" key="report">
      <h2 key={model.heading}>{model.heading}</h2>
      {model.warn && (
        <p class="warn">
          {'The agent cannot answer prompts yet: add '}
          <strong>any one</strong>
          {' of the keys under “Required” below. Recommended: OPENROUTER_API_KEY (one key, 300+ models).'}
        </p>
      )}
      <div class="keys-instructions">
        <h3>Step 1 — get your keys</h3>
        <p>Each key below links to the provider page where you create it. Only “Required” is mandatory.</p>
        <h3>Step 2 — put them in 1Password</h3>
        <ol>
          <li>Open 1Password and sign in.</li>
          <li>
            {'Create a vault named exactly '}
            <code>{model.vaultName}</code>
            {' (skip if it exists).'}
          </li>
          <li>
            {'For each key: add an item (type “API Credential”), set the item '}
            <strong>title</strong>
            {' to the key name exactly as shown (e.g. '}
            <code>OPENROUTER_API_KEY</code>
            {'), paste the secret into the credential/password field.'}
          </li>
          <li>Enable the CLI: 1Password → Settings → Developer → “Integrate with 1Password CLI”.</li>
        </ol>
        <h3>Step 3 — pull them in</h3>
        <RunButton busy={busy} run={run} onClick={() => onRunWorker(RESTORE_KEYS_FLAGS)}>
          {busy ? 'Checking 1Password…' : "I've added my keys — check now"}
        </RunButton>
        <p class="muted">Reads your vault locally; key values never appear on screen or in logs.</p>
      </div>
      {model.tiers.map((tier) => (
        <div class="keys-tier" id={tier.optional ? OPTIONAL_TIER_ID : undefined}>
          <h3>{tier.heading}</h3>
          <ul>
            {tier.keys.map((row) => (
              <KeyItem row={row} />
            ))}
          </ul>
        </div>
      ))}
      <button
        key={toggleLabel}
        ref={toggle}
        class="secondary"
        aria-expanded={showOptional ? 'true' : 'false'}
        aria-controls={model.tiers.some((tier) => tier.optional) ? OPTIONAL_TIER_ID : undefined}
        onClick={() => setShowOptional(!showOptional)}
      >
        {toggleLabel}
      </button>
      <RunButton class="secondary" busy={busy} run={run} onClick={() => onRefreshStatus()}>
        Re-check status
      </RunButton>
    </section>
  );
}
