import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { h } from 'preact';
import { INSTALL_SITE_HOST, LINK_ALLOW_REGEX } from '@installer/link-allow-pattern';
import { CompletionSummary } from '../src/completion_summary.jsx';
import { CompletionScreen } from '../src/completion_screen.jsx';
import { elements, recorder, render, textOf } from './render_helpers.js';

const RECEIPT = `https://${INSTALL_SITE_HOST}/onboarding?path=restore&restore=core-stack&bootstrap=complete&done=1&step=3`;
const SETUP_PROMPT = `https://${INSTALL_SITE_HOST}/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md`;
const AUDIT_PROMPT = `https://${INSTALL_SITE_HOST}/qvor-core/prompts/PELLAM-POST-INSTALL-AUDIT-PROMPT.template.md`;

function drawn(props) {
  const { calls, callback } = recorder();
  return { ...render(h(CompletionSummary, { onOpen: callback('open'), ...props })), calls };
}

describe('completion block', () => {
  test('texts, headline class and proof files in order', () => {
    const { markup } = drawn({ proofFiles: ['/b/second.txt', '/a/first.txt'], browserUrl: RECEIPT });
    assert.ok(markup.startsWith('<main><h1 class="complete-h">Tessel Core restore COMPLETE</h1>'), markup);
    assert.ok(markup.includes('<p>No further install command is required.</p><h2>Proof files</h2>'));
    assert.ok(markup.includes('<ul><li><code>/b/second.txt</code></li><li><code>/a/first.txt</code></li></ul>'));
    assert.ok(
      markup.includes(
        '<p class="muted">Open the local dashboard with the launcher the installer created:' +
          '<code> bash ~/tessel/start-qvor-dashboard.sh</code></p>',
      ),
      markup,
    );
    const [templates] = elements(markup, 'section');
    assert.ok(markup.includes('<section class="next-box"><h2>Operator prompt templates</h2>'));
    assert.equal(
      textOf(elements(templates, 'p')[0]),
      'The installer DMG includes reusable, username-safe prompts. Replace every {{...}} variable before use. ' +
        'Never paste secrets into either prompt.',
    );
    assert.ok(templates.includes('<code>{{...}}</code>'));
    assert.equal(
      elements(templates, 'p')[1],
      'Bundled copies: Tessel Core Installer.app/Contents/Resources/resources/prompts/',
    );
  });

  test('an empty proof list stands under its heading', () => {
    assert.ok(drawn({ proofFiles: [] }).markup.includes('<h2>Proof files</h2><ul></ul>'));
  });

  const receiptCases = [
    { name: 'present', browserUrl: RECEIPT, shown: true },
    { name: 'present, not on the allow-list', browserUrl: 'https://elsewhere.example/', shown: true },
    { name: 'empty', browserUrl: '', shown: false },
    { name: 'absent', browserUrl: undefined, shown: false },
    { name: 'not a text', browserUrl: 12, shown: false },
  ];
  for (const c of receiptCases) {
    test(`receipt button, browserUrl ${c.name}`, () => {
      const { buttons, calls } = drawn({ proofFiles: [], browserUrl: c.browserUrl });
      const receipt = buttons.find((button) => button.text === 'Open visual receipt (optional)');
      assert.equal(receipt !== undefined, c.shown);
      if (!c.shown) return;
      assert.equal(receipt.className, 'secondary');
      receipt.press();
      assert.deepEqual(calls, [['open', c.browserUrl]]);
    });
  }

  test('template buttons open the two allowed template addresses', () => {
    const { buttons, calls } = drawn({ proofFiles: [] });
    assert.deepEqual(
      buttons.map((button) => [button.text, button.className]),
      [
        ['Open Claude Code setup prompt', 'secondary'],
        ['Open Pellam post-install audit prompt', 'secondary'],
      ],
    );
    for (const button of buttons) button.press();
    assert.deepEqual(calls, [
      ['open', SETUP_PROMPT],
      ['open', AUDIT_PROMPT],
    ]);
    for (const [, link] of calls) assert.ok(LINK_ALLOW_REGEX.test(link), link);
  });

  test('proof files missing or not a list draw an empty list', () => {
    for (const proofFiles of [undefined, null, 'one.txt', { 0: 'a' }]) {
      assert.ok(drawn({ proofFiles }).markup.includes('<h2>Proof files</h2><ul></ul>'), String(proofFiles));
    }
  });

  test('a proof path is text, never markup', () => {
    assert.ok(drawn({ proofFiles: ['<b>x</b>'] }).markup.includes('<code>&lt;b>x&lt;/b></code>'));
  });
});

const DOCUMENTS = {
  sidecar: { gateway: { service_up: true, model_configured: true }, composio: { status: 'configured' } },
  status: { stack_functional: true, tiers: [] },
  topo: { nodes: { cloud: { status: 'red' } }, summary: {} },
};
const NO_DOCUMENTS = { sidecar: null, status: null, topo: null };

function completionScreen(busy, documents = DOCUMENTS) {
  return h(CompletionScreen, {
    proofFiles: ['/p'],
    browserUrl: RECEIPT,
    ...documents,
    busy,
    onOpen() {},
    onRunPellam() {},
    onRunComposio() {},
    onUpdatePellam() {},
    onRunWorker() {},
    onRefreshStatus() {},
  });
}

describe('the completion screen', () => {
  test('while busy every worker button is disabled; the link buttons and the switch are not', () => {
    const enabled = (busy) =>
      render(completionScreen(busy))
        .buttons.filter((button) => !button.disabled)
        .map((button) => button.text);
    assert.deepEqual(enabled(true), [
      'Open visual receipt (optional)',
      'Open Claude Code setup prompt',
      'Open Pellam post-install audit prompt',
      'Show optional integrations',
    ]);
    assert.equal(enabled(false).length, render(completionScreen(false)).buttons.length);
  });

  test('two blocks: the completion block, then the panels and the audit paragraph; no log pane', () => {
    const { markup } = render(completionScreen(false, NO_DOCUMENTS));
    const blocks = elements(markup, 'main');
    assert.equal(blocks.length, 2);
    assert.ok(blocks[0].startsWith('<h1 class="complete-h">'));
    const second = blocks[1];
    const order = ['<section class="pellam-panel">', '<section class="keys-panel">', '<section class="integrations-panel">'];
    const positions = order.map((opening) => second.indexOf(opening));
    assert.ok(positions.every((position, index) => position >= 0 && (index === 0 || position > positions[index - 1])), second);
    assert.ok(second.endsWith('<p class="muted">Audit report for support: <code>~/.qvor-core/INSTALL_REPORT.txt</code></p>'));
    assert.ok(!markup.includes('log-pane') && !markup.includes('<pre class="log'));
  });
});
