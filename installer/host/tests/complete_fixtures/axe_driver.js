// The installer's own page, audited with axe-core for the window test: the page mounts as it does
// in the installer, and this driver walks it through each state of its screens (writing the
// worker's documents with "probe_write", holding the stand-in worker's runs, pressing buttons) and
// runs axe over the whole document in each, with all of axe's rules but the experimental ones. It
// hands the violations it found, state by state, to "probe_report", less those of the page's own
// fixed design, which are named below node by node.
import axe from 'axe-core';
import { INSTALL_SITE_HOST } from '@installer/link-allow-pattern';
import '../../../ui/src/main.jsx';
import { invoke } from '../../../ui/src/bridge.js';
import { buttonIn, sleep, until } from './driver_support.js';

const SETTINGS_COMMAND = "open 'x-apple.systempreferences:com.apple.Software-Update-Settings.extension'";
// Wider than the copy block: it scrolls sideways.
const LONG_COMMAND =
  'eval "$(/opt/homebrew/bin/brew shellenv)" && brew install --quiet gh jq ripgrep fd bat eza zoxide starship fzf uv';
const RECEIPT = `https://${INSTALL_SITE_HOST}/onboarding?path=restore&restore=owner-restore&bootstrap=complete&done=1&step=3`;
const GATES = [
  { id: 'xcode-tools', status: 'pass' },
  { id: 'homebrew-path', status: 'fail' },
  { id: 'github-cli', status: 'pending' },
];

const root = document.getElementById('root');
const trail = [];

const button = (label) => buttonIn(root, label);
const heading = () => root.querySelector('h1')?.textContent ?? '';
const calls = () => invoke('probe_calls', {});
const untilRuns = (count) => until(`${count} worker runs`, async () => (await calls()).length >= count);
const write = (name, document) => invoke('probe_write', { name, document });
const writeState = (document) => write('state.json', { schemaVersion: 2, ...document });

async function pressWhere(what, find) {
  const element = await until(what, find);
  element.click();
  trail.push(`pressed ${what}`);
}

const press = (label) => pressWhere(`"${label}"`, () => button(label));
const modeChoice = (title) => () =>
  [...root.querySelectorAll('button')].find((element) => element.querySelector('strong')?.textContent === title) ?? null;

// What the page's fixed design itself brings, and stays: the version label's contrast beside the
// title (3.40:1) and the completion screen's two `main` blocks. Each entry names its rule and the
// elements it may hold. (The gate list's marks break no rule here.)
const completionMains = () => (root.querySelector('.complete-h') === null ? [] : [...root.querySelectorAll('main')]);
const OWN_DESIGN = [
  { rule: 'color-contrast', elements: () => [document.querySelector('#installer-title > span')] },
  { rule: 'landmark-no-duplicate-main', elements: completionMains },
  { rule: 'landmark-unique', elements: completionMains },
];

function ownDesign(rule, node) {
  const element = document.querySelector(node.target[0]);
  return OWN_DESIGN.some((entry) => entry.rule === rule && entry.elements().includes(element));
}

const audits = [];

// The state is drawn once `drawn` holds; axe then looks at the whole document.
async function audit(state, drawn) {
  await until(state, drawn);
  // A drawing or two after the condition, so that what follows it (the focus, the status) stands.
  await sleep(200);
  const results = await axe.run(document, { resultTypes: ['violations'] });
  const violations = results.violations
    .map((violation) => ({
      rule: violation.id,
      impact: violation.impact,
      nodes: violation.nodes
        .filter((node) => !ownDesign(violation.id, node))
        .map((node) => `${node.target.join(' ')}: ${node.failureSummary}`),
    }))
    .filter((violation) => violation.nodes.length > 0);
  audits.push({ state, violations });
  trail.push(`audited ${state}`);
}

const gatesShown = () => root.querySelector('.gates') !== null;

