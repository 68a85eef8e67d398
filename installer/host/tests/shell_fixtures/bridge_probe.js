// Drives the native bridge from inside the real window with the page's own bridge client, and
// hands everything it saw to the test's command "probe_report". The test's command "probe_mode"
// chooses what is probed: the bridge; downloads started from this page and then a move to the
// remote page that "probe_downloads_done" names; the wizard's polls over large documents; or a
// worker that prints without end.
import { invoke, openChannel } from '../../../ui/src/bridge.js';
import { createWizardController } from '../../../ui/src/controller.js';
import { createPageServices } from '../../../ui/src/services.js';
import { createWorkerRunner, workerEnvironment } from '../../../ui/src/worker_runs.js';

const WORKER_ARGUMENTS = ['--profile', 'tessel-core', 'two words', '', '*', '$HOME'];

function settle(promise) {
  return promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
}

function runWorker(args, env) {
  return new Promise((resolve) => {
    const events = [];
    const channel = openChannel((message) => {
      events.push(message);
      if (message.event === 'Terminated') {
        channel.close();
        resolve({ start, events });
      }
    });
    let start;
    invoke('shell|spawn', { program: 'bootstrap', args, env, channel: channel.id }).then(
      (pid) => {
        start = { ok: true, pid };
      },
      (error) => {
        start = { ok: false, error };
        channel.close();
        resolve({ start, events });
      },
    );
  });
}

