// The command table as the interface sends it: native name -> argument keys,
// read off the real functions of createCommands. The contract test compares
// it with the native side's own table.
import { createCommands } from '../lib/native/commands.js';

// "db_add_message" -> "dbAddMessage", "plugin:notification|notify" -> "notificationNotify".
export function commandFunctionName(native) {
  return native
    .replace(/^plugin:/, '')
    .split(/[_|]/)
    .map((part, i) => (i === 0 ? part : part.charAt(0).toUpperCase() + part.slice(1)))
    .join('');
}

// { name: { keys, functionName } } for every function of createCommands.
export function interfaceCommandTable() {
  let sent = null;
  const commands = createCommands((name, args) => {
    sent = [name, Object.keys(args ?? {})];
    return Promise.resolve(null);
  });
  // Every key the function could read answers, so every key it sends appears.
  const anyArgs = new Proxy({}, { get: (_, key) => (typeof key === 'string' ? key : undefined) });
  const table = {};
  for (const [functionName, fn] of Object.entries(commands)) {
    sent = null;
    fn(anyArgs);
    table[sent[0]] = { keys: sent[1], functionName };
  }
  return table;
}
