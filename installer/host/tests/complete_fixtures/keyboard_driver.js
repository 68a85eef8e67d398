// The installer's own page, worked with the keyboard alone for the window test: the page mounts as
// it does in the installer, and this driver presses Tab, Shift+Tab and Return on the display (the
// test's command "probe_key"), writes the worker's state document at each step of an install
// ("probe_write"), and checks where the focus is after every change of screen and during and after
// every worker run, that it shows there, and what the status region says. It stops at the first
// thing that does not hold and hands what it saw to "probe_report".
import { INSTALL_SITE_HOST } from '@installer/link-allow-pattern';
import '../../../ui/src/main.jsx';
import { invoke } from '../../../ui/src/bridge.js';
import { buttonIn, pressKey, sleep, until as waitUntil } from './driver_support.js';
// More than the focusable elements of the longest screen, the completion screen with every panel.
const MAX_TABS = 80;

const SETTINGS_COMMAND = "open 'x-apple.systempreferences:com.apple.Software-Update-Settings.extension'";
const RECEIPT = `https://${INSTALL_SITE_HOST}/onboarding?path=restore&restore=owner-restore&bootstrap=complete&done=1&step=3`;
const GATES = [
  { id: 'xcode-tools', status: 'pass' },
  { id: 'homebrew-path', status: 'fail' },
];

const root = document.getElementById('root');
const trail = [];

const until = (what, predicate) => waitUntil(what, predicate, () => `; the focus is on ${named(focused())}`);

