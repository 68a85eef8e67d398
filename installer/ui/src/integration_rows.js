// The tool integrations of the stack: the 18 tools the panel knows, the one action each offers while
// it is not ready, and the rows drawn for a topology document.
import { asRecord, asText } from './documents.js';

const PELLAM_SETUP = { button: 'Run Pellam setup', flags: '--pellam-stack' };
const SUMMARY_COMMAND = { command: 'open ~/.qvor-core/INSTALL_SUMMARY.txt' };

// One table for both lookups, so that a tool cannot have a label without an action or the reverse.
const INTEGRATION_NODES = [
  ['pellam', 'Pellam agent (gateway :8642)', PELLAM_SETUP],
  ['persist', 'Persistent memory', PELLAM_SETUP],
  ['skills', 'Skills library', PELLAM_SETUP],
  ['cron', 'Scheduled jobs (cron)', PELLAM_SETUP],
  ['mcp', 'MCP tool bus', PELLAM_SETUP],
  ['pellam_api', 'Pellam launchd service', PELLAM_SETUP],
  ['mnemora', 'Mnemora (REST :8000 / MCP-SSE :8080)', { button: 'Install Mnemora (semantic memory)', flags: '--companions mnemora' }],
  ['ollama', 'Ollama (:11434, embeddings)', { button: 'Install Ollama (local models)', flags: '--companions ollama' }],
  ['holo', 'Holographic recall store', PELLAM_SETUP],
  ['treeloom', 'Treeloom indexes', { button: 'Install Treeloom', flags: '--companions treeloom' }],
  ['obsidian', 'Obsidian vault', { command: 'mkdir -p ~/Documents/Obsidian' }],
  ['wiki', 'LLM Wiki', { command: 'mkdir -p ~/Documents/Obsidian/wiki' }],
  ['prds', 'Tessel docs / PRDs', SUMMARY_COMMAND],
  ['foldhaven', 'Foldhaven (:3100)', SUMMARY_COMMAND],
  ['router', 'LiteLLM router (:4001, optional)', { button: 'Install LiteLLM router', flags: '--companions litellm' }],
  ['litellm_gateway', 'LiteLLM gateway (optional)', SUMMARY_COMMAND],
  ['telegram', 'Telegram surface', { command: 'pellam setup' }],
  ['cloud', 'Cloud tools (OAuth via Composio)', { button: 'Connect tools (Composio OAuth)', flags: '--composio' }],
];

// Maps without prototypes, so that an id such as "constructor" finds nothing.
export const NODE_LABELS = Object.freeze(
  Object.assign(Object.create(null), Object.fromEntries(INTEGRATION_NODES.map(([id, label]) => [id, label]))),
);
export const NODE_ACTIONS = Object.freeze(
  Object.assign(
    Object.create(null),
    Object.fromEntries(INTEGRATION_NODES.map(([id, , action]) => [id, Object.freeze({ ...action })])),
  ),
);

const NO_STATUS_GLYPH = '⚪';

export const STATUS_GLYPHS = Object.freeze(
  Object.assign(Object.create(null), { green: '🟢', yellow: '🟡', red: '🔴', gray: NO_STATUS_GLYPH }),
);

const STATUS_SORT_KEYS = Object.freeze(
  Object.assign(Object.create(null), { red: 0, yellow: 1, gray: 2, green: 3 }),
);
const OTHER_STATUS_SORT_KEY = 4;

export function statusGlyph(status) {
  return STATUS_GLYPHS[asText(status)] ?? NO_STATUS_GLYPH;
}

export function statusSortKey(status) {
  return STATUS_SORT_KEYS[asText(status)] ?? OTHER_STATUS_SORT_KEY;
}

// The rows of the panel's list: the known tools of `nodes` in document order, ordered by status
// with equal statuses keeping that order. A ready row carries neither its detail nor an action.
export function integrationRows(nodes) {
  return Object.entries(asRecord(nodes))
    .filter(([id]) => id in NODE_LABELS)
    .map(([id, record], position) => {
      const node = asRecord(record);
      const ready = node.status === 'green';
      const detail = asText(node.detail);
      return {
        id,
        position,
        glyph: statusGlyph(node.status),
        sortKey: statusSortKey(node.status),
        label: NODE_LABELS[id],
        detail: !ready && detail !== '' ? detail : null,
        action: ready ? null : NODE_ACTIONS[id],
      };
    })
    .sort((a, b) => a.sortKey - b.sortKey || a.position - b.position)
    .map(({ position, sortKey, ...row }) => row);
}
