// Keys that stay with the lines of a log from one drawing to the next, so that a line appended at
// the end is drawn as new content of its own and the lines already drawn are left as they are: a
// screen reader then hears of the new line alone. Lines dropped at the front take their keys away.

// previous: what this gave for the drawing before ({ lines, keys, next }), or null; lines: the lines
// to draw now. A line matches by its text: the longest run of the earlier lines, from some line to
// the last, that begins the new list keeps its keys; the lines after it get new ones.
export function keyLines(previous, lines) {
  if (previous === null) return { lines, keys: lines.map((_, index) => index), next: lines.length };
  if (previous.lines === lines) return previous;
  const old = previous.lines;
  for (let dropped = 0; dropped < old.length; dropped += 1) {
    const kept = old.length - dropped;
    if (kept > lines.length) continue;
    let same = true;
    for (let index = 0; same && index < kept; index += 1) same = old[dropped + index] === lines[index];
    if (same) return appended(previous.keys.slice(dropped), previous.next, lines);
  }
  return appended([], previous.next, lines);
}

function appended(keys, next, lines) {
  const all = [...keys];
  let key = next;
  while (all.length < lines.length) all.push(key++);
  return { lines, keys: all, next: key };
}
