// The envelope of every peer message: its JSON text with "v" last.
import { peerProtocolVersion } from '../platform/constants.js';

export function wire(message) {
  const { v: _ignored, ...fields } = message;
  return JSON.stringify({ ...fields, v: peerProtocolVersion });
}
