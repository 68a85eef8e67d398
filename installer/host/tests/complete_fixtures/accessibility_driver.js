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
  await key('Escape');
  const back = await tab('Tab', 'after the menu bar');
  const object = await busFocusOn((seen) => seen.inPage);
  check('Escape and Tab: back on the page', inPage(back) && object !== null && object.inPage,
    { page: named(back), bus: brief(object), before: named(before) });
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

async function drive() {
  const walk = await invoke('probe_walk', {});
  if (walk === 'tab') await tabWalk();
  else if (walk === 'screen reader') await screenReaderWalk();
  else if (walk === 'hearing') await hearingWalk();
  else throw new Error(`no walk named ${walk}`);
  return { checks, trail };
}

drive().then(
  (report) => invoke('probe_report', report),
  (error) => invoke('probe_report', { failed: `${error}\n${error && error.stack}`, checks, trail }),
);
