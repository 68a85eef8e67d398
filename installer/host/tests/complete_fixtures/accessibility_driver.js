// The installer's own page as a screen reader meets it, for the window test that reads the
// accessibility bus: the page mounts as it does in the installer, and this driver works it with the
// keyboard on the display ("probe_key"), writes the worker's state documents ("probe_write"), has
// the stand-in worker print lines ("probe_say"), and asks the test's bus listener what the bus
// carries: the object that has the focus ("probe_bus_ask" and "probe_bus_answer") and the events
// so far ("probe_bus_events"). The test names the walk ("probe_walk"). Each check is reported by
// name with what was seen; the walk stops at the first step that cannot go on.
import '../../../ui/src/main.jsx';
import { ANNOUNCEMENTS } from '../../../ui/src/announcements.js';
import { invoke } from '../../../ui/src/bridge.js';
import { ACTION_FAILURE_HEADER, INSTALL_FAILURE_ADVICE, INSTALL_FAILURE_HEADER } from '../../../ui/src/controller.js';
import { takesTabFocus } from '../../../ui/src/tab_stops.js';
import { MODE_CHOICES } from '../../../ui/src/mode_screen.jsx';
import { MODE_TEXTS } from '../../../ui/src/welcome_screen.jsx';
import { WAIT_LIMIT_MS, buttonIn, pressKey, sleep, until as waitUntil } from './driver_support.js';

const root = document.getElementById('root');
const trail = [];
const checks = {};

const focused = () => document.activeElement;
const inPage = (element) => element !== null && element !== root && root.contains(element);
const button = (label) => buttonIn(root, label);

function named(element) {
  if (element === null || element === document.body || element === document.documentElement) return 'the document';
  if (!inPage(element)) return `${element.tagName.toLowerCase()} outside the page`;
  return `${element.tagName.toLowerCase()} "${element.textContent.slice(0, 50)}"`;
}

const until = (what, predicate) => waitUntil(what, predicate, () => `; the focus is on ${named(focused())}`);

// A step of the walk, kept for the report and written down by the test as it comes, so that a walk
// that hangs still shows how far it came.
function note(text) {
  trail.push(text);
  invoke('probe_note', { text }).catch(() => {});
}

// Records a check under its name: whether it held and what was seen.
function check(name, ok, saw) {
  checks[name] = { ok: Boolean(ok), saw };
  note(`${name}: ${ok ? 'holds' : `fails; seen: ${JSON.stringify(saw)}`}`);
}

// --- the bus -------------------------------------------------------------------------------------

async function ask(request) {
  const id = await invoke('probe_bus_ask', request);
  return until(`the bus listener's answer to ${JSON.stringify(request)}`, () => invoke('probe_bus_answer', { id }));
}

// What the bus says has the focus: the object, or null when nothing reports a focused state.
const busFocused = async () => (await ask({ ask: 'focused' })).focused;
const busEvents = (since) => invoke('probe_bus_events', { since });

// Waits until the bus's focused object is the one `matches` describes (the bus may come a little
// after the page), and gives it; or gives the last one seen when the limit passes.
async function busFocusOn(matches) {
  let seen = null;
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (Date.now() < deadline) {
    seen = await busFocused();
    if (seen !== null && matches(seen)) return seen;
    await sleep(100);
  }
  return seen;
}

const brief = (object) =>
  object === null ? 'nothing' : `${object.role} "${object.name}"${object.inPage ? '' : ` outside the page, in ${object.ancestors.join(' < ')}`}`;

// --- the keyboard --------------------------------------------------------------------------------

// The page's name of each key that the driver presses, by its xdotool name; null: a key the page
// does not see (it goes to the window's menu bar).
const KEY_NAMES = { Tab: 'Tab', 'shift+Tab': 'Tab', Return: 'Enter', space: ' ', F10: null, Escape: null };

// One key on the display; for a key the page sees, waits until the page has seen it released.
const key = (name) => pressKey(name, KEY_NAMES[name]);

// The page's elements in the order Tab visits them.
function tabOrder() {
  const candidates = [...root.querySelectorAll('*')].filter(takesTabFocus);
  const positive = candidates.filter((element) => element.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex);
  return positive.concat(candidates.filter((element) => element.tabIndex === 0));
}

// One press of Tab (or Shift+Tab), after which the focus must rest on another element of the
// page; the element it rests on. The move past the page's end is the window's, so it may come a
// moment after the key.
async function tab(name, what) {
  const before = focused();
  if (!(await key(name))) throw new Error(`the page never saw ${name} ${what}`);
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (Date.now() < deadline && !(inPage(focused()) && focused() !== before)) await sleep(20);
  return focused();
}

