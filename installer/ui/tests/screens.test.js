import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { h } from 'preact';
import { renderToString } from 'preact-render-to-string';
import * as blockedScreen from '../src/blocked_screen.jsx';
import * as copyCommandBlock from '../src/copy_command_block.jsx';
import * as gateList from '../src/gate_list.jsx';
import * as interruptedScreen from '../src/interrupted_screen.jsx';
import * as logPane from '../src/log_pane.jsx';
import * as modeScreen from '../src/mode_screen.jsx';
import * as runningScreen from '../src/running_screen.jsx';
import * as views from '../src/screen_components.jsx';
import * as welcomeScreen from '../src/welcome_screen.jsx';
import { elements as markupElements, nodeText as text, render, textOf } from './render_helpers.js';

const ui = {
  ...modeScreen,
  ...welcomeScreen,
  ...runningScreen,
  ...interruptedScreen,
  ...blockedScreen,
  ...gateList,
  ...copyCommandBlock,
  ...logPane,
  ...views,
};

const html = (component, props) => renderToString(h(component, props));
const noop = () => {};

// The elements of a drawing whose type is `tag`, not looking inside other components.
function elements(vnode, tag, found = []) {
  if (Array.isArray(vnode)) {
    for (const child of vnode) elements(child, tag, found);
  } else if (vnode && typeof vnode === 'object' && vnode.props) {
    if (vnode.type === tag) found.push(vnode);
    elements(vnode.props.children, tag, found);
  }
  return found;
}

function count(haystack, needle) {
  return haystack.split(needle).length - 1;
}

describe('ModeScreen', () => {
  test('draws the three choices in order, each choosing its mode', () => {
    const chosen = [];
    const drawing = ui.ModeScreen({ onChoose: (mode) => chosen.push(mode) });
    const buttons = elements(drawing, 'button');
    assert.deepEqual(buttons.map((button) => button.props.class), ['secondary', 'secondary', 'secondary']);
    for (const button of buttons) button.props.onClick();
    assert.deepEqual(chosen, ['fresh', 'restore', 'repair']);
    const out = html(ui.ModeScreen, { onChoose: noop });
    assert.ok(out.includes('Tessel Core Installer <span'));
    assert.ok(out.includes('>v2.5.3</span>'));
    assert.ok(out.includes('<p>What would you like to do?</p>'));
    assert.ok(out.includes('<strong style="display:block;font-weight:bold;">Set up this Mac</strong>'));
    assert.ok(
      out.includes(
        'Bring back an existing setup on this Mac. Secret values are never printed; you approve each one in 1Password as it is restored.',
      ),
    );
    // Drawn without markers, the list says it is one outright, and so does each of its items.
    assert.ok(out.includes('<ul style="list-style:none;padding:0px;margin:0px;" role="list">'));
    assert.equal(out.match(/<li style="margin-bottom:0.75rem;" role="listitem">/g)?.length, 3);
    assert.ok(out.includes('<p class="muted">You can change this later; the installer is idempotent and safe to re-run.</p>'));
  });
});

describe('ModeScreen rows', () => {
  const rows = [
    {
      mode: 'fresh',
      title: 'Set up this Mac',
      detail:
        'A new machine. Installs the developer prerequisites, the verified restore packet, and the local dashboard. Nothing personal is copied.',
    },
    {
      mode: 'restore',
      title: 'Restore from a backup',
      detail:
        'Bring back an existing setup on this Mac. Secret values are never printed; you approve each one in 1Password as it is restored.',
    },
    {
      mode: 'repair',
      title: 'Repair an existing install',
      detail:
        'Something is missing or half-finished. Re-checks every step and fixes only what is broken; finished steps are skipped.',
    },
  ];
  const chosen = [];
  const buttons = elements(ui.ModeScreen({ onChoose: (mode) => chosen.push(mode) }), 'button');
  rows.forEach(({ mode, title, detail }, index) => {
    test(mode, () => {
      const [strong] = elements(buttons[index], 'strong');
      const [span] = elements(buttons[index], 'span');
      assert.equal(text(strong), title);
      assert.equal(span.props.class, 'muted');
      assert.equal(text(span), detail);
      buttons[index].props.onClick({ type: 'click' });
      assert.equal(chosen.at(-1), mode);
    });
  });
  test('one row each, in table order', () => assert.equal(buttons.length, rows.length));

  test('each button is named by its title alone and described by its detail, through an id of its own', () => {
    const ids = buttons.map((button) => {
      const [span] = elements(button, 'span');
      assert.equal(span.props['aria-hidden'], 'true', 'the detail stays out of the name');
      assert.equal(button.props['aria-describedby'], span.props.id);
      return span.props.id;
    });
    assert.equal(new Set(ids).size, rows.length, ids.join(' '));
  });
});

