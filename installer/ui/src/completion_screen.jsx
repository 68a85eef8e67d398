// The completion screen as a whole: the completion block, then a second block with the three
// panels and the audit report's path. It has no log pane: the runs it starts log to the controller.
import { AgentStackPanel } from './agent_stack_panel.jsx';
import { CompletionSummary } from './completion_summary.jsx';
import { IntegrationsPanel } from './integrations_panel.jsx';
import { KeysPanel } from './keys_panel.jsx';

export function CompletionScreen({
  proofFiles,
  browserUrl,
  sidecar,
  status,
  topo,
  busy,
  run = null,
  onOpen,
  onRunPellam,
  onRunComposio,
  onUpdatePellam,
  onRunWorker,
  onRefreshStatus,
}) {
  return (
    <>
      <CompletionSummary proofFiles={proofFiles} browserUrl={browserUrl} onOpen={onOpen} />
      <main>
        <AgentStackPanel
          sidecar={sidecar}
          busy={busy}
          run={run}
          onRunPellam={onRunPellam}
          onRunComposio={onRunComposio}
          onUpdatePellam={onUpdatePellam}
        />
        <KeysPanel
          status={status}
          busy={busy}
          run={run}
          onRunWorker={onRunWorker}
          onRefreshStatus={onRefreshStatus}
        />
        <IntegrationsPanel topo={topo} busy={busy} run={run} onRunWorker={onRunWorker} />
        <p class="muted">
          Audit report for support: <code>~/.qvor-core/INSTALL_REPORT.txt</code>
        </p>
      </main>
    </>
  );
}