// A whole Tab cycle of the screen, forwards and then backwards, one press more than the screen has
// elements each way: every press lands on an element of the page, in the page's order, the bus
// reports each landing as a focused object inside the page's document, and no focus event of the
// cycle names anything else.
async function tabCycle(name, what) {
  const order = tabOrder();
  const since = (await busEvents(0)).length;
  const landings = [];
  const faults = [];
  for (const direction of ['Tab', 'shift+Tab']) {
    for (let press = 0; press <= order.length; press += 1) {
      const element = await tab(direction, `on ${what}`);
      const expected = tabOrder();
      const position = expected.indexOf(element);
      landings.push(`${direction} ${press + 1}: ${named(element)}`);
      note(`${what}: ${landings[landings.length - 1]}`);
      if (!inPage(element)) faults.push(`${direction} ${press + 1} left the page for ${named(element)}`);
      else if (position < 0) faults.push(`${direction} ${press + 1} landed on ${named(element)}, which Tab should pass`);
      const object = await busFocusOn((seen) => seen.inPage);
      if (object === null || !object.inPage) faults.push(`after ${direction} ${press + 1} the bus's focus is on ${brief(object)}`);
    }
  }
  const outside = (await busEvents(since))
    .filter((event) => event.type.startsWith('object:state-changed:focused') && event.detail1 === 1 && !event.inPage)
    .map((event) => `${event.role} "${event.name}" in ${(event.ancestors ?? []).join(' < ')}`);
  if (outside.length > 0) faults.push(`the bus reported the focus outside the page: ${outside.join('; ')}`);
  check(name, faults.length === 0 && order.length > 0, { elements: order.length, faults, landings });
}

// --- walks ---------------------------------------------------------------------------------------

const modeChoice = (title) => () =>
  [...root.querySelectorAll('button')].find((element) => element.querySelector('strong')?.textContent === title) ?? null;
const writeState = (document) => invoke('probe_write', { name: 'state.json', document: { schemaVersion: 2, ...document } });

// Tab and Shift+Tab go round each screen within the page, and F10 reaches the window's menu bar,
// from which Escape comes back to the page.
async function tabWalk() {
  await until('the mode screen', () => root.querySelector('h1') !== null && button('Back') === null && tabOrder().length > 0);
  await until('the focus on the page', () => inPage(focused()));
  await tabCycle('mode screen: Tab cycle', 'the mode screen');

  await writeState({ status: 'blocked', phase: 'tools', blockedBy: 'homebrew-path', headline: 'Homebrew is not on PATH',
    message: 'Run this in Terminal.', nextAction: { command: 'eval "$(/opt/homebrew/bin/brew shellenv)"', label: 'Unused' } });
  await until('the blocked screen', () => button('Copy command') !== null);
  await tabCycle('blocked screen: Tab cycle', 'the blocked screen');

  await writeState({ status: 'complete', phase: 'done', proofFiles: ['/proofs/first.txt'], browserUrl: 'https://example.invalid/' });
  await until('the completion screen', () => root.querySelector('.complete-h') !== null && tabOrder().length > 4);
  await sleep(1500);
  await tabCycle('completion screen: Tab cycle', 'the completion screen');

  const before = focused();
  const since = (await busEvents(0)).length;
  await key('F10');
  // The focus event of the menu bar's first menu: what a screen reader announces.
  const menu = await until('the focus on the menu bar', async () =>
    (await busEvents(since)).find((event) => event.type.startsWith('object:state-changed:focused') &&
      event.detail1 === 1 && event.role === 'menu') ?? null);
  check('F10: the menu bar', !menu.inPage, { event: menu });
  const escaped = (await busEvents(0)).length;
  await key('Escape');
  // With no key for the page: the page's element has its focus event again once the menu closes.
  const refocused = await eventWithin(escaped, (event) => event.type.startsWith('object:state-changed:focused') &&
    event.detail1 === 1 && event.inPage);
  const again = await busFocusOn((seen) => seen.inPage);
  check('Escape: the page\'s element focused again on the bus', refocused !== null && focused() === before &&
    again !== null && again.inPage && again.name === refocused.name,
    { event: refocused, bus: again, page: named(focused()), before: named(before),
      focusEvents: (await busEvents(escaped)).filter((event) => event.type.startsWith('object:state-changed:focused'))
        .map((event) => `${event.detail1} ${event.role} "${event.name}"${event.inPage ? '' : ' outside the page'}`) });
  const back = await tab('Tab', 'after the menu bar');
  const object = await busFocusOn((seen) => seen.inPage);
  check('Escape and Tab: back on the page', inPage(back) && object !== null && object.inPage,
    { page: named(back), bus: brief(object), before: named(before) });
}

// The first event since `since` that `matches`, waiting for it up to the limit; null when none came.
async function eventWithin(since, matches) {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  for (;;) {
    const found = (await busEvents(since)).find(matches) ?? null;
    if (found !== null || Date.now() > deadline) return found;
    await sleep(100);
  }
}

// Whether the bus's object is drawn: showing and visible, and within the page's viewport.
function shown(object) {
  if (object === null || !object.states.includes('showing') || !object.states.includes('visible')) return false;
  const box = object.extents;
  const view = object.viewport;
  if (box === null || view === null || box.width <= 0 || box.height <= 0) return false;
  return box.x < view.x + view.width && box.x + box.width > view.x && box.y < view.y + view.height && box.y + box.height > view.y;
}

