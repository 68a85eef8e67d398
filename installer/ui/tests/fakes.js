// Stand-ins for the native side and for time, shared by the page's tests.
import { WorkerRun } from '../src/worker_runs.js';

// Lets every pending promise callback run.
export async function settle() {
  for (let round = 0; round < 10; round += 1) await new Promise((resolve) => setImmediate(resolve));
}

// A bridge over an in-memory home directory. Arguments travel as JSON text, as over the real
// bridge, so a member that is undefined is left out of the request.
export function fakeBridge({ home = '/home/ada', files = {} } = {}) {
  const bridge = {
    home,
    files: { ...files }, // absolute path -> bytes (a list of byte values), a text, or an Error
    requests: [],
    written: [],
    aliveAnswer: () => false,
    failHome: false,
    failWrite: false,
    writeGate: null, // a promise that each write waits for
    async invoke(command, args = {}) {
      const sent = JSON.parse(JSON.stringify(args));
      bridge.requests.push({ command, args: sent });
      switch (command) {
        case 'path|resolve_directory':
          if (bridge.failHome) throw 'unknown path: the home directory cannot be found';
          return bridge.home;
        case 'path|join':
          return sent.paths.join('/');
        case 'fs|read_text_file': {
          const content = bridge.files[sent.path];
          if (content === undefined) throw `failed to open file at path: ${sent.path}`;
          if (typeof content === 'string') return [...Buffer.from(content, 'utf8')];
          return content;
        }
        case 'fs|write_text_file':
          if (bridge.writeGate) await bridge.writeGate;
          if (bridge.failWrite) throw `forbidden path: ${sent.path}`;
          bridge.written.push({ path: sent.path, bytes: Buffer.from(sent.contents) });
          return null;
        case 'is_pid_alive':
          if (!Number.isInteger(sent.pid) || !Number.isInteger(sent.bootTime)) {
            throw 'invalid args for command is_pid_alive';
          }
          return bridge.aliveAnswer(sent.pid, sent.bootTime);
        case 'shell|open':
          return null;
        default:
          throw `Command ${command} not found`;
      }
    },
  };
  return bridge;
}

// A timer whose ticks the test gives.
export function fakeTimer() {
  const timer = {
    callbacks: new Map(),
    periods: [],
    nextId: 1,
    setInterval(callback, period) {
      const id = timer.nextId++;
      timer.callbacks.set(id, callback);
      timer.periods.push(period);
      return id;
    },
    clearInterval(id) {
      timer.callbacks.delete(id);
    },
    tick() {
      for (const callback of timer.callbacks.values()) callback();
    },
  };
  return timer;
}

// A runner whose runs the test drives through their channel messages.
export function fakeRunner() {
  const runner = {
    calls: [],
    runs: [],
    failWith: null,
    async runWorker(args) {
      runner.calls.push(args);
      if (runner.failWith !== null) throw runner.failWith;
      const run = new WorkerRun(() => Promise.reject('Command shell|kill not allowed by ACL'));
      runner.runs.push(run);
      return run;
    },
    last() {
      return runner.runs[runner.runs.length - 1];
    },
  };
  return runner;
}

export function line(run, text, stream = 'Stdout') {
  run.deliver({ event: stream, payload: text });
}

export function terminate(run, code = 0, signal = null) {
  run.deliver({ event: 'Terminated', payload: { code, signal } });
}
