// What the end-to-end tests reach as window.__tarnwickTest.net: the
// networking modules and the platform pieces to assemble them in a page.
// Loaded only when the test hooks are on.
import * as discovery from './discovery-client.js';
import * as limits from './limits.js';
import * as nativeTransport from './native-transport.js';
import * as peerConnection from './peer-connection.js';
import * as connectionManager from './connection-manager.js';
import * as presence from './presence.js';
import * as typing from './typing.js';
import { commands } from '../native/commands.js';
import { runtimeAdaptor } from '../native/runtime-adaptor.js';
import { createClock } from '../platform/clock.js';
import { createLog } from '../platform/log.js';
import { createMemoryStorage } from '../platform/storage.js';

export const netModules = {
  discovery,
  limits,
  nativeTransport,
  peerConnection,
  connectionManager,
  presence,
  typing,
  commands,
  listen: runtimeAdaptor.event.listen,
  createClock,
  createLog,
  createMemoryStorage,
};
