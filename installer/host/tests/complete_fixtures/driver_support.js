// What the drivers of the installer's page in the real window share: waits that end once their
// condition holds, with a limit that leaves room for a loaded machine, keys pressed on the display,
// and buttons found by text.
import { invoke } from '../../../ui/src/bridge.js';

export const WAIT_LIMIT_MS = 120000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The value that `predicate` (which may be asynchronous) gives once it is true; a failure naming
// `what`, and what `context` adds, at the limit.
export async function until(what, predicate, context = () => '') {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${context()}`);
    await sleep(50);
  }
}

// The first button inside `scope` that reads `label`, or null.
export const buttonIn = (scope, label) =>
  [...scope.querySelectorAll('button')].find((element) => element.textContent === label) ?? null;

// One key on the display, by its xdotool name (the test's command "probe_key"). `pageKey` is the
// page's name of that key: once given, true when the page has seen the key released (the release
// of a modifier pressed with the key before comes later, and must not count), false when it never
// sees it; null for a key the page does not see (one for the window's menu bar), true once sent.
export async function pressKey(name, pageKey) {
  if (pageKey === null) {
    await invoke('probe_key', { key: name });
    return true;
  }
  let onRelease;
  const released = new Promise((resolve) => {
    onRelease = (event) => {
      if (event.key === pageKey) resolve(true);
    };
    window.addEventListener('keyup', onRelease, true);
  });
  await invoke('probe_key', { key: name });
  const seen = await Promise.race([released, sleep(WAIT_LIMIT_MS).then(() => false)]);
  window.removeEventListener('keyup', onRelease, true);
  return seen;
}