// Tab until the focus reaches what `target` names; every press lands on the page.
async function tabTo(what, target) {
  await until(what, target);
  const limit = tabOrder().length + 1;
  for (let press = 0; press < limit && focused() !== target(); press += 1) await tab('Tab', `on the way to ${what}`);
  if (focused() !== target()) throw new Error(`Tab did not reach ${what}; the focus is on ${named(focused())}`);
  return focused();
}

async function press(what, target) {
  const element = await tabTo(what, target);
  await key('Return');
  return element;
}

// What the bus carried since `since` apart from focus changes, in brief, for a report.
const carried = async (since) =>
  (await busEvents(since))
    .filter((event) => !event.type.startsWith('object:state-changed:focused'))
    .slice(0, 30)
    .map((event) => `${event.type} ${event.role} "${event.name}"${event.childRole ? ` child ${event.childRole} "${event.childName}"` : ''}${typeof event.text === 'string' ? ` text "${event.text.slice(0, 80)}"` : ''}`);

// Reads the whole page on the bus, as a screen reader does when it meets a screen: the web view
// reports changes only of the objects that a reader has fetched.
const read = () => ask({ ask: 'walk' });

// What the bus should carry, checked once the walk is done, so that no wait for an event holds up
// a step that the worker's held run times: each check's name, its words, where its events begin,
// and which kinds of event count.
const expected = [];
const expectHeard = (name, words, since, kinds = null) => expected.push({ name, words, since, kinds });

async function checkHeard() {
  const found = (entry, events) =>
    events.find((event) => typeof event.text === 'string' && event.text.includes(entry.words) &&
      (entry.kinds === null || entry.kinds.some((kind) => event.type.startsWith(kind)))) ?? null;
  const deadline = Date.now() + WAIT_LIMIT_MS;
  let events = await busEvents(0);
  while (Date.now() < deadline && !expected.every((entry) => found(entry, events.slice(entry.since)) !== null)) {
    await sleep(200);
    events = await busEvents(0);
  }
  for (const entry of expected) {
    const event = found(entry, events.slice(entry.since));
    const saw = event !== null ? { words: entry.words, event } : { words: entry.words, carried: await carried(entry.since) };
    check(entry.name, event !== null, saw);
  }
}

const calls = () => invoke('probe_calls', {});
const untilRuns = (count) => until(`${count} worker runs`, async () => (await calls()).length >= count);
const untilHeld = () => until('the worker to wait', () => invoke('probe_held', {}));

// While a run that the pressed button started lasts: the bus's focus is on that button, shown,
// marked busy and unavailable.
async function pressedControlKeepsTheFocus(name, pressed) {
  const object = await busFocusOn(
    (seen) => seen.role === 'push button' && seen.name === pressed.textContent && seen.states.includes('busy'),
  );
  const ok =
    focused() === pressed &&
    object !== null &&
    object.role === 'push button' &&
    object.name === pressed.textContent &&
    object.states.includes('busy') &&
    !object.states.includes('enabled') &&
    !object.states.includes('sensitive') &&
    shown(object);
  check(name, ok, { page: named(focused()), bus: object });
}

// After a run that replaced its button: the focus is inside the new content of `scope`, and the
// bus's focused object is in the page and shown.
async function focusInNewContent(name, scope, pressedLabel) {
  await until(`the new content of ${scope}`, () => root.querySelector(scope) !== null && button(pressedLabel) === null);
  await until('the end of the run', () => [...root.querySelectorAll('button')].every((element) => !element.disabled && element.getAttribute('aria-busy') !== 'true'));
  const inside = () => {
    const panel = root.querySelector(scope);
    return panel !== null && panel.contains(focused()) && focused() !== panel;
  };
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (Date.now() < deadline && !inside()) await sleep(50);
  const object = await busFocusOn((seen) => seen.inPage && shown(seen));
  check(name, inside() && object !== null && object.inPage && shown(object), { page: named(focused()), bus: object });
}

