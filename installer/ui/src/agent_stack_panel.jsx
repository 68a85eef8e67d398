// The agent-stack panel: the local agent stack's gateway, MCP servers and tool auth, and the one
// worker run that moves the stack forward. Each form of the panel and each box is drawn anew when
// it changes (its key), so that a screen reader hears the new names of its controls.
import { agentStackModel, STACK_BOX } from './agent_stack_model.js';
import { RunButton } from './run_button.jsx';

function StackBox({ box, busy, run, onRunPellam, onRunComposio }) {
  switch (box) {
    case STACK_BOX.RETRY:
      return (
        <div class="blocked-box">
          <p>Pellam gateway is not healthy. Run:</p>
          <pre>
            <code>bash ~/.qvor-core/download/bootstrap.sh --pellam-stack</code>
          </pre>
          <RunButton busy={busy} run={run} onClick={() => onRunPellam()}>
            Retry Pellam setup
          </RunButton>
        </div>
      );
    case STACK_BOX.MODEL:
      return (
        <div class="blocked-box">
          <p>Gateway is up but no AI model is configured. In Terminal, run:</p>
          <pre>
            <code>pellam setup</code>
          </pre>
          <RunButton busy={busy} run={run} onClick={() => onRunPellam()}>
            Re-check
          </RunButton>
        </div>
      );
    case STACK_BOX.CONNECT:
      return (
        <div class="next-box">
          <p>Connect cloud tools (OAuth via Composio). A key prompt may open in Terminal.</p>
          <RunButton busy={busy} run={run} onClick={() => onRunComposio()}>
            Connect tools
          </RunButton>
        </div>
      );
    default:
      return <p class="ok">Pellam stack ready — gateway, model, and tool auth all green.</p>;
  }
}

export function AgentStackPanel({ sidecar, busy, run = null, onRunPellam, onRunComposio, onUpdatePellam }) {
  const model = agentStackModel(sidecar);
  if (!model) {
    return (
      <section class="pellam-panel" key="not-installed">
        <h2>Pellam agent stack</h2>
        <p>Not installed yet. This sets up the local AI agent (gateway, memory, skills, tool bus).</p>
        <RunButton busy={busy} run={run} onClick={() => onRunPellam()}>
          Install Pellam stack
        </RunButton>
      </section>
    );
  }
  return (
    <section class="pellam-panel" key="installed">
      <h2>Pellam agent stack</h2>
      <ul>
        <li>{model.gatewayLine}</li>
        <li>{model.serversLine}</li>
        <li>{model.toolAuthLine}</li>
      </ul>
      <StackBox
        key={model.box}
        box={model.box}
        busy={busy}
        run={run}
        onRunPellam={onRunPellam}
        onRunComposio={onRunComposio}
      />
      {model.offerUpdate && (
        <p class="muted">
          {'Updating an older install? '}
          <RunButton class="secondary" busy={busy} run={run} onClick={() => onUpdatePellam()}>
            Update in place — no uninstall
          </RunButton>
          {' Applies generic improvements (display, skills); your config, memory, and keys are preserved.'}
        </p>
      )}
      {model.latestReceipt !== null && (
        <p class="muted">
          Latest receipt: <code>{model.latestReceipt}</code>
        </p>
      )}
    </section>
  );
}
