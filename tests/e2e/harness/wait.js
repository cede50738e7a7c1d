export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const noAnswer = Symbol('no answer');

// Polls check() until it gives a truthy value (returned) or the time is up.
// A check that throws counts as not yet; one still unanswered a second past
// the end ends the wait (a page that no longer answers must not hold it).
// The failure names the last check's error, or, when the last check simply
// said no, the last error before it and when it came: an error long past is
// not the reason the wait failed. `giveUp()`, asked before each check, ends
// the wait at once when it names a reason (the thing waited on is gone).
export async function waitFor(check, what, { timeout = 30000, interval = 100, giveUp = () => null } = {}) {
  const start = Date.now();
  const end = start + timeout;
  let error = null;
  let errorAt = 0;
  let lastThrew = false;
  for (;;) {
    const gone = giveUp();
    if (gone) throw new Error(`${gone} while waiting for ${what}`);
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(resolve, Math.max(0, end - Date.now()) + 1000, noAnswer);
    });
    let value;
    try {
      value = await Promise.race([Promise.resolve().then(check), late]);
      lastThrew = false;
    } catch (err) {
      error = err;
      errorAt = Date.now();
      lastThrew = true;
    } finally {
      clearTimeout(timer);
    }
    if (value === noAnswer) throw new Error(`timed out waiting for ${what} (its last check got no answer)`);
    if (value) return value;
    if (Date.now() > end) {
      let why = '';
      if (lastThrew) why = ` (${error.message})`;
      else if (error) why = ` (no; an earlier check ${Math.round((errorAt - start) / 1000)} s into the wait failed: ${error.message})`;
      throw new Error(`timed out waiting for ${what}${why}`);
    }
    await sleep(interval);
  }
}
