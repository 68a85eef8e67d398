// The installer's own page as a screen reader meets it, for the window test that reads the
// accessibility bus: the page mounts as it does in the installer, and this driver works it with the
// keyboard on the display ("probe_key"), writes the worker's state documents ("probe_write"), has
// the stand-in worker print lines ("probe_say"), and asks the test's bus listener what the bus
// carries: the object that has the focus ("probe_bus_ask" and "probe_bus_answer") and the events
// so far ("probe_bus_events"). The test names the walk ("probe_walk"). Each check is reported by
// name with what was seen; the walk stops at the first step that cannot go on.
import '../../../ui/src/main.jsx';
import { invoke } from '../../../ui/src/bridge.js';

// Each wait ends once its condition holds; the limit leaves room for a loaded machine.
const WAIT_LIMIT_MS = 120000;

const root = document.getElementById('root');
const trail = [];
const checks = {};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const focused = () => document.activeElement;
const inPage = (element) => element !== null && element !== root && root.contains(element);
const button = (label) => [...root.querySelectorAll('button')].find((element) => element.textContent === label) ?? null;

function named(element) {
  if (element === null || element === document.body || element === document.documentElement) return 'the document';
  if (!inPage(element)) return `${element.tagName.toLowerCase()} outside the page`;
  return `${element.tagName.toLowerCase()} "${element.textContent.slice(0, 50)}"`;
}

async function until(what, predicate) {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; the focus is on ${named(focused())}`);
    await sleep(50);
  }
}

// A step of the walk, kept for the report and written down by the test as it comes, so that a walk
// that hangs still shows how far it came.
function note(text) {
  trail.push(text);
  invoke('probe_note', { text }).catch(() => {});
}

// Records a check under its name: whether it held and what was seen.
function check(name, ok, saw) {
  checks[name] = { ok: Boolean(ok), saw };
  note(`${name}: ${ok ? 'holds' : 'fails'}`);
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
async function key(name) {
  if (KEY_NAMES[name] === null) {
    await invoke('probe_key', { key: name });
    return true;
  }
  let onRelease;
  const released = new Promise((resolve) => {
    onRelease = (event) => {
      if (event.key === KEY_NAMES[name]) resolve(true);
    };
    window.addEventListener('keyup', onRelease, true);
  });
  await invoke('probe_key', { key: name });
  const seen = await Promise.race([released, sleep(WAIT_LIMIT_MS).then(() => false)]);
  window.removeEventListener('keyup', onRelease, true);
  return seen;
}

// The page's elements in the order Tab visits them.
function tabOrder() {
  const candidates = [...root.querySelectorAll('*')].filter(
    (element) =>
      element.tabIndex >= 0 &&
      !element.matches(':disabled') &&
      element.closest('[inert]') === null &&
      element.getClientRects().length > 0 &&
      getComputedStyle(element).visibility === 'visible',
  );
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
  await key('F10');
  const menu = await busFocusOn((seen) => seen.role === 'menu');
  check('F10: the menu bar', menu !== null && menu.role === 'menu' && !menu.inPage, { focused: menu });
  await key('Escape');
  const back = await tab('Tab', 'after the menu bar');
  const object = await busFocusOn((seen) => seen.inPage);
  check('Escape and Tab: back on the page', inPage(back) && object !== null && object.inPage,
    { page: named(back), bus: brief(object), before: named(before) });
}

async function drive() {
  const walk = await invoke('probe_walk', {});
  if (walk === 'tab') await tabWalk();
  else throw new Error(`no walk named ${walk}`);
  return { checks, trail };
}

drive().then(
  (report) => invoke('probe_report', report),
  (error) => invoke('probe_report', { failed: `${error}\n${error && error.stack}`, checks, trail }),
);
