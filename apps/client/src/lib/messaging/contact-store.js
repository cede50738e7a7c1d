// Contacts and contact requests in memory, written through to the database
// (contact-writes.js) and read back from it (contact-loads.js); the queries
// and the notices of a deletion or removal are here.
import { createStore } from '../platform/store.js';
import { createContactWrites } from './contact-writes.js';
import { createContactLoads } from './contact-loads.js';

export { contactsMigrationSetting } from './contact-loads.js';

/**
 * @param commands native commands (dbAddContact, dbUpdateContactStatus, dbUpdateContactDisplayName,
 *   dbRemoveContact, dbGetContacts, dbRepairContacts, dbGetAppSetting, dbSetAppSetting,
 *   dbGetAllKnownKeys, dbGetPeerIdsWithMessages)
 * @param clock `now()`
 * @param log the logger record (db and sync channels)
 */
export function createContactStore({ commands, clock, log }) {
  const contacts = new Map(); // peer id -> contact, in insertion order
  const notifier = createStore();
  const deletedListeners = new Set();
  const removedListeners = new Set();
  let onContactsChanged = null;

  // (peerId) or (peerId, { elsewhere: true }), as onContactRemoved says.
  const notifyRemoved = (...args) => {
    for (const listener of Array.from(removedListeners)) listener(...args);
  };

  const writes = createContactWrites({
    commands,
    clock,
    log,
    contacts,
    notifier,
    contactsChanged: () => onContactsChanged?.(),
    notifyRemoved,
  });
  const loads = createContactLoads({ commands, clock, log, contacts, notifier, writesIssued: writes.writesIssued, notifyRemoved });

  // ---- queries ----------------------------------------------------------------

  function getContacts() {
    return Array.from(contacts.values());
  }

  function getContact(peerId) {
    return contacts.get(peerId) ?? null;
  }

  function getContactState(peerId) {
    const c = contacts.get(peerId);
    return c ? { status: c.status, direction: c.direction } : null;
  }

  // A peer the user has not taken in: no contact, or only its request waiting.
  function isStranger(peerId) {
    const c = contacts.get(peerId);
    return !c || (c.status === 'pending' && c.direction === 'incoming');
  }

  const where = (test) => () => getContacts().filter(test);

  function setContactChangeCallback(fn) {
    onContactsChanged = typeof fn === 'function' ? fn : null;
  }

  // ---- deletion notice --------------------------------------------------------

  function onContactDeleted(listener) {
    deletedListeners.add(listener);
    return () => deletedListeners.delete(listener);
  }

  function notifyContactDeleted(peerId) {
    for (const listener of Array.from(deletedListeners)) listener(peerId);
  }

  // Every removal, whoever asked for it (a delete, a withdrawn or declined
  // request, another own device), as memory lets the contact go; the
  // listener gets (peerId, { elsewhere }), `elsewhere` true for a removal
  // that came by sync. Returns the unsubscribe.
  function onContactRemoved(listener) {
    removedListeners.add(listener);
    return () => removedListeners.delete(listener);
  }

  return {
    getContacts,
    getAcceptedContacts: where((c) => c.status === 'accepted'),
    getIncomingRequests: where((c) => c.status === 'pending' && c.direction === 'incoming'),
    getOutgoingRequests: where((c) => c.status === 'pending' && c.direction === 'outgoing'),
    getContact,
    getContactState,
    isStranger,
    addContact: writes.addContact,
    setContactStatus: writes.setContactStatus,
    setContactDisplayName: writes.setContactDisplayName,
    removeContact: writes.removeContact,
    setContactChangeCallback,
    repairContacts: loads.repairContacts,
    loadContacts: loads.loadContacts,
    reloadContacts: loads.reloadContacts,
    migrateKnownPeersToContacts: loads.migrateKnownPeersToContacts,
    onContactDeleted,
    notifyContactDeleted,
    onContactRemoved,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
