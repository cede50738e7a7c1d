export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls check() until it gives a truthy value (returned) or the time is up.
// A check that throws counts as not yet.
export async function waitFor(check, what, { timeout = 30000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (${last.message})` : ''}`);
    await sleep(interval);
  }
}
