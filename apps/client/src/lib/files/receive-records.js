// What became of this device's receives, kept in local storage so that a
// run after this one still knows: a finished receive keeps the name it was
// saved under (its card keeps "Saved as …" and "Open folder"), and a receive
// that was under way when the app went away, even by a crash, is known as
// ended and its temporary file is removed.
//
// A record: { fileId, fileName, fileSize, peerId, state, ... } with state
// "receiving", "complete" ({ savedPath }) or "ended" ({ why: "closed" when
// the app went away under it, "failed" otherwise }); { dir, tempPath } while
// its temporary file may be on disk.
export const receiveRecordsKey = 'tarnwick:receives';
export const maxReceiveRecords = 500;

export function readReceiveRecords(storage) {
  try {
    const parsed = JSON.parse(storage.read(receiveRecordsKey) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((r) => r && typeof r.fileId === 'string' && typeof r.state === 'string') : [];
  } catch {
    return [];
  }
}

function save(storage, records, log) {
  try {
    storage.write(receiveRecordsKey, JSON.stringify(records.slice(-maxReceiveRecords)));
  } catch (err) {
    log.warn('could not keep the record of a receive:', err);
  }
}

// The record of the receive of `fileId` from `peerId` (another peer may
// send under the same id) made (`changes` with a state) or changed by
// `changes`; the newest last.
export function noteReceive(storage, log, peerId, fileId, changes) {
  const records = readReceiveRecords(storage);
  const before = records.find((r) => r.fileId === fileId && r.peerId === peerId);
  // A record forgotten meanwhile is not made again by a late change.
  if (!before && changes.state === undefined) return;
  const kept = records.filter((r) => r !== before);
  save(storage, kept.concat({ ...before, ...changes, peerId, fileId }), log);
}

export function forgetReceivesWith(storage, log, peerId) {
  const records = readReceiveRecords(storage);
  const kept = records.filter((r) => r.peerId !== peerId);
  if (kept.length !== records.length) save(storage, kept, log);
}

// A new run takes the records over: the receives the last one left under
// way are ended, every temporary file still named is handed to
// `discard`(tempPath, dir), and every record is given back as the transfer
// its card shows.
export function takeOverReceives(storage, log, discard) {
  const records = readReceiveRecords(storage);
  let changed = false;
  const taken = records.map((r) => {
    if (r.state !== 'receiving' && !r.tempPath) return r;
    changed = true;
    if (r.tempPath) discard(r.tempPath, r.dir);
    const { dir: _dir, tempPath: _tempPath, ...rest } = r;
    return r.state === 'receiving' ? { ...rest, state: 'ended', why: 'closed' } : rest;
  });
  if (changed) save(storage, taken, log);
  return taken.map((r) => {
    const transfer = {
      fileId: r.fileId,
      fileName: r.fileName,
      fileSize: r.fileSize,
      peerId: r.peerId,
      direction: 'receive',
      progress: r.state === 'complete' ? 1 : 0,
      status: r.state === 'complete' ? 'complete' : 'error',
    };
    if (r.state === 'complete') transfer.savedPath = r.savedPath;
    else transfer.endReason = r.why;
    return transfer;
  });
}
