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

// The same for the chunk commands (read_file_chunk, save_file_chunk): the
// host carries their chunk text apart from the JSON text of the call.
export function invokeChunk(command, args) {
  if (typeof runtimeAdaptor.ipc.invokeChunk !== 'function' || !bridgePresent) return invoke(command, args);
  try {
    return Promise.resolve(runtimeAdaptor.ipc.invokeChunk(command, args ?? {}));
  } catch (err) {
    return Promise.reject(err);
  }
}
