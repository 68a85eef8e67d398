import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  INSTALL_FAILURE_ADVICE,
  LOG_KEEP_LINES,
  chooseScreen,
  createWizardController,
  interruptedScreen,
  parseKeyStatus,
} from '../src/controller.js';
import { createPageServices } from '../src/services.js';
import { fakeBridge, fakeRunner, fakeTimer, line, settle, terminate } from './fakes.js';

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

  test('an own install: mode, welcome, running; after its end the state and the liveness answer decide', async () => {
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
    // The worker the state names lives: it is no longer the page's, but it runs.
    assert.deepEqual(w.kinds(), ['mode', 'welcome', 'running', 'interrupted', 'running']);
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
    const log = w.now().log;
    w.ops.runWorkerAction('--verify-stack');
    await settle();
    // The failure is the run's, shown at its button: the log keeps the worker's lines alone.
    assert.equal(w.now().log, log);
    assert.deepEqual(w.now().run.failureLines, ['spawn failed: no such file']);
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
    assert.equal(w.now().run.stage, 'starting');
    assert.deepEqual(w.now().log, []);
    await settle();
    assert.deepEqual(w.now().run.failureLines, [
      'INSTALL FAILED TO START: program not allowed on the configured shell scope: bootstrap',
      'This is an installer bug, not a problem with your Mac.',
      'Please generate and send the audit report \u2014 open Terminal and run:',
      'bash ~/.qvor-core/download/bootstrap.sh --report',
    ]);
    assert.equal(w.now().run.stage, 'failed');
    assert.deepEqual(w.now().log, [], 'the failure lines went into the log as well, to be said twice');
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

  test('a worker action holds its worker while it lives; after its end liveness decides again', async () => {
    let workerAlive = true;
    const w = wizard({ documents: { state: running('tools') }, alive: () => workerAlive });
    w.ops.runWorkerAction('--pellam-stack --update');
    await settle();
    assert.deepEqual(w.runner.calls, [['--pellam-stack', '--update']]);
    await w.controller.pollState();
    assert.equal(w.livenessQueries.length, 0, 'liveness was asked of the page\'s own worker');
    assert.equal(w.now().screen.kind, 'running');
    terminate(w.runner.last(), 0);
    await settle();
    assert.equal(w.livenessQueries.length, 1);
    assert.equal(w.now().screen.kind, 'running');
    workerAlive = false;
    await w.controller.pollState();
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

  test('a poll asked for while one reads runs after it, and stores what it read last', async () => {
    const w = wizard();
    const pending = [];
    w.services.readWorkerState = () => new Promise((resolve) => pending.push(resolve));
    const first = w.controller.pollState();
    const second = w.controller.pollState();
    await settle();
    assert.equal(pending.length, 1, 'a second poll read beside the first');
    pending[0](state({ status: 'blocked' }));
    await settle();
    assert.equal(pending.length, 2);
    pending[1](state({ status: 'complete' }));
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

  test('a run takes the press noted before it as its control; the next run without a press has none', async () => {
    const w = wizard();
    const control = { element: 'the button', label: 'Check my stack' };
    w.controller.pressed(control);
    w.ops.runWorkerAction('--verify-stack');
    assert.equal(w.now().run.control, control);
    assert.equal(w.now().run.action, 'worker-action');
    await settle();
    assert.equal(w.now().run.stage, 'running');
    terminate(w.runner.last(), 3);
    assert.equal(w.now().run.stage, 'ended');
    assert.equal(w.now().run.exitCode, 3);
    assert.equal(w.now().run.worker, null);
    w.ops.refreshKeyStatus();
    assert.equal(w.now().run.control, null);
  });

  // Each way a run can fail to start: its record says so with its lines, busy is cleared, and the
  // log is left as it was.
  const startFailures = [
    { name: 'a key-status refresh', start: (ops) => ops.refreshKeyStatus(), lines: ['spawn failed: refused'] },
    { name: 'a completion-panel action', start: (ops) => ops.runWorkerAction('--pellam-stack'), lines: ['spawn failed: refused'] },
    {
      name: 'a resume',
      start: (ops) => ops.startInstall(['--profile', 'tessel-core', '--install-tools']),
      lines: ['INSTALL FAILED TO START: refused', ...INSTALL_FAILURE_ADVICE],
    },
  ];
  for (const { name, start, lines } of startFailures) {
    test(`${name} that cannot start: the run failed, with its lines`, async () => {
      const w = wizard({ documents: { state: state({ status: 'complete', proofFiles: [] }) } });
      w.controller.start();
      await settle();
      const control = { element: name, label: name };
      w.controller.pressed(control);
      w.runner.failWith = 'refused';
      start(w.ops);
      assert.equal(w.now().busy, true);
      await settle();
      const run = w.now().run;
      assert.equal(run.stage, 'failed');
      assert.equal(run.control, control);
      assert.deepEqual(run.failureLines, lines);
      assert.equal(w.now().busy, false);
      assert.deepEqual(w.now().log, []);
    });
  }

  // A worker started elsewhere once the page's own run has ended: on the screen the state asks for
  // while it lives, and interrupted once it dies; the page starts no run of its own for it.
  const laterWorkers = [
    { name: 'from the blocked screen', ending: state({ status: 'blocked', blockedBy: 'gh' }), own: (ops) => ops.startInstall() },
    {
      name: 'after a completion-panel run',
      ending: state({ status: 'complete', proofFiles: [] }),
      own: (ops) => ops.runWorkerAction('--verify-stack'),
    },
  ];
  for (const { name, ending, own } of laterWorkers) {
    test(`an outside worker ${name}: running while it lives, interrupted once it dies`, async () => {
      let outsideAlive = false;
      const w = wizard({ alive: (pid) => pid === 9 && outsideAlive });
      w.controller.start();
      await settle();
      w.ops.chooseMode('repair');
      own(w.ops);
      await settle();
      w.documents.state = ending;
      terminate(w.runner.last(), 0);
      await settle();
      assert.equal(w.now().screen.kind, ending.status);
      const runs = w.runner.calls.length;

      outsideAlive = true;
      w.documents.state = { ...running('tools'), workerPid: 9 };
      w.timer.tick();
      await settle();
      assert.equal(w.now().screen.kind, 'running', 'a live outside worker was shown as not running');
      outsideAlive = false;
      w.timer.tick();
      await settle();
      assert.equal(w.now().screen.kind, 'interrupted');
      assert.equal(w.runner.calls.length, runs, 'the page started a run of its own');
      assert.equal(w.now().busy, false);
    });
  }

  test('the screen log holds the lines that came while the screen has been up', async () => {
    const w = wizard();
    w.ops.chooseMode('fresh');
    w.ops.startInstall();
    await settle();
    const run = w.runner.last();
    line(run, 'one\n');
    line(run, 'two\n');
    assert.deepEqual(w.now().screenLog, ['one\n', 'two\n']);
    terminate(run, 0);
    await settle();
    w.ops.clearMode();
    w.ops.chooseMode('fresh');
    assert.equal(w.now().screen.kind, 'welcome');
    assert.deepEqual(w.now().log, ['one\n', 'two\n']);
    assert.deepEqual(w.now().screenLog, [], 'a drawing of the welcome screen anew brought its old lines');
    w.ops.startInstall();
    await settle();
    line(w.runner.last(), 'three\n');
    assert.deepEqual(w.now().screenLog, ['three\n']);
  });
});

// Polls over the real page services and a bridge whose reads take as long as the test lets them.
describe('polls over a slow bridge', () => {
  function slowWizard() {
    const bridge = fakeBridge({
      files: { '/home/ada/.qvor-core/state.json': JSON.stringify(running('tools')) },
    });
    bridge.aliveAnswer = () => true;
    const pending = [];
    const events = [];
    const invoke = bridge.invoke;
    let inFlight = 0;
    bridge.invoke = (command, args) => {
      if (command !== 'fs|read_text_file' && command !== 'is_pid_alive') return invoke(command, args);
      inFlight += 1;
      events.push({ start: command, inFlight });
      return new Promise((resolve) => pending.push(resolve)).then(() => {
        inFlight -= 1;
        events.push({ end: command });
        return invoke(command, args);
      });
    };
    const timer = fakeTimer();
    const services = createPageServices({ invoke: bridge.invoke, linkAllowRegex: /^$/ });
    services.writeWizardUi = async () => {};
    const controller = createWizardController({ services, runWorker: fakeRunner().runWorker, timer });
    // Lets the oldest waiting read complete.
    const finishRead = async () => {
      await settle();
      pending.shift()();
      await settle();
    };
    return { controller, timer, pending, events, finishRead };
  }

  test('ticks during a poll start none; the first tick after it ends starts the next', async () => {
    const w = slowWizard();
    w.controller.start();
    await settle();
    assert.equal(w.pending.length, 1);
    for (let tick = 0; tick < 5; tick += 1) w.timer.tick();
    await settle();
    assert.equal(w.pending.length, 1, 'a tick started a poll beside the one reading');
    // The three documents and the liveness answer, one after another.
    for (let read = 0; read < 4; read += 1) await w.finishRead();
    assert.equal(w.pending.length, 0);
    assert.equal(w.controller.snapshot().screen.kind, 'running');
    const starts = w.events.filter((event) => event.start !== undefined);
    assert.deepEqual(starts.map((event) => event.start), ['fs|read_text_file', 'fs|read_text_file', 'fs|read_text_file', 'is_pid_alive']);
    assert.ok(w.events.every((event) => event.inFlight === undefined || event.inFlight === 1), JSON.stringify(w.events));
    w.timer.tick();
    await settle();
    assert.equal(w.pending.length, 1, 'the tick after the poll ended started none');
  });

  test('a poll that a run end asks for during a poll runs once that poll has ended', async () => {
    const w = slowWizard();
    w.controller.start();
    await settle();
    const asked = w.controller.pollState();
    let done = false;
    asked.then(() => (done = true));
    for (let read = 0; read < 4; read += 1) await w.finishRead();
    assert.equal(done, false, 'the asked-for poll ended with the one before it');
    assert.equal(w.pending.length, 1);
    for (let read = 0; read < 4; read += 1) await w.finishRead();
    await settle();
    assert.equal(done, true);
    assert.ok(w.events.every((event) => event.inFlight === undefined || event.inFlight === 1));
  });
});
