// Runs of the install worker: the arguments of installs and resumes, their terminal form, the
// fixed environment, and one run through the scoped command "bootstrap" with its lines and its end.

import { asRecord } from './documents.js';

export const RESTORE_MODES = Object.freeze([
  'core-stack',
  'owner-restore',
  'contractor-va-workstation',
  'client-operator-machine',
]);

const BASE_INSTALL_ARGS = Object.freeze(['--profile', 'tessel-core', '--install-tools']);
const TERMINAL_WORKER = 'bash ~/.qvor-core/download/bootstrap.sh';
const WORKER_COMMAND = 'bootstrap';
const SEARCH_PATH_AFTER_HOME = '/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin';

// The host ends a run whose process it could not wait for with an error event of this form in
// place of the termination; every other error event stands for one lost line and is dropped.
export const WAIT_FAILURE_PREFIX = 'waiting for the process failed: ';

// The argument list of an install run. Any mode but "fresh" and "restore" is a repair, which
// passes on the restore mode that the worker recorded, when it is one the page knows.
export function workerArgs(mode, state) {
  if (mode === 'fresh') return [...BASE_INSTALL_ARGS, '--restore-mode', 'core-stack'];
  if (mode === 'restore') return [...BASE_INSTALL_ARGS, '--restore-mode', 'owner-restore'];
  const restoreMode = state ? state.restoreMode : undefined;
  if (RESTORE_MODES.includes(restoreMode)) return [...BASE_INSTALL_ARGS, '--restore-mode', restoreMode];
  return [...BASE_INSTALL_ARGS];
}

// The same run as a user types it in Terminal, with the worker's copy in the home directory.
export function terminalCommand(args) {
  return `${TERMINAL_WORKER} ${args.join(' ')}`;
}

// USER is the last non-empty component of the home path, not the account database's name.
export function userFromHome(home) {
  const components = home.split('/').filter((component) => component !== '');
  return components.length > 0 ? components[components.length - 1] : 'user';
}

export function workerEnvironment(home) {
  return {
    PATH: home + SEARCH_PATH_AFTER_HOME,
    HOME: home,
    USER: userFromHome(home),
    SHELL: '/bin/bash',
    TMPDIR: '/tmp',
  };
}

// The page's side of one run: lines wait until the first line listener comes, and the end is
// replayed to an exit listener that comes after it.
export class WorkerRun {
  #pendingLines = [];
  #lineListeners = [];
  #exitListeners = [];
  #ended = false;
  #exitCode = undefined;
  #kill;

  constructor(kill) {
    this.#kill = kill;
  }

  onLine(listener) {
    this.#lineListeners.push(listener);
    const pending = this.#pendingLines;
    this.#pendingLines = [];
    for (const line of pending) listener(line);
  }

  // The exit code is the worker's exit status, or undefined when a signal (or a failed wait)
  // ended the run.
  onExit(listener) {
    this.#exitListeners.push(listener);
    if (this.#ended) listener(this.#exitCode);
  }

  // The page's permissions do not grant stopping a worker: the request is refused.
  kill() {
    return this.#kill();
  }

  // Takes one event of the run's channel. Returns true once the run has ended.
  deliver(message) {
    if (this.#ended || message === null || typeof message !== 'object') return this.#ended;
    const { event, payload } = message;
    if (event === 'Stdout' || event === 'Stderr') {
      if (typeof payload !== 'string') return false;
      if (this.#lineListeners.length === 0) {
        this.#pendingLines.push(payload);
      } else {
        for (const listener of this.#lineListeners) listener(payload);
      }
    } else if (event === 'Terminated') {
      const code = asRecord(payload).code;
      this.#end(Number.isInteger(code) ? code : undefined);
    } else if (event === 'Error' && typeof payload === 'string' && payload.startsWith(WAIT_FAILURE_PREFIX)) {
      this.#end(undefined);
    }
    return this.#ended;
  }

  #end(code) {
    this.#ended = true;
    this.#exitCode = code;
    for (const listener of this.#exitListeners) listener(code);
  }
}

// runWorker(args) starts one run and completes with its WorkerRun once the worker has started;
// it fails with the error of the home directory or of the start request.
// bridge: { invoke, openChannel }; homeFolder: the page service.
export function createWorkerRunner({ invoke, openChannel, homeFolder }) {
  return async function runWorker(args) {
    const home = await homeFolder();
    const env = workerEnvironment(home);
    let pid;
    const run = new WorkerRun(() => invoke('shell|kill', { pid }));
    // The channel exists before the start request, so that no event is lost however early it comes.
    const channel = openChannel((message) => {
      if (run.deliver(message)) channel.close();
    });
    try {
      pid = await invoke('shell|spawn', { program: WORKER_COMMAND, args, env, channel: channel.id });
    } catch (error) {
      channel.close();
      throw error;
    }
    return run;
  };
}
