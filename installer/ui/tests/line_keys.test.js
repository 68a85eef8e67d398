import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { h } from 'preact';
import { keyLines } from '../src/line_keys.js';
import { LogPane } from '../src/log_pane.jsx';
import { elements, render, textOf } from './render_helpers.js';

// The keys that each drawing in turn gives its lines.
function keysOver(drawings) {
  let keyed = null;
  return drawings.map((lines) => {
    keyed = keyLines(keyed, lines);
    return keyed.keys;
  });
}

describe('keys of log lines', () => {
  const cases = [
    { name: 'lines appended keep the keys of the lines before', drawings: [['a'], ['a', 'b'], ['a', 'b', 'c']], keys: [[0], [0, 1], [0, 1, 2]] },
    { name: 'a line dropped at the front takes its key away', drawings: [['a', 'b', 'c'], ['b', 'c', 'd']], keys: [[0, 1, 2], [1, 2, 3]] },
    { name: 'several lines dropped and several appended', drawings: [['a', 'b', 'c', 'd'], ['c', 'd', 'e', 'f', 'g']], keys: [[0, 1, 2, 3], [2, 3, 4, 5, 6]] },
    { name: 'repeated lines: the longest run that stays keeps its keys', drawings: [['x', 'x'], ['x', 'x', 'x']], keys: [[0, 1], [0, 1, 2]] },
    { name: 'the same lines drawn again keep their keys', drawings: [['a', 'b'], ['a', 'b']], keys: [[0, 1], [0, 1]] },
    { name: 'a log cleared and started again gets new keys', drawings: [['a', 'b'], [], ['c']], keys: [[0, 1], [], [2]] },
    { name: 'a placeholder replaced by the first line', drawings: [['(waiting)'], ['a']], keys: [[0], [1]] },
    { name: 'a line changed in the middle starts new keys from there', drawings: [['a', 'b', 'c'], ['a', 'B', 'c']], keys: [[0, 1, 2], [3, 4, 5]] },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(keysOver(c.drawings), c.keys));

  test('a full log that drops one line for each line appended keeps every other key', () => {
    const full = Array.from({ length: 401 }, (_, index) => `line ${index}\n`);
    const next = [...full.slice(1), 'line 401\n'];
    const [, keys] = keysOver([full, next]);
    assert.deepEqual(keys, Array.from({ length: 401 }, (_, index) => index + 1));
  });
});

describe('the log pane', () => {
  test('draws one block a line, each holding its line as it came', () => {
    const lines = ['stub: scan\n', 'stub: installing tools\n', 'done'];
    const [pane] = elements(render(h(LogPane, { lines })).markup, 'pre');
    assert.deepEqual(elements(pane, 'div').map(textOf), lines);
    assert.ok(pane.includes('<div class="log-line">'), pane);
  });
});
