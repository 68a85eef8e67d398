import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  LOG_KEEP_LINES,
  chooseScreen,
  createWizardController,
  interruptedScreen,
  parseKeyStatus,
} from '../src/controller.js';
import { fakeRunner, fakeTimer, line, settle, terminate } from './fakes.js';

// The terminal form of the base install arguments: the resume command without a restore mode, and
// the blocked screen's command when the state names none.
const RESUME_COMMAND = 'bash ~/.qvor-core/download/bootstrap.sh --profile tessel-core --install-tools';

function liveness({ alive = false, owns = false, child } = {}) {
  return { isAlive: () => alive, ownsChildHandle: owns, childAlive: child };
}

const state = (members) => ({ schemaVersion: 2, ...members });
const running = (phase) => state({ status: 'running', phase, updatedAt: '12:00', workerPid: 7, workerBootTime: 100 });

describe('chooseScreen', () => {
  const cases = [
    { name: 'no state, no mode', state: null, view: {}, mode: null, kind: 'mode' },
    { name: 'no state, a mode chosen', state: null, view: {}, mode: 'fresh', kind: 'welcome' },
    { name: 'scan without an own run, worker alive', state: running('scan'), view: { alive: true }, mode: null, kind: 'mode' },
    { name: 'scan without an own run, a mode chosen', state: running('scan'), view: { alive: true }, mode: 'restore', kind: 'welcome' },
    { name: 'scan during an own run', state: running('scan'), view: { owns: true, child: true }, mode: 'fresh', kind: 'running' },
    { name: 'scan after an own run', state: running('scan'), view: { owns: true, child: false }, mode: 'fresh', kind: 'welcome' },
    { name: 'running, no own run, worker alive', state: running('tools'), view: { alive: true }, mode: 'fresh', kind: 'running' },
    { name: 'running, no own run, worker not alive', state: running('tools'), view: { alive: false }, mode: 'fresh', kind: 'interrupted' },
    { name: 'running during an own run', state: running('tools'), view: { owns: true, child: true }, mode: null, kind: 'running' },
    { name: 'running after an own run, worker alive', state: running('tools'), view: { alive: true, owns: true, child: false }, mode: null, kind: 'interrupted' },
    { name: 'running with an own handle but no marker', state: running('tools'), view: { alive: true, owns: true }, mode: null, kind: 'interrupted' },
    { name: 'another status word, worker alive', state: state({ status: 'paused' }), view: { alive: true }, mode: 'fresh', kind: 'running' },
    { name: 'no status, worker not alive', state: state({}), view: {}, mode: 'fresh', kind: 'interrupted' },
    { name: 'complete during an own run', state: state({ status: 'complete' }), view: { owns: true, child: true }, mode: null, kind: 'complete' },
    { name: 'blocked without an own run', state: state({ status: 'blocked' }), view: {}, mode: 'repair', kind: 'blocked' },
  ];
  for (const { name, state: given, view, mode, kind } of cases) {
    test(name, () => assert.equal(chooseScreen(given, liveness(view), { modeChosen: mode }).kind, kind));
  }

  test('without options no mode is chosen', () => {
    assert.deepEqual(chooseScreen(null, liveness()), { kind: 'mode' });
  });

  test('the running and complete screens carry the state fields as they are', () => {
    assert.deepEqual(chooseScreen(running('tools'), liveness({ alive: true })), {
      kind: 'running',
      phase: 'tools',
      lastUpdate: '12:00',
    });
    assert.deepEqual(chooseScreen(state({ status: 'complete', proofFiles: ['/a'], browserUrl: '' }), liveness()), {
      kind: 'complete',
      proofFiles: ['/a'],
      browserUrl: '',
    });
  });

  const blocked = [
    { name: 'no blockedBy and no nextAction', members: {}, id: 'unknown', command: RESUME_COMMAND, label: 'Retry the installer' },
    { name: 'a null blockedBy', members: { blockedBy: null }, id: 'unknown', command: RESUME_COMMAND, label: 'Retry the installer' },
    { name: 'an empty blockedBy', members: { blockedBy: '' }, id: '', command: RESUME_COMMAND, label: 'Retry the installer' },
    { name: 'a command without a label', members: { nextAction: { command: 'brew doctor' } }, id: 'unknown', command: 'brew doctor', label: 'Retry the installer' },
    { name: 'an empty command', members: { nextAction: { command: '', label: 'Go' } }, id: 'unknown', command: '', label: 'Go' },
    { name: 'a null nextAction', members: { nextAction: null, blockedBy: 'gh' }, id: 'gh', command: RESUME_COMMAND, label: 'Retry the installer' },
  ];
  for (const { name, members, id, command, label } of blocked) {
    test(`blocked: ${name}`, () => {
      const screen = chooseScreen(state({ status: 'blocked', headline: 'H', ...members }), liveness());
      assert.deepEqual(screen, { kind: 'blocked', id, headline: 'H', message: undefined, command, label });
    });
  }

  test('the interrupted screen resumes with the repair arguments of the state', () => {
    assert.deepEqual(interruptedScreen(state({ restoreMode: 'owner-restore' })), {
      kind: 'interrupted',
      resumeArgs: ['--profile', 'tessel-core', '--install-tools', '--restore-mode', 'owner-restore'],
      resumeCommand: `${RESUME_COMMAND} --restore-mode owner-restore`,
    });
    assert.equal(interruptedScreen(state({})).resumeCommand, RESUME_COMMAND);
  });
});

