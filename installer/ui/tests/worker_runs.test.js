import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { DEFAULT_BLOCKED_COMMAND } from '../src/controller.js';
import {
  RESTORE_MODES,
  WAIT_FAILURE_PREFIX,
  WorkerRun,
  createWorkerRunner,
  terminalCommand,
  userFromHome,
  workerArgs,
  workerEnvironment,
} from '../src/worker_runs.js';
import { line, terminate } from './fakes.js';

const BASE = ['--profile', 'tessel-core', '--install-tools'];

describe('workerArgs', () => {
  const cases = [
    { name: 'fresh ignores the state', mode: 'fresh', state: { restoreMode: 'client-operator-machine' }, tail: ['--restore-mode', 'core-stack'] },
    { name: 'fresh without a state', mode: 'fresh', state: null, tail: ['--restore-mode', 'core-stack'] },
    { name: 'restore ignores the state', mode: 'restore', state: { restoreMode: 'core-stack' }, tail: ['--restore-mode', 'owner-restore'] },
    { name: 'repair without a state', mode: 'repair', state: null, tail: [] },
    { name: 'repair passes a known restore mode on', mode: 'repair', state: { restoreMode: 'client-operator-machine' }, tail: ['--restore-mode', 'client-operator-machine'] },
    { name: 'repair with a restore mode in another case', mode: 'repair', state: { restoreMode: 'Owner-Restore' }, tail: [] },
    { name: 'repair with a padded restore mode', mode: 'repair', state: { restoreMode: ' core-stack' }, tail: [] },
    { name: 'repair with an empty restore mode', mode: 'repair', state: { restoreMode: '' }, tail: [] },
    { name: 'repair with a numeric restore mode', mode: 'repair', state: { restoreMode: 2 }, tail: [] },
    { name: 'repair with no restore mode', mode: 'repair', state: {}, tail: [] },
    { name: 'another mode text is a repair', mode: 'Fresh', state: { restoreMode: 'owner-restore' }, tail: ['--restore-mode', 'owner-restore'] },
    { name: 'no mode at all is a repair', mode: undefined, state: { restoreMode: 'contractor-va-workstation' }, tail: ['--restore-mode', 'contractor-va-workstation'] },
  ];
  for (const { name, mode, state, tail } of cases) {
    test(name, () => assert.deepEqual(workerArgs(mode, state), [...BASE, ...tail]));
  }

  test('every restore mode is passed on by a repair, and each call gives a new list', () => {
    for (const restoreMode of RESTORE_MODES) {
      assert.deepEqual(workerArgs('repair', { restoreMode }), [...BASE, '--restore-mode', restoreMode]);
    }
    const first = workerArgs('repair', null);
    first.push('--changed');
    assert.deepEqual(workerArgs('repair', null), BASE);
  });
});

describe('terminalCommand', () => {
  const cases = [
    { name: 'the base install arguments are the default blocked command', args: BASE, text: DEFAULT_BLOCKED_COMMAND },
    {
      name: 'the resume command of an owner restore',
      args: workerArgs('repair', { restoreMode: 'owner-restore' }),
      text: 'bash ~/.qvor-core/download/bootstrap.sh --profile tessel-core --install-tools --restore-mode owner-restore',
    },
    { name: 'the report command', args: ['--report'], text: 'bash ~/.qvor-core/download/bootstrap.sh --report' },
  ];
  for (const { name, args, text } of cases) {
    test(name, () => assert.equal(terminalCommand(args), text));
  }
});

describe('worker environment', () => {
  const users = [
    { name: 'an ordinary home', home: '/home/ada', user: 'ada' },
    { name: 'a trailing slash', home: '/home/ada/', user: 'ada' },
    { name: 'repeated separators', home: '/Users//grace//', user: 'grace' },
    { name: 'the root directory alone', home: '/', user: 'user' },
    { name: 'the empty text', home: '', user: 'user' },
  ];
  for (const { name, home, user } of users) {
    test(`USER of ${name}`, () => assert.equal(userFromHome(home), user));
  }

  test('the five variables', () => {
    assert.deepEqual(workerEnvironment('/home/ada'), {
      PATH: '/home/ada/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin',
      HOME: '/home/ada',
      USER: 'ada',
      SHELL: '/bin/bash',
      TMPDIR: '/tmp',
    });
  });
});

