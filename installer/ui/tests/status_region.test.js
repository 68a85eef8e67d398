import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { h } from 'preact';
import { renderToString } from 'preact-render-to-string';
import { StatusRegion } from '../src/status_region.jsx';
import { WizardRoot } from '../src/wizard_root.jsx';

const REGION = '<div class="visually-hidden" role="status" aria-live="polite" aria-atomic="true">';

// A controller that stays on one screen.
function fixedController(screen) {
  const snapshot = { screen, workerState: null, agentStackState: null, topologyStatus: null, log: [], screenLog: [], busy: false, run: null, keyStatus: null };
  const noop = () => {};
  return {
    snapshot: () => snapshot,
    subscribe: () => noop,
    start: noop,
    stop: noop,
    operations: { startInstall: noop, refreshKeyStatus: noop, runWorkerAction: noop, rescan: noop, chooseMode: noop, clearMode: noop, openAllowedLink: noop },
  };
}

describe('the status region', () => {
  test('is drawn empty before the first announcement, then with the announcement as text of its own', () => {
    assert.equal(renderToString(h(StatusRegion, { announcement: { text: '', serial: 0 } })), `${REGION}</div>`);
    assert.equal(
      renderToString(h(StatusRegion, { announcement: { text: 'Finished: Check my stack.', serial: 3 } })),
      `${REGION}<p>Finished: Check my stack.</p></div>`,
    );
  });

  const screens = [
    { kind: 'mode' },
    { kind: 'welcome', mode: 'fresh' },
    { kind: 'running', phase: 'tools', updatedAt: '' },
    { kind: 'interrupted', resumeCommand: 'bash r', resumeArgs: [] },
    { kind: 'blocked', id: 'x', headline: 'H', message: '', command: '', label: 'L' },
    { kind: 'complete', proofFiles: [], browserUrl: '' },
  ];
  for (const screen of screens) {
    test(`stands after the ${screen.kind} screen, once`, () => {
      const markup = renderToString(h(WizardRoot, { controller: fixedController(screen) }));
      assert.equal(markup.split(REGION).length - 1, 1, markup);
      assert.ok(markup.endsWith(`${REGION}</div>`), markup);
    });
  }
});