describe('parseKeyStatus', () => {
  const cases = [
    { name: 'text before an indented document', lines: ['checking\n', '  {"a":\n', '1}\n'], report: { a: 1 } },
    { name: 'a document on one line without an ending', lines: ['{"keys":[]}'], report: { keys: [] } },
    { name: 'no line beginning with a brace', lines: ['all fine\n', 'x {"a":1}\n'], report: null },
    { name: 'text after the document', lines: ['{"a":1}\n', 'warning: slow\n'], report: null },
    { name: 'a broken document', lines: ['{"a":\n'], report: null },
    { name: 'no lines', lines: [], report: null },
  ];
  for (const { name, lines, report } of cases) {
    test(name, () => assert.deepEqual(parseKeyStatus(lines), report));
  }
});

// A controller over documents the test changes, with a fake timer and a fake runner.
function wizard({ documents = {}, alive = () => false } = {}) {
  const fixture = {
    documents: { state: null, stack: null, topology: null, ...documents },
    alive,
    records: [],
    livenessQueries: [],
    updates: 0,
    timer: fakeTimer(),
    runner: fakeRunner(),
    openedLinks: [],
  };
  const services = {
    readWorkerState: async () => fixture.documents.state,
    readAgentStackState: async () => fixture.documents.stack,
    readTopologyStatus: async () => fixture.documents.topology,
    queryWorkerAlive: async (pid, bootTime) => {
      fixture.livenessQueries.push([pid, bootTime]);
      return fixture.alive(pid, bootTime);
    },
    writeWizardUi: (record) => {
      fixture.records.push(record);
      return Promise.resolve();
    },
    openAllowedLink: async (url) => {
      fixture.openedLinks.push(url);
      throw 'no handler';
    },
  };
  fixture.services = services;
  fixture.controller = createWizardController({ services, runWorker: fixture.runner.runWorker, timer: fixture.timer });
  fixture.controller.subscribe(() => (fixture.updates += 1));
  fixture.ops = fixture.controller.operations;
  fixture.now = () => fixture.controller.snapshot();
  fixture.kinds = () => fixture.records.map((record) => record.lastScreen);
  return fixture;
}