describe('WelcomeScreen', () => {
  const props = (members) => ({ mode: 'fresh', gates: [], busy: false, log: [], onStart: noop, onRescan: noop, onBack: noop, ...members });
  const cases = [
    { name: 'idle', members: {}, start: 'Install Tessel Core', disabled: false, back: true, hint: false, excerpt: false },
    { name: 'busy before the first line', members: { busy: true }, start: 'Working\u2026', disabled: true, back: false, hint: true, excerpt: false },
    { name: 'busy with lines', members: { busy: true, log: ['a\n'] }, start: 'Working\u2026', disabled: true, back: false, hint: false, excerpt: true },
    { name: 'idle after a failed start', members: { log: ['INSTALL FAILED TO START: x'] }, start: 'Install Tessel Core', disabled: false, back: true, hint: false, excerpt: true },
  ];
  for (const { name, members, start, disabled, back, hint, excerpt } of cases) {
    test(name, () => {
      const { markup: out, buttons } = render(h(ui.WelcomeScreen, props(members)));
      const primary = buttons.find((button) => button.className === 'primary');
      assert.equal(primary.text, start);
      assert.equal(primary.disabled, disabled);
      assert.equal(buttons.some((button) => button.text === 'Back'), back);
      assert.equal(out.includes('Starting the install worker\u2026 If nothing appears within 15 seconds, quit and relaunch the installer.'), hint);
      // The excerpt scrolls once it is long: the Tab key reaches it, and it says what it holds.
      assert.equal(
        out.includes('<pre class="log" style="max-height:220px;overflow:auto;" role="log" aria-label="recent installer output" tabindex="0">'),
        excerpt,
      );
    });
  }

  const modeTexts = [
    {
      mode: 'fresh',
      heading: 'Set up this Mac',
      body: 'Installs the developer prerequisites, the verified restore packet, and the local dashboard. Nothing personal is copied.',
      cta: 'Install Tessel Core',
    },
    {
      mode: 'restore',
      heading: 'Restore from a backup',
      body: 'Brings back an existing setup on this Mac. Secret values are never printed; you approve each one in 1Password as it is restored.',
      cta: 'Restore Tessel Core',
    },
    {
      mode: 'repair',
      heading: 'Repair an existing install',
      body: 'Re-checks every step and fixes only what is broken. Finished steps are skipped.',
      cta: 'Repair Tessel Core',
    },
  ];
  for (const { mode, heading, body, cta } of modeTexts) {
    test(`the texts of the mode ${mode}`, () => {
      const out = html(ui.WelcomeScreen, props({ mode }));
      assert.ok(out.includes(`<h2 style="margin-bottom:0.25rem;">${heading}</h2><p>${body}</p>`), out);
      assert.ok(
        out.includes(
          '<p>Live progress is shown for every step; when something needs you, you get exactly one action.</p>',
        ),
      );
      assert.ok(out.includes(`<button class="primary">${cta}</button>`), out);
      assert.ok(
        out.includes('<p class="muted">The installer is idempotent \u2014 safe to re-run; finished steps are skipped.</p>'),
      );
    });
  }

  test('without gates there is no machine state and no re-scan; with gates both', () => {
    assert.ok(!html(ui.WelcomeScreen, props({})).includes('Current machine state'));
    const calls = [];
    const withGates = props({ gates: [{ id: 'github-cli', status: 'pass' }], onRescan: () => calls.push('rescan'), onStart: (...args) => calls.push(['start', ...args]), onBack: () => calls.push('back') });
    const out = html(ui.WelcomeScreen, withGates);
    assert.ok(out.includes('<h2>Current machine state</h2>'));
    assert.ok(out.includes('>Re-scan</button>'));
    for (const button of render(h(ui.WelcomeScreen, withGates)).buttons) button.press();
    assert.deepEqual(calls, ['rescan', ['start'], 'back']);
  });

  test('the excerpt holds the last 30 lines as they are, a block each', () => {
    const log = Array.from({ length: 35 }, (_, index) => `line ${index}\n`);
    const [excerpt] = markupElements(html(ui.WelcomeScreen, props({ log })), 'pre');
    assert.deepEqual(markupElements(excerpt, 'div').map(textOf), log.slice(5));
  });
});

