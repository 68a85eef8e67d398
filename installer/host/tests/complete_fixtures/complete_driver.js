// The installer's own page, driven through its completion screen for the window test: the page
// mounts as it does in the installer, and this driver presses its buttons with real pointer clicks
// (the test's command "probe_click" moves and clicks the pointer on the display), watches what the
// page draws, and hands everything it saw to the test's command "probe_report".
import '../../../ui/src/main.jsx';
import { invoke } from '../../../ui/src/bridge.js';

// Each wait ends once its condition holds; the limit leaves room for a loaded machine.
const WAIT_LIMIT_MS = 120000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

async function until(what, predicate) {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const allButtons = () => [...document.querySelectorAll('button')];
const button = (text) => allButtons().find((element) => element.textContent === text);
const buttonStates = () =>
  allButtons().map((element) => ({
    text: element.textContent,
    disabled: element.disabled,
    busy: element.getAttribute('aria-busy') === 'true',
  }));
const panelText = (selector) => document.querySelector(selector)?.textContent ?? null;
const onCompletionScreen = () => document.body.textContent.includes('Tessel Core restore COMPLETE');

// The click reaches the page some time after the pointer was clicked; the next press must not
// scroll the page before it has, or the click lands where the next button now stands.
async function press(text) {
  const element = await until(`the button "${text}"`, () => button(text));
  element.scrollIntoView({ block: 'center' });
  await frame();
  await frame();
  const box = element.getBoundingClientRect();
  const arrived = new Promise((resolve) => {
    const settle = () => {
      clearTimeout(timer);
      element.removeEventListener('click', settle);
      resolve();
    };
    // A disabled button gets no click; the pointer's click has long arrived when this runs out.
    const timer = setTimeout(settle, element.disabled ? 1000 : WAIT_LIMIT_MS);
    element.addEventListener('click', settle);
  });
  await invoke('probe_click', { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) });
  await arrived;
}

const calls = () => invoke('probe_calls', {});
const untilRuns = (count) => until(`${count} worker runs`, async () => (await calls()).length >= count);
// The run's end clears the busy flag, which takes the pressed button out of its busy state.
const idle = (element) => element && !element.disabled && element.getAttribute('aria-busy') !== 'true';
const untilIdle = (text) => until(`"${text}" idle again`, () => idle(button(text)));

// A screenshot of the display once the window has painted what the page drew, showing the element.
async function snapshot(name, selector) {
  document.querySelector(selector).scrollIntoView({ block: 'start' });
  await frame();
  await frame();
  await sleep(1500);
  await invoke('probe_snapshot', { name });
}

// The element that holds the focus where the page draws a focus ring on it. A run started with the
// pointer hands the focus back when it ends, and that must show no ring.
const focusRings = [];
function noteFocusRing(after) {
  const element = document.activeElement;
  if (element && element.matches(':focus-visible') && getComputedStyle(element).outlineStyle !== 'none') {
    focusRings.push(`${element.tagName.toLowerCase()} "${element.textContent}" after "${after}"`);
  }
}

async function runAndWait(text, count, awaited = text) {
  await press(text);
  await untilRuns(count);
  await untilIdle(awaited);
  noteFocusRing(text);
}

async function drive() {
  const report = {};
  await until('the completion screen', onCompletionScreen);
  await until('the three panels', () => document.querySelector('.integrations-panel'));
  report.first = {
    buttons: buttonStates(),
    agent: panelText('.pellam-panel'),
    keys: panelText('.keys-panel'),
    integrations: panelText('.integrations-panel'),
  };
  await snapshot('complete-short-forms', 'h1');

  // An agent-stack run held open: its button is busy, every other worker button is disabled, and a
  // press on one starts nothing.
  await invoke('probe_hold', {});
  await press('Install Pellam stack');
  await untilRuns(1);
  await until('the busy drawing', () => button('Checking…'));
  report.whileInstalling = buttonStates();
  await press('Checking…');
  report.runsWhileInstalling = (await calls()).length;
  await invoke('probe_release', {});
  await until('the gateway box', () => button('Retry Pellam setup'));
  report.gatewayDown = panelText('.pellam-panel');

  await press('Retry Pellam setup');
  await until('the model box', () => button('Re-check'));
  report.noModel = panelText('.pellam-panel');
  await press('Re-check');
  await until('the connect box', () => button('Connect tools'));
  report.healthy = panelText('.pellam-panel');
  await press('Connect tools');
  await until('the ready line', () => document.querySelector('.pellam-panel .ok'));
  report.ready = panelText('.pellam-panel');
  await runAndWait('Update in place — no uninstall', 5);

  // A key-status run held open disables the other worker buttons of every panel.
  await invoke('probe_hold', {});
  await press('Check key status');
  await untilRuns(6);
  await until('the busy drawing', () => button('Checking…'));
  report.whileCheckingKeys = buttonStates();
  await invoke('probe_release', {});
  await until('the key report', () => button("I've added my keys — check now"));
  report.keys = panelText('.keys-panel');
  await runAndWait("I've added my keys — check now", 7);

  // The show-optional switch: on, then off again once the completion screen is drawn anew.
  await press('Show optional integrations');
  await until('the optional tier', () => button('Hide optional integrations'));
  report.keysWithOptional = panelText('.keys-panel');
  // Polls redraw the panel and leave the switch as it is.
  await sleep(2 * 1500 + 500);
  report.switchAfterPolls = button('Hide optional integrations') ? 'on' : 'off';
  await invoke('probe_state', { status: 'blocked', proofFile: '' });
  await until('another screen', () => !onCompletionScreen());
  await invoke('probe_state', { status: 'complete', proofFile: '/proofs/again.txt' });
  await until('the completion screen again', () => onCompletionScreen() && document.querySelector('.keys-panel'));
  report.switchAfterReturn = button('Show optional integrations') ? 'off' : button('Hide optional integrations') ? 'on' : 'none';
  report.keysAfterReturn = panelText('.keys-panel');

  await press('Check my stack');
  await until('the integration rows', () => button('Re-check stack'));
  await untilIdle('Re-check stack');
  report.integrations = panelText('.integrations-panel');
  await snapshot('complete-integrations', '.integration-list');
  await runAndWait('Install full AI stack (fresh defaults)', 9);
  await runAndWait('Install Ollama (local models)', 10);
  await runAndWait('Connect installed AI clients (peer MCP only)', 11);
  await runAndWait('Restore API keys from 1Password', 12);
  await runAndWait('Re-check stack', 13);
  report.runs = await calls();
  report.focusRings = focusRings;

  // Links: the receipt and the two templates reach the system's handler; a refused receipt does not.
  await press('Open visual receipt (optional)');
  await press('Open Claude Code setup prompt');
  await press('Open Pellam post-install audit prompt');
  await until('three opened links', async () => (await invoke('probe_opened', {})).length >= 3);
  await invoke('probe_state', { status: 'complete', proofFile: '/proofs/refused.txt', browserUrl: 'refused' });
  await until('the refused receipt state', () => document.body.textContent.includes('/proofs/refused.txt'));
  await press('Open visual receipt (optional)');
  await sleep(1500);
  report.opened = await invoke('probe_opened', {});
  return report;
}

drive().then(
  (report) => invoke('probe_report', report),
  (error) => invoke('probe_report', { failed: `${error}\n${error && error.stack}` }),
);
