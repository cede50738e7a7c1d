import { describe, expect, it } from 'vitest';
import { createOwnDeviceLinks, handleLinkedContactsMessage, linkedContactsMessage, maxLinkedContacts } from './own-device-links.js';
import { recordingLog } from '../../testing/fakes.js';

const OWN = 'a'.repeat(64);
const B = 'b'.repeat(64);
const C = 'c'.repeat(64);
const DEVICE = 'self:61000000-0000-0000-0000-000000000000';

function receiver() {
  const ownLinks = createOwnDeviceLinks();
  const counts = new Map();
  const log = recordingLog();
  const metrics = { count: (name, n) => counts.set(name, (counts.get(name) ?? 0) + n), get: (name) => counts.get(name) ?? 0 };
  const context = { localPeerId: OWN, session: { ownLinks, log, metrics } };
  return { ownLinks, metrics, context };
}

describe('linked-contacts between own devices', () => {
  it.each([
    ['from a contact', B, { peers: [{ peerId: C, status: 'online' }] }],
    ['without a list', DEVICE, { peers: 'all of them' }],
    ['with a list that is too long', DEVICE, { peers: Array.from({ length: maxLinkedContacts + 1 }, () => ({ peerId: C, status: 'online' })) }],
  ])('a report %s is refused and counted', (_, key, message) => {
    const r = receiver();
    handleLinkedContactsMessage(r.context, key, { type: 'linked-contacts', ...message });
    expect(r.metrics.get('webrtc.rejected')).toBe(1);
    expect(r.ownLinks.linkedElsewhere().size).toBe(0);
  });

  it('takes the well-formed entries of a report, without the own id, and forgets them with the link', () => {
    const r = receiver();
    handleLinkedContactsMessage(r.context, DEVICE, {
      type: 'linked-contacts',
      peers: [
        { peerId: B.toUpperCase(), status: 'away' },
        { peerId: C, status: 'busy' },
        { peerId: 'short', status: 'online' },
        { peerId: OWN, status: 'online' },
        null,
      ],
    });
    expect(Array.from(r.ownLinks.linkedElsewhere())).toEqual([B]);
    expect([r.ownLinks.statusElsewhere(B), r.ownLinks.statusElsewhere(C)]).toEqual(['away', null]);
    const version = r.ownLinks.getVersion();
    handleLinkedContactsMessage(r.context, DEVICE, { type: 'linked-contacts', peers: [{ peerId: B, status: 'away' }] });
    expect(r.ownLinks.getVersion()).toBe(version);
    r.ownLinks.forget(DEVICE);
    expect(r.ownLinks.isLinkedElsewhere(B)).toBe(false);
  });

  it("this device's report lists its contact links with their status, not own-device links nor the own id", () => {
    const status = new Map([[B, 'away']]);
    expect(linkedContactsMessage([DEVICE, OWN, B, C, 'not-a-key'], OWN, (key) => status.get(key) ?? 'online')).toEqual({
      type: 'linked-contacts',
      peers: [
        { peerId: B, status: 'away' },
        { peerId: C, status: 'online' },
      ],
    });
  });
});
