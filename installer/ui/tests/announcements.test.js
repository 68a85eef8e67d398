import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ANNOUNCEMENTS, createAnnouncer } from '../src/announcements.js';
import { INSTALL_FAILURE_ADVICE } from '../src/controller.js';
import { WELCOME_HINT } from '../src/welcome_screen.jsx';

const button = (label) => ({ textContent: label, isConnected: true });
const snapshot = (members = {}) => ({ busy: false, log: [], keyStatus: null, ...members });
const blocker = (id, headline, message = 'Do this first.') =>
  snapshot({ screen: { kind: 'blocked', id, headline, message, command: 'gh auth login', label: 'Unused' } });

// Draws each step in turn (a press, or a drawing of a screen kind with its phase and the
// controller's values) and gives what was announced at each drawing.
function announced(steps) {
  const announcer = createAnnouncer();
  const said = [];
  for (const step of steps) {
    if (step.press) announcer.pressed(step.press);
    else if (step.relabel) step.relabel.button.textContent = step.relabel.label;
    else said.push(announcer.drawn(step.snapshot, step.kind ?? 'complete', step.phase ?? ''));
  }
  return said;
}

const REPORT = {
  stack_functional: false,
  tiers: [
    { id: 'required', keys: [{ key: 'A', present: true }, { key: 'B', present: false }] },
    { id: 'optional', keys: [{ key: 'C', present: false }] },
  ],
};