describe('RunningScreen', () => {
  test('a missing phase leaves the heading bare and an empty log shows the waiting line, in a log', () => {
    const out = html(ui.RunningScreen, { phase: '', lastUpdate: '', log: [], gates: [] });
    assert.ok(out.includes('<h1>Installing \u2014 </h1>'));
    assert.ok(out.includes('<p class="muted">Still running. Last update . Long quiet periods are normal during tool downloads.</p>'));
    assert.ok(out.includes('<pre class="log-pane" role="log" aria-label="installer log" tabindex="0"><div class="log-line">(waiting for worker output\u2026)</div></pre>'));
    assert.ok(!out.includes('<ul'));
  });

  test('the log pane holds every line, endings kept, each a block of its own', () => {
    const out = html(ui.RunningScreen, { phase: 'tools', lastUpdate: '12:00', log: ['a\n', 'b'], gates: [] });
    assert.ok(out.includes('<h1>Installing \u2014 tools</h1>'));
    // One block a line, which sets it below the one before.
    assert.ok(out.includes('aria-label="installer log" tabindex="0"><div class="log-line">a\n</div><div class="log-line">b</div></pre>'), out);
  });
});

describe('InterruptedScreen', () => {
  test('shows the resume command and resumes on the click', () => {
    const calls = [];
    const { buttons } = render(h(ui.InterruptedScreen, { resumeCommand: 'bash x --y', onResume: (...args) => calls.push(args) }));
    const [button] = buttons;
    assert.equal(button.className, 'primary');
    assert.equal(button.text, 'Resume install');
    button.press();
    assert.deepEqual(calls, [[]]);
    const out = html(ui.InterruptedScreen, { resumeCommand: 'bash x --y', onResume: noop });
    assert.ok(out.includes('<h1>Install interrupted</h1>'));
    assert.ok(
      out.includes(
        '<p>The installer stopped before finishing (force-quit, reboot, or crash). Nothing is broken \u2014 the worker is idempotent and resumes where it left off.</p>',
      ),
    );
    assert.ok(out.includes('<p class="muted">Equivalent terminal command: <code>bash x --y</code></p>'));
  });
});