// The mode, welcome, running, blocked and completion screens, with the worker held where a run
// lasts, read on the bus as a screen reader reads them.
async function screenReaderWalk() {
  const titleHeading = 'Tessel Core Installer v2.5.3';
  const modeHeading = await busFocusOn((seen) => seen.role === 'heading');
  check('mode screen: the focus on the title heading', modeHeading !== null && modeHeading.role === 'heading' &&
    modeHeading.name === titleHeading && modeHeading.inPage, { bus: modeHeading });

  const modeButtons = [];
  for (const choice of MODE_CHOICES) {
    const element = await tabTo(`"${choice.title}"`, () =>
      [...root.querySelectorAll('button')].find((candidate) => candidate.querySelector('strong')?.textContent === choice.title) ?? null);
    const object = await busFocusOn((seen) => seen.role === 'push button' && seen.name === choice.title);
    modeButtons.push({ title: choice.title, page: named(element), bus: object });
    const description = object === null ? '' : object.description.replace(/\s+/g, ' ').trim();
    if (object === null || object.name !== choice.title || description !== choice.detail) modeButtons.at(-1).fault = true;
  }
  check('mode buttons: the title as the name, the detail as the description',
    modeButtons.every((entry) => !entry.fault), modeButtons);

  const setUp = modeChoice('Set up this Mac');
  await tabTo('"Set up this Mac"', setUp);
  await key('Return');
  const welcomeName = MODE_TEXTS.fresh.heading;
  await until('the welcome screen', () => button(MODE_TEXTS.fresh.cta) !== null);
  const welcomeHeading = await busFocusOn((seen) => seen.role === 'heading' && seen.name !== titleHeading);
  check('welcome screen: its own heading, named apart from the mode screen\'s', welcomeHeading !== null &&
    welcomeHeading.role === 'heading' && welcomeHeading.name === welcomeName && welcomeHeading.name !== modeHeading?.name,
    { bus: welcomeHeading, modeHeading: modeHeading?.name });

  // The install, held: the start button keeps the focus, and lines the worker prints fill the
  // welcome screen's excerpt past its height.
  await invoke('probe_hold', {});
  const start = await press(`"${MODE_TEXTS.fresh.cta}"`, () => button(MODE_TEXTS.fresh.cta));
  await untilRuns(1);
  await untilHeld();
  await pressedControlKeepsTheFocus('install start: the pressed button keeps the focus, busy and unavailable, shown', start);
  const printed = Array.from({ length: 24 }, (_, index) => `stub: preparing step ${index + 1}`);
  await invoke('probe_say', { text: `${printed.join('\n')}\n` });
  const excerpt = await until('the welcome excerpt', () => {
    const element = root.querySelector('pre.log');
    return element !== null && element.textContent.includes(printed.at(-1)) ? element : null;
  });
  const overflowing = excerpt.scrollHeight > excerpt.clientHeight;
  await tabTo('the welcome excerpt', () => root.querySelector('pre.log'));
  const excerptObject = await busFocusOn((seen) => seen.inPage && seen.name !== '' && seen.role !== 'push button');
  check('welcome excerpt: overflowing, it takes the Tab focus with a name', overflowing && excerptObject !== null &&
    excerptObject.inPage && excerptObject.name !== '' && shown(excerptObject),
    { overflowing, scrollHeight: excerpt.scrollHeight, clientHeight: excerpt.clientHeight, bus: excerptObject });

  // The running screen: a new line of the log, and a change of phase.
  await writeState({ status: 'running', phase: 'tools', updatedAt: '12:00' });
  await until('the running screen', () => root.querySelector('pre.log-pane') !== null);
  await sleep(1500);

  // A blocker with a command wider than its block.
  const command = `eval "$(/opt/homebrew/bin/brew shellenv)" && ${'export TESSEL_CORE_SETTING=enabled-for-this-machine && '.repeat(6)}true`;
  await writeState({ status: 'blocked', phase: 'tools', blockedBy: 'homebrew-path', headline: 'Homebrew is not on PATH',
    message: 'Run this in Terminal.', nextAction: { command, label: 'Unused' } });
  const block = await until('the copy block', () => root.querySelector('.cmd-block pre'));
  const wide = block.scrollWidth > block.clientWidth;
  await tabTo('the copy block', () => root.querySelector('.cmd-block pre'));
  const blockObject = await busFocusOn((seen) => seen.inPage && seen.name !== '' && seen.role !== 'push button' && seen.role !== 'heading');
  check('copy block: wider than the block, it takes the Tab focus with a name', wide && blockObject !== null &&
    blockObject.inPage && blockObject.name !== '' && shown(blockObject),
    { wide, scrollWidth: block.scrollWidth, clientWidth: block.clientWidth, bus: blockObject });

  await invoke('probe_release', {});
  await until('the end of the install', async () => !(await invoke('probe_held', {})));

  // The completion screen: a held panel run, and the two runs whose buttons the page replaces.
  await writeState({ status: 'complete', phase: 'done', proofFiles: ['/proofs/first.txt'], browserUrl: 'https://example.invalid/' });
  await until('the completion screen', () => root.querySelector('.complete-h') !== null && button('Install Pellam stack') !== null);
  await sleep(1500);
  await invoke('probe_hold', {});
  const pellam = await press('"Install Pellam stack"', () => button('Install Pellam stack'));
  await untilRuns(2);
  await untilHeld();
  await pressedControlKeepsTheFocus('panel run: the pressed button keeps the focus, busy and unavailable, shown', pellam);
  await invoke('probe_release', {});
  await until('the end of the panel run', async () => !(await invoke('probe_held', {})));
  await until('what the run brings', () => button('Retry Pellam setup'));

  await press('"Check key status"', () => button('Check key status'));
  await untilRuns(3);
  await focusInNewContent('key status: the focus inside the report, shown', '.keys-panel', 'Check key status');

  const toggle = () => button('Show optional integrations') ?? button('Hide optional integrations');
  await tabTo('the optional integrations switch', toggle);
  const collapsed = await busFocusOn((seen) => seen.role === 'push button' && seen.states.includes('expandable'));
  await key('Return');
  const expanded = await busFocusOn((seen) => seen.states.includes('expanded'));
  check('switch: expandable, expanded once pressed', collapsed !== null && collapsed.states.includes('expandable') &&
    !collapsed.states.includes('expanded') && expanded !== null && expanded.states.includes('expanded'),
    { before: collapsed, after: expanded });
  await key('Return');
  const again = await busFocusOn((seen) => seen.states.includes('expandable') && !seen.states.includes('expanded'));
  check('switch: collapsed after a second press', again !== null && again.states.includes('expandable') &&
    !again.states.includes('expanded'), { bus: again });

  await press('"Check my stack"', () => button('Check my stack'));
  await untilRuns(4);
  await focusInNewContent('topology: the focus inside the new status, shown', '.integrations-panel', 'Check my stack');
}

