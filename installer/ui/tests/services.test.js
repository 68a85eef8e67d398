import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { INSTALL_SITE_HOST, LINK_ALLOW_REGEX } from '@installer/link-allow-pattern';
import { createPageServices, decodeUtf8 } from '../src/services.js';
import { fakeBridge, settle } from './fakes.js';

const HOME = '/home/ada';
const STATE = `${HOME}/.qvor-core/state.json`;
const STACK = `${HOME}/.qvor-core/pellam-state.json`;
const TOPOLOGY = `${HOME}/.qvor-core/topology-status.json`;
const RECORD = `${HOME}/.qvor-core/wizard-ui.json`;

// The install site's host is a build setting, the one the allow-list is generated from.
const SITE = INSTALL_SITE_HOST;

function servicesOver(files) {
  const bridge = fakeBridge({ home: HOME, files });
  return { bridge, services: createPageServices({ invoke: bridge.invoke, linkAllowRegex: LINK_ALLOW_REGEX }) };
}

describe('readWorkerState', () => {
  const cases = [
    { name: 'schema version 2', text: '{"schemaVersion":2,"status":"running"}', accepted: true },
    { name: 'schema version written 2.0', text: '{"schemaVersion":2.0}', accepted: true },
    { name: 'schema version 1', text: '{"schemaVersion":1}', accepted: false },
    { name: 'schema version 3', text: '{"schemaVersion":3}', accepted: false },
    { name: 'schema version as text', text: '{"schemaVersion":"2"}', accepted: false },
    { name: 'no schema version', text: '{"status":"complete"}', accepted: false },
    { name: 'JSON null', text: 'null', accepted: false },
    { name: 'a list', text: '[{"schemaVersion":2}]', accepted: false },
    { name: 'a number', text: '2', accepted: false },
    { name: 'truncated mid-write', text: '{"schemaVersion":2,"status":"runn', accepted: false },
    { name: 'not JSON', text: 'schemaVersion=2', accepted: false },
  ];
  for (const { name, text, accepted } of cases) {
    test(name, async () => {
      const { services } = servicesOver({ [STATE]: text });
      const state = await services.readWorkerState();
      if (accepted) assert.deepEqual(state, JSON.parse(text));
      else assert.equal(state, null);
    });
  }

  test('a leading byte-order mark reads as if it were not there', async () => {
    const bytes = [0xef, 0xbb, 0xbf, ...Buffer.from('{"schemaVersion":2,"phase":"scan"}')];
    const { services } = servicesOver({ [STATE]: bytes });
    assert.deepEqual(await services.readWorkerState(), { schemaVersion: 2, phase: 'scan' });
  });

  test('malformed UTF-8 inside a text value becomes U+FFFD and the read succeeds', async () => {
    const bytes = [...Buffer.from('{"schemaVersion":2,"phase":"a'), 0xff, 0xc3, ...Buffer.from('b"}')];
    const { services } = servicesOver({ [STATE]: bytes });
    assert.deepEqual(await services.readWorkerState(), { schemaVersion: 2, phase: 'a\ufffd\ufffdb' });
  });

  test('a missing directory and a refused home directory read as absent', async () => {
    const { bridge, services } = servicesOver({});
    assert.equal(await services.readWorkerState(), null);
    bridge.files[STATE] = '{"schemaVersion":2}';
    bridge.failHome = true;
    assert.equal(await services.readWorkerState(), null);
  });
});

describe('readAgentStackState and readTopologyStatus', () => {
  const cases = [
    { name: 'JSON null reads as absent', text: 'null', expected: null },
    { name: 'a list is returned unchanged', text: '[1,2]', expected: [1, 2] },
    { name: 'a number is returned unchanged', text: '7', expected: 7 },
    { name: 'an object is returned unchanged', text: '{"nodes":{}}', expected: { nodes: {} } },
    { name: 'a truncated document reads as absent', text: '{"nodes":', expected: null },
  ];
  for (const { name, text, expected } of cases) {
    test(name, async () => {
      const { services } = servicesOver({ [STACK]: text, [TOPOLOGY]: text });
      assert.deepEqual(await services.readAgentStackState(), expected);
      assert.deepEqual(await services.readTopologyStatus(), expected);
    });
  }
});

test('decodeUtf8 takes a byte buffer, a typed array or a list of byte values', () => {
  const bytes = Buffer.from('h\u00e9');
  assert.equal(decodeUtf8([...bytes]), 'h\u00e9');
  assert.equal(decodeUtf8(new Uint8Array(bytes)), 'h\u00e9');
  assert.equal(decodeUtf8(new Uint8Array(bytes).buffer), 'h\u00e9');
  assert.throws(() => decodeUtf8('text'), TypeError);
});

test('homePath resolves the home directory anew with two requests on every call', async () => {
  const { bridge, services } = servicesOver({});
  assert.equal(await services.homePath('.qvor-core/state.json'), STATE);
  bridge.home = '/home/grace';
  assert.equal(await services.homePath('.qvor-core/state.json'), '/home/grace/.qvor-core/state.json');
  assert.deepEqual(
    bridge.requests.map((request) => request.command),
    ['path|resolve_directory', 'path|join', 'path|resolve_directory', 'path|join'],
  );
});

