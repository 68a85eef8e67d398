// What the drivers of the installer's page in the real window share: waits that end once their
// condition holds, with a limit that leaves room for a loaded machine, and buttons found by text.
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
