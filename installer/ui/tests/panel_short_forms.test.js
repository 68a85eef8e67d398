import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { h } from 'preact';
import { AgentStackPanel } from '../src/agent_stack_panel.jsx';
import { IntegrationsPanel } from '../src/integrations_panel.jsx';
import { KeysPanel } from '../src/keys_panel.jsx';
import { recorder, render } from './render_helpers.js';

// Each panel without its document: a heading, one sentence and the one button that fetches it.
const PANELS = [
  {
    name: 'agent stack',
    draw: (busy, callback) =>
      h(AgentStackPanel, {
        sidecar: null,
        busy,
        onRunPellam: callback('pellam'),
        onRunComposio: callback('composio'),
        onUpdatePellam: callback('update'),
      }),
    opening:
      '<section class="pellam-panel"><h2>Pellam agent stack</h2>' +
      '<p>Not installed yet. This sets up the local AI agent (gateway, memory, skills, tool bus).</p>',
    idleText: 'Install Pellam stack',
    busyText: 'Install Pellam stack',
    call: ['pellam'],
  },
  {
    name: 'API keys',
    draw: (busy, callback) =>
      h(KeysPanel, { status: null, busy, onRunWorker: callback('run'), onRefreshStatus: callback('refresh') }),
    opening:
      '<section class="keys-panel"><h2>API keys</h2>' +
      '<p>Check which keys this stack needs and which are already configured.</p>',
    idleText: 'Check key status',
    busyText: 'Checking…',
    call: ['refresh'],
  },
  {
    name: 'tool integrations',
    draw: (busy, callback) => h(IntegrationsPanel, { topo: null, busy, onRunWorker: callback('run') }),
    opening:
      '<section class="integrations-panel"><h2>Tool integrations</h2>' +
      '<p>Check which stack tools are installed and connected on this Mac.</p>',
    idleText: 'Check my stack',
    busyText: 'Checking…',
    call: ['run', '--verify-stack'],
  },
];

describe('panels without their documents', () => {
  for (const panel of PANELS) {
    for (const busy of [false, true]) {
      test(`${panel.name}, ${busy ? 'busy' : 'idle'}`, () => {
        const { calls, callback } = recorder();
        const { markup, buttons } = render(panel.draw(busy, callback));
        const text = busy ? panel.busyText : panel.idleText;
        assert.equal(markup, `${panel.opening}<button${busy ? ' disabled' : ''}>${text}</button></section>`);
        buttons[0].press();
        assert.deepEqual(calls, [panel.call]);
      });
    }
  }
});
