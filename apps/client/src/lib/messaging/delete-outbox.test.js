import { describe, expect, it } from 'vitest';
import { createDeleteOutbox, deleteOutboxKey, isValidDeletedIdList, maxDeletedIdsPerMessage } from './delete-outbox.js';
import { createMemoryStorage } from '../platform/storage.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);

// A peer sender whose link takes the first `open` messages and then drops.
function link(open = Infinity) {
  const taken = [];
  const offered = [];
  const send = (message) => {
    offered.push(message);
    if (taken.length >= open) return false;
    taken.push(message);
    return true;
  };
  return { send, taken, offered };
}

function setup(initial) {
  const storage = createMemoryStorage(initial);
  return { outbox: createDeleteOutbox({ storage }), storage, stored: () => JSON.parse(storage.read(deleteOutboxKey)) };
}

describe('delete outbox', () => {
  it('a contact taken in again drops its waiting deletion and keeps its message deletions; a flush says whether all went', () => {
    const { outbox, stored } = setup();
    outbox.queueContactDeletion(A);
    outbox.queueMessageDeletion(B, 'm1');
    outbox.queueContactDeletion(B);
    expect(outbox.flushDeleteOutbox(A, link(0).send)).toBe(false);
    expect(outbox.cancelContactDeletions([A, B, 'c'.repeat(64)])).toEqual([A, B]);
    expect(stored()).toEqual({ [B]: { messageIds: ['m1'], contact: false } });
    expect(outbox.cancelContactDeletions([A, B])).toEqual([]);
    const open = link();
    expect(outbox.flushDeleteOutbox(B, open.send)).toBe(true);
    expect(open.taken).toEqual([{ type: 'message-deleted', messageIds: ['m1'] }]);
    expect(outbox.flushDeleteOutbox(A, open.send)).toBe(true);
  });

  it('sends 1500 ids whose link drops after the first batch, then exactly the rest once, then the contact deletion', () => {
    const { outbox, stored } = setup();
    const ids = Array.from({ length: 1500 }, (_, i) => `id-${i}`);
    for (const id of ids) outbox.queueMessageDeletion(A, id);
    outbox.queueContactDeletion(A);

    const dropping = link(1);
    outbox.flushDeleteOutbox(A, dropping.send);
    expect(dropping.taken).toEqual([{ type: 'message-deleted', messageIds: ids.slice(0, 1000) }]);
    expect(dropping.offered).toHaveLength(2);
    expect(stored()[A]).toEqual({ messageIds: ids.slice(1000), contact: true });

    const reopened = link();
    outbox.flushDeleteOutbox(A, reopened.send);
    expect(reopened.taken).toEqual([{ type: 'message-deleted', messageIds: ids.slice(1000) }, { type: 'contact-delete' }]);
    expect(stored()).toEqual({});

    const again = link();
    outbox.flushDeleteOutbox(A, again.send);
    expect(again.offered).toEqual([]);
  });

  it('gathers two deletions for an offline peer into one entry and one message, each id once', () => {
    const { outbox, stored } = setup();
    outbox.queueMessageDeletion(A, 'm1');
    outbox.queueMessageDeletion(A, 'm2');
    outbox.queueMessageDeletion(A, 'm1');
    outbox.queueMessageDeletion(B, 'm9');
    expect(stored()[A]).toEqual({ messageIds: ['m1', 'm2'], contact: false });
    const open = link();
    outbox.flushDeleteOutbox(A, open.send);
    expect(open.taken).toEqual([{ type: 'message-deleted', messageIds: ['m1', 'm2'] }]);
    expect(stored()).toEqual({ [B]: { messageIds: ['m9'], contact: false } });
  });

  it('keeps the contact deletion when the link drops right after the ids were taken', () => {
    const { outbox, stored } = setup();
    outbox.queueMessageDeletion(A, 'm1');
    outbox.queueContactDeletion(A);
    outbox.flushDeleteOutbox(A, link(1).send);
    expect(stored()[A]).toEqual({ messageIds: [], contact: true });
    const next = link();
    outbox.flushDeleteOutbox(A, next.send);
    expect(next.taken).toEqual([{ type: 'contact-delete' }]);
  });

  it('survives a restart through storage, reads an unreadable value as empty, and ignores a failed write', () => {
    const { storage } = setup();
    createDeleteOutbox({ storage }).queueMessageDeletion(A, 'm1');
    const open = link();
    createDeleteOutbox({ storage }).flushDeleteOutbox(A, open.send);
    expect(open.taken).toEqual([{ type: 'message-deleted', messageIds: ['m1'] }]);

    const broken = setup({ [deleteOutboxKey]: '{not json' });
    broken.outbox.queueContactDeletion(A);
    expect(broken.stored()).toEqual({ [A]: { messageIds: [], contact: true } });

    const full = { read: () => null, write: () => { throw new Error('QuotaExceededError'); } };
    expect(() => createDeleteOutbox({ storage: full }).queueMessageDeletion(A, 'm1')).not.toThrow();
  });

  it('takes a peer id like "__proto__" as a plain key', () => {
    const { outbox, stored } = setup();
    outbox.queueMessageDeletion('__proto__', 'm1');
    expect(Object.keys(stored())).toEqual(['__proto__']);
    const open = link();
    outbox.flushDeleteOutbox('__proto__', open.send);
    expect(open.taken).toHaveLength(1);
  });
});

describe('the receiving check of a deleted-id list', () => {
  it.each([
    ['1000 ids', Array.from({ length: maxDeletedIdsPerMessage }, (_, i) => `${i}`), true],
    ['1001 ids', Array.from({ length: maxDeletedIdsPerMessage + 1 }, (_, i) => `${i}`), false],
    ['an empty list', [], true],
    ['a number among the ids', ['a', 5], false],
    ['not a list', 'a,b', false],
  ])('%s', (_name, ids, ok) => {
    expect(isValidDeletedIdList(ids)).toBe(ok);
  });
});