// What the page says away from the focus, as the bus carries it: the status region's words for a
// run's start, a change of phase and the run's end, and a line that the worker prints into the
// running screen's log pane.
async function hearingWalk() {
  await until('the mode screen', () => modeChoice('Set up this Mac')() !== null);
  await tabTo('"Set up this Mac"', modeChoice('Set up this Mac'));
  await key('Return');
  await until('the welcome screen', () => button(MODE_TEXTS.fresh.cta) !== null);
  await read();
  let since = (await busEvents(0)).length;
  await invoke('probe_hold', {});
  await tabTo(`"${MODE_TEXTS.fresh.cta}"`, () => button(MODE_TEXTS.fresh.cta));
  await key('Return');
  await untilRuns(1);
  await untilHeld();
  expectHeard('status: a run\'s start', ANNOUNCEMENTS.runStarted(MODE_TEXTS.fresh.cta, null).replace(/\.$/, ''), since);
  await writeState({ status: 'running', phase: 'tools', updatedAt: '12:00' });
  await until('the running screen', () => root.querySelector('pre.log-pane') !== null);
  await sleep(1500);
  await read();
  since = (await busEvents(0)).length;
  await invoke('probe_say', { text: 'stub: installing tools\n' });
  // Carried as inserted text, or as a new child of the log that holds the line.
  expectHeard('log pane: a new line reaches the bus', 'stub: installing tools', since,
    ['object:text-changed:insert', 'object:children-changed:add']);
  await until('the line in the log pane', () => root.querySelector('pre.log-pane')?.textContent.includes('stub: installing tools'));
  since = (await busEvents(0)).length;
  await writeState({ status: 'running', phase: 'restore', updatedAt: '12:01' });
  expectHeard('status: the phase change', ANNOUNCEMENTS.phase('restore'), since);
  await until('the new phase', () => root.querySelector('h1')?.textContent.includes('restore'));
  await read();
  since = (await busEvents(0)).length;
  await invoke('probe_release', {});
  await until('the end of the install', async () => !(await invoke('probe_held', {})));
  expectHeard('status: a run\'s end', ANNOUNCEMENTS.runEnded(MODE_TEXTS.fresh.cta), since);
  await checkHeard();
}

// --- runs that cannot start, and workers that are not the page's --------------------------------

// The host's answer to a worker start that it refuses, given to the page's next `count` starts in
// place of the host's own: what the page then does is what it does for any refusal.
const REFUSAL = 'failed to start bootstrap: Permission denied';
let refusals = 0;
function refuseNextStart() {
  const prototype = Object.getPrototypeOf(window.webkit.messageHandlers.qvorIpc);
  if (prototype.refusingPost === undefined) {
    prototype.refusingPost = prototype.postMessage;
    prototype.postMessage = function postMessage(message) {
      if (refusals > 0 && JSON.parse(message).cmd === 'shell|spawn') {
        refusals -= 1;
        return Promise.reject(REFUSAL);
      }
      return prototype.refusingPost.call(this, message);
    };
  }
  refusals += 1;
}

// The roles under which the bus carries the status region and a log: what they add is said.
const LIVE_ROLES = ['status bar', 'log'];
// The events since `since` that say `words`: added to a live region, or a live region added whole.
const saidEvents = async (words, since) =>
  (await busEvents(since)).filter((event) => typeof event.text === 'string' && event.text.includes(words) &&
    (event.type.startsWith('object:text-changed:insert') || event.type.startsWith('object:children-changed:add')) &&
    (LIVE_ROLES.includes(event.role) || LIVE_ROLES.includes(event.childRole)));
// The events since `since` that add `words` to the page in any way.
const addedEvents = async (words, since) =>
  (await busEvents(since)).filter((event) => typeof event.text === 'string' && event.text.includes(words) &&
    (event.type.startsWith('object:text-changed:insert') || event.type.startsWith('object:children-changed:add')));

// The failure lines drawn beside a run's button, as text, or null.
function failureBeside(element) {
  const next = element.nextElementSibling;
  return next !== null && next.classList.contains('run-failure') ? next.textContent : null;
}

