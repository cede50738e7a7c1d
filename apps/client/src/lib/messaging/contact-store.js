// Contacts and contact requests in memory, written through to the database.
// Memory changes first; after each successful write the value is applied
// again, so that when writes for one contact overlap, the last one to finish
// decides what memory holds, as it decides what the database holds.
import { createStore } from '../platform/store.js';

export const contactsMigrationSetting = 'contacts_migration_v1_completed';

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
  // Writes this store has issued: a reload whose read was overtaken by one
  // reads again (see reloadContacts).
  let writesIssued = 0;

  function contactsChanged() {
    onContactsChanged?.();
  }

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

  // ---- changes ------------------------------------------------------------------

  async function addContact(peerId, displayName, status = 'accepted', direction = 'outgoing') {
    const contact = { peerId, displayName, addedAt: clock.now(), status, direction };
    contacts.set(peerId, contact);
    notifier.notify();
    writesIssued += 1;
    try {
      await commands.dbAddContact({ peerId, displayName, status, direction });
    } catch (err) {
      log.db.error('failed to persist contact:', err);
      return;
    }
    if (!contacts.has(peerId)) {
      contacts.set(peerId, contact);
      notifier.notify();
    }
    contactsChanged();
  }

  // Replaces the contact's record with a changed copy; true when it changed.
  function patch(peerId, field, value) {
    const c = contacts.get(peerId);
    if (!c || c[field] === value) return false;
    contacts.set(peerId, { ...c, [field]: value });
    notifier.notify();
    return true;
  }

  async function setContactStatus(peerId, status) {
    patch(peerId, 'status', status);
    writesIssued += 1;
    try {
      await commands.dbUpdateContactStatus({ peerId, status });
    } catch (err) {
      log.db.error('failed to update contact status:', err);
      return;
    }
    patch(peerId, 'status', status);
    contactsChanged();
  }

  // An empty name is written to the database but never replaces a name in memory.
  async function setContactDisplayName(peerId, displayName) {
    if (displayName) patch(peerId, 'displayName', displayName);
    writesIssued += 1;
    try {
      await commands.dbUpdateContactDisplayName({ peerId, displayName });
    } catch (err) {
      log.db.error('failed to update contact display name:', err);
      return;
    }
    if (displayName) patch(peerId, 'displayName', displayName);
    contactsChanged();
  }

  async function removeContact(peerId) {
    contacts.delete(peerId);
    notifier.notify();
    for (const listener of Array.from(removedListeners)) listener(peerId);
    writesIssued += 1;
    try {
      await commands.dbRemoveContact({ peerId });
    } catch (err) {
      log.db.error('failed to remove contact:', err);
      return;
    }
    if (contacts.delete(peerId)) notifier.notify();
    contactsChanged();
  }

  function setContactChangeCallback(fn) {
    onContactsChanged = typeof fn === 'function' ? fn : null;
  }

  // ---- loads --------------------------------------------------------------------

  async function repairContacts() {
    try {
      const repaired = await commands.dbRepairContacts();
      if (repaired > 0) log.db.info(`re-pinned ${repaired} unreadable contact(s) from known_keys`);
    } catch (err) {
      log.db.error('failed to repair contacts:', err);
    }
  }

  async function loadContacts() {
    let rows;
    try {
      rows = await commands.dbGetContacts();
    } catch (err) {
      log.db.error('failed to load contacts:', err);
      return;
    }
    for (const row of rows) contacts.set(row.peerId, row);
    if (rows.length > 0) notifier.notify();
    log.db.info(`loaded ${rows.length} contacts`);
  }

  // After change sync or a contact snapshot rewrote contact rows. The native
  // core answers in the order asked, so a read asked before a write of this
  // store may hold a row as it was before that write; memory would then lose
  // the change (a rename taken back, a contact just removed or added undone).
  // Such a read is asked again, a few times at most.
  async function reloadContacts() {
    let rows;
    for (let attempt = 1; ; attempt += 1) {
      const writesBefore = writesIssued;
      try {
        rows = await commands.dbGetContacts();
      } catch (err) {
        log.db.error('failed to reload contacts after sync:', err);
        return;
      }
      if (writesIssued === writesBefore || attempt === 3) break;
    }
    const before = Array.from(contacts.keys());
    contacts.clear();
    for (const row of rows) contacts.set(row.peerId, row);
    notifier.notify();
    log.sync.info(`reloaded ${rows.length} contacts after sync`);
    // A contact another own device removed is gone here too, with what this
    // device gave it; the native removal did not run here.
    for (const peerId of before) {
      if (contacts.has(peerId)) continue;
      for (const listener of Array.from(removedListeners)) listener(peerId, { elsewhere: true });
    }
  }

  // Once per profile: pinned peers that already share a conversation with the
  // user become accepted contacts. Runs at every start until it completed.
  async function migrateKnownPeersToContacts() {
    let setting = null;
    try {
      setting = await commands.dbGetAppSetting({ key: contactsMigrationSetting });
    } catch {
      /* an unreadable setting counts as absent */
    }
    if (setting === 'true') {
      log.db.debug('contact migration already completed, skipping');
      return;
    }
    let migrated = 0;
    try {
      const knownKeys = await commands.dbGetAllKnownKeys();
      const withMessages = new Set(await commands.dbGetPeerIdsWithMessages());
      for (const key of knownKeys) {
        if (contacts.has(key.peerId) || !withMessages.has(key.peerId)) continue;
        const contact = {
          peerId: key.peerId,
          displayName: key.displayName || key.peerId.slice(0, 8),
          addedAt: clock.now(),
          status: 'accepted',
          direction: 'outgoing',
        };
        contacts.set(contact.peerId, contact);
        migrated += 1;
        const { peerId, displayName, status, direction } = contact;
        await commands.dbAddContact({ peerId, displayName, status, direction });
      }
      await commands.dbSetAppSetting({ key: contactsMigrationSetting, value: 'true' });
    } catch (err) {
      // Contacts put into memory before the failure stay there, as after any
      // failed write.
      if (migrated > 0) notifier.notify();
      log.db.warn('failed to migrate known peers to contacts:', err);
      return;
    }
    if (migrated > 0) {
      notifier.notify();
      log.db.info(`migrated ${migrated} known peers with message history to contacts`);
    } else {
      log.db.debug('no known peers with message history to migrate');
    }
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
    addContact,
    setContactStatus,
    setContactDisplayName,
    removeContact,
    setContactChangeCallback,
    repairContacts,
    loadContacts,
    reloadContacts,
    migrateKnownPeersToContacts,
    onContactDeleted,
    notifyContactDeleted,
    onContactRemoved,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