async function installScreens() {
  await audit('mode', () => root.textContent.includes('What would you like to do?'));
  await pressWhere('"Set up this Mac"', modeChoice('Set up this Mac'));
  await audit('welcome, idle', () => button('Install Tessel Core') !== null);
  // A scan that the page did not start shows its gates on the welcome screen.
  await writeState({ status: 'running', phase: 'scan', gates: GATES });
  await audit('welcome, idle, with gates', gatesShown);
  // No state (one of another schema version): the welcome screen stays while the page's run lasts.
  await write('state.json', { schemaVersion: 1 });
  await until('the gates gone', () => !gatesShown());
  await invoke('probe_hold', {});
  await press('Install Tessel Core');
  await untilRuns(1);
  await audit('welcome, busy, with a long log', () => root.querySelector('pre.log')?.textContent.includes('stub: line 40'));
  const excerpt = root.querySelector('pre.log');
  if (excerpt.scrollHeight <= excerpt.clientHeight) throw new Error('the long log does not make the excerpt scroll');

  await writeState({ status: 'running', phase: 'tools', updatedAt: '12:00', gates: GATES });
  await audit('running, with a long log', () => heading() === 'Installing — tools');
  await writeState({
    status: 'blocked',
    phase: 'tools',
    blockedBy: 'macos-update',
    headline: 'macOS needs an update',
    message: 'Install the pending update, then check again.',
    nextAction: { command: SETTINGS_COMMAND, label: 'Open Software Update' },
    gates: GATES,
  });
  await audit('blocked, with a settings link', () => button('Open Software Update') !== null);
  await writeState({
    status: 'blocked',
    phase: 'tools',
    blockedBy: 'homebrew-path',
    headline: 'Homebrew is not on PATH',
    message: 'Run this in Terminal.',
    nextAction: { command: LONG_COMMAND, label: 'Unused' },
    gates: GATES,
  });
  await audit('blocked, with a long command to copy', () => button('Copy command') !== null);
  const block = root.querySelector('.cmd-block pre');
  if (block.scrollWidth <= block.clientWidth) throw new Error('the long command does not make its block scroll');
  await invoke('probe_release', {});
  await until('the end of the install', async () => !(await invoke('probe_held', {})));

  await writeState({ status: 'running', phase: 'tools', updatedAt: '12:05', restoreMode: 'owner-restore' });
  await audit('interrupted', () => heading() === 'Install interrupted');
}

// The agent-stack document: the gateway up or not, with a model or not, tool auth and receipts.
const agentStack = (up, model, toolAuth, receipts = []) => ({
  gateway: { service_up: up, model_configured: model, url: 'http://127.0.0.1:8642' },
  mcpServers: up ? ['memory', 'skills'] : [],
  composio: { status: toolAuth, keyStorage: 'keychain' },
  receipts,
});
const TOPOLOGY = {
  summary: { green: 1, yellow: 1 },
  nodes: {
    pellam: { status: 'green', detail: 'gateway up' },
    telegram: { status: 'yellow', detail: 'not connected' },
    ollama: { status: 'red', detail: 'not installed' },
    obsidian: { status: 'red', detail: 'no vault' },
  },
};

async function completionScreen() {
  await writeState({ status: 'complete', phase: 'done', proofFiles: ['/proofs/first.txt'], browserUrl: RECEIPT });
  await audit('complete, every panel in its short form', () => button('Check key status') !== null);

  // A run held while it lasts: its button busy, the others disabled.
  await invoke('probe_hold', {});
  await press('Check key status');
  await untilRuns(2);
  await audit('complete, during a run', () => button('Checking…')?.getAttribute('aria-busy') === 'true');
  await invoke('probe_release', {});
  await audit('complete, with the key report', () => button('Show optional integrations') !== null);
  await press('Show optional integrations');
  await audit('complete, the optional keys shown', () => button('Hide optional integrations') !== null);
  for (const steps of root.querySelectorAll('.keys-panel .key-steps > button[aria-expanded="false"]')) steps.click();
  await audit('complete, the key steps open', () =>
    root.querySelector('.keys-panel .key-steps > button[aria-expanded="true"]') !== null);

  const stacks = [
    ['gateway down', agentStack(false, false, 'missing'), () => button('Retry Pellam setup')],
    ['no model', agentStack(true, false, 'missing'), () => button('Re-check')],
    ['tool auth missing', agentStack(true, true, 'missing'), () => button('Connect tools')],
    ['ready, with a receipt', agentStack(true, true, 'configured', ['/receipts/latest.json']), () => root.querySelector('.pellam-panel .ok')],
  ];
  for (const [name, document, drawn] of stacks) {
    await write('pellam-state.json', document);
    await audit(`complete, agent stack ${name}`, drawn);
  }
  await write('topology-status.json', TOPOLOGY);
  await audit('complete, the tool integrations', () => button('Re-check stack') !== null);
}

async function drive() {
  await installScreens();
  await completionScreen();
  return { audits, trail };
}

drive().then(
  (report) => invoke('probe_report', report),
  (error) => invoke('probe_report', { failed: `${error}\n${error && error.stack}`, trail }),
);