describe('BlockedScreen', () => {
  const settingsUrl = 'x-apple.systempreferences:com.apple.Software-Update-Settings.extension';
  const links = [
    { name: 'the software update pane', command: `open '${settingsUrl}'`, link: settingsUrl },
    { name: 'another pane', command: "open 'x-apple.systempreferences:com.apple.preference.security'", link: 'x-apple.systempreferences:com.apple.preference.security' },
    { name: 'no closing apostrophe', command: "open 'x-apple.systempreferences:pane", link: 'x-apple.systempreferences:pan' },
    { name: 'the default command', command: 'bash ~/.qvor-core/download/bootstrap.sh --profile tessel-core --install-tools', link: null },
    { name: 'open without the apostrophe', command: 'open x-apple.systempreferences:pane', link: null },
    { name: 'the empty command', command: '', link: null },
  ];
  for (const { name, command, link } of links) {
    test(`settings link: ${name}`, () => assert.equal(ui.settingsLink(command), link));
  }

  const props = (members) => ({ id: 'unknown', headline: 'Needs you', message: 'Do this.', command: '', label: 'Open it', gates: [], onCheckAgain: noop, onOpen: noop, ...members });

  test('a settings command gives one primary button that opens its link, and no copy block', () => {
    const opened = [];
    const checks = [];
    const drawing = ui.BlockedScreen(props({ command: `open '${settingsUrl}'`, onOpen: (url) => opened.push(url), onCheckAgain: (...args) => checks.push(args) }));
    const buttons = elements(drawing, 'button');
    assert.deepEqual(buttons.map((button) => [button.props.class, text(button)]), [['primary', 'Open it'], ['secondary', 'Check again']]);
    for (const button of buttons) button.props.onClick({ type: 'click' });
    assert.deepEqual(opened, [settingsUrl]);
    assert.deepEqual(checks, [[]]);
    assert.ok(!html(ui.BlockedScreen, props({ command: `open '${settingsUrl}'` })).includes('cmd-block'));
  });

  test('any other command gives the copy block and shows the label nowhere', () => {
    const out = html(ui.BlockedScreen, props({ command: 'brew doctor' }));
    assert.ok(out.includes('<div class="cmd-block"><div class="cmd-label">COPY ONLY THE COMMAND BETWEEN THE BRACKETS</div><pre role="region" aria-label="command to copy" tabindex="0">[\nbrew doctor\n]</pre><button>Copy command</button></div>'));
    assert.ok(!out.includes('Open it'));
    assert.ok(html(ui.BlockedScreen, props({ command: '' })).includes('tabindex="0">[\n\n]</pre>'));
  });

  test('the fixed texts around the worker texts, which stay text', () => {
    const out = html(ui.BlockedScreen, props({ headline: '<b>bold</b>', message: '' }));
    assert.ok(out.includes('<h1 class="blocked-h">&lt;b>bold&lt;/b></h1>'));
    assert.ok(out.includes('<p class="muted">Blocker id: unknown. Complete the action above, then Check again \u2014 do not re-run the blocked command in a loop.</p>'));
    assert.ok(out.includes('<p class="muted">If you are stuck, send the audit report: <code>~/.qvor-core/INSTALL_REPORT.txt</code></p>'));
  });
});

describe('GateList', () => {
  test('an empty list draws nothing', () => assert.equal(html(ui.GateList, { gates: [] }), ''));

  test('marks, classes and labels', () => {
    const gates = [
      { id: 'xcode-tools', status: 'pass' },
      { id: 'orbstack-runtime', status: 'fail' },
      { id: 'custom-check', status: 'pending' },
      { id: '1password-auth', status: 'skipped' },
    ];
    assert.equal(
      html(ui.GateList, { gates }),
      '<ul class="gates" role="list">' +
        '<li class="gate gate-pass" role="listitem"><span class="gate-dot">\u2713</span>Apple Command Line Tools</li>' +
        '<li class="gate gate-fail" role="listitem"><span class="gate-dot">\u2717</span>Docker runtime (OrbStack)</li>' +
        '<li class="gate gate-pending" role="listitem"><span class="gate-dot">\u00b7</span>custom-check</li>' +
        '<li class="gate gate-skipped" role="listitem"><span class="gate-dot">\u00b7</span>1Password sign-in</li>' +
        '</ul>',
    );
  });

  const labels = [
    ['xcode-tools', 'Apple Command Line Tools'],
    ['homebrew-path', 'Homebrew'],
    ['1password-app', '1Password app'],
    ['1password-cli', '1Password CLI'],
    ['1password-auth', '1Password sign-in'],
    ['github-cli', 'GitHub CLI'],
    ['github-auth', 'GitHub sign-in'],
    ['docker-cli', 'Docker CLI'],
    ['orbstack-runtime', 'Docker runtime (OrbStack)'],
  ];
  for (const [id, label] of labels) {
    test(`the label of ${id}`, () => {
      assert.equal(
        html(ui.GateList, { gates: [{ id, status: 'pass' }] }),
        `<ul class="gates" role="list"><li class="gate gate-pass" role="listitem"><span class="gate-dot">\u2713</span>${label}</li></ul>`,
      );
    });
  }

  test('an id named like an object member is shown as itself', () => {
    assert.equal(ui.gateLabel('constructor'), 'constructor');
    assert.equal(ui.gateMark('toString'), '\u00b7');
  });
});

