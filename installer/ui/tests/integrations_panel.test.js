import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { h } from 'preact';
import { IntegrationsPanel } from '../src/integrations_panel.jsx';
import { elements, recorder, render, textOf } from './render_helpers.js';

const TOPOLOGY = {
  nodes: {
    pellam: { status: 'green', detail: 'gateway answers' },
    ollama: { status: 'red', detail: 'not installed' },
    unknown_tool: { status: 'red' },
    telegram: { status: 'yellow' },
    obsidian: { status: 'Yellow', detail: 'no vault' },
  },
  summary: { green: 11, yellow: 5 },
};

function drawn(topo, busy = false) {
  const { calls, callback } = recorder();
  return { ...render(h(IntegrationsPanel, { topo, busy, onRunWorker: callback('run') })), calls };
}

test('the full-stack block, in its order', () => {
  const { markup } = drawn(TOPOLOGY);
  const [block] = markup.match(/<div class="fullstack-cta">[\s\S]*?<\/div>/);
  assert.equal(
    block,
    '<div class="fullstack-cta"><button>Install full AI stack (fresh defaults)</button>' +
      '<p class="muted">Ollama + Mnemora + Treeloom + LiteLLM — installed like a fresh self-install; configure ' +
      'specifics after.</p>' +
      '<button class="secondary">Connect installed AI clients (peer MCP only)</button>' +
      '<button class="secondary">Restore API keys from 1Password</button>' +
      '<p class="muted">Fills ~/.pellam/.env from your 1Password vaults (one sign-in), then reports which MCP entries ' +
      'are ready for operator review and enablement. Values are never shown or logged.</p>' +
      '<p class="muted">Adds generic peer MCP entries without changing existing settings, cron jobs, or provider ' +
      'routing. Secret references remain environment placeholders.</p></div>',
  );
  assert.ok(markup.startsWith('<section class="integrations-panel"><div class="fullstack-cta">'));
});

test('heading with the counts as written, the rows in status order, the closing paragraph', () => {
  const { markup } = drawn(TOPOLOGY);
  assert.deepEqual(elements(markup, 'h2'), ['Tool integrations (11 ready · 5 optional / pending)']);
  const [list] = elements(markup, 'ul');
  assert.ok(markup.includes('<ul class="integration-list"><li style="margin-bottom:8px;">'), markup);
  const rows = list.split('<li style="margin-bottom:8px;">').slice(1);
  assert.deepEqual(rows, [
    '🔴 <strong>Ollama (:11434, embeddings)</strong><span class="muted"> — not installed</span>' +
      '<div><button class="secondary">Install Ollama (local models)</button></div></li>',
    '🟡 <strong>Telegram surface</strong><pre><code>[\npellam setup\n]</code></pre></li>',
    '🟢 <strong>Pellam agent (gateway :8642)</strong></li>',
    '⚪ <strong>Obsidian vault</strong><span class="muted"> — no vault</span>' +
      '<pre><code>[\nmkdir -p ~/Documents/Obsidian\n]</code></pre></li>',
  ]);
  assert.ok(!markup.includes('unknown_tool'));
  assert.ok(!markup.includes('cmd-label') && !markup.includes('Copy command'));
  assert.equal(
    textOf(elements(markup, 'p').at(-1)),
    'Yellow items are optional or need your credentials — each shows exactly one action. Cloud tools (GitHub, ' +
      'Google, GHL, Cloudways, WordPress…) connect via OAuth after "Connect tools"; nothing is copied from another ' +
      'machine.',
  );
});

describe('buttons and their runs, idle and busy', () => {
  for (const busy of [false, true]) {
    test(busy ? 'busy' : 'idle', () => {
      const { buttons, calls } = drawn(TOPOLOGY, busy);
      assert.deepEqual(
        buttons.map((button) => [button.text, button.className, button.disabled]),
        [
          [busy ? 'Working…' : 'Install full AI stack (fresh defaults)', null, busy],
          ['Connect installed AI clients (peer MCP only)', 'secondary', busy],
          ['Restore API keys from 1Password', 'secondary', busy],
          ['Install Ollama (local models)', 'secondary', busy],
          ['Re-check stack', 'secondary', busy],
        ],
      );
      for (const button of buttons) button.press();
      assert.deepEqual(calls, [
        ['run', '--companions'],
        ['run', '--connect-stack'],
        ['run', '--restore-keys'],
        ['run', '--companions ollama'],
        ['run', '--verify-stack'],
      ]);
    });
  }
});

describe('documents lacking members', () => {
  const cases = [
    { name: 'empty nodes', topo: { nodes: {}, summary: { green: 0, yellow: 0 } }, heading: 'Tool integrations (0 ready · 0 optional / pending)' },
    { name: 'no nodes, no summary', topo: {}, heading: 'Tool integrations ( ready ·  optional / pending)' },
    { name: 'counts as texts', topo: { summary: { green: '3', yellow: '?' } }, heading: 'Tool integrations (3 ready · ? optional / pending)' },
    { name: 'counts of other types', topo: { summary: { green: null, yellow: [2] } }, heading: 'Tool integrations ( ready ·  optional / pending)' },
    { name: 'a document that is a number', topo: 5, heading: 'Tool integrations ( ready ·  optional / pending)' },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { markup } = drawn(c.topo);
      assert.deepEqual(elements(markup, 'h2'), [c.heading]);
      assert.ok(markup.includes('<ul class="integration-list"></ul>'), markup);
    });
  }
});