// A start the host refuses, from the button `label` names: no run, its failure lines beside it,
// the button described by them, and the status region saying "Could not start" with them, once.
async function refusedStart(name, label, lines) {
  await read();
  const since = (await busEvents(0)).length;
  const runs = (await calls()).length;
  refuseNextStart();
  const pressed = await press(`"${label}"`, () => button(label));
  const shown = await until(`the failure beside "${label}"`, () => failureBeside(pressed));
  const words = ANNOUNCEMENTS.runFailed(label, lines);
  const said = await until(`"${words}" on the bus`, async () => ((await saidEvents(words, since)).length > 0 ? saidEvents(words, since) : null));
  await sleep(1500);
  const everSaid = await saidEvents(lines[0], since);
  const described = await busFocusOn((seen) => seen.role === 'push button' && seen.description.includes(lines[0]));
  const ended = await addedEvents(ANNOUNCEMENTS.runEnded(label), since);
  const ok = shown === lines.join('') && everSaid.length === 1 && said.length === 1 && ended.length === 0 &&
    (await calls()).length === runs && focused() === pressed && described !== null;
  check(name, ok, { shown, said: everSaid, ended, runs: await calls(), described, page: named(focused()) });
}

// A worker that the test starts, named by the state document: the screen follows it while it lives
// and shows the install interrupted once it has died; the page starts no run for it.
async function outsideWorker(name) {
  const runs = (await calls()).length;
  const worker = await invoke('probe_outside_start', {});
  await writeState({ status: 'running', phase: 'tools', updatedAt: '12:05', workerPid: worker.pid, workerBootTime: worker.bootTime });
  const running = await until('the running screen for the outside worker', () =>
    root.querySelector('h1')?.textContent === 'Installing — tools' ? true : null).catch(() => false);
  await sleep(3500);
  const stillRunning = root.querySelector('h1')?.textContent === 'Installing — tools';
  await invoke('probe_outside_stop', {});
  const interrupted = await until('the interrupted screen', () =>
    root.querySelector('h1')?.textContent === 'Install interrupted' ? true : null).catch(() => false);
  const after = (await calls()).length;
  check(name, running && stillRunning && interrupted && after === runs,
    { running, stillRunning, interrupted, runs: await calls(), heading: root.querySelector('h1')?.textContent });
}

async function runsWalk() {
  await until('the mode screen', () => modeChoice('Set up this Mac')() !== null);
  await tabTo('"Set up this Mac"', modeChoice('Set up this Mac'));
  await key('Return');
  await until('the welcome screen', () => button(MODE_TEXTS.fresh.cta) !== null);
  await refusedStart('welcome: a refused start, said once and shown beside its button', MODE_TEXTS.fresh.cta,
    [INSTALL_FAILURE_HEADER + REFUSAL, ...INSTALL_FAILURE_ADVICE]);

  // A run that prints into the excerpt and ends on the welcome screen; then Back and the same mode
  // again: the excerpt's lines were shown, and are not added again.
  await invoke('probe_hold', {});
  await press(`"${MODE_TEXTS.fresh.cta}"`, () => button(MODE_TEXTS.fresh.cta));
  await untilRuns(1);
  await untilHeld();
  await invoke('probe_say', { text: 'stub: first old line\nstub: second old line\n' });
  await until('the excerpt', () => root.querySelector('pre.log')?.textContent.includes('stub: second old line'));
  await invoke('probe_release', {});
  await until('the end of the run', () => button('Back'));
  await read();
  const since = (await busEvents(0)).length;
  await press('"Back"', () => button('Back'));
  await until('the mode screen again', () => modeChoice('Set up this Mac')() !== null);
  await read();
  await press('"Set up this Mac"', modeChoice('Set up this Mac'));
  await until('the welcome screen again', () => button(MODE_TEXTS.fresh.cta) !== null);
  await sleep(1500);
  await read();
  const again = await addedEvents('stub: first old line', since);
  check('welcome drawn anew: the lines already shown are not added again', again.length === 0 &&
    !(root.querySelector('pre.log')?.textContent ?? '').includes('stub: first old line'), { again });

  // The page's own run ends on the blocked screen; a worker the user starts from Terminal follows.
  await invoke('probe_hold', {});
  await press(`"${MODE_TEXTS.fresh.cta}"`, () => button(MODE_TEXTS.fresh.cta));
  await untilRuns(2);
  await untilHeld();
  await writeState({ status: 'blocked', phase: 'tools', blockedBy: 'homebrew-path', headline: 'Homebrew is not on PATH',
    message: 'Run this in Terminal.', nextAction: { command: 'eval "$(/opt/homebrew/bin/brew shellenv)"', label: 'Unused' } });
  await until('the blocked screen', () => button('Check again') !== null);
  await invoke('probe_release', {});
  await until('the end of the install', async () => !(await invoke('probe_held', {})));
  await sleep(2000);
  await outsideWorker('blocked screen: a worker started elsewhere after the page\'s run runs, then is interrupted');

  // The completion screen: a refresh and a panel action that cannot start, then a panel run that
  // ends before a worker is started elsewhere.
  await writeState({ status: 'complete', phase: 'done', proofFiles: ['/proofs/first.txt'], browserUrl: 'https://example.invalid/' });
  await until('the completion screen', () => root.querySelector('.complete-h') !== null && button('Check my stack') !== null);
  await sleep(1500);
  await refusedStart('key status: a refused refresh, said as such and shown beside its button', 'Check key status',
    [ACTION_FAILURE_HEADER + REFUSAL]);
  await refusedStart('integrations: a refused panel run, said and shown beside its button', 'Check my stack',
    [ACTION_FAILURE_HEADER + REFUSAL]);
  await press('"Install Pellam stack"', () => button('Install Pellam stack'));
  await untilRuns(3);
  await until('the end of the panel run', () => {
    const element = button('Install Pellam stack');
    return element !== null && element.getAttribute('aria-busy') !== 'true' && !element.disabled;
  });
  await sleep(2000);
  await outsideWorker('completion screen: a worker started elsewhere after the page\'s run runs, then is interrupted');
}

