// What the page learns of the machine's network changing: the window's
// "online" event (a network came up where there was none) and the network
// information's "change" (another kind of connection). Either may bring a
// path to a peer that every earlier attempt lacked.
//
// target: the window (its events); connection: navigator.connection, where
// the web view has it.
export function createNetworkChanges({ target, connection }) {
  return {
    // fn() at every change; returns the unsubscribe.
    subscribe(fn) {
      const on = () => fn();
      target?.addEventListener?.('online', on);
      connection?.addEventListener?.('change', on);
      return () => {
        target?.removeEventListener?.('online', on);
        connection?.removeEventListener?.('change', on);
      };
    },
  };
}
