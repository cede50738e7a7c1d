// The contact store's reads of the database (contact-store.js): the repair
// and load at start-up, the reload after sync rewrote contact rows, and the
// one-time migration of pinned peers to contacts.
export const contactsMigrationSetting = 'contacts_migration_v1_completed';

/**
 * @param commands native commands (dbGetContacts, dbRepairContacts, dbGetAppSetting,
 *   dbSetAppSetting, dbGetAllKnownKeys, dbGetPeerIdsWithMessages, dbAddContact)
 * @param contacts the store's map, peer id -> contact
 * @param notifier the store's change notifier
 * @param writesIssued () -> how many writes the store has issued (contact-writes.js)
 * @param notifyRemoved (peerId, { elsewhere }) : memory let the contact go
 */
export function createContactLoads({ commands, clock, log, contacts, notifier, writesIssued, notifyRemoved }) {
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
      const writesBefore = writesIssued();
      try {
        rows = await commands.dbGetContacts();
      } catch (err) {
        log.db.error('failed to reload contacts after sync:', err);
        return;
      }
      if (writesIssued() === writesBefore || attempt === 3) break;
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
      notifyRemoved(peerId, { elsewhere: true });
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

  return { repairContacts, loadContacts, reloadContacts, migrateKnownPeersToContacts };
}
