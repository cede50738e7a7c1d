// How far change sync got with each connection key (the crSyncMap the
// contexts share: the other side's site id and the highest of its versions
// applied here), loaded at start-up and saved as it moves on.

export async function loadCrSyncStates(session, map) {
  let rows;
  try {
    rows = (await session.commands.dbGetCrSyncStates()) ?? [];
  } catch (err) {
    session.log.sync.warn('failed to load cr-sync states:', err);
    return;
  }
  for (const row of rows) map.set(row.peerId, { siteId: row.siteId, lastSeenVersion: row.lastSeenVersion });
  if (rows.length > 0) session.log.sync.info(`loaded ${rows.length} cr-sync states from disk`);
}

// One save per key under way: a state to save meanwhile goes with the next
// one, as it then is (a catch-up moves it on with every part it applies, and
// the newest is all that needs to stay).
export function saveCrSyncState(session, key, state) {
  const saving = session.syncState?.saving;
  if (saving?.has(key)) {
    saving.set(key, state);
    return;
  }
  saving?.set(key, null);
  session.commands
    .dbSaveCrSyncState({ peerId: key, siteId: state.siteId, lastSeenVersion: state.lastSeenVersion })
    .catch((err) => session.log.sync.warn('failed to persist cr sync state:', err))
    .finally(() => {
      const next = saving?.get(key);
      saving?.delete(key);
      if (next) saveCrSyncState(session, key, next);
    });
}
