import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { asFlag, asGates, asRecord, asText, asTextList, normaliseScreen } from '../src/documents.js';

describe('members of another type', () => {
  const cases = [
    { name: 'a text stays', value: 'scan', text: 'scan', list: [], record: {} },
    { name: 'a number', value: 3, text: '', list: [], record: {} },
    { name: 'null', value: null, text: '', list: [], record: {} },
    { name: 'missing', value: undefined, text: '', list: [], record: {} },
    { name: 'a list of mixed entries', value: ['/a', 2, null], text: '', list: ['/a', '', ''], record: {} },
    { name: 'an object', value: { a: 1 }, text: '', list: [], record: { a: 1 } },
  ];
  for (const { name, value, text, list, record } of cases) {
    test(name, () => {
      assert.equal(asText(value), text);
      assert.deepEqual(asTextList(value), list);
      assert.deepEqual(asRecord(value), record);
    });
  }

  test('a flag is true only for true', () => {
    assert.deepEqual([true, 'true', 1, null].map(asFlag), [true, false, false, false]);
  });

  test('gates: a list that is none is empty, and every gate has a text id and status', () => {
    assert.deepEqual(asGates({ id: 'x' }), []);
    assert.deepEqual(asGates([{ id: 'xcode-tools', status: 'pass' }, { id: 5 }, 'gate', null]), [
      { id: 'xcode-tools', status: 'pass' },
      { id: '', status: '' },
      { id: '', status: '' },
      { id: '', status: '' },
    ]);
  });
});

describe('normaliseScreen', () => {
  const cases = [
    {
      name: 'running with a missing phase and a numeric update time',
      screen: { kind: 'running', phase: undefined, lastUpdate: 12 },
      normal: { kind: 'running', phase: '', lastUpdate: '' },
    },
    {
      name: 'blocked with a command that is no text',
      screen: { kind: 'blocked', id: 'gh', headline: null, message: 'm', command: ['open'], label: 'Go' },
      normal: { kind: 'blocked', id: 'gh', headline: '', message: 'm', command: '', label: 'Go' },
    },
    {
      name: 'complete with proof files that are no list and no receipt',
      screen: { kind: 'complete', proofFiles: '/a', browserUrl: undefined },
      normal: { kind: 'complete', proofFiles: [], browserUrl: '' },
    },
    {
      name: 'interrupted keeps its arguments',
      screen: { kind: 'interrupted', resumeCommand: 'bash x', resumeArgs: ['--scan'] },
      normal: { kind: 'interrupted', resumeCommand: 'bash x', resumeArgs: ['--scan'] },
    },
    { name: 'mode has no fields', screen: { kind: 'mode' }, normal: { kind: 'mode' } },
  ];
  for (const { name, screen, normal } of cases) {
    test(name, () => assert.deepEqual(normaliseScreen(screen), normal));
  }
});
