import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { agentStackModel, STACK_BOX } from '../src/agent_stack_model.js';

function stack({ up, model, auth }) {
  return {
    gateway: { service_up: up, model_configured: model, url: 'http://127.0.0.1:8642' },
    mcpServers: ['memory', 'skills'],
    composio: { status: auth, keyStorage: 'keychain' },
    receipts: [],
  };
}

describe('box choice: gateway up x model x tool auth', () => {
  const cases = [
    { name: 'down, no model, no auth', up: false, model: false, auth: 'missing', box: STACK_BOX.RETRY, update: false },
    { name: 'down, model, auth', up: false, model: true, auth: 'configured', box: STACK_BOX.RETRY, update: false },
    { name: 'down, no model, auth', up: false, model: false, auth: 'configured', box: STACK_BOX.RETRY, update: false },
    { name: 'up, no model, no auth', up: true, model: false, auth: 'missing', box: STACK_BOX.MODEL, update: true },
    { name: 'up, no model, auth', up: true, model: false, auth: 'configured', box: STACK_BOX.MODEL, update: true },
    { name: 'up, model, no auth', up: true, model: true, auth: 'pending', box: STACK_BOX.CONNECT, update: true },
    { name: 'up, model, auth', up: true, model: true, auth: 'configured', box: STACK_BOX.READY, update: true },
    { name: 'auth in another case', up: true, model: true, auth: 'Configured', box: STACK_BOX.CONNECT, update: true },
    { name: 'auth with a blank', up: true, model: true, auth: 'configured ', box: STACK_BOX.CONNECT, update: true },
    { name: 'flags as texts count as false', up: 'true', model: 1, auth: 'configured', box: STACK_BOX.RETRY, update: false },
    { name: 'model flag as text', up: true, model: 'true', auth: 'configured', box: STACK_BOX.MODEL, update: true },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const model = agentStackModel(stack(c));
      assert.equal(model.box, c.box);
      assert.equal(model.offerUpdate, c.update);
    });
  }
});

describe('status lines', () => {
  const cases = [
    {
      name: 'up without a model names the missing model',
      document: stack({ up: true, model: false, auth: 'configured' }),
      gateway: 'Gateway (http://127.0.0.1:8642): running — no model configured',
    },
    {
      name: 'down with a model: no model suffix',
      document: stack({ up: false, model: true, auth: 'configured' }),
      gateway: 'Gateway (http://127.0.0.1:8642): NOT RUNNING',
    },
    {
      name: 'down without a model: no model suffix either',
      document: stack({ up: false, model: false, auth: 'configured' }),
      gateway: 'Gateway (http://127.0.0.1:8642): NOT RUNNING',
    },
    {
      name: 'healthy',
      document: stack({ up: true, model: true, auth: 'configured' }),
      gateway: 'Gateway (http://127.0.0.1:8642): running',
    },
    {
      name: 'gateway without url',
      document: { gateway: { service_up: true, model_configured: true } },
      gateway: 'Gateway (): running',
    },
  ];
  for (const c of cases) {
    test(c.name, () => assert.equal(agentStackModel(c.document).gatewayLine, c.gateway));
  }

  test('servers joined, or none', () => {
    assert.equal(agentStackModel(stack({})).serversLine, 'MCP servers: memory, skills');
    assert.equal(agentStackModel({ mcpServers: [] }).serversLine, 'MCP servers: none');
  });

  test('tool auth line shows status and key storage as written', () => {
    assert.equal(
      agentStackModel(stack({ auth: 'Configured' })).toolAuthLine,
      'Tool auth (Composio): Configured (keychain)',
    );
  });

  test('latest receipt is the last entry; none without receipts', () => {
    assert.equal(agentStackModel({ receipts: ['/r/1.json', '/r/2.json', '/r/3.json'] }).latestReceipt, '/r/3.json');
    assert.equal(agentStackModel({ receipts: [] }).latestReceipt, null);
  });
});

describe('documents lacking members or of another shape', () => {
  const cases = [
    { name: 'no document', document: null, form: 'short' },
    { name: 'undefined', document: undefined, form: 'short' },
    { name: 'empty object', document: {}, form: 'full' },
    { name: 'a list', document: [1, 2], form: 'full' },
    { name: 'a number', document: 7, form: 'full' },
    { name: 'members of other types', document: { gateway: 'up', mcpServers: 'a,b', composio: [], receipts: {} }, form: 'full' },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const model = agentStackModel(c.document);
      if (c.form === 'short') {
        assert.equal(model, null);
        return;
      }
      assert.deepEqual(model, {
        gatewayLine: 'Gateway (): NOT RUNNING',
        serversLine: 'MCP servers: none',
        toolAuthLine: 'Tool auth (Composio):  ()',
        box: STACK_BOX.RETRY,
        offerUpdate: false,
        latestReceipt: null,
      });
    });
  }
});
