// The agent-stack panel: the local agent stack's gateway, MCP servers and tool auth, and the one
// worker run that moves the stack forward. Each form of the panel and each box is drawn anew when
// it changes (its key), so that a screen reader hears the new names of its controls.
import { agentStackView, STACK_BOX } from './agent_stack_view.js';
import { RunButton } from './run_button.jsx';

function StackBox({ box, busy, runOrigin, onRunPellam, onRunComposio }) {
  switch (box) {
    case STACK_BOX.RETRY:
      return (
        <div class="blocked-box">
          <p>Pellam gateway is not healthy. Run:</p>
          <pre>
            <code>bash ~/.qvor-core/download/bootstrap.sh --pellam-stack</code>
          </pre>
          <RunButton busy={busy} origin={runOrigin} onClick={() => onRunPellam()}>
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
          <RunButton busy={busy} origin={runOrigin} onClick={() => onRunPellam()}>
            Re-check
          </RunButton>
        </div>
      );
    case STACK_BOX.CONNECT:
      return (
        <div class="next-box">
          <p>Connect cloud tools (OAuth via Composio). A key prompt may open in Terminal.</p>
          <RunButton busy={busy} origin={runOrigin} onClick={() => onRunComposio()}>
            Connect tools
          </RunButton>
        </div>
      );
    default:
      return <p class="ok">Pellam stack ready — gateway, model, and tool auth all green.</p>;
  }
}

export function AgentStackPanel({ sidecar, busy, runOrigin = null, onRunPellam, onRunComposio, onUpdatePellam }) {
  const view = agentStackView(sidecar);
  if (!view) {
    return (
      <section class="pellam-panel" key="not-installed">
        <h2>Pellam agent stack</h2>
        <p>Not installed yet. This sets up the local AI agent (gateway, memory, skills, tool bus).</p>
        <RunButton busy={busy} origin={runOrigin} onClick={() => onRunPellam()}>
          Install Pellam stack
        </RunButton>
      </section>
    );
  }
  return (
    <section class="pellam-panel" key="installed">
      <h2>Pellam agent stack</h2>
      <ul>
        <li>{view.gatewayLine}</li>
        <li>{view.serversLine}</li>
        <li>{view.toolAuthLine}</li>
      </ul>
      <StackBox
        key={view.box}
        box={view.box}
        busy={busy}
        runOrigin={runOrigin}
        onRunPellam={onRunPellam}
        onRunComposio={onRunComposio}
      />
      {view.offerUpdate && (
        <p class="muted">
          {'Updating an older install? '}
          <RunButton class="secondary" busy={busy} origin={runOrigin} onClick={() => onUpdatePellam()}>
            Update in place — no uninstall
          </RunButton>
          {' Applies generic improvements (display, skills); your config, memory, and keys are preserved.'}
        </p>
      )}
      {view.latestReceipt !== null && (
        <p class="muted">
          Latest receipt: <code>{view.latestReceipt}</code>
        </p>
      )}
    </section>
  );
}