async function probe() {
  const report = {};
  const home = await settle(invoke('path|resolve_directory', { directory: 'home' }));
  report.home = home;
  report.worker = await runWorker(WORKER_ARGUMENTS, workerEnvironment(home.value));
  report.chosenUser = (await runWorker([], { ...workerEnvironment(home.value), USER: 'probe-user' })).start;
  report.kill = await settle(invoke('shell|kill', { pid: 1 }));
  report.unknown = await settle(invoke('shell|reboot', {}));
  report.hostUnknown = await settle(invoke('Is_pid_alive', { pid: 1, bootTime: 0 }));
  report.wrongProgram = await settle(invoke('shell|spawn', { program: 'bootstrap.sh', args: [], channel: 'x' }));
  report.alive = await settle(invoke('is_pid_alive', { pid: 0, bootTime: 0 }));
  if (home.ok) {
    const statePath = await invoke('path|join', { paths: [home.value, '.qvor-core/state.json'] });
    const stateRead = await settle(invoke('fs|read_text_file', { path: statePath }));
    report.stateRead = stateRead.ok ? { ok: true, value: Array.from(stateRead.value) } : stateRead;
    const outside = await invoke('path|join', { paths: [home.value, 'outside.txt'] });
    report.outsideRead = await settle(invoke('fs|read_text_file', { path: outside }));
  }
  // New-window links of the web schemes go to the opener, which admits only the allow-list; a
  // relative one is the web view's own (which opens no window). The test's opener records what
  // reached it. The clicks are decided in order, so once the allowed link, clicked last, has reached
  // the opener, the others have been decided as well.
  const links = await invoke('probe_links', {});
  for (const [href, target] of [
    [links.refused, '_blank'],
    ['/relative', '_blank'],
    [links.allowed, '_blank'],
  ]) {
    const anchor = document.createElement('a');
    anchor.href = href;
    anchor.target = target;
    const label = document.createElement('span');
    label.textContent = 'link';
    anchor.appendChild(label);
    document.body.appendChild(anchor);
    label.click();
  }
  const openerDeadline = Date.now() + 120000;
  while ((await invoke('probe_opened', {})) === 0 && Date.now() < openerDeadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  // The document's policy: its nonce admits the style element, nothing admits eval or style text.
  report.bodyBackground = getComputedStyle(document.body).backgroundColor;
  try {
    report.evalRan = new Function('return true')();
  } catch {
    report.evalRan = false;
  }
  const styled = document.createElement('div');
  styled.setAttribute('style', 'color: rgb(1, 2, 3)');
  document.body.appendChild(styled);
  report.styleAttributeApplied = getComputedStyle(styled).color === 'rgb(1, 2, 3)';
  const scripted = document.createElement('div');
  scripted.style.color = 'rgb(4, 5, 6)';
  document.body.appendChild(scripted);
  report.domStylePropertyApplied = getComputedStyle(scripted).color === 'rgb(4, 5, 6)';
  report.logOverflow = logOverflow();
  report.buttons = buttonLooks();
  report.secureContext = window.isSecureContext;
  report.location = window.location.href;
  await invoke('probe_report', report);
}

// How far a long unbroken line sticks out sideways of each kind of log, in pixels.
function logOverflow() {
  const overflow = {};
  for (const name of ['log', 'log-pane']) {
    const pre = document.createElement('pre');
    pre.className = name;
    pre.style.width = '300px';
    pre.textContent = `INSTALL FAILED TO START: ${'x'.repeat(400)}`;
    document.body.appendChild(pre);
    overflow[name] = pre.scrollWidth - pre.clientWidth;
  }
  return overflow;
}

// sRGB relative luminance and contrast ratio, as the web's accessibility guidelines define them.
function luminance([r, g, b]) {
  const linear = (value) => {
    const c = value / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}
const channels = (colour) => colour.match(/[\d.]+/g).map(Number);

// A button without a class, enabled and disabled: the contrast of its text with what shows behind
// it (its own background, or the page's where its own is transparent), and its opacity.
function buttonLooks() {
  const looks = {};
  const page = channels(getComputedStyle(document.body).backgroundColor);
  for (const disabled of [false, true]) {
    const button = document.createElement('button');
    button.textContent = 'Check key status';
    button.disabled = disabled;
    document.body.appendChild(button);
    const style = getComputedStyle(button);
    const background = channels(style.backgroundColor);
    const behind = background.length > 3 && background[3] === 0 ? page : background.slice(0, 3);
    const [lighter, darker] = [luminance(channels(style.color)), luminance(behind)].sort((a, b) => b - a);
    looks[disabled ? 'disabled' : 'enabled'] = {
      contrast: (lighter + 0.05) / (darker + 0.05),
      opacity: Number(style.opacity),
    };
  }
  return looks;
}

// Every way a page can start a download of a file it names: a link with a download attribute to a
// blob, to a data address and to a file of its own origin. One at a time: a click that starts a
// navigation cancels the one before it.
async function clickDownloadLinks() {
  for (const [href, name] of [
    [URL.createObjectURL(new Blob(['written by the local page\n'], { type: 'text/plain' })), 'notes.txt'],
    ['data:text/plain,written%20by%20a%20data%20link', 'fresh-download.txt'],
    ['/assets/index-Cb6voLJo.js', 'notes.txt'],
  ]) {
    const anchor = document.createElement('a');
    anchor.href = href;
    anchor.download = name;
    document.body.appendChild(anchor);
    anchor.click();
    await new Promise((resolve) => setTimeout(resolve, 700));
  }
}

// Then the page tries to leave for the remote page, with a click on a link to it and by setting its
// location, which the view refuses: the page stays, and says so once both have long been decided.
async function probeDownloads() {
  await clickDownloadLinks();
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const remotePage = await invoke('probe_downloads_done', {});
  const anchor = document.createElement('a');
  anchor.href = remotePage;
  document.body.appendChild(anchor);
  anchor.click();
  await new Promise((resolve) => setTimeout(resolve, 1000));
  window.location.href = remotePage;
  await new Promise((resolve) => setTimeout(resolve, 3000));
  await invoke('probe_stayed', { location: window.location.href });
}

const pause = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

// Asks for liveness every 200 ms until stopped, keeping the slowest answer's time.
function watchLiveness() {
  let slowest = 0;
  let answers = 0;
  let running = true;
  const done = (async () => {
    while (running) {
      const asked = performance.now();
      await invoke('is_pid_alive', { pid: 1, bootTime: 0 });
      slowest = Math.max(slowest, performance.now() - asked);
      answers += 1;
      await pause(200);
    }
  })();
  return async () => {
    running = false;
    await done;
    return { slowestMs: slowest, answers };
  };
}

// The wizard's own controller and services over the three large documents the test wrote: the
// page's polls read them while liveness is asked, and the screen follows a document the test then
// replaces.
async function probeDocuments() {
  const report = {};
  const services = createPageServices({ invoke, linkAllowRegex: /^$/ });
  const reads = [];
  for (const read of [services.readWorkerState, services.readAgentStackState, services.readTopologyStatus]) {
    const started = performance.now();
    const document = await read();
    reads.push({ ms: performance.now() - started, read: document !== null });
  }
  report.reads = reads;
  const controller = createWizardController({ services, runWorker: () => Promise.reject('no runs here') });
  const stopWatching = watchLiveness();
  controller.start();
  await pause(6000);
  report.screenBefore = controller.snapshot().screen.kind;
  await invoke('probe_replace_state', {});
  const replaced = performance.now();
  while (controller.snapshot().screen.kind === report.screenBefore && performance.now() - replaced < 120000) {
    await pause(50);
  }
  report.screenAfter = controller.snapshot().screen.kind;
  report.screenChangeMs = performance.now() - replaced;
  controller.stop();
  report.liveness = await stopWatching();
  await invoke('probe_report', report);
}

// A worker that prints without end, through the page's own worker runs: the page counts its lines
// while liveness is asked; the test ends the worker, whose end must come after its lines.
async function probeFlood() {
  const report = {};
  const services = createPageServices({ invoke, linkAllowRegex: /^$/ });
  const runWorker = createWorkerRunner({ invoke, openChannel, homeFolder: services.homeFolder });
  const stopWatching = watchLiveness();
  const run = await runWorker(['--flood', 'endless']);
  let lines = 0;
  let strayLines = 0;
  let linesAfterEnd = 0;
  let ended = false;
  // The worker's last write, cut short by the signal that ends it, may end its output with a part
  // of a line; anything else is stray.
  let partLine = false;
  run.onLine((line) => {
    if (ended) linesAfterEnd += 1;
    if (line === 'flood line\n' && !partLine) lines += 1;
    else if ('flood line'.startsWith(line) && !partLine) partLine = true;
    else strayLines += 1;
  });
  const exit = new Promise((resolve) => run.onExit(resolve));
  await pause(8000);
  report.linesBeforeStop = lines;
  await invoke('probe_stop_flood', {});
  const exitCode = await exit;
  ended = true;
  report.exitCode = exitCode === undefined ? null : exitCode;
  report.lines = lines;
  report.strayLines = strayLines;
  await pause(500);
  report.linesAfterEnd = linesAfterEnd;
  report.liveness = await stopWatching();
  await invoke('probe_report', report);
}

const PROBES = { downloads: probeDownloads, documents: probeDocuments, flood: probeFlood };

invoke('probe_mode', {})
  .then((mode) => (PROBES[mode] ?? probe)())
  .catch((error) => invoke('probe_report', { failed: String(error) }));
