// Received lines of 35,000 characters for the inline scanner: openers that
// never close (each one would send a backtracking matcher to the end of the
// line) beside a plain line of words.
export const LENGTH = 35000;
const line = (unit) => unit.repeat(Math.ceil(LENGTH / unit.length)).slice(0, LENGTH);

export const plainLine = line('the quick brown fox jumps over the lazy dog ');
export const hostileLines = {
  '"["': line('['),
  '"[a](http://"': line('[a](http://'),
  '"_a"': line('_a'),
  '"[a]("': line('[a]('),
  '"x_a "': line('x_a '),
};