describe('writeWizardUi', () => {
  const sizes = [
    { kind: 'mode', bytes: 38 },
    { kind: 'welcome', bytes: 41 },
    { kind: 'interrupted', bytes: 45 },
  ];
  for (const { kind, bytes } of sizes) {
    test(`the record for "${kind}" is ${bytes} bytes of compact JSON`, async () => {
      const { bridge, services } = servicesOver({});
      await services.writeWizardUi({ lastScreen: kind, sessionId: 'v2' });
      assert.equal(bridge.written.length, 1);
      assert.equal(bridge.written[0].path, RECORD);
      assert.equal(bridge.written[0].bytes.toString('utf8'), `{"lastScreen":"${kind}","sessionId":"v2"}`);
      assert.equal(bridge.written[0].bytes.length, bytes);
    });
  }

  test('a refused write completes normally', async () => {
    const { bridge, services } = servicesOver({});
    bridge.failWrite = true;
    await services.writeWizardUi({ lastScreen: 'mode', sessionId: 'v2' });
    assert.equal(bridge.written.length, 0);
  });

  test('writes follow one another and a waiting record gives way to a newer one', async () => {
    const { bridge, services } = servicesOver({});
    let open;
    bridge.writeGate = new Promise((resolve) => (open = resolve));
    const done = [];
    for (const kind of ['mode', 'interrupted', 'running', 'complete']) {
      services.writeWizardUi({ lastScreen: kind, sessionId: 'v2' }).then(() => done.push(kind));
    }
    await settle();
    const writesStarted = bridge.requests.filter((request) => request.command === 'fs|write_text_file');
    assert.equal(writesStarted.length, 1, 'a second write started before the first completed');
    open();
    await settle();
    assert.deepEqual(
      bridge.written.map((write) => JSON.parse(write.bytes).lastScreen),
      ['mode', 'complete'],
    );
    assert.equal(done.length, 4);
  });
});

describe('queryWorkerAlive', () => {
  const refused = [
    { name: 'missing pid', pid: undefined, bootTime: 1700000000 },
    { name: 'null pid', pid: null, bootTime: 1700000000 },
    { name: 'fractional pid', pid: 12.5, bootTime: 1700000000 },
    { name: 'pid as text', pid: '12', bootTime: 1700000000 },
    { name: 'missing boot time', pid: 12, bootTime: undefined },
  ];
  for (const { name, pid, bootTime } of refused) {
    test(`${name} gives false`, async () => {
      const { bridge, services } = servicesOver({});
      bridge.aliveAnswer = () => true;
      assert.equal(await services.queryWorkerAlive(pid, bootTime), false);
    });
  }

  test('passes the values as read, leaving a missing one out, and returns the answer', async () => {
    const { bridge, services } = servicesOver({});
    bridge.aliveAnswer = (pid, bootTime) => pid === 12 && bootTime === 1700000000;
    assert.equal(await services.queryWorkerAlive(12, 1700000000), true);
    assert.equal(await services.queryWorkerAlive(13, 1700000000), false);
    await services.queryWorkerAlive(undefined, 5);
    const sent = bridge.requests.filter((request) => request.command === 'is_pid_alive').map((r) => r.args);
    assert.deepEqual(sent, [{ pid: 12, bootTime: 1700000000 }, { pid: 13, bootTime: 1700000000 }, { bootTime: 5 }]);
  });
});

describe('links', () => {
  const allowed = [
    ...['core-stack', 'owner-restore', 'contractor-va-workstation', 'client-operator-machine'].map(
      (mode) => `https://${SITE}/onboarding?path=restore&restore=${mode}&bootstrap=complete&done=1&step=3`,
    ),
    `https://${SITE}/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md`,
    `https://${SITE}/qvor-core/prompts/PELLAM-POST-INSTALL-AUDIT-PROMPT.template.md`,
    'x-apple.systempreferences:com.apple.Software-Update-Settings.extension',
  ];
  const base = allowed[1];
  const refused = [
    { name: 'a trailing slash', link: `${base}/` },
    { name: 'a trailing space', link: `${base} ` },
    { name: 'a trailing line break', link: `${base}\n` },
    { name: 'a further query member', link: `${base}&x=1` },
    { name: 'another letter case', link: base.replace('onboarding', 'Onboarding') },
    { name: "the query's members in another order", link: base.replace('path=restore&restore=owner-restore', 'restore=owner-restore&path=restore') },
    { name: 'http in place of https', link: base.replace('https:', 'http:') },
    { name: 'another settings pane', link: 'x-apple.systempreferences:com.apple.preference.security' },
    { name: 'the empty text', link: '' },
    { name: 'no text', link: 42 },
  ];

  test('the seven allowed links pass and are handed to the opener', async () => {
    const { bridge, services } = servicesOver({});
    for (const link of allowed) {
      assert.equal(services.isAllowedLink(link), true, link);
      assert.equal(await services.openAllowedLink(link), true, link);
    }
    assert.deepEqual(
      bridge.requests.map((request) => request.args.url),
      allowed,
    );
  });

  for (const { name, link } of refused) {
    test(`${name} is refused without a request`, async () => {
      const { bridge, services } = servicesOver({});
      assert.equal(services.isAllowedLink(link), false);
      assert.equal(await services.openAllowedLink(link), false);
      assert.equal(bridge.requests.length, 0);
    });
  }

  test("the opener's failure reaches the caller", async () => {
    const invoke = async () => {
      throw 'no handler for the scheme';
    };
    const services = createPageServices({ invoke, linkAllowRegex: LINK_ALLOW_REGEX });
    await assert.rejects(services.openAllowedLink(allowed[6]), (error) => error === 'no handler for the scheme');
  });
});
