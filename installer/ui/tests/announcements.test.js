import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ANNOUNCEMENTS, createAnnouncer } from '../src/announcements.js';
import { INSTALL_FAILURE_ADVICE } from '../src/controller.js';
import { WELCOME_HINT } from '../src/welcome_screen.jsx';

const button = (label) => ({ textContent: label, isConnected: true });
const snapshot = (members = {}) => ({ busy: false, log: [], screenLog: [], run: null, keyStatus: null, ...members });
const blocker = (id, headline, message = 'Do this first.') =>
  snapshot({ screen: { kind: 'blocked', id, headline, message, command: 'gh auth login', label: 'Unused' } });
// The controller's record of a run in this stage, started by a press of `element` (or by none).
const record = (serial, stage, element, failureLines = []) => ({
  serial,
  stage,
  control: element === null ? null : { element, label: element.textContent },
  failureLines,
});
// The snapshot of a drawing that shows the run: busy while it starts or runs.
const withRun = (run, members = {}) =>
  snapshot({ busy: run.stage === 'starting' || run.stage === 'running', run, ...members });

// Draws each step in turn (a relabelling of a button, or a drawing of a screen kind with its phase
// and the controller's values) and gives what was announced at each drawing.
function announced(steps) {
  const announcer = createAnnouncer();
  const said = [];
  for (const step of steps) {
    if (step.relabel) step.relabel.button.textContent = step.relabel.label;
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
  const install = button('Install Pellam stack');
  const check = button('Check key status');
  const start = button('Install Tessel Core');
  // The start button of a case that leaves it relabelled.
  const working = button('Install Tessel Core');
  const installFailure = ['INSTALL FAILED TO START: no home', ...INSTALL_FAILURE_ADVICE];
  const cases = [
    {
      name: 'a run from a button that keeps its label: its start and its end',
      steps: [{ snapshot: idle }, { snapshot: withRun(record(1, 'running', install)) }, { snapshot: withRun(record(1, 'ended', install)) }],
      said: [null, 'Started: Install Pellam stack.', 'Finished: Install Pellam stack.'],
    },
    {
      name: 'a run drawn while it starts and again once its worker runs: its start once',
      steps: [
        { snapshot: idle },
        { snapshot: withRun(record(1, 'starting', install)) },
        { snapshot: withRun(record(1, 'running', install)) },
        { snapshot: withRun(record(1, 'ended', install)) },
        { snapshot: withRun(record(1, 'ended', install), { log: ['late\n'] }) },
      ],
      said: [null, 'Started: Install Pellam stack.', null, 'Finished: Install Pellam stack.', null],
    },
    {
      name: 'a button that reads a busy label while the run lasts: the label said with the start',
      steps: [
        { snapshot: idle },
        { relabel: { button: check, label: 'Checking…' } },
        { snapshot: withRun(record(1, 'starting', check)) },
        { snapshot: withRun(record(1, 'running', check)) },
        { relabel: { button: check, label: 'Check key status' } },
        { snapshot: withRun(record(1, 'ended', check)) },
      ],
      said: [null, 'Started: Check key status. Checking…', null, 'Finished: Check key status.'],
    },
    {
      name: 'a key report that arrives with the end is summed up after it',
      steps: [
        { snapshot: idle },
        { snapshot: withRun(record(1, 'running', check)) },
        { snapshot: withRun(record(1, 'ended', check), { keyStatus: REPORT }) },
      ],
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
        { relabel: { button: working, label: 'Working…' } },
        { snapshot: withRun({ ...record(1, 'running', working), control: { element: working, label: 'Install Tessel Core' } }), kind: 'welcome' },
        { snapshot: withRun(record(1, 'running', working), { log: ['stub: scan\n'], screenLog: ['stub: scan\n'] }), kind: 'welcome' },
      ],
      said: [null, `Started: Install Tessel Core. Working… ${WELCOME_HINT}`, null],
    },
    {
      name: 'an install that cannot start: its failure lines, once',
      steps: [
        { snapshot: idle, kind: 'welcome' },
        { snapshot: withRun(record(1, 'starting', start)), kind: 'welcome' },
        { snapshot: withRun(record(1, 'failed', start, installFailure)), kind: 'welcome' },
        { snapshot: withRun(record(1, 'failed', start, installFailure)), kind: 'welcome' },
      ],
      said: [
        null,
        `Started: Install Tessel Core. ${WELCOME_HINT}`,
        `Could not start: Install Tessel Core. INSTALL FAILED TO START: no home ${INSTALL_FAILURE_ADVICE.join(' ')}`,
        null,
      ],
    },
    {
      name: 'a key-status refresh that cannot start, first drawn failed: that, and no end',
      steps: [{ snapshot: idle }, { snapshot: withRun(record(1, 'failed', check, ['spawn failed: no home'])) }],
      said: [null, 'Could not start: Check key status. spawn failed: no home'],
    },
    {
      name: 'a worker action that cannot start: its one failure line',
      steps: [
        { snapshot: snapshot({ log: ['stub: done\n'] }) },
        { snapshot: withRun(record(2, 'starting', install), { log: ['stub: done\n'] }) },
        { snapshot: withRun(record(2, 'failed', install, ['spawn failed: no home']), { log: ['stub: done\n'] }) },
      ],
      said: [null, 'Started: Install Pellam stack.', 'Could not start: Install Pellam stack. spawn failed: no home'],
    },
    {
      name: "an earlier run's failure is no failure of the next run",
      steps: [
        { snapshot: withRun(record(1, 'failed', install, ['spawn failed: no home'])) },
        { snapshot: withRun(record(2, 'running', check)) },
        { snapshot: withRun(record(2, 'ended', check)) },
      ],
      said: [null, 'Started: Check key status.', 'Finished: Check key status.'],
    },
    {
      name: 'an output line that reads like a failure line is none',
      steps: [
        { snapshot: idle },
        { snapshot: withRun(record(1, 'running', install)) },
        { snapshot: withRun(record(1, 'ended', install), { log: ['spawn failed: in a child\n'] }) },
      ],
      said: [null, 'Started: Install Pellam stack.', 'Finished: Install Pellam stack.'],
    },
    {
      name: 'the running screen: each new phase, not the first',
      steps: [
        { snapshot: snapshot({ busy: true }), kind: 'welcome' },
        { snapshot: snapshot({ busy: true, log: ['stub: scan\n'] }), kind: 'running', phase: 'scan' },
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
        { snapshot: snapshot({ busy: true, log: ['stub: scan\n'] }), kind: 'running', phase: 'scan' },
        { snapshot: blocker('github-auth', 'Sign in to GitHub'), kind: 'blocked' },
      ],
      said: [null, null],
    },
    {
      name: 'a run that no press started, and a drawing of the same values, say nothing',
      steps: [
        { snapshot: idle },
        { snapshot: withRun(record(1, 'running', null)) },
        { snapshot: withRun(record(1, 'failed', null, ['spawn failed: x'])) },
        { snapshot: idle },
      ],
      said: [null, null, null, null],
    },
    {
      name: 'a run on show as the page opens is not told',
      steps: [{ snapshot: withRun(record(3, 'running', install)) }, { snapshot: withRun(record(3, 'running', install), { log: ['a\n'] }) }],
      said: [null, null],
    },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(announced(c.steps), c.said));

  test('the texts read as the page shows them', () => {
    assert.equal(ANNOUNCEMENTS.phase(''), 'Installing — ');
    assert.equal(ANNOUNCEMENTS.commandCopied(), 'Command copied to the clipboard.');
    assert.equal(ANNOUNCEMENTS.copyFailed(), 'Could not copy the command: select it in its block and copy it from there.');
    assert.equal(ANNOUNCEMENTS.keyReport({ ready: true, configured: 2, total: 2 }), 'Key status: ready; 2 of 2 keys configured.');
  });
});