const focused = () => document.activeElement;
const inPage = (element) => element !== null && element !== root && root.contains(element);
const firstHeading = () => root.querySelector('h1');
// The heading that names the screen: the first, or on the screens that open with the installer's
// title, the next one.
function screenHeading() {
  const headings = [...root.querySelectorAll('h1, h2')];
  if (headings[0]?.id === 'installer-title' && headings.length > 1) return headings[1];
  return headings[0] ?? null;
}
const heading = (tag, text) => [...root.querySelectorAll(tag)].find((element) => element.textContent === text) ?? null;
const status = () => root.querySelector('[role="status"]')?.textContent ?? null;
const button = (label) => buttonIn(root, label);
// Takes a press: neither disabled nor busy with its own run.
const idleButton = (element) => element !== null && !element.disabled && element.getAttribute('aria-busy') !== 'true';
const idle = (label) => idleButton(button(label));
// Whether `later` stands after `earlier` in the page.
const follows = (later, earlier) => (earlier.compareDocumentPosition(later) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

function named(element) {
  if (element === null || element === document.body || element === document.documentElement) return 'the document';
  if (!inPage(element)) return `${element.tagName.toLowerCase()} outside the page`;
  return `${element.tagName.toLowerCase()} "${element.textContent.slice(0, 50)}"`;
}

// The page's name of each key that the driver presses, by its xdotool name.
const KEY_NAMES = { Tab: 'Tab', 'shift+Tab': 'Tab', Return: 'Enter' };

// The element lies within the window's view, whole.
function showing(element) {
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
}

// The focused element is where the user can see it, with its focus mark.
function expectFocusShown(what) {
  const element = focused();
  if (!showing(element)) throw new Error(`${what}: the focus on ${named(element)} is out of view`);
  const outline = getComputedStyle(element).outlineStyle;
  if (outline === 'none') throw new Error(`${what}: the focus on ${named(element)} shows no focus mark`);
}

// One key on the display, by its xdotool name; true once the page has seen that key released,
// false when the page never sees it.
const key = (name) => pressKey(name, KEY_NAMES[name]);

// Tab (or Shift+Tab, to an element above) until the focus reaches what `target` names, which it
// returns; every press lands on the page.
async function tabTo(what, target) {
  const goal = await until(what, target);
  const backward = inPage(focused()) && follows(focused(), goal);
  const landings = [];
  for (let press = 0; press < MAX_TABS; press += 1) {
    if (focused() === target()) return focused();
    const seen = await key(backward ? 'shift+Tab' : 'Tab');
    landings.push(named(focused()));
    if (!seen || !inPage(focused())) {
      throw new Error(`on the way to ${what} the Tab key left the page; it went over ${landings.join(', ')}`);
    }
  }
  throw new Error(`${MAX_TABS} presses of Tab did not reach ${what}; they went over ${landings.join(', ')}`);
}

// Return on the focused element, which takes it as a click.
async function enter(what) {
  const element = focused();
  let clicked = false;
  const onClick = () => {
    clicked = true;
  };
  element.addEventListener('click', onClick);
  await key('Return');
  await until(`${what} to take the Return key`, () => clicked);
  element.removeEventListener('click', onClick);
}

async function activateWhere(what, find) {
  await tabTo(what, find);
  await enter(what);
  trail.push(what);
}

const activate = (label) => activateWhere(`"${label}"`, () => button(label));
const modeChoice = (title) => () =>
  [...root.querySelectorAll('button')].find((element) => element.querySelector('strong')?.textContent === title) ?? null;

// The heading that names the new screen holds the focus, in view and with its focus mark, and the
// next Tab lands on an element of the page. Gives the heading's text.
async function expectScreen(what, isScreen) {
  await until(what, () => firstHeading() !== null && isScreen(firstHeading()));
  await until(`the focus on the heading of ${what}`, () => focused() === screenHeading());
  const heading = screenHeading();
  if (heading.tabIndex !== -1) throw new Error(`the heading of ${what} is in the Tab order (tabindex ${heading.tabIndex})`);
  expectFocusShown(`the heading of ${what}`);
  trail.push(`${what}: ${named(heading)}`);
  await expectNextTabOnPage(`the heading of ${what}`);
  return named(heading);
}

// The run's button holds the focus while the run lasts, in view with its focus ring, marked busy
// and unavailable; Return on it starts nothing. `runs` is the number of runs so far.
async function expectHeldDuringRun(label, busyLabel, runs) {
  await until(`the busy drawing of "${label}"`, () => button(busyLabel)?.getAttribute('aria-busy') === 'true');
  const held = button(busyLabel);
  if (focused() !== held) throw new Error(`during the run of "${label}" the focus is on ${named(focused())}`);
  if (held.disabled || held.getAttribute('aria-disabled') !== 'true') {
    throw new Error(`during the run of "${label}" its button is disabled (${held.disabled}) or not marked so`);
  }
  expectFocusShown(`the run of "${label}"`);
  if (!held.matches(':focus-visible')) throw new Error(`"${busyLabel}" holds the focus but shows no focus ring`);
  await key('Return');
  await sleep(2 * 1500);
  if ((await calls()).length !== runs) throw new Error(`Return on the busy "${busyLabel}" started another run`);
  if (focused() !== held) throw new Error(`Return on the busy "${busyLabel}" moved the focus to ${named(focused())}`);
  return named(held);
}

// Past the page's last element the window goes round to its first, so every press lands on the page.
async function expectNextTabOnPage(from) {
  if (!((await key('Tab')) && inPage(focused()))) {
    throw new Error(`the Tab key after ${from} left the page for ${named(focused())}`);
  }
  trail.push(`Tab after ${from}: ${named(focused())}`);
}

const calls = () => invoke('probe_calls', {});
const untilRuns = (count) => until(`${count} worker runs`, async () => (await calls()).length >= count);
const writeState = (document) => invoke('probe_write', { name: 'state.json', document: { schemaVersion: 2, ...document } });

const headingText = (text) => (heading) => heading.textContent.startsWith(text);
const onModeScreen = (heading) => heading.textContent.startsWith('Tessel Core Installer') && button('Back') === null;
const onRunningScreen = headingText('Installing — ');
const onBlockedScreen = (headline) => (heading) => heading.classList.contains('blocked-h') && heading.textContent === headline;
const onInterruptedScreen = headingText('Install interrupted');
const onCompleteScreen = (heading) => heading.classList.contains('complete-h');

// The mode and welcome screens, and an install that runs, blocks and is given up.
async function install(report) {
  report.headings = [];
  report.headings.push(await expectScreen('the mode screen', onModeScreen));
  await activateWhere('"Set up this Mac"', modeChoice('Set up this Mac'));
  report.headings.push(await expectScreen('the welcome screen', () => button('Install Tessel Core') !== null));
  await activate('Back');
  report.headings.push(await expectScreen('the mode screen again', () => root.textContent.includes('What would you like to do?')));
  await activateWhere('"Restore from a backup"', modeChoice('Restore from a backup'));
  report.headings.push(await expectScreen('the welcome screen to restore', () => button('Restore Tessel Core') !== null));

  // The start button keeps the focus while the run lasts, and the status region says it started.
  await invoke('probe_hold', {});
  await activate('Restore Tessel Core');
  await untilRuns(1);
  report.duringStart = await expectHeldDuringRun('Restore Tessel Core', 'Working…', 1);
  report.startAnnounced = status();

  await writeState({ status: 'running', phase: 'tools', updatedAt: '12:00', gates: GATES });
  await expectScreen('the running screen', onRunningScreen);
  report.logRole = root.querySelector('.log-pane')?.getAttribute('role') ?? null;
  // A new phase is the same screen: the focus stays, and the status region names the phase.
  const before = focused();
  await writeState({ status: 'running', phase: 'packets', updatedAt: '12:01', gates: GATES });
  await until('the phase announced', () => status() === 'Installing — packets');
  if (focused() !== before) throw new Error(`a new phase moved the focus to ${named(focused())}`);

  await writeState({
    status: 'blocked',
    phase: 'tools',
    blockedBy: 'macos-update',
    headline: 'macOS needs an update',
    message: 'Install the pending update, then check again.',
    nextAction: { command: SETTINGS_COMMAND, label: 'Open Software Update' },
    gates: GATES,
  });
  await expectScreen('the blocked screen', onBlockedScreen('macOS needs an update'));
  // The worker leaves the blocker to the user and ends; the screen stays, and so does the focus.
  const kept = focused();
  await invoke('probe_release', {});
  await until('the end of the install', async () => !(await invoke('probe_held', {})));
  await sleep(2 * 1500);
  if (focused() !== kept) throw new Error(`the end of the install moved the focus from ${named(kept)} to ${named(focused())}`);
  await activate('Open Software Update');
  await until('the settings link opened', async () => (await invoke('probe_opened', {})).length >= 1);
  await activate('Check again');
  await untilRuns(2);
  await writeState({
    status: 'blocked',
    phase: 'tools',
    blockedBy: 'homebrew-path',
    headline: 'Homebrew is not on PATH',
    message: 'Run this in Terminal.',
    nextAction: { command: 'eval "$(/opt/homebrew/bin/brew shellenv)"', label: 'Unused' },
    gates: GATES,
  });
  await until('the command blocker', () => button('Copy command') !== null);
  // Another blocker is drawn anew: the focus goes to its heading, which names it.
  await until('the focus on the new blocker\'s heading', () => {
    const heading = root.querySelector('h1.blocked-h');
    return heading !== null && heading.textContent === 'Homebrew is not on PATH' && focused() === heading;
  });
  await activate('Copy command');
}

// An install that stopped, resumed, and completes.
async function resume() {
  await writeState({ status: 'running', phase: 'tools', updatedAt: '12:05', restoreMode: 'contractor-va-workstation' });
  await expectScreen('the interrupted screen', onInterruptedScreen);
  await invoke('probe_hold', {});
  await activate('Resume install');
  await untilRuns(3);
  await expectScreen('the running screen of the resumed install', onRunningScreen);
  await writeState({ status: 'complete', phase: 'done', proofFiles: ['/proofs/first.txt'], browserUrl: RECEIPT });
  await expectScreen('the completion screen', onCompleteScreen);
  await invoke('probe_release', {});
  await sleep(2 * 1500);
  if (!inPage(focused())) throw new Error(`the end of the resumed install left the focus on ${named(focused())}`);
}

// The completion screen's worker runs, in order: the button pressed, what holds the focus once the
// run has ended and the poll after it has been drawn (the button itself, or, where the button no
// longer stands because the run's documents bring the panel's next form, which has no such button
// or draws another button with its element, the panel's first heading or control), and what those
// documents bring, whichever comes first, the run's end or the poll that reads them.
const PANEL = 'Pellam agent stack';
const PANEL_RUNS = [
  { press: 'Install Pellam stack', then: () => heading('h2', PANEL), drawn: () => button('Retry Pellam setup') },
  { press: 'Retry Pellam setup', then: () => heading('h2', PANEL), drawn: () => button('Re-check') },
  { press: 'Re-check', then: () => heading('h2', PANEL), drawn: () => button('Connect tools') },
  { press: 'Connect tools', then: () => heading('h2', PANEL), drawn: () => root.querySelector('.pellam-panel .ok') },
  { press: 'Update in place — no uninstall' },
  {
    press: 'Check key status',
    then: () => heading('h2', 'API keys — action needed'),
    drawn: () => button("I've added my keys — check now"),
    announced: 'Finished: Check key status. Key status: action needed; 0 of 2 keys configured.',
  },
  { press: "I've added my keys — check now" },
  {
    press: 'Re-check status',
    announced: 'Finished: Re-check status. Key status: action needed; 0 of 2 keys configured.',
  },
  {
    press: 'Check my stack',
    then: () => button('Install full AI stack (fresh defaults)'),
    drawn: () => button('Re-check stack'),
  },
  { press: 'Install full AI stack (fresh defaults)' },
  { press: 'Install Ollama (local models)' },
  { press: 'Connect installed AI clients (peer MCP only)' },
  { press: 'Restore API keys from 1Password' },
];

async function panels(report) {
  const firstRun = 4;
  report.afterRuns = [];
  for (const [index, step] of PANEL_RUNS.entries()) {
    const held = index === 0;
    if (held) await invoke('probe_hold', {});
    await activate(step.press);
    await untilRuns(firstRun + index);
    if (held) {
      report.duringPanelRun = await expectHeldDuringRun(step.press, step.press, firstRun + index);
      report.panelRunAnnounced = status();
      await invoke('probe_release', {});
    }
    if (step.drawn) await until(`what "${step.press}" brings`, step.drawn);
    // Only the busy flag disables a button of the completion screen, or marks one busy.
    await until(`the end of the run of "${step.press}"`, () =>
      [...root.querySelectorAll('button')].every(idleButton),
    );
    const expected = step.then ?? (() => button(step.press));
    await until(`the focus where it belongs after "${step.press}"`, () => {
      const target = expected();
      return target !== null && !target.disabled && focused() === target;
    });
    expectFocusShown(`after "${step.press}"`);
    if (focused().matches('button') && !focused().matches(':focus-visible')) {
      throw new Error(`${named(focused())} has the focus back after "${step.press}" but shows no focus ring`);
    }
    const ended = step.announced ?? `Finished: ${step.press}.`;
    await until(`"${ended}" in the status region`, () => status() === ended);
    report.afterRuns.push(named(focused()));
    await expectNextTabOnPage(`the run of "${step.press}"`);
  }

  // A user who moves on during a run keeps the place they moved to.
  await invoke('probe_hold', {});
  await activate('Re-check stack');
  await untilRuns(firstRun + PANEL_RUNS.length);
  await until('the busy drawing', () => button('Re-check stack')?.getAttribute('aria-busy') === 'true');
  if (focused() !== button('Re-check stack')) throw new Error(`during a run the focus is on ${named(focused())}`);
  await expectNextTabOnPage('the busy button during a run');
  const movedTo = focused();
  await invoke('probe_release', {});
  await until('the end of the run', () => idle('Re-check stack'));
  await sleep(2 * 1500);
  if (focused() !== movedTo) {
    throw new Error(`the end of a run took the focus from ${named(movedTo)} to ${named(focused())}`);
  }

  // The actions that start no worker run.
  await activate('Show optional integrations');
  await until('the optional tier', () => focused() === button('Hide optional integrations'));
  const toggle = focused();
  const shown = document.getElementById(toggle.getAttribute('aria-controls') ?? '');
  if (toggle.getAttribute('aria-expanded') !== 'true' || shown === null || !shown.textContent.includes('TAVILY_API_KEY')) {
    throw new Error('the switch of the optional tier does not say that it shows the tier, or which');
  }
  const steps = await tabTo('the key steps', () => root.querySelector('.keys-panel .key-steps > button'));
  await enter('the key steps');
  await until('the key steps open', () => steps.getAttribute('aria-expanded') === 'true');
  await activate('Open visual receipt (optional)');
  await activate('Open Claude Code setup prompt');
  await activate('Open Pellam post-install audit prompt');
  await until('four opened links', async () => (await invoke('probe_opened', {})).length >= 4);
}

async function drive() {
  const report = {};
  await install(report);
  await resume();
  await panels(report);
  report.runs = await calls();
  report.opened = await invoke('probe_opened', {});
  report.trail = trail;
  return report;
}

drive().then(
  (report) => invoke('probe_report', report),
  (error) => invoke('probe_report', { failed: `${error}\n${error && error.stack}`, trail }),
);
