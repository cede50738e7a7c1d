// The own display name in a network run: one given here, and one given on
// another own device.
import { onStop } from './run.js';

// A new own name takes at once on this device: the published identity
// (every screen reads it there), the records written from now on, the
// node's next registration, and the own contact, whose change goes to the
// own devices with the contact list. Contacts learn it from the sender
// name of the next chat they get.
// `state`: the published state (state.js).
export function applyOwnName(r, state, name, { fromOwnDevice = false } = {}) {
  const identity = r.identityRef.current;
  if (!identity || !name || identity.display_name === name) return;
  const next = { ...identity, display_name: name };
  r.identityRef.current = next;
  r.ownContactName = name;
  state.publish({ identity: next });
  r.discoveryClient?.setDisplayName(name);
  if (!fromOwnDevice) {
    r.session.contacts.setContactDisplayName(identity.public_key, name).catch((err) => r.session.log.db.warn('failed to rename the own contact', err));
  }
}

// The own contact's name changes when another own device renamed it (its
// contact list merged here, or its change sync): this device takes the
// name as its own.
export function watchOwnContactName(r, state) {
  const { contacts, commands, log } = r.session;
  const own = r.identityRef.current?.public_key;
  if (!own) return;
  r.ownContactName = contacts.getContact(own)?.displayName ?? null;
  const unwatch = contacts.subscribe(() => {
    const name = contacts.getContact(own)?.displayName;
    if (r.stopped || !name || name === r.ownContactName) return;
    r.ownContactName = name;
    if (name === r.identityRef.current?.display_name) return;
    log.sync.info('took the display name given on another own device');
    commands
      .updateDisplayName({ displayName: name })
      .then(() => !r.stopped && applyOwnName(r, state, name, { fromOwnDevice: true }))
      .catch((err) => log.db.warn('failed to store the display name from another own device', err));
  });
  onStop(r, unwatch);
}