// --- names that change, as a screen reader that keeps the names it has read hears them -----------

// Waits until the page's focus is on what `target` gives (or the limit passes), and checks that the
// bus's focused object is that element, named `label`, and that the name a screen reader keeping
// names holds for it reads so too.
async function heardAs(name, label, target) {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (Date.now() < deadline && (target() === null || focused() !== target())) await sleep(50);
  const there = target() !== null && focused() === target();
  const object = there ? await busFocusOn((seen) => seen.inPage && seen.name === label) : await busFocused();
  check(name, target() !== null && focused() === target() && object !== null && object.name === label &&
    object.heard === label && shown(object), { page: named(focused()), bus: object });
}

const untilIdle = () => until('the end of the run', () =>
  [...root.querySelectorAll('button')].every((element) => !element.disabled && element.getAttribute('aria-busy') !== 'true'));

// A worker run from the button `label`, to its end and to what `drawn` waits for.
async function runFrom(label, runs, drawn) {
  await press(`"${label}"`, () => button(label));
  await untilRuns(runs);
  await until(`what the run from "${label}" brings`, drawn);
  await untilIdle();
}

const AGENT_STACK_NO_MODEL = {
  gateway: { service_up: true, model_configured: false, url: 'http://127.0.0.1:8642' },
  mcpServers: ['memory', 'skills'],
  composio: { status: 'missing', keyStorage: 'keychain' },
  receipts: [],
};

// The completion screen's controls and headings whose names change, each after the page was read
// whole: the agent stack's button both ways, the key report's heading and button, the optional
// tier's switch both ways and the stack check's button; then the names and states of a key's link
// and of its steps' switch.
async function renamedWalk() {
  await until('the mode screen', () => modeChoice('Set up this Mac')() !== null);
  await invoke('probe_write', { name: 'pellam-state.json', document: AGENT_STACK_NO_MODEL });
  await writeState({ status: 'complete', phase: 'done', proofFiles: ['/proofs/first.txt'], browserUrl: 'https://example.invalid/' });
  await until('the completion screen', () => root.querySelector('.complete-h') !== null && button('Re-check') !== null);
  await sleep(1500);
  await read();

  await tabTo('"Re-check"', () => button('Re-check'));
  await heardAs('agent stack: "Re-check" heard so at first', 'Re-check', () => button('Re-check'));
  await runFrom('Re-check', 1, () => button('Retry Pellam setup'));
  await tabTo('"Retry Pellam setup"', () => button('Retry Pellam setup'));
  await heardAs('agent stack: "Retry Pellam setup" heard by its new name', 'Retry Pellam setup', () => button('Retry Pellam setup'));
  await runFrom('Retry Pellam setup', 2, () => button('Re-check'));
  await tabTo('"Re-check"', () => button('Re-check'));
  await heardAs('agent stack: "Re-check" heard again by its name', 'Re-check', () => button('Re-check'));

  await runFrom('Check key status', 3, () => button('Re-check status'));
  const reportHeading = () => root.querySelector('.keys-panel h2');
  await heardAs('key report: its heading heard by its new name', 'API keys — action needed', reportHeading);
  await tabTo('"Re-check status"', () => button('Re-check status'));
  await heardAs('key report: "Re-check status" heard by its new name', 'Re-check status', () => button('Re-check status'));

  await tabTo('"Show optional integrations"', () => button('Show optional integrations'));
  await heardAs('switch: "Show optional integrations" heard so at first', 'Show optional integrations',
    () => button('Show optional integrations'));
  await key('Return');
  await heardAs('switch: "Hide optional integrations" heard once pressed, the focus on it', 'Hide optional integrations',
    () => button('Hide optional integrations'));
  await key('Return');
  await heardAs('switch: "Show optional integrations" heard again once pressed again', 'Show optional integrations',
    () => button('Show optional integrations'));

  await runFrom('Check my stack', 4, () => button('Re-check stack'));
  await tabTo('"Re-check stack"', () => button('Re-check stack'));
  await heardAs('stack check: "Re-check stack" heard by its new name', 'Re-check stack', () => button('Re-check stack'));

  const links = (await ask({ ask: 'find', role: 'link' })).found.filter((object) => object.name.startsWith('get key'));
  check('key link: named with its key, its visible words first',
    links.length > 0 && links.some((object) => object.name === 'get key for OPENROUTER_API_KEY'), { links });
  const stepsSwitch = () => buttonIn(root.querySelector('.keys-panel') ?? root, 'Show me how — step by step');
  await tabTo('the key steps\' switch', stepsSwitch);
  const shut = await busFocusOn((seen) => seen.name === 'Show me how — step by step' && seen.states.includes('expandable'));
  await key('Return');
  const opened = await busFocusOn((seen) => seen.name === 'Show me how — step by step' && seen.states.includes('expanded'));
  const steps = document.getElementById(stepsSwitch()?.getAttribute('aria-controls') ?? '');
  check('key steps: a button named on the bus, expandable, expanded once pressed', shut !== null &&
    shut.role === 'push button' && !shut.states.includes('expanded') && opened !== null && opened.role === 'push button' &&
    steps !== null && !steps.hidden && steps.getClientRects().length > 0, { before: shut, after: opened });
}

