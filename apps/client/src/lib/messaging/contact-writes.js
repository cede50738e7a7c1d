// The contact store's writes (contact-store.js): memory changes first;
// after each successful write the value is applied again, so that when
// writes for one contact overlap, the last one to finish decides what
// memory holds, as it decides what the database holds.

/**
 * @param commands native commands (dbAddContact, dbUpdateContactStatus,
 *   dbUpdateContactDisplayName, dbRemoveContact)
 * @param contacts the store's map, peer id -> contact
 * @param notifier the store's change notifier
 * @param contactsChanged () : a write went through (the change goes to the
 *   own devices)
 * @param notifyRemoved (peerId) : memory let the contact go
 */
export function createContactWrites({ commands, clock, log, contacts, notifier, contactsChanged, notifyRemoved }) {
  // Writes issued so far: a reload whose read was overtaken by one reads
  // again (contact-loads.js).
  let writesIssued = 0;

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
    notifyRemoved(peerId);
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

  return { addContact, setContactStatus, setContactDisplayName, removeContact, writesIssued: () => writesIssued };
}
