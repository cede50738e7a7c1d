// The remote-content setting: whether link previews and video players in
// messages load without a click. Kept in local storage as "1" (on) or "0";
// only exactly "1" is on, so an absent or unknown value keeps messages
// offline. It has its own notifier, which the message rows and the settings
// switch subscribe to.
import { createStore } from '../platform/store.js';

export const REMOTE_CONTENT_KEY = 'tarnwick:load-remote-content';

export function createRemoteContentSetting({ storage }) {
  const notifier = createStore();
  return {
    isRemoteContentAllowed: () => storage.read(REMOTE_CONTENT_KEY) === '1',
    setRemoteContentAllowed(on) {
      storage.write(REMOTE_CONTENT_KEY, on ? '1' : '0');
      notifier.notify();
    },
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
