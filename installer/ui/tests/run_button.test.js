import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { h } from 'preact';
import { RunButton, runButtonState } from '../src/run_button.jsx';
import { recorder, render } from './render_helpers.js';

describe('a run button', () => {
  const cases = [
    { name: 'no run', busy: false, held: false, state: { disabled: false } },
    { name: 'no run, and once pressed', busy: false, held: true, state: { disabled: false } },
    { name: 'another button started the run', busy: true, held: false, state: { disabled: true } },
    {
      name: 'it started the run: focusable, busy and unavailable',
      busy: true,
      held: true,
      state: { disabled: false, 'aria-disabled': 'true', 'aria-busy': 'true' },
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const state = Object.fromEntries(Object.entries(runButtonState(c.busy, c.held)).filter(([, value]) => value !== undefined));
      assert.deepEqual(state, c.state);
    });
  }

  test('drawn before any press, it is disabled while busy, and otherwise its press reaches its operation', () => {
    const { calls, callback } = recorder();
    for (const busy of [false, true]) {
      const { markup, buttons } = render(h(RunButton, { busy, class: 'secondary', onClick: callback('run') }, 'Check my stack'));
      assert.equal(markup, `<button class="secondary"${busy ? ' disabled' : ''}>Check my stack</button>`, `busy: ${busy}`);
      if (!busy) buttons[0].press();
    }
    assert.deepEqual(calls, [['run', { type: 'click' }]]);
  });
});
