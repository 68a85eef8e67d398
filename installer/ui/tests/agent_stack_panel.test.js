import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { h } from 'preact';
import { AgentStackPanel } from '../src/agent_stack_panel.jsx';
import { recorder, render } from './render_helpers.js';

const RETRY_BOX =
  '<div class="blocked-box"><p>Pellam gateway is not healthy. Run:</p>' +
  '<pre><code>bash ~/.qvor-core/download/bootstrap.sh --pellam-stack</code></pre>';
const MODEL_BOX =
  '<div class="blocked-box"><p>Gateway is up but no AI model is configured. In Terminal, run:</p>' +
  '<pre><code>pellam setup</code></pre>';
const CONNECT_BOX =
  '<div class="next-box"><p>Connect cloud tools (OAuth via Composio). A key prompt may open in Terminal.</p>';
const READY_LINE = '<p class="ok">Pellam stack ready — gateway, model, and tool auth all green.</p>';
const UPDATE_LINE_START = '<p class="muted">Updating an older install? <button class="secondary"';
const UPDATE_LINE_END =
  '>Update in place — no uninstall</button> Applies generic improvements (display, skills); your config, memory, ' +
  'and keys are preserved.</p>';

function stack(up, model, auth, extra = {}) {
  return {
    gateway: { service_up: up, model_configured: model, url: 'http://127.0.0.1:8642' },
    mcpServers: ['memory'],
    composio: { status: auth, keyStorage: '1password' },
    receipts: [],
    ...extra,
  };
}

function drawn(sidecar, busy = false) {
  const { calls, callback } = recorder();
  const result = render(
    h(AgentStackPanel, {
      sidecar,
      busy,
      onRunPellam: callback('pellam'),
      onRunComposio: callback('composio'),
      onUpdatePellam: callback('update'),
    }),
  );
  return { ...result, calls };
}

describe('full form: which box, and the buttons with their runs', () => {
  const cases = [
    {
      name: 'gateway down, model and tool auth configured',
      sidecar: stack(false, true, 'configured'),
      line: 'Gateway (http://127.0.0.1:8642): NOT RUNNING',
      boxes: [RETRY_BOX],
      absent: [MODEL_BOX, CONNECT_BOX, READY_LINE, UPDATE_LINE_START],
      buttons: [['Retry Pellam setup', null, 'pellam']],
    },
    {
      name: 'gateway up, no model, tool auth configured',
      sidecar: stack(true, false, 'configured'),
      line: 'Gateway (http://127.0.0.1:8642): running — no model configured',
      boxes: [MODEL_BOX, UPDATE_LINE_START],
      absent: [RETRY_BOX, CONNECT_BOX, READY_LINE],
      buttons: [
        ['Re-check', null, 'pellam'],
        ['Update in place — no uninstall', 'secondary', 'update'],
      ],
    },
    {
      name: 'healthy, tool auth in another letter case',
      sidecar: stack(true, true, 'CONFIGURED'),
      line: 'Gateway (http://127.0.0.1:8642): running',
      boxes: [CONNECT_BOX, UPDATE_LINE_START],
      absent: [RETRY_BOX, MODEL_BOX, READY_LINE],
      buttons: [
        ['Connect tools', null, 'composio'],
        ['Update in place — no uninstall', 'secondary', 'update'],
      ],
    },
    {
      name: 'healthy and tool auth configured',
      sidecar: stack(true, true, 'configured'),
      line: 'Gateway (http://127.0.0.1:8642): running',
      boxes: [READY_LINE, UPDATE_LINE_START],
      absent: [RETRY_BOX, MODEL_BOX, CONNECT_BOX],
      buttons: [['Update in place — no uninstall', 'secondary', 'update']],
    },
  ];
  for (const c of cases) {
    for (const busy of [false, true]) {
      test(`${c.name}${busy ? ', busy' : ''}`, () => {
        const { markup, buttons, calls } = drawn(c.sidecar, busy);
        assert.ok(
          markup.startsWith(
            `<section class="pellam-panel"><h2>Pellam agent stack</h2><ul><li>${c.line}</li>` +
              '<li>MCP servers: memory</li>' +
              `<li>Tool auth (Composio): ${c.sidecar.composio.status} (1password)</li></ul>`,
          ),
          markup,
        );
        for (const box of c.boxes) assert.ok(markup.includes(box), `${box} in ${markup}`);
        for (const box of c.absent) assert.ok(!markup.includes(box), `${box} not in ${markup}`);
        if (c.boxes.includes(UPDATE_LINE_START)) assert.ok(markup.includes(UPDATE_LINE_END), markup);
        // Busy disables every button and changes no text.
        assert.deepEqual(
          buttons.map((button) => [button.text, button.className, button.disabled]),
          c.buttons.map(([text, className]) => [text, className, busy]),
        );
        for (const button of buttons) button.press();
        assert.deepEqual(
          calls,
          c.buttons.map(([, , run]) => [run]),
        );
      });
    }
  }
});

describe('receipts', () => {
  const cases = [
    { name: 'several: only the last', receipts: ['/r/a', '/r/b'], line: '<p class="muted">Latest receipt: <code>/r/b</code></p>' },
    { name: 'one', receipts: ['/r/a'], line: '<p class="muted">Latest receipt: <code>/r/a</code></p>' },
    { name: 'a last entry that is no text', receipts: ['/r/a', { path: '/r/b' }], line: '<p class="muted">Latest receipt: <code></code></p>' },
    { name: 'a number', receipts: [7], line: '<p class="muted">Latest receipt: <code></code></p>' },
    { name: 'none', receipts: [], line: null },
    { name: 'missing', receipts: undefined, line: null },
  ];
  for (const c of cases) {
    for (const up of [false, true]) {
      test(`${c.name}, gateway ${up ? 'up' : 'down'}`, () => {
        const { markup } = drawn(stack(up, true, 'configured', { receipts: c.receipts }));
        if (c.line === null) assert.ok(!markup.includes('Latest receipt'));
        else assert.ok(markup.endsWith(c.line + '</section>'), markup);
        if (c.receipts && c.receipts.length > 1) assert.ok(!markup.includes('/r/a'));
      });
    }
  }
});

test('a document without any member draws the full form with empty places', () => {
  const { markup } = drawn({});
  assert.ok(
    markup.startsWith(
      '<section class="pellam-panel"><h2>Pellam agent stack</h2><ul><li>Gateway (): NOT RUNNING</li>' +
        '<li>MCP servers: none</li><li>Tool auth (Composio):  ()</li></ul>' +
        RETRY_BOX,
    ),
    markup,
  );
});