describe('what the status region says', () => {
  const idle = snapshot();
  const busy = snapshot({ busy: true });
  const install = button('Install Pellam stack');
  const check = button('Check key status');
  const start = button('Install Tessel Core');
  // The start button of a case that leaves it relabelled.
  const working = button('Install Tessel Core');
  const failed = snapshot({ log: ['INSTALL FAILED TO START: no home', ...INSTALL_FAILURE_ADVICE] });
  const lines = snapshot({ busy: true, log: ['stub: scan\n'] });
  const cases = [
    {
      name: 'a run from a button that keeps its label: its start and its end',
      steps: [{ snapshot: idle }, { press: install }, { snapshot: busy }, { snapshot: snapshot() }],
      said: [null, 'Started: Install Pellam stack.', 'Finished: Install Pellam stack.'],
    },
    {
      name: 'a button that reads a busy label while the run lasts: the label said with the start',
      steps: [
        { snapshot: idle },
        { press: check },
        { relabel: { button: check, label: 'Checking…' } },
        { snapshot: busy },
        { relabel: { button: check, label: 'Check key status' } },
        { snapshot: snapshot() },
      ],
      said: [null, 'Started: Check key status. Checking…', 'Finished: Check key status.'],
    },
    {
      name: 'a key report that arrives with the end is summed up after it',
      steps: [{ snapshot: idle }, { press: check }, { snapshot: busy }, { snapshot: snapshot({ keyStatus: REPORT }) }],
      said: [
        null,
        'Started: Check key status.',
        'Finished: Check key status. Key status: action needed; 1 of 3 keys configured.',
      ],
    },
    {
      name: 'the welcome screen before the first line: the hint with the start',
      steps: [
        { snapshot: idle, kind: 'welcome' },
        { press: working },
        { relabel: { button: working, label: 'Working…' } },
        { snapshot: busy, kind: 'welcome' },
        { snapshot: lines, kind: 'welcome' },
      ],
      said: [null, `Started: Install Tessel Core. Working… ${WELCOME_HINT}`, null],
    },
    {
      name: 'an install that cannot start: its failure lines',
      steps: [{ snapshot: idle, kind: 'welcome' }, { press: start }, { snapshot: busy, kind: 'welcome' }, { snapshot: failed, kind: 'welcome' }],
      said: [
        null,
        `Started: Install Tessel Core. ${WELCOME_HINT}`,
        `Could not start: Install Tessel Core. INSTALL FAILED TO START: no home ${INSTALL_FAILURE_ADVICE.join(' ')}`,
      ],
    },
    {
      name: 'a worker action that cannot start: its one failure line',
      steps: [
        { snapshot: snapshot({ log: ['stub: done\n'] }) },
        { press: install },
        { snapshot: snapshot({ busy: true, log: ['stub: done\n'] }) },
        { snapshot: snapshot({ log: ['stub: done\n', 'spawn failed: no home'] }) },
      ],
      said: [null, 'Started: Install Pellam stack.', 'Could not start: Install Pellam stack. spawn failed: no home'],
    },
    {
      name: "an earlier run's failure line left in the log is no failure of this run",
      steps: [
        { snapshot: snapshot({ log: ['spawn failed: no home'] }) },
        { press: check },
        { snapshot: snapshot({ busy: true, log: ['spawn failed: no home'] }) },
        { snapshot: snapshot({ log: ['spawn failed: no home'] }) },
      ],
      said: [null, 'Started: Check key status.', 'Finished: Check key status.'],
    },
    {
      name: 'an output line that reads like a failure line keeps its ending and is none',
      steps: [
        { snapshot: idle },
        { press: install },
        { snapshot: busy },
        { snapshot: snapshot({ log: ['spawn failed: in a child\n'] }) },
      ],
      said: [null, 'Started: Install Pellam stack.', 'Finished: Install Pellam stack.'],
    },
    {
      name: 'the running screen: each new phase, not the first',
      steps: [
        { snapshot: busy, kind: 'welcome' },
        { snapshot: lines, kind: 'running', phase: 'scan' },
        { snapshot: snapshot({ busy: true, log: ['stub: scan\n', 'stub: tools\n'] }), kind: 'running', phase: 'tools' },
        { snapshot: snapshot({ busy: true, log: ['stub: scan\n', 'stub: tools\n', 'x\n'] }), kind: 'running', phase: 'tools' },
      ],
      said: [null, null, 'Installing — tools', null],
    },
    {
      name: 'the blocked screen: a check that brings another blocker says its headline, either way',
      steps: [
        { snapshot: blocker('github-auth', 'Sign in to GitHub'), kind: 'blocked' },
        { snapshot: blocker('full-disk-access', 'Allow disk access'), kind: 'blocked' },
        { snapshot: blocker('github-auth', 'Sign in to GitHub'), kind: 'blocked' },
      ],
      said: [null, 'Still blocked: Allow disk access', 'Still blocked: Sign in to GitHub'],
    },
    {
      name: 'the blocked screen: the same blocker read again, its message changed, says nothing',
      steps: [
        { snapshot: blocker('github-auth', 'Sign in to GitHub'), kind: 'blocked' },
        { snapshot: blocker('github-auth', 'Sign in to GitHub', 'Run gh auth login again.'), kind: 'blocked' },
      ],
      said: [null, null],
    },
    {
      name: 'a blocker that ends an install is a new screen, whose heading takes the focus: nothing said',
      steps: [
        { snapshot: lines, kind: 'running', phase: 'scan' },
        { snapshot: blocker('github-auth', 'Sign in to GitHub'), kind: 'blocked' },
      ],
      said: [null, null],
    },
    {
      name: 'a busy period that no press started, and a drawing of the same values, say nothing',
      steps: [{ snapshot: idle }, { snapshot: busy }, { snapshot: busy }, { snapshot: idle }],
      said: [null, null, null, null],
    },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(announced(c.steps), c.said));

  test('a press that started no run is forgotten by the next one', () => {
    const toggle = button('Show optional integrations');
    assert.deepEqual(
      announced([{ snapshot: idle }, { press: toggle }, { snapshot: snapshot() }, { press: install }, { snapshot: busy }]),
      [null, null, 'Started: Install Pellam stack.'],
    );
  });

  test('the texts read as the page shows them', () => {
    assert.equal(ANNOUNCEMENTS.phase(''), 'Installing — ');
    assert.equal(ANNOUNCEMENTS.commandCopied(), 'Command copied to the clipboard.');
    assert.equal(ANNOUNCEMENTS.copyFailed(), 'Could not copy the command: select it in its block and copy it from there.');
    assert.equal(ANNOUNCEMENTS.keyReport({ ready: true, configured: 2, total: 2 }), 'Key status: ready; 2 of 2 keys configured.');
  });
});