describe('copying a command', () => {
  async function withClipboard(clipboard, body) {
    const descriptor = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    Object.defineProperty(globalThis, 'navigator', { value: { clipboard }, configurable: true, writable: true });
    try {
      await body();
    } finally {
      if (descriptor) Object.defineProperty(globalThis, 'navigator', descriptor);
      else delete globalThis.navigator;
    }
  }

  test('the button writes the bare command, and tells that it did', async () => {
    const written = [];
    const told = [];
    await withClipboard({ writeText: async (value) => written.push(value) }, async () => {
      const [button] = elements(ui.CopyCommandBlock({ command: 'brew doctor', onCopied: (done) => told.push(done) }), 'button');
      button.props.onClick();
      await new Promise((resolve) => setImmediate(resolve));
    });
    assert.deepEqual(written, ['brew doctor']);
    assert.deepEqual(told, [true]);
  });

  const refusals = [
    { name: 'no clipboard', clipboard: undefined },
    { name: 'no writeText', clipboard: {} },
    { name: 'a refused write', clipboard: { writeText: () => Promise.reject(new Error('NotAllowedError')) } },
    { name: 'a write that throws', clipboard: { writeText: () => { throw new Error('broken'); } } },
  ];
  for (const { name, clipboard } of refusals) {
    test(`${name} shows nothing, fails nothing, and tells that it did not copy`, async () => {
      const told = [];
      await withClipboard(clipboard, async () => {
        assert.equal(await ui.copyToClipboard('x'), false);
        const [button] = elements(ui.CopyCommandBlock({ command: 'x', onCopied: (done) => told.push(done) }), 'button');
        button.props.onClick();
        await new Promise((resolve) => setImmediate(resolve));
      });
      assert.deepEqual(told, [false]);
    });
  }

  test('"Copy command" has the status region say whether it copied', async () => {
    const said = [];
    const view = { gates: [], rescan: noop, openAllowedLink: noop, announce: (text) => said.push(text) };
    const screen = { kind: 'blocked', id: 'x', headline: 'H', message: '', command: 'brew doctor', label: 'L' };
    for (const clipboard of [{ writeText: async () => {} }, { writeText: () => Promise.reject(new Error('NotAllowedError')) }]) {
      await withClipboard(clipboard, async () => {
        const tree = ui.SCREEN_COMPONENTS.blocked(screen, view);
        const block = elements(tree.type(tree.props), ui.CopyCommandBlock)[0];
        elements(ui.CopyCommandBlock(block.props), 'button')[0].props.onClick();
        await new Promise((resolve) => setImmediate(resolve));
      });
    }
    assert.deepEqual(said, ['Command copied to the clipboard.', 'Could not copy the command: select it in its block and copy it from there.']);
  });
});

