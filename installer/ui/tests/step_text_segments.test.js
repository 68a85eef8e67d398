import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { isWebAddress, stepTextPieces } from '../src/step_text_segments.js';

describe('step text pieces', () => {
  const cases = [
    { name: 'no address', text: 'Sign in and open Settings.', pieces: [{ text: 'Sign in and open Settings.' }] },
    { name: 'empty text', text: '', pieces: [] },
    { name: 'not a text', text: 42, pieces: [] },
    {
      name: 'an address first',
      text: 'https://openrouter.example/keys then create one',
      pieces: [{ link: 'https://openrouter.example/keys' }, { text: ' then create one' }],
    },
    {
      name: 'an address last keeps a trailing full stop',
      text: 'Go to http://x.example/a.',
      pieces: [{ text: 'Go to ' }, { link: 'http://x.example/a.' }],
    },
    {
      name: 'a comma after an address belongs to it',
      text: 'Open https://a.example/x, then sign in',
      pieces: [{ text: 'Open ' }, { link: 'https://a.example/x,' }, { text: ' then sign in' }],
    },
    {
      name: 'two adjacent addresses',
      text: 'https://a.example/1https://b.example/2',
      pieces: [{ link: 'https://a.example/1https://b.example/2' }],
    },
    {
      name: 'two addresses apart',
      text: 'https://a.example/1 and https://b.example/2',
      pieces: [{ link: 'https://a.example/1' }, { text: ' and ' }, { link: 'https://b.example/2' }],
    },
    {
      name: 'a closing parenthesis ends an address',
      text: 'Create a key (https://a.example/keys) now',
      pieces: [{ text: 'Create a key (' }, { link: 'https://a.example/keys' }, { text: ') now' }],
    },
    {
      name: 'two addresses split by a parenthesis',
      text: 'https://a.example/1)https://b.example/2',
      pieces: [{ link: 'https://a.example/1' }, { text: ')' }, { link: 'https://b.example/2' }],
    },
    { name: 'the scheme alone is no address', text: 'type https:// first', pieces: [{ text: 'type https:// first' }] },
    { name: 'the scheme alone at the end', text: 'https://', pieces: [{ text: 'https://' }] },
    { name: 'another scheme is no address', text: 'ftp://a.example/x', pieces: [{ text: 'ftp://a.example/x' }] },
    { name: 'letter case of the scheme counts', text: 'HTTPS://a.example', pieces: [{ text: 'HTTPS://a.example' }] },
    {
      name: 'a tab ends an address',
      text: 'https://a.example/x\tnext',
      pieces: [{ link: 'https://a.example/x' }, { text: '\tnext' }],
    },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(stepTextPieces(c.text), c.pieces));

  test('pieces put together give the text back', () => {
    const text = 'a https://x.example/(y) b http://z.example c';
    assert.equal(stepTextPieces(text).map((piece) => piece.text ?? piece.link).join(''), text);
  });
});

describe('web addresses for link targets', () => {
  const cases = [
    ['https', 'https://a.example/keys', true],
    ['http', 'http://a.example/keys', true],
    ['javascript', 'javascript:alert(1)', false],
    ['data', 'data:text/html,x', false],
    ['relative', '/keys', false],
    ['empty', '', false],
    ['missing', undefined, false],
    ['not a text', ['https://a.example'], false],
  ];
  for (const [name, address, expected] of cases) test(name, () => assert.equal(isWebAddress(address), expected));
});
