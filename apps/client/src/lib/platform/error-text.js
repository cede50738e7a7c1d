// The text form of a failure: a native command rejects with its error text,
// other code with an Error.
export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}
