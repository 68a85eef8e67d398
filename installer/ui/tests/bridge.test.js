import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { fileBytes } from '../src/bridge.js';
import { decodeUtf8 } from '../src/services.js';

// The file service's two forms of a file, as the host writes them, and the bytes on disk.
describe('fileBytes', () => {
  const cases = [
    { name: 'plain text', reply: { text: '{"a":1}' }, bytes: [123, 34, 97, 34, 58, 49, 125] },
    { name: 'empty file', reply: { text: '' }, bytes: [] },
    { name: 'multibyte text', reply: { text: 'café ✓' }, bytes: [99, 97, 102, 0xc3, 0xa9, 32, 0xe2, 0x9c, 0x93] },
    { name: 'byte-order mark kept', reply: { text: '\uFEFF{}' }, bytes: [0xef, 0xbb, 0xbf, 123, 125] },
    { name: 'NUL byte', reply: { text: 'a\u0000b' }, bytes: [97, 0, 98] },
    { name: 'base64 of bytes that are not UTF-8', reply: { base64: 'b2v/AA==' }, bytes: [111, 107, 0xff, 0] },
    { name: 'base64 of nothing', reply: { base64: '' }, bytes: [] },
  ];
  for (const { name, reply, bytes } of cases) {
    test(name, () => {
      assert.deepEqual(Array.from(fileBytes(reply)), bytes);
    });
  }

  const refused = [
    { name: 'a list of byte values', reply: [1, 2] },
    { name: 'null', reply: null },
    { name: 'a bare text', reply: 'text' },
    { name: 'an object of neither form', reply: { data: 'x' } },
  ];
  for (const { name, reply } of refused) {
    test(`refuses ${name}`, () => {
      assert.throws(() => fileBytes(reply), (error) => error === 'the file service answered with no contents');
    });
  }

  test('a 4 MiB document reads back whole through the page decoder', () => {
    const text = `{"log":"${'ü'.repeat(2 * 1024 * 1024 - 8)}"}`;
    assert.equal(decodeUtf8(fileBytes({ text })), text);
  });
});