describe('the screen components', () => {
  test('has an entry for every kind and draws each install screen from its screen record and the wizard inputs', () => {
    const wizard = { gates: [], busy: false, log: [], screenLog: [], run: null, chooseMode: noop, startInstall: noop, rescan: noop, clearMode: noop, openAllowedLink: noop };
    const screens = {
      mode: { kind: 'mode' },
      welcome: { kind: 'welcome', mode: 'restore' },
      running: { kind: 'running', phase: 'tools', lastUpdate: '' },
      interrupted: { kind: 'interrupted', resumeCommand: 'bash r', resumeArgs: ['--a'] },
      blocked: { kind: 'blocked', id: 'x', headline: 'H', message: '', command: '', label: 'L' },
      complete: { kind: 'complete', proofFiles: [], browserUrl: '' },
    };
    const expected = {
      mode: 'What would you like to do?',
      welcome: 'Restore Tessel Core',
      running: 'Installing \u2014 tools',
      interrupted: '<code>bash r</code>',
      blocked: 'Blocker id: x.',
    };
    assert.deepEqual(Object.keys(ui.SCREEN_COMPONENTS).sort(), Object.keys(screens).sort());
    for (const [kind, screen] of Object.entries(screens)) {
      if (kind === 'complete') continue;
      const out = renderToString(ui.SCREEN_COMPONENTS[kind](screen, wizard));
      assert.ok(out.includes(expected[kind]), `${kind}: ${out}`);
      assert.equal(count(out, '<main'), 1, kind);
    }
  });

  test('the blocked screen is drawn anew for another blocker, not for another message or command', () => {
    const blocked = { kind: 'blocked', id: 'github-auth', headline: 'Sign in to GitHub', message: 'm', command: 'gh auth login', label: 'L' };
    const view = { gates: [], rescan: noop, openAllowedLink: noop, announce: noop };
    const key = (screen) => ui.SCREEN_COMPONENTS.blocked(screen, view).key;
    assert.equal(key(blocked), ui.blockerKey(blocked));
    assert.notEqual(key({ ...blocked, headline: 'Allow disk access' }), key(blocked));
    assert.notEqual(key({ ...blocked, id: 'full-disk-access' }), key(blocked));
    assert.equal(key({ ...blocked, message: 'other', command: 'gh auth refresh' }), key(blocked));
  });

  // The agent-stack panel's buttons, drawn from the document that decides which of them shows.
  const agentStack = (up, model, toolAuth) => ({
    gateway: { service_up: up, model_configured: model, url: 'http://127.0.0.1:8642' },
    mcpServers: [],
    composio: { status: toolAuth },
  });
  const workerButtons = [
    { name: 'no agent-stack document', sidecar: null, button: 'Install Pellam stack', flags: '--pellam-stack' },
    { name: 'gateway down', sidecar: agentStack(false, false, 'missing'), button: 'Retry Pellam setup', flags: '--pellam-stack' },
    { name: 'no model', sidecar: agentStack(true, false, 'missing'), button: 'Re-check', flags: '--pellam-stack' },
    { name: 'tool auth missing', sidecar: agentStack(true, true, 'missing'), button: 'Connect tools', flags: '--composio' },
    {
      name: 'all green',
      sidecar: agentStack(true, true, 'configured'),
      button: 'Update in place \u2014 no uninstall',
      flags: '--pellam-stack --update',
    },
  ];
  for (const c of workerButtons) {
    test(`complete screen, ${c.name}: "${c.button}" runs the worker with ${c.flags}`, () => {
      const runs = [];
      const wizard = {
        agentStackState: c.sidecar,
        keyStatus: null,
        topologyStatus: null,
        busy: false,
        runWorkerAction: (flags) => runs.push(flags),
        openAllowedLink: noop,
        refreshKeyStatus: noop,
      };
      const { buttons } = render(ui.SCREEN_COMPONENTS.complete({ kind: 'complete', proofFiles: [], browserUrl: '' }, wizard));
      const button = buttons.find((drawnButton) => drawnButton.text === c.button);
      assert.ok(button, `no button "${c.button}" among ${buttons.map((drawnButton) => drawnButton.text)}`);
      button.press();
      assert.deepEqual(runs, [c.flags]);
    });
  }

  test('the welcome screen draws the lines that came while it has been up, not the whole log', () => {
    const wizard = { gates: [], busy: false, log: ['old\n'], screenLog: [], run: null, startInstall: noop, rescan: noop, clearMode: noop };
    const drawnAnew = renderToString(ui.SCREEN_COMPONENTS.welcome({ kind: 'welcome', mode: 'fresh' }, wizard));
    assert.ok(!drawnAnew.includes('old'), drawnAnew);
    const withNew = renderToString(ui.SCREEN_COMPONENTS.welcome({ kind: 'welcome', mode: 'fresh' }, { ...wizard, screenLog: ['new\n'] }));
    assert.ok(withNew.includes('<div class="log-line">new\n</div>'), withNew);
  });

  test('resume passes the screen arguments and the start button passes none', () => {
    const calls = [];
    const wizard = { startInstall: (...args) => calls.push(args) };
    ui.SCREEN_COMPONENTS.interrupted({ kind: 'interrupted', resumeCommand: '', resumeArgs: ['--a', '--b'] }, wizard).props.onResume();
    ui.SCREEN_COMPONENTS.welcome({ kind: 'welcome', mode: 'fresh' }, wizard).props.onStart();
    assert.deepEqual(calls, [[['--a', '--b']], []]);
  });
});
