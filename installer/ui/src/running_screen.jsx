// Progress while the worker runs.
import { GateList } from './gate_list.jsx';
import { LogPane } from './log_pane.jsx';

export const WAITING_LINES = Object.freeze(['(waiting for worker output…)']);

export function RunningScreen({ phase, lastUpdate, log, gates }) {
  return (
    <main>
      <h1>Installing — {phase}</h1>
      <p class="muted">
        Still running. Last update {lastUpdate}. Long quiet periods are normal during tool downloads.
      </p>
      <GateList gates={gates} />
      <LogPane lines={log.length > 0 ? log : WAITING_LINES} />
    </main>
  );
}
