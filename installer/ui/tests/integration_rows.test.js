import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { integrationRows, NODE_ACTIONS, NODE_LABELS, STATUS_GLYPHS, statusSortKey } from '../src/integration_rows.js';

const IDS = [
  'pellam', 'persist', 'skills', 'cron', 'mcp', 'pellam_api', 'mnemora', 'ollama', 'holo',
  'treeloom', 'obsidian', 'wiki', 'prds', 'foldhaven', 'router', 'litellm_gateway', 'telegram', 'cloud',
];

test('labels and actions cover the same 18 tools, in the table order', () => {
  assert.deepEqual(Object.keys(NODE_LABELS), IDS);
  assert.deepEqual(Object.keys(NODE_ACTIONS), IDS);
});

describe('label and action of each tool, as a row that is not ready draws them', () => {
  const PELLAM_SETUP = { button: 'Run Pellam setup', flags: '--pellam-stack' };
  const SUMMARY = { command: 'open ~/.qvor-core/INSTALL_SUMMARY.txt' };
  const cases = [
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
    ['prds', 'Tessel docs / PRDs', SUMMARY],
    ['foldhaven', 'Foldhaven (:3100)', SUMMARY],
    ['router', 'LiteLLM router (:4001, optional)', { button: 'Install LiteLLM router', flags: '--companions litellm' }],
    ['litellm_gateway', 'LiteLLM gateway (optional)', SUMMARY],
    ['telegram', 'Telegram surface', { command: 'pellam setup' }],
    ['cloud', 'Cloud tools (OAuth via Composio)', { button: 'Connect tools (Composio OAuth)', flags: '--composio' }],
  ];
  test('the table names the 18 tools', () => assert.deepEqual(cases.map(([id]) => id), IDS));
  for (const [id, label, action] of cases) {
    test(id, () => {
      assert.deepEqual({ ...NODE_ACTIONS[id] }, action);
      const [row] = integrationRows({ [id]: { status: 'red' } });
      assert.equal(row.label, label);
      assert.deepEqual({ ...row.action }, action);
    });
  }
});

describe('marks and sort keys by status', () => {
  const cases = [
    { name: 'green', status: 'green', glyph: '\u{1F7E2}', key: 3 },
    { name: 'yellow', status: 'yellow', glyph: '\u{1F7E1}', key: 1 },
    { name: 'red', status: 'red', glyph: '\u{1F534}', key: 0 },
    { name: 'gray', status: 'gray', glyph: '\u26AA', key: 2 },
    { name: 'unknown word', status: 'blue', glyph: '\u26AA', key: 4 },
    { name: 'other letter case', status: 'Green', glyph: '\u26AA', key: 4 },
    { name: 'missing', status: undefined, glyph: '\u26AA', key: 4 },
    { name: 'not a text', status: 3, glyph: '\u26AA', key: 4 },
    { name: 'a name of the object prototype', status: 'constructor', glyph: '\u26AA', key: 4 },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const [row] = integrationRows({ pellam: c.status === undefined ? {} : { status: c.status } });
      assert.equal(row.glyph, c.glyph);
      assert.equal(statusSortKey(c.status), c.key);
    });
  }
  test('no mark carries a variation selector', () => {
    for (const glyph of Object.values(STATUS_GLYPHS)) assert.equal([...glyph].length, 1, glyph);
  });
});

describe('row selection and order', () => {
  const order = (nodes) => integrationRows(nodes).map((row) => row.id);
  const cases = [
    {
      name: 'green, red, yellow, yellow: red, the yellows in document order, green',
      nodes: { pellam: { status: 'green' }, mcp: { status: 'red' }, wiki: { status: 'yellow' }, cron: { status: 'yellow' } },
      order: ['mcp', 'wiki', 'cron', 'pellam'],
    },
    {
      name: 'gray before green, unknown and missing after green',
      nodes: { cloud: { status: 'mystery' }, holo: {}, obsidian: { status: 'green' }, prds: { status: 'gray' } },
      order: ['prds', 'obsidian', 'cloud', 'holo'],
    },
    {
      name: 'an id outside the table is left out',
      nodes: { pellam: { status: 'red' }, dashboard: { status: 'red' }, Pellam: { status: 'red' } },
      order: ['pellam'],
    },
    { name: 'empty nodes', nodes: {}, order: [] },
    { name: 'nodes missing', nodes: undefined, order: [] },
    { name: 'nodes as a list', nodes: [{ status: 'red' }], order: [] },
    { name: 'a node record that is no object', nodes: { ollama: 'red', pellam: { status: 'red' } }, order: ['pellam', 'ollama'] },
    { name: 'ids of the object prototype are unknown', nodes: JSON.parse('{"__proto__": {"status": "red"}, "toString": {}}'), order: [] },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(order(c.nodes), c.order));
});

describe('what a row carries', () => {
  const cases = [
    {
      name: 'green with a detail: mark and label only',
      node: ['ollama', { status: 'green', detail: 'running' }],
      row: { id: 'ollama', glyph: '\u{1F7E2}', label: 'Ollama (:11434, embeddings)', detail: null, action: null },
    },
    {
      name: 'red with a detail and its button',
      node: ['ollama', { status: 'red', detail: 'not installed' }],
      row: {
        id: 'ollama', glyph: '\u{1F534}', label: 'Ollama (:11434, embeddings)', detail: 'not installed',
        action: { button: 'Install Ollama (local models)', flags: '--companions ollama' },
      },
    },
    {
      name: 'yellow with an empty detail: no detail',
      node: ['telegram', { status: 'yellow', detail: '' }],
      row: { id: 'telegram', glyph: '\u{1F7E1}', label: 'Telegram surface', detail: null, action: { command: 'pellam setup' } },
    },
    {
      name: 'unknown status with a detail keeps detail and action',
      node: ['cloud', { status: 'GREEN', detail: 'token expired' }],
      row: {
        id: 'cloud', glyph: '\u26AA', label: 'Cloud tools (OAuth via Composio)', detail: 'token expired',
        action: { button: 'Connect tools (Composio OAuth)', flags: '--composio' },
      },
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const [row] = integrationRows(Object.fromEntries([c.node]));
      assert.deepEqual({ ...row, action: row.action && { ...row.action } }, c.row);
    });
  }
});
