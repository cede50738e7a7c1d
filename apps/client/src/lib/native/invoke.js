import { runtimeAdaptor, HOST_KIND } from './runtime-adaptor.js';

// Tested once, at load.
const bridgePresent = runtimeAdaptor.hasBridge;

// The interface's one call into the native commands: resolves with the
// command's JSON result, rejects with its error text.
export function invoke(command, args) {
  if (runtimeAdaptor.kind === HOST_KIND && !bridgePresent) {
    return Promise.reject(new Error(`${HOST_KIND} not available, cannot invoke("${command}")`));
  }
  try {
    return Promise.resolve(runtimeAdaptor.ipc.invoke(command, args ?? {}));
  } catch (err) {
    return Promise.reject(err);
  }
}