describe('createWizardController', () => {
  test('starts on "mode", polls at once and every period, and records each change of kind', async () => {
    const w = wizard({ documents: { state: state({ status: 'complete', proofFiles: [] }) } });
    assert.equal(w.now().screen.kind, 'mode');
    w.controller.start();
    assert.deepEqual(w.kinds(), ['mode']);
    assert.deepEqual(w.timer.periods, [1500]);
    await settle();
    assert.deepEqual(w.records, [
      { lastScreen: 'mode', sessionId: 'v2' },
      { lastScreen: 'complete', sessionId: 'v2' },
    ]);
    w.timer.tick();
    await settle();
    assert.deepEqual(w.kinds(), ['mode', 'complete'], 'the same kind again wrote a record');
  });

  test('a worker started elsewhere: mode, interrupted, running, and interrupted once it dies', async () => {
    let workerAlive = true;
    const w = wizard({ documents: { state: running('tools') }, alive: () => workerAlive });
    w.controller.start();
    await settle();
    assert.deepEqual(w.kinds(), ['mode', 'interrupted', 'running']);
    assert.deepEqual(w.livenessQueries, [[7, 100]]);
    workerAlive = false;
    w.timer.tick();
    await settle();
    assert.deepEqual(w.kinds(), ['mode', 'interrupted', 'running', 'interrupted']);
  });

  test('a poll that reads a document updates the view; absent again or the same answer does not', async () => {
    const w = wizard();
    w.controller.start();
    await settle();
    const afterFirst = w.updates;
    w.timer.tick();
    await settle();
    assert.equal(w.updates, afterFirst, 'a poll that found nothing updated the view');
    w.documents.stack = { gateway: {} };
    const log = w.now().log;
    w.timer.tick();
    await settle();
    assert.equal(w.updates, afterFirst + 1);
    w.timer.tick();
    await settle();
    assert.equal(w.updates, afterFirst + 2, 'a document read again is a change every time');
    assert.equal(w.now().log, log, 'the log was replaced without a new line');
  });

  test('a poll that finds the state document gone, the others absent, draws the mode screen again', async () => {
    const w = wizard({ documents: { state: state({ status: 'complete', proofFiles: [] }) } });
    const drawn = [];
    w.controller.subscribe((view) => drawn.push(view.screen.kind));
    w.controller.start();
    await settle();
    assert.equal(drawn.at(-1), 'complete');
    w.documents.state = null;
    w.timer.tick();
    await settle();
    assert.equal(drawn.at(-1), 'mode', 'the view was not drawn anew');
    assert.equal(w.now().workerState, null);
    assert.deepEqual(w.kinds(), ['mode', 'complete', 'mode']);
  });

  test('an own install: mode, welcome, running; after its end a running state shows as interrupted', async () => {
    const w = wizard({ alive: () => true });
    w.controller.start();
    await settle();
    w.ops.chooseMode('fresh');
    w.ops.startInstall();
    await settle();
    assert.deepEqual(w.runner.calls, [['--profile', 'tessel-core', '--install-tools', '--restore-mode', 'core-stack']]);
    const run = w.runner.last();
    w.documents.state = running('scan');
    w.timer.tick();
    await settle();
    assert.equal(w.now().screen.kind, 'running');
    assert.deepEqual(w.livenessQueries, [], 'liveness was asked while the page held its own run');
    w.documents.state = running('tools');
    w.timer.tick();
    await settle();
    line(run, 'installing\n');
    terminate(run, 0);
    assert.equal(w.now().busy, false);
    assert.equal(w.now().screen.kind, 'interrupted');
    await settle();
    assert.deepEqual(w.kinds(), ['mode', 'welcome', 'running', 'interrupted']);
    assert.equal(w.now().screen.kind, 'interrupted', 'a live outside worker was trusted after an own run');
    assert.equal(w.livenessQueries.length, 1, 'the poll at the exit asked no liveness');
  });

  test('busy lets one of install, key status and worker action run at a time; re-scan is not held', async () => {
    const w = wizard();
    w.ops.startInstall();
    w.ops.startInstall();
    w.ops.refreshKeyStatus();
    w.ops.runWorkerAction('--verify-stack');
    w.ops.rescan();
    await settle();
    assert.deepEqual(w.runner.calls.map((args) => args.at(-1)), ['--install-tools', '--scan']);
    assert.equal(w.now().busy, true);
    terminate(w.runner.runs[0], 0);
    assert.equal(w.now().busy, false);
    w.ops.runWorkerAction('--companions ollama');
    w.ops.runWorkerAction('--verify-stack');
    await settle();
    assert.deepEqual(w.runner.calls.at(-1), ['--companions', 'ollama']);
    assert.equal(w.runner.calls.length, 3);
  });

  test('the log keeps 400 earlier lines before each output line; a spawn failure drops none', async () => {
    const w = wizard();
    w.ops.startInstall();
    await settle();
    const run = w.runner.last();
    for (let index = 0; index < LOG_KEEP_LINES; index += 1) line(run, `${index}\n`);
    assert.equal(w.now().log.length, 400);
    line(run, '400\n');
    assert.equal(w.now().log.length, 401);
    line(run, '401\n');
    assert.equal(w.now().log.length, 401);
    assert.equal(w.now().log[0], '1\n');
    assert.equal(w.now().log.at(-1), '401\n');
    terminate(run, 0);
    w.runner.failWith = 'no such file';
    w.ops.runWorkerAction('--verify-stack');
    await settle();
    assert.equal(w.now().log.length, 402);
    assert.equal(w.now().log.at(-1), 'spawn failed: no such file');
    assert.equal(w.now().busy, false);
  });

  test('an install that cannot start leaves exactly the four failure lines and clears busy', async () => {
    const w = wizard();
    w.ops.startInstall();
    await settle();
    line(w.runner.last(), 'old line\n');
    terminate(w.runner.last(), 0);
    w.runner.failWith = 'program not allowed on the configured shell scope: bootstrap';
    w.ops.startInstall(['--profile', 'tessel-core', '--install-tools']);
    assert.equal(w.now().busy, true);
    assert.deepEqual(w.now().log, []);
    await settle();
    assert.deepEqual(w.now().log, [
      'INSTALL FAILED TO START: program not allowed on the configured shell scope: bootstrap',
      'This is an installer bug, not a problem with your Mac.',
      'Please generate and send the audit report \u2014 open Terminal and run:',
      'bash ~/.qvor-core/download/bootstrap.sh --report',
    ]);
    assert.equal(w.now().busy, false);
  });

  test('key status: the report replaces the last one only when the output holds a document', async () => {
    const w = wizard();
    const runKeyStatus = async (lines) => {
      w.ops.refreshKeyStatus();
      await settle();
      const run = w.runner.last();
      for (const text of lines) line(run, text);
      terminate(run, 0);
    };
    await runKeyStatus(['checking keys\n', '  {"keys":\n', '[1]}\n']);
    assert.deepEqual(w.now().keyStatus, { keys: [1] });
    await runKeyStatus(['{"keys":[2]}\n', 'error: late\n']);
    assert.deepEqual(w.now().keyStatus, { keys: [1] });
    assert.deepEqual(w.runner.calls, [['--keys-status'], ['--keys-status']]);
    assert.deepEqual(w.now().log, [], 'key-status lines reached the log');
    w.runner.failWith = 'refused';
    w.ops.refreshKeyStatus();
    await settle();
    assert.equal(w.now().busy, false);
    assert.deepEqual(w.now().log, []);
    // Key status never makes the page an owner of runs: liveness is still consulted.
    w.documents.state = running('tools');
    w.alive = () => true;
    await w.controller.pollState();
    assert.equal(w.now().screen.kind, 'running');
  });

  test('a worker action marks an own run without a handle, so liveness is still asked but not used', async () => {
    const w = wizard({ documents: { state: running('tools') }, alive: () => true });
    w.ops.runWorkerAction('--pellam-stack --update');
    await settle();
    assert.deepEqual(w.runner.calls, [['--pellam-stack', '--update']]);
    await w.controller.pollState();
    assert.equal(w.livenessQueries.length, 1);
    assert.equal(w.now().screen.kind, 'running');
    terminate(w.runner.last(), 0);
    await settle();
    assert.equal(w.now().screen.kind, 'interrupted');
  });

  test('a re-scan polls at its end, or at once when it cannot start, and leaves busy alone', async () => {
    const w = wizard();
    w.ops.startInstall();
    await settle();
    w.ops.rescan();
    await settle();
    assert.equal(w.now().busy, true);
    w.documents.state = state({ status: 'blocked' });
    terminate(w.runner.last(), 0);
    await settle();
    assert.equal(w.now().screen.kind, 'blocked');
    w.documents.state = state({ status: 'complete' });
    w.runner.failWith = 'refused';
    w.ops.rescan();
    await settle();
    assert.equal(w.now().screen.kind, 'complete');
  });

  test('overlapping polls: a document stored by a later-started poll is not replaced by an earlier one', async () => {
    const w = wizard();
    const pending = [];
    w.services.readWorkerState = () => new Promise((resolve) => pending.push(resolve));
    const first = w.controller.pollState();
    const second = w.controller.pollState();
    pending[1](state({ status: 'complete' }));
    await settle();
    pending[0](state({ status: 'blocked' }));
    await Promise.all([first, second]);
    assert.equal(w.now().screen.kind, 'complete');
  });

  test('the link opener is started and its failure is ignored', async () => {
    const w = wizard();
    w.ops.openAllowedLink('x-apple.systempreferences:com.apple.Software-Update-Settings.extension');
    await settle();
    assert.deepEqual(w.openedLinks, ['x-apple.systempreferences:com.apple.Software-Update-Settings.extension']);
  });

  test('stop ends the timer', () => {
    const w = wizard();
    w.controller.start();
    w.controller.stop();
    assert.equal(w.timer.callbacks.size, 0);
  });
});
