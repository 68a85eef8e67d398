// The agent-stack panel: the local agent stack's gateway, MCP servers and tool auth, and the one
// worker run that moves the stack forward.
import { agentStackView, STACK_BOX } from './agent_stack_view.js';

function StackBox({ box, busy, onRunPellam, onRunComposio }) {
  switch (box) {
    case STACK_BOX.RETRY:
      return (
        <div class="blocked-box">
          <p>Pellam gateway is not healthy. Run:</p>
          <pre>
            <code>bash ~/.qvor-core/download/bootstrap.sh --pellam-stack</code>
          </pre>
          <button disabled={busy} onClick={() => onRunPellam()}>
            Retry Pellam setup
          </button>
        </div>
      );
    case STACK_BOX.MODEL:
      return (
        <div class="blocked-box">
          <p>Gateway is up but no AI model is configured. In Terminal, run:</p>
          <pre>
            <code>pellam setup</code>
          </pre>
          <button disabled={busy} onClick={() => onRunPellam()}>
            Re-check
          </button>
        </div>
      );
    case STACK_BOX.CONNECT:
      return (
        <div class="next-box">
          <p>Connect cloud tools (OAuth via Composio). A key prompt may open in Terminal.</p>
          <button disabled={busy} onClick={() => onRunComposio()}>
            Connect tools
          </button>
        </div>
      );
    default:
      return <p class="ok">Pellam stack ready — gateway, model, and tool auth all green.</p>;
  }
}

export function AgentStackPanel({ sidecar, busy, onRunPellam, onRunComposio, onUpdatePellam }) {
  const view = agentStackView(sidecar);
  if (!view) {
    return (
      <section class="pellam-panel">
        <h2>Pellam agent stack</h2>
        <p>Not installed yet. This sets up the local AI agent (gateway, memory, skills, tool bus).</p>
        <button disabled={busy} onClick={() => onRunPellam()}>
          Install Pellam stack
        </button>
      </section>
    );
  }
  return (
    <section class="pellam-panel">
      <h2>Pellam agent stack</h2>
      <ul>
        <li>{view.gatewayLine}</li>
        <li>{view.serversLine}</li>
        <li>{view.toolAuthLine}</li>
      </ul>
      <StackBox box={view.box} busy={busy} onRunPellam={onRunPellam} onRunComposio={onRunComposio} />
      {view.offerUpdate && (
        <p class="muted">
          {'Updating an older install? '}
          <button class="secondary" disabled={busy} onClick={() => onUpdatePellam()}>
            Update in place — no uninstall
          </button>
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