// --- lists, and the blocked screen's checks and copy -------------------------------------------

// Every object of the page with the role, as the bus gives them.
const allOf = async (role) => (await ask({ ask: 'find', role })).found.filter((object) => object.inPage);

const SIGN_IN = { status: 'blocked', phase: 'tools', blockedBy: 'github-auth', headline: 'Sign in to GitHub',
  message: 'Run this in Terminal.', nextAction: { command: 'gh auth login', label: 'Unused' },
  gates: [{ id: 'xcode-tools', status: 'pass' }, { id: 'github-auth', status: 'fail' }] };

// The mode list and the gate list are lists on the bus; "Copy command" is answered by the status
// region; a check that brings another blocker takes the focus to its heading and says it, either
// way (a blocker with a command to copy and one with a settings link).
async function blockedWalk() {
  await until('the mode screen', () => modeChoice('Set up this Mac')() !== null);
  await read();
  const modeLists = await allOf('list');
  const modeItems = await allOf('list item');
  check('mode screen: the choices a list of three items', modeLists.length === 1 && modeItems.length === 3,
    { lists: modeLists.length, items: modeItems.map((object) => object.name) });

  await writeState(SIGN_IN);
  await until('the blocked screen', () => button('Copy command') !== null && root.querySelector('.gates') !== null);
  await sleep(1500);
  await read();
  const gateLists = await allOf('list');
  const gateItems = await allOf('list item');
  check('blocked screen: the gates a list of two items', gateLists.length === 1 && gateItems.length === 2,
    { lists: gateLists.length, items: gateItems.map((object) => object.name) });

  const status = () => root.querySelector('[role="status"]')?.textContent ?? '';
  const copyAnswers = [ANNOUNCEMENTS.commandCopied(), ANNOUNCEMENTS.copyFailed()];
  await tabTo('"Copy command"', () => button('Copy command'));
  let since = (await busEvents(0)).length;
  await key('Return');
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (Date.now() < deadline && !copyAnswers.includes(status())) await sleep(50);
  const said = status();
  const copied = copyAnswers.includes(said)
    ? await eventWithin(since, (event) => typeof event.text === 'string' && event.text.includes(said))
    : null;
  check('copy: the status region says whether the command was copied', copied !== null,
    { status: said, event: copied, carried: copied === null ? await carried(since) : undefined });

  for (const [runs, headline] of [[1, 'Allow disk access'], [2, SIGN_IN.headline]]) {
    await tabTo('"Check again"', () => button('Check again'));
    await read();
    since = (await busEvents(0)).length;
    await key('Return');
    await untilRuns(runs);
    const heading = () => {
      const element = root.querySelector('h1.blocked-h');
      return element !== null && element.textContent === headline ? element : null;
    };
    await until(`the blocker "${headline}"`, heading);
    await heardAs(`check again: the focus on the new heading "${headline}", heard by its name`, headline, heading);
    expectHeard(`check again: the status region says "${headline}"`, ANNOUNCEMENTS.blocker(headline), since);
  }
  await checkHeard();
}

async function drive() {
  const walk = await invoke('probe_walk', {});
  if (walk === 'tab') await tabWalk();
  else if (walk === 'screen reader') await screenReaderWalk();
  else if (walk === 'hearing') await hearingWalk();
  else if (walk === 'runs') await runsWalk();
  else if (walk === 'renamed') await renamedWalk();
  else if (walk === 'blocked') await blockedWalk();
  else throw new Error(`no walk named ${walk}`);
  return { checks, trail };
}

drive().then(
  (report) => invoke('probe_report', report),
  (error) => invoke('probe_report', { failed: `${error}\n${error && error.stack}`, checks, trail }),
);
