import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { h } from 'preact';
import { RunButton, runButtonShows, runButtonState } from '../src/run_button.jsx';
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

  // The run record as the controller keeps it, started by a press of `element`.
  const button = { name: 'this button' };
  const other = { name: 'another button' };
  const run = (stage, element) => ({ serial: 2, stage, control: element === null ? null : { element }, failureLines: ['spawn failed: x'] });
  const shows = [
    { name: 'its own run in progress: held', busy: true, run: run('running', button), held: true, failure: null },
    { name: "another button's run: not held", busy: true, run: run('running', other), held: false, failure: null },
    { name: 'its own run could not start: its lines', busy: false, run: run('failed', button), held: false, failure: ['spawn failed: x'] },
    { name: "another button's run could not start: nothing", busy: false, run: run('failed', other), held: false, failure: null },
    { name: 'its own run ended: nothing', busy: false, run: run('ended', button), held: false, failure: null },
    { name: 'a run that no press started: nothing', busy: false, run: run('failed', null), held: false, failure: null },
    { name: 'no run yet', busy: false, run: null, held: false, failure: null },
  ];
  for (const c of shows) {
    test(`shows of the run record: ${c.name}`, () => {
      assert.deepEqual(runButtonShows(c.busy, c.run, button), { held: c.held, failure: c.failure });
    });
  }
  test('a button not yet drawn holds no run', () => {
    assert.deepEqual(runButtonShows(true, run('running', button), null), { held: false, failure: null });
  });
});