describe('WorkerRun', () => {
  test('lines before the first listener go to it in order, before any later line', () => {
    const run = new WorkerRun(() => {});
    for (const text of ['one\n', 'two\n', 'three\n']) line(run, text);
    const first = [];
    run.onLine((text) => first.push(text));
    assert.deepEqual(first, ['one\n', 'two\n', 'three\n']);
    const second = [];
    run.onLine((text) => second.push(text));
    line(run, 'four', 'Stderr');
    assert.deepEqual(first, ['one\n', 'two\n', 'three\n', 'four']);
    assert.deepEqual(second, ['four']);
  });

  test('an exit listener that comes after the end is called at once, exactly once, with the code', () => {
    const run = new WorkerRun(() => {});
    terminate(run, 3);
    const codes = [];
    run.onExit((code) => codes.push(code));
    assert.deepEqual(codes, [3]);
    terminate(run, 4);
    line(run, 'late\n');
    assert.deepEqual(codes, [3]);
  });

  test('listeners registered before the end are each called once, in order', () => {
    const run = new WorkerRun(() => {});
    const calls = [];
    run.onExit((code) => calls.push(['a', code]));
    run.onExit((code) => calls.push(['b', code]));
    terminate(run, 0);
    assert.deepEqual(calls, [['a', 0], ['b', 0]]);
  });

  const ends = [
    { name: 'a signal gives no exit code', message: { event: 'Terminated', payload: { code: null, signal: 9 } } },
    { name: 'a failed wait ends the run with no exit code', message: { event: 'Error', payload: `${WAIT_FAILURE_PREFIX}No child processes` } },
  ];
  for (const { name, message } of ends) {
    test(name, () => {
      const run = new WorkerRun(() => {});
      const codes = [];
      run.onExit((code) => codes.push(code));
      assert.equal(run.deliver(message), true);
      assert.deepEqual(codes, [undefined]);
    });
  }

  test('an error in place of a line is dropped and the run goes on', () => {
    const run = new WorkerRun(() => {});
    const lines = [];
    const codes = [];
    run.onLine((text) => lines.push(text));
    run.onExit((code) => codes.push(code));
    line(run, 'before\n');
    assert.equal(run.deliver({ event: 'Error', payload: 'output line is not valid UTF-8' }), false);
    line(run, 'after\n');
    terminate(run, 0);
    assert.deepEqual(lines, ['before\n', 'after\n']);
    assert.deepEqual(codes, [0]);
  });

  test('a run without a line listener keeps every line pending and still reports its end', () => {
    const run = new WorkerRun(() => {});
    line(run, 'scan 1\n');
    line(run, 'scan 2\n');
    const codes = [];
    run.onExit((code) => codes.push(code));
    terminate(run, 1);
    assert.deepEqual(codes, [1]);
  });
});

// A bridge that sends the run's first events before it answers the start request.
function startingBridge({ home = '/home/ada', spawnFailure = null, homeFailure = null } = {}) {
  const bridge = {
    order: [],
    channels: new Map(),
    closed: [],
    openChannel(listener) {
      const id = `channel-${bridge.channels.size + 1}`;
      bridge.order.push(`open ${id}`);
      bridge.channels.set(id, listener);
      return { id, close: () => bridge.closed.push(id) };
    },
    async invoke(command, args) {
      bridge.order.push(command);
      if (command === 'path|resolve_directory') {
        if (homeFailure) throw homeFailure;
        return home;
      }
      if (command === 'shell|spawn') {
        bridge.spawn = args;
        if (spawnFailure) throw spawnFailure;
        const listener = bridge.channels.get(args.channel);
        listener({ event: 'Stdout', payload: 'early\n' });
        listener({ event: 'Terminated', payload: { code: 0, signal: null } });
        return 4242;
      }
      if (command === 'shell|kill') throw 'Command shell|kill not allowed by ACL';
      throw `Command ${command} not found`;
    },
  };
  bridge.runWorker = createWorkerRunner({
    invoke: bridge.invoke,
    openChannel: bridge.openChannel,
    homeFolder: () => bridge.invoke('path|resolve_directory', { directory: 'home' }),
  });
  return bridge;
}

describe('runWorker', () => {
  test('opens the channel before the start request and keeps what arrives before the handle', async () => {
    const bridge = startingBridge();
    const run = await bridge.runWorker(['--companions', 'ollama']);
    assert.deepEqual(bridge.order, ['path|resolve_directory', 'open channel-1', 'shell|spawn']);
    assert.deepEqual(bridge.spawn, {
      program: 'bootstrap',
      args: ['--companions', 'ollama'],
      env: workerEnvironment('/home/ada'),
      channel: 'channel-1',
    });
    const seen = [];
    run.onLine((text) => seen.push(`line ${text}`));
    run.onExit((code) => seen.push(`exit ${code}`));
    assert.deepEqual(seen, ['line early\n', 'exit 0']);
    assert.deepEqual(bridge.closed, ['channel-1'], 'the ended run kept its channel open');
  });

  test('a refused start fails with the service error and closes the channel', async () => {
    const failure = 'program not allowed on the configured shell scope: bootstrap';
    const bridge = startingBridge({ spawnFailure: failure });
    await assert.rejects(bridge.runWorker(['--scan']), (error) => error === failure);
    assert.deepEqual(bridge.closed, ['channel-1']);
  });

  test('an unresolvable home directory fails before any channel or start request', async () => {
    const bridge = startingBridge({ homeFailure: 'unknown path' });
    await assert.rejects(bridge.runWorker(['--scan']), (error) => error === 'unknown path');
    assert.deepEqual(bridge.order, ['path|resolve_directory']);
  });

  test('kill is refused and reaches the caller as a failure', async () => {
    const bridge = startingBridge();
    const run = await bridge.runWorker(['--scan']);
    await assert.rejects(run.kill(), (error) => error === 'Command shell|kill not allowed by ACL');
  });
});
