// The tool integrations panel: each known tool of the stack with its status and, while it is not
// ready, its one action; around the list the runs that check, complete and connect the whole stack.
// A heading or control whose name changes is drawn anew (its key changes with the name), so that a
// screen reader hears the new name; busy labels are said by the status region instead.
import { asRecord, asText } from './documents.js';
import { integrationRows } from './integration_rows.js';
import { RESTORE_KEYS_FLAGS } from './keys_panel.jsx';
import { RunButton } from './run_button.jsx';

const VERIFY_STACK_FLAGS = '--verify-stack';
// No companion named: all of them.
const ALL_COMPANIONS_FLAGS = '--companions';
const CONNECT_STACK_FLAGS = '--connect-stack';

const ROW_STYLE = { marginBottom: '8px' };

// The counts are shown as the document writes them: a number or a text, else nothing.
function shownCount(value) {
  return typeof value === 'number' ? String(value) : asText(value);
}

function RowAction({ action, busy, run, onRunWorker }) {
  if (action.command !== undefined) {
    return (
      <pre>
        <code>{'[\n' + action.command + '\n]'}</code>
      </pre>
    );
  }
  return (
    <div>
      <RunButton key={action.button} class="secondary" busy={busy} run={run} onClick={() => onRunWorker(action.flags)}>
        {action.button}
      </RunButton>
    </div>
  );
}

export function IntegrationsPanel({ topo, busy, run = null, onRunWorker }) {
  if (topo === null || topo === undefined) {
    return (
      <section class="integrations-panel" key="unchecked">
        <h2>Tool integrations</h2>
        <p>Check which stack tools are installed and connected on this Mac.</p>
        <RunButton busy={busy} run={run} onClick={() => onRunWorker(VERIFY_STACK_FLAGS)}>
          {busy ? 'Checking…' : 'Check my stack'}
        </RunButton>
      </section>
    );
  }
  const document = asRecord(topo);
  const summary = asRecord(document.summary);
  const heading =
    'Tool integrations (' + shownCount(summary.green) + ' ready · ' + shownCount(summary.yellow) + ' optional / pending)';
  return (
    <section class="integrations-panel" key="status">
      <div class="fullstack-cta">
        <RunButton busy={busy} run={run} onClick={() => onRunWorker(ALL_COMPANIONS_FLAGS)}>
          {busy ? 'Working…' : 'Install full AI stack (fresh defaults)'}
        </RunButton>
        <p class="muted">
          Ollama + Mnemora + Treeloom + LiteLLM — installed like a fresh self-install; configure specifics after.
        </p>
        <RunButton class="secondary" busy={busy} run={run} onClick={() => onRunWorker(CONNECT_STACK_FLAGS)}>
          Connect installed AI clients (peer MCP only)
        </RunButton>
        <RunButton class="secondary" busy={busy} run={run} onClick={() => onRunWorker(RESTORE_KEYS_FLAGS)}>
          Restore API keys from 1Password
        </RunButton>
        <p class="muted">
          Fills ~/.pellam/.env from your 1Password vaults (one sign-in), then reports which MCP entries are ready
          for operator review and enablement. Values are never shown or logged.
        </p>
        <p class="muted">
          Adds generic peer MCP entries without changing existing settings, cron jobs, or provider routing. Secret
          references remain environment placeholders.
        </p>
      </div>
      <h2 key={heading}>{heading}</h2>
      <ul class="integration-list">
        {integrationRows(document.nodes).map((row) => (
          <li key={row.id} style={ROW_STYLE}>
            {row.glyph} <strong>{row.label}</strong>
            {row.detail !== null && <span class="muted">{' — ' + row.detail}</span>}
            {row.action && (
              <RowAction action={row.action} busy={busy} run={run} onRunWorker={onRunWorker} />
            )}
          </li>
        ))}
      </ul>
      <RunButton class="secondary" busy={busy} run={run} onClick={() => onRunWorker(VERIFY_STACK_FLAGS)}>
        Re-check stack
      </RunButton>
      <p class="muted">
        {'Yellow items are optional or need your credentials — each shows exactly one action. Cloud tools (GitHub, ' +
          'Google, GHL, Cloudways, WordPress…) connect via OAuth after "Connect tools"; nothing is copied from ' +
          'another machine.'}
      </p>
    </section>
  );
}
