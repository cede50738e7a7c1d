import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { ChatView } from './ChatView.jsx';
import { BOB, CAROL, ME, fakeCall, fakeNetwork, fakePage, fakeSession, identity, renderScreen } from '../../testing/screens.jsx';
import { FileTransferManager } from '../../lib/files/file-transfer.js';

// Nothing lays the page out here: the message list's scroll container gets
// its sizes from `metrics` (every row 40 px high, a 400 px window).
const metrics = { rows: 0, clientHeight: 400 };
const saved = {};
beforeAll(() => {
  for (const [name, get] of [
    ['scrollHeight', () => metrics.rows * 40],
    ['clientHeight', () => metrics.clientHeight],
  ]) {
    saved[name] = Object.getOwnPropertyDescriptor(HTMLElement.prototype, name);
    Object.defineProperty(HTMLElement.prototype, name, {
      configurable: true,
      get() {
        return this.dataset?.testid === 'message-scroll' ? get() : 0;
      },
    });
  }
});
afterAll(() => {
  for (const [name, descriptor] of Object.entries(saved)) {
    if (descriptor) Object.defineProperty(HTMLElement.prototype, name, descriptor);
    else delete HTMLElement.prototype[name];
  }
});

beforeEach(() => {
  metrics.rows = 10;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2025-03-01T12:00:00'));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function chat({ session = fakeSession(), network = fakeNetwork(), call, page = fakePage(), deps, peerId = BOB, peerName = 'bob', onClose } = {}) {
  const view = renderScreen(<ChatView peerId={peerId} peerName={peerName} sidebarOpen onClose={onClose} />, { session, network, call, page, deps });
  return { ...view, network };
}

// One ChatView whose peer the test switches, as the layout does.
function chatSwitcher({ session = fakeSession(), network = fakeNetwork(), deps } = {}) {
  let show = null;
  function Switcher() {
    const [peer, setPeer] = useState({ peerId: BOB, peerName: 'bob' });
    show = setPeer;
    return <ChatView peerId={peer.peerId} peerName={peer.peerName} sidebarOpen />;
  }
  renderScreen(<Switcher />, { session, network, deps });
  return { rerenderChat: (peerId, peerName) => act(() => show({ peerId, peerName })) };
}

// Adds records made by the store's own factories; each a millisecond later.
function add(session, ...records) {
  act(() => {
    for (const record of records) {
      session.messageStore.addMessage(record);
      vi.advanceTimersByTime(1);
    }
  });
}

const fromBob = (session, body, ...rest) => session.createMessage(BOB, 'bob', ME, body, ...rest);
const toBob = (session, body, ...rest) => session.createMessage(ME, 'alice', BOB, body, ...rest);
const scroller = () => screen.getByTestId('message-scroll');
const flush = () => act(async () => {});
const button = (name) => screen.queryByRole('button', { name });

describe('header', () => {
  const accepted = [[BOB, 'bob', 'accepted', 'outgoing']];
  const requested = [[BOB, '', 'pending', 'outgoing']];
  const ringing = { peerId: CAROL, state: 'ringing', direction: 'incoming', mediaType: 'audio' };

  // canRing: what the call layer answers for BOB (an accepted contact on a
  // proven link; it tells the other cases apart itself).
  it.each([
    ['offline stranger', [], false, null, false, { OFFLINE: true, 'Add contact': false, requested: false, 'Audio call': false, 'Delete contact': false }],
    ['offline contact', accepted, false, null, false, { OFFLINE: true, 'Add contact': false, requested: false, 'Audio call': 'unavailable', 'Delete contact': true }],
    ['connected stranger', [], true, null, false, { OFFLINE: false, 'Add contact': true, requested: false, 'Audio call': false, 'Delete contact': false }],
    ['connected, request sent', requested, true, null, false, { OFFLINE: false, 'Add contact': false, requested: true, 'Audio call': false, 'Delete contact': false }],
    ['connected contact', accepted, true, null, true, { OFFLINE: false, 'Add contact': false, requested: false, 'Audio call': true, 'Delete contact': true }],
    ['connected contact, its link not proven yet', accepted, true, null, false, { OFFLINE: false, 'Add contact': false, requested: false, 'Audio call': false, 'Delete contact': true }],
    ['connected stranger, a call elsewhere', [], true, ringing, false, { OFFLINE: false, 'Add contact': false, requested: false, 'Audio call': false, 'Delete contact': false }],
  ])('%s', (_, contacts, connected, activeCall, canRing, want) => {
    const session = fakeSession();
    act(() => {
      for (const row of contacts) session.contacts.addContact(...row);
    });
    const network = fakeNetwork({ connectedPeerIds: new Set(connected ? [BOB] : []) });
    const call = fakeCall({ activeCall, canCall: vi.fn((peer) => canRing && peer === BOB) });
    chat({ session, network, call });
    const seen = {
      OFFLINE: !!screen.queryByText('OFFLINE'),
      'Add contact': !!button('Add contact'),
      requested: !!screen.queryByText('requested'),
      'Audio call': button('Audio call') ? (button('Audio call').getAttribute('aria-disabled') === 'true' ? 'unavailable' : true) : false,
      'Delete contact': !!button('Delete contact'),
    };
    expect(seen).toEqual(want);
  });

  it('an offline contact\'s "Audio call" stays, unavailable, and its tooltip says why; a press starts nothing', async () => {
    const session = fakeSession();
    act(() => {
      session.contacts.addContact(BOB, 'bob', 'accepted', 'outgoing');
    });
    let linked = false;
    const call = fakeCall({ canCall: vi.fn(() => linked) });
    const { rerender } = chat({ session, call });
    const audio = button('Audio call');
    expect(audio.getAttribute('aria-description')).toBe('bob is offline — a call can start once they are online');
    fireEvent.click(audio);
    expect(call.startCall).not.toHaveBeenCalled();
    fireEvent.pointerEnter(audio, { pointerType: 'mouse' });
    fireEvent.mouseEnter(audio);
    fireEvent.mouseMove(audio);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByText('bob is offline — a call can start once they are online')).toBeTruthy();
    // Online again: the same place, a call.
    linked = true;
    rerender(fakeNetwork({ connectedPeerIds: new Set([BOB]) }), call);
    expect(button('Audio call').getAttribute('aria-disabled')).toBeNull();
    fireEvent.click(button('Audio call'));
    expect(call.startCall).toHaveBeenCalledWith(BOB);
  });

  it('the own conversation without another own device linked offers the call as unavailable', () => {
    chat({ network: fakeNetwork({ connectedPeerIds: new Set() }), peerId: ME, peerName: 'alice' });
    expect(button('Audio call').getAttribute('aria-description')).toBe('No other device of yours is online to call');
  });

  it.each([
    ['no other device linked', [], 'THIS DEVICE'],
    ['one other device linked', ['self:dev-2', ME], '1 OTHER DEVICE ONLINE'],
  ])('the own conversation, %s: not offline, and a note to self reads as saved', (_, linked, badge) => {
    const session = fakeSession();
    const note = session.createMessage(ME, 'alice', ME, 'remember the milk');
    add(session, note);
    act(() => session.messageStore.markSent(note.id));
    chat({ session, network: fakeNetwork({ connectedPeerIds: new Set(linked) }), peerId: ME, peerName: 'alice' });
    expect(screen.queryByText('OFFLINE')).toBeNull();
    expect(screen.getByText(badge)).toBeTruthy();
    expect(screen.getByRole('img', { name: 'Saved — your other devices get it when they connect' })).toBeTruthy();
  });

  // The page is not laid out here: what keeps the name readable is that the
  // marks after it never wrap inside and go to a line of their own before
  // they squeeze it, and that the name is cut only at the row's width.
  it.each([
    ['linked to another own device', { linkedElsewhere: new Set([BOB]) }, 'VIA YOUR OTHER DEVICE'],
    ['offline', {}, 'OFFLINE'],
    ['with its version', { connectedPeerIds: new Set([BOB]), peerVersions: new Map([[BOB, '1.2.3']]) }, 'v1.2.3'],
  ])('a peer %s: the mark after the name stays one line and moves before the name is cut', (_, net, mark) => {
    chat({ network: fakeNetwork(net), peerName: 'nu-mobile-bob' });
    const name = screen.getByRole('heading', { name: 'nu-mobile-bob' });
    const badge = screen.getByText(mark);
    expect(badge.parentElement).toBe(name.parentElement);
    expect(badge.className.split(' ')).toEqual(expect.arrayContaining(['whitespace-nowrap', 'shrink-0']));
    expect(name.parentElement.className.split(' ')).toEqual(expect.arrayContaining(['flex', 'flex-wrap', 'min-w-0']));
    expect(name.className.split(' ')).toEqual(expect.arrayContaining(['truncate', 'max-w-full']));
  });

  it('shows the key, the version, the agent flag, and acts through its buttons', () => {
    const session = fakeSession();
    act(() => session.presence.setPeerPresence(BOB, 'online', true));
    const call = fakeCall({ canCall: () => true });
    const onClose = vi.fn();
    const network = fakeNetwork({
      connectedPeerIds: new Set([BOB]),
      getPeerX25519Key: vi.fn(() => 'ab'.repeat(32)),
      peerVersions: new Map([[BOB, '1.2.3']]),
    });
    chat({ session, network, call, onClose });
    expect(screen.getByText('encrypted')).toBeTruthy();
    expect(screen.getByRole('note').textContent).toBe(
      'End-to-end encryptedX25519 key exchange · ChaCha20-Poly1305 AEADOnly you and this peer can read these messages.',
    );
    expect(screen.getByText('v1.2.3')).toBeTruthy();
    expect(screen.getByRole('img', { name: 'Bot' })).toBeTruthy();
    fireEvent.click(button('Add contact'));
    fireEvent.click(button('Audio call'));
    fireEvent.click(button('Close conversation'));
    expect(network.sendContactRequest).toHaveBeenCalledWith(BOB);
    expect(call.startCall).toHaveBeenCalledWith(BOB);
    expect(onClose).toHaveBeenCalled();
  });

  it('offers no call where the web view names Android', () => {
    chat({ network: fakeNetwork({ connectedPeerIds: new Set([BOB]) }), call: fakeCall({ canCall: () => true }), deps: { userAgent: 'Linux; Android 14' } });
    expect(button('Audio call')).toBeNull();
  });

  it('asks before clearing the chat (locally) and before deleting the contact (for both)', async () => {
    const session = fakeSession();
    act(() => {
      session.contacts.addContact(BOB, 'bob');
    });
    add(session, fromBob(session, 'hello'));
    const { network } = chat({ session });
    fireEvent.click(button('Clear chat'));
    fireEvent.click(screen.getByRole('button', { name: 'no' }));
    expect(screen.getByText('hello')).toBeTruthy();
    fireEvent.click(button('Clear chat'));
    expect(screen.getByText('delete?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'yes' }));
    await flush();
    expect(screen.getByText('No messages yet. Say something.')).toBeTruthy();
    expect(session.calls.filter(([name]) => name === 'db_delete_messages_for_peer')).toEqual([['db_delete_messages_for_peer', { peerId1: ME, peerId2: BOB }]]);
    fireEvent.click(button('Delete contact'));
    expect(screen.getByRole('group', { name: "Delete bob and this chat on both sides?" })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Keep' }));
    expect(network.deleteContact).not.toHaveBeenCalled();
    fireEvent.click(button('Delete contact'));
    fireEvent.click(screen.getByRole('button', { name: 'Delete for both' }));
    expect(network.deleteContact).toHaveBeenCalledWith(BOB);
  });

  it('a peer linked to another own device: not offline, and the call and file controls say where they work; a drop is not staged', async () => {
    let drop = null;
    const host = { inWebView: true, onDragDropEvent: (fn) => ((drop = fn), () => {}), convertFileSrc: (p) => p };
    const session = fakeSession();
    act(() => {
      session.contacts.addContact(BOB, 'bob', 'accepted', 'outgoing');
    });
    const network = fakeNetwork({ linkedElsewhere: new Set([BOB]) });
    chat({ session, network, deps: { host } });
    expect(screen.queryByText('OFFLINE')).toBeNull();
    expect(screen.getByText('VIA YOUR OTHER DEVICE')).toBeTruthy();
    // The call stays in its place, unavailable, and says where it rings.
    const call = button('Audio call');
    expect(call.getAttribute('aria-description')).toBe('Call bob from your other device: it holds the link');
    const files = button('Send files to bob from your other device: it holds the link');
    expect([call.getAttribute('aria-disabled'), files.getAttribute('aria-disabled')]).toEqual(['true', 'true']);
    expect(screen.queryByText('UNREACHABLE')).toBeNull();
    expect(button('Attach files')).toBeNull();
    fireEvent.click(files);
    expect(session.calls.filter(([name]) => name === 'pick_files')).toEqual([]);
    act(() => drop({ type: 'enter', paths: [] }));
    expect(screen.getByText('Send files to bob from your other device: it holds the link', { selector: 'p' })).toBeTruthy();
    act(() => drop({ type: 'drop', paths: ['/home/u/a.txt'] }));
    expect(screen.queryByRole('list', { name: 'Attachments' })).toBeNull();
    // Messages still go: through the device with the link.
    fireEvent.change(screen.getByRole('textbox', { name: 'Message bob' }), { target: { value: 'hi' } });
    await act(async () => fireEvent.click(button('Send message')));
    expect(network.sendChatMessage.mock.calls).toEqual([[BOB, 'hi', undefined]]);
    expect(network.sendFileOffer).not.toHaveBeenCalled();
  });
});

describe('banners', () => {
  it('key change: messages wait for the key, not the link; "verify" opens the peer info, "acknowledge" accepts the key', async () => {
    const session = fakeSession();
    add(session, toBob(session, 'held back'));
    const network = fakeNetwork({ keyWarnings: new Map([[BOB, { oldKey: 'aa', newKey: 'bb' }]]), dismissKeyWarning: vi.fn(async () => {}) });
    chat({ session, network });
    expect(screen.getByText("bob's encryption key has changed")).toBeTruthy();
    expect(screen.getByRole('img', { name: 'Waiting for you to accept the new key' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'verify' }));
    expect(screen.getByRole('dialog', { name: 'Peer info' })).toBeTruthy();
    expect(network.dismissKeyWarning).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Close peer info' }));
    fireEvent.click(screen.getByRole('button', { name: 'acknowledge' }));
    expect(network.dismissKeyWarning).toHaveBeenCalledWith(BOB);
  });

  it('a failing acceptance of the key is logged, not thrown', async () => {
    const session = fakeSession();
    const network = fakeNetwork({ keyWarnings: new Map([[BOB, {}]]), dismissKeyWarning: vi.fn(async () => Promise.reject('db locked')) });
    chat({ session, network });
    fireEvent.click(screen.getByRole('button', { name: 'acknowledge' }));
    await flush();
    expect(session.log.lines).toContainEqual(['warn', '[tofu]', 'failed to accept the new key:', 'db locked']);
  });

  it("a peer online at the node that no link reaches gets a banner that says so, gone once linked", () => {
    const network = fakeNetwork({ unreachablePeerIds: new Set([BOB]) });
    const { rerender } = chat({ network });
    expect(screen.getByRole('status').textContent).toBe(
      'bob is online, but no connection could be made yet. tarnwick keeps trying, and tries again at once when your network changes.',
    );
    expect(screen.getByText('UNREACHABLE')).toBeTruthy();
    expect(screen.queryByText('OFFLINE')).toBeNull();
    rerender(fakeNetwork({ unreachablePeerIds: new Set(), connectedPeerIds: new Set([BOB]) }));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('one banner per rotation of this peer', () => {
    const network = fakeNetwork({
      keyRotations: [
        { oldPeerId: BOB, newPeerId: 'f'.repeat(64), timestamp: 1 },
        { oldPeerId: CAROL, newPeerId: 'e'.repeat(64), timestamp: 2 },
      ],
    });
    chat({ network });
    expect(screen.getByText('bob rotated their identity keys (new ID: ffffffff...)')).toBeTruthy();
    expect(screen.queryByText(/eeeeeeee/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'acknowledge' }));
    expect(network.dismissKeyRotation).toHaveBeenCalledWith(BOB);
  });

  it.each([
    ['rings incoming', { peerId: BOB, state: 'ringing', direction: 'incoming', mediaType: 'audio' }, BOB, 'bob is calling (audio)...'],
    ['rings outgoing', { peerId: BOB, state: 'ringing', direction: 'outgoing', mediaType: 'audio' }, BOB, 'Ringing...'],
    ['from an own device', { peerId: 'self:dev-2', state: 'ringing', direction: 'incoming', mediaType: 'audio' }, ME, 'alice (another device) is calling (audio)...'],
    ['with another peer', { peerId: CAROL, state: 'active', direction: 'incoming', mediaType: 'audio', startedAt: 0 }, BOB, null],
  ])('a call that %s', (_, activeCall, peerId, text) => {
    const call = fakeCall({ activeCall });
    chat({ call, peerId, peerName: peerId === ME ? 'alice' : 'bob' });
    if (!text) {
      expect(button('End call')).toBeNull();
      expect(button('Accept')).toBeNull();
      return;
    }
    expect(screen.getByText(text)).toBeTruthy();
    if (activeCall.direction === 'incoming') {
      fireEvent.click(button('Accept'));
      fireEvent.click(button('Decline'));
      expect(call.answerCall).toHaveBeenCalled();
      expect(call.declineCall).toHaveBeenCalled();
    } else {
      fireEvent.click(button('Mute'));
      fireEvent.click(button('End call'));
      expect(call.toggleMute).toHaveBeenCalled();
      expect(call.endCall).toHaveBeenCalled();
    }
  });

  it('an active call counts up from 0:00; the call error shows', () => {
    const call = fakeCall({ activeCall: { peerId: BOB, state: 'active', direction: 'outgoing', mediaType: 'audio', startedAt: Date.now(), isMuted: true }, callError: 'Microphone permission denied' });
    chat({ call });
    expect(screen.getByText('0:00')).toBeTruthy();
    act(() => vi.advanceTimersByTime(65000));
    expect(screen.getByText('1:05')).toBeTruthy();
    expect(button('Unmute')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Microphone permission denied');
  });

  it('shared folders: the banner and the header button open the browser in place of the chat', () => {
    const session = fakeSession();
    act(() => session.peerShares.setPeerShares(BOB, [{ id: 's1', label: 'docs' }]));
    chat({ session });
    expect(screen.getByText('bob is sharing folders with you')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Browse' }));
    expect(screen.getByRole('textbox', { name: 'Message bob', hidden: true }).closest('.hidden')).toBeTruthy();
    fireEvent.click(button('Back to chat'));
    expect(screen.getByRole('textbox', { name: 'Message bob' })).toBeTruthy();
    expect(button("Browse bob's shared folders")).toBeTruthy();
  });
});

describe('the status line of own messages', () => {
  it('tells each as the links to the contact stand: a text sent on a link that is gone waits again; one another own device carries says so', () => {
    const session = fakeSession();
    const [sent, waiting, delivered] = ['on its way', 'not yet out', 'arrived'].map((body) => toBob(session, body));
    add(session, sent, waiting, delivered);
    act(() => {
      session.messageStore.markSent(sent.id);
      session.messageStore.markSent(delivered.id);
      session.messageStore.markDelivered([delivered.id], BOB);
    });
    const texts = [
      'Sent to network',
      'Queued — peer is offline',
      'Sending through your other device — it holds the link',
      'Waiting for you to accept the new key',
      'Delivered to peer',
    ];
    const [out, queued, carried, held, acked] = texts;
    const statusOf = (record) =>
      within(document.getElementById(`msg-${record.id}`))
        .getAllByRole('img')
        .map((img) => img.getAttribute('aria-label'))
        .filter((label) => texts.includes(label));
    const shown = () => [sent, waiting, delivered].map(statusOf);
    const { rerender } = chat({ session, network: fakeNetwork({ connectedPeerIds: new Set([BOB]) }) });
    const states = [
      ['linked here', { connectedPeerIds: new Set([BOB]) }, [out, queued, acked]],
      ['no link', {}, [queued, queued, acked]],
      ['linked to another own device', { linkedElsewhere: new Set([BOB]) }, [out, carried, acked]],
      ['no link, a key warning standing', { keyWarnings: new Map([[BOB, {}]]) }, [held, held, acked]],
      ['linked here again', { connectedPeerIds: new Set([BOB]) }, [out, queued, acked]],
    ];
    for (const [name, links, labels] of states) {
      rerender(fakeNetwork(links));
      expect([name, shown()]).toEqual([name, labels.map((l) => [l])]);
    }
  });
});

describe('event rows', () => {
  it.each([
    ['call-event', { callType: 'voice', event: 'completed', direction: 'outgoing', durationMs: 65000 }, 'Voice call — 1m 5s', 'phone', false],
    ['call-event', { callType: 'voice', event: 'completed', direction: 'outgoing', durationMs: null }, 'Voice call', 'phone', false],
    ['call-event', { callType: 'voice', event: 'missed', direction: 'incoming', durationMs: null }, 'Missed voice call', 'phone', true],
    ['call-event', { callType: 'video', event: 'declined', direction: 'incoming', durationMs: null }, 'Video call declined', 'video', false],
    ['call-event', { callType: 'audio', event: 'cancelled', direction: 'outgoing', durationMs: null }, 'Voice call cancelled', 'phone', false],
    ['call-event', { callType: 'audio', event: 'unanswered', direction: 'outgoing', durationMs: null }, 'Voice call not answered', 'phone', false],
    ['call-event', { callType: 'audio', event: 'unreached', direction: 'outgoing', durationMs: null }, 'Voice call not reached — the link was lost while it rang', 'phone', false],
    ['call-event', { callType: 'audio', event: 'dropped', direction: 'outgoing', durationMs: 3723000 }, 'Voice call lost — 1h 2m 3s', 'phone', false],
    ['call-event', { callType: 'audio', event: 'dropped', direction: 'outgoing', durationMs: 0 }, 'Voice call lost', 'phone', false],
    ['call-event', { callType: 'audio', event: 'transferred', direction: 'outgoing' }, 'Call', 'phone', false],
    ['share-event', { event: 'revoked', direction: 'outgoing', label: 'Photos' }, 'You stopped sharing "Photos"', 'folder-open', false],
    ['share-event', { event: 'shared', direction: 'incoming', label: 'Docs' }, 'bob shared "Docs"', 'folder-open', false],
    ['share-event', { event: 'shared', direction: 'outgoing', label: 'Docs', waits: true }, 'You shared "Docs" — it waits: bob can browse it once this device holds the link (your other device holds it now)', 'folder-open', false],
  ])('%s %j reads %s', (type, body, text, icon, danger) => {
    const session = fakeSession();
    add(session, session.createMessage(BOB, 'bob', ME, JSON.stringify(body), false, type));
    chat({ session });
    const line = screen.getByText(text);
    expect(line.className.includes('text-danger')).toBe(danger);
    expect(line.parentElement.querySelector('svg').getAttribute('class')).toContain(`lucide-${icon}`);
    expect(line.parentElement.id).toMatch(/^msg-/);
  });

  it.each(['call-event', 'share-event'])('a %s body that is not JSON draws nothing', (type) => {
    const session = fakeSession();
    add(session, session.createMessage(BOB, 'bob', ME, 'not json', false, type), fromBob(session, 'after'));
    chat({ session });
    const ids = [...scroller().querySelectorAll('[id^="msg-"]')];
    expect(ids).toHaveLength(1);
    expect(screen.getByText('after')).toBeTruthy();
  });

  it('separates the days', () => {
    const session = fakeSession();
    add(session, { ...fromBob(session, 'yesterday'), timestamp: Date.now() - 86400000 }, fromBob(session, 'one'), fromBob(session, 'two'));
    chat({ session });
    expect(screen.getAllByRole('separator').map((s) => s.textContent)).toEqual(['Yesterday', 'Today']);
  });
});

describe('file offers', () => {
  const offer = (session, sender, fileName = 'report.pdf') =>
    sender === ME ? session.createFileOfferMessage(ME, 'alice', BOB, 'f1', fileName, 1536) : session.createFileOfferMessage(BOB, 'bob', ME, 'f1', fileName, 1536);
  const transfer = (fields) => new Map([['f1', { fileId: 'f1', fileName: 'report.pdf', fileSize: 1536, peerId: BOB, progress: 0, ...fields }]]);

  it.each([
    ['an incoming offer', BOB, {}, ['bob', 'offers a file:', 'report.pdf', '1.5 KiB', 'Accept file']],
    ['an own offer waiting', ME, { fileTransfers: transfer({ direction: 'send', status: 'pending' }) }, ['you', 'sent a file:', 'Waiting for bob to accept…']],
    ['an accepted offer on its way', BOB, { fileTransfers: transfer({ direction: 'receive', status: 'transferring', progress: 0.42 }) }, ['42%']],
    ['a failed send', ME, { fileTransfers: transfer({ direction: 'send', status: 'error', endReason: 'link-lost', savedPath: '/home/u/report.pdf' }) }, ['stopped at 0%: the link to bob closed. It goes on when bob asks for it again, or send it again.', 'Retry']],
    ['a receive its sender can no longer go on with', BOB, { fileTransfers: transfer({ direction: 'receive', status: 'error', endReason: 'no-state', progress: 0.3 }) }, ['stopped at 30%: the device of bob that was sending it no longer has it (it closed or restarted), so it cannot go on. Ask bob to send it again.']],
    ['an interrupted receive', BOB, { fileTransfers: transfer({ direction: 'receive', status: 'interrupted', progress: 0.5 }) }, ['paused 50%']],
    ['a finished receive', BOB, { fileTransfers: transfer({ direction: 'receive', status: 'complete', progress: 1, savedPath: '/home/u/report.pdf' }) }, ['done']],
    ['an offer that came to the other own device', BOB, { fileOffers: [], linkedElsewhere: new Set([BOB]) }, ['offers a file:', 'Accept it on your other device: it holds the link']],
  ])('%s', (_, sender, state, texts) => {
    const session = fakeSession();
    add(session, offer(session, sender));
    const network = fakeNetwork({ fileOffers: [{ fileId: 'f1', fileName: 'report.pdf', fileSize: 1536, fromPeerId: BOB }], ...state });
    chat({ session, network });
    const card = scroller().querySelector('[id^="msg-"]');
    for (const text of texts) expect(within(card).getByText(text)).toBeTruthy();
    if (texts.includes('Accept file')) {
      expect(card.className).toContain('bg-primary/10');
      fireEvent.click(within(card).getByRole('button', { name: 'Accept file' }));
      expect(network.acceptFileOffer).toHaveBeenCalledWith(BOB, 'f1');
    } else {
      expect(within(card).queryByRole('button', { name: 'Accept file' })).toBeNull();
    }
    if (texts.includes('Retry')) {
      fireEvent.click(within(card).getByRole('button', { name: 'Retry' }));
      expect(network.sendFileOffer).toHaveBeenCalledWith(BOB, '/home/u/report.pdf');
    }
  });

  it('a file a pull asked for says so on both sides, not that it is offered', () => {
    for (const [sender, heading] of [
      [BOB, 'sends the file you asked for from a shared folder:'],
      [ME, 'sent the file bob asked for from a shared folder:'],
    ]) {
      const session = fakeSession();
      const record = sender === ME ? session.createFileOfferMessage(ME, 'alice', BOB, 'f1', 'route.txt', 17, { pulled: true }) : session.createFileOfferMessage(BOB, 'bob', ME, 'f1', 'route.txt', 17, { pulled: true });
      add(session, record);
      const { unmount } = chat({ session, network: fakeNetwork({ fileTransfers: transfer({ direction: sender === ME ? 'send' : 'receive', status: 'transferring', progress: 0.5 }) }) });
      const card = scroller().querySelector('[id^="msg-"]');
      expect(within(card).getByText(heading)).toBeTruthy();
      expect(within(card).queryByText('offers a file:')).toBeNull();
      unmount();
    }
  });

  it.each([
    [true, 'cat.JPG', true],
    [false, 'cat.JPG', false],
    [true, 'notes.txt', false],
  ])('inside the app window %s, %s: preview %s', (inWebView, fileName, shown) => {
    const session = fakeSession();
    add(session, offer(session, BOB, fileName));
    const network = fakeNetwork({ fileTransfers: transfer({ fileName, direction: 'receive', status: 'complete', progress: 1, savedPath: `/home/u/${fileName}` }) });
    chat({ session, network, deps: { host: { inWebView, onDragDropEvent: () => () => {}, convertFileSrc: (p) => `asset://${p}` } } });
    expect(!!screen.queryByAltText('Transferred file preview')).toBe(shown);
  });

  it('a finished receive names where it was saved and opens that folder through the native side', async () => {
    let open = () => null;
    const session = fakeSession({ answer: (name, args) => (name === 'open_containing_folder' ? open(args) : name === 'get_default_save_dir' ? '/home/u/tarnwick' : null) });
    add(session, offer(session, BOB));
    const network = fakeNetwork({ fileTransfers: transfer({ direction: 'receive', status: 'complete', progress: 1, savedPath: '/home/u/tarnwick/report (1).pdf' }) });
    chat({ session, network });
    const card = scroller().querySelector('[id^="msg-"]');
    expect(within(card).getByTestId('saved-path').textContent).toBe('Saved as report (1).pdf in /home/u/tarnwick');
    expect(within(card).getByTestId('saved-path').getAttribute('title')).toBe('/home/u/tarnwick/report (1).pdf');
    await act(async () => fireEvent.click(within(card).getByRole('button', { name: 'Open folder' })));
    expect(session.calls).toContainEqual(['open_containing_folder', { path: '/home/u/tarnwick/report (1).pdf', baseDir: '/home/u/tarnwick' }]);
    open = () => {
      throw 'the file is no longer there: No such file or directory (os error 2)';
    };
    await act(async () => fireEvent.click(within(card).getByRole('button', { name: 'Open folder' })));
    expect(within(card).getByText('Could not open the folder: the file is no longer there: No such file or directory (os error 2)')).toBeTruthy();
  });

  it.each([
    ['a send', { direction: 'send', status: 'complete', progress: 1, savedPath: '/home/u/report.pdf' }],
    ['a receive under way', { direction: 'receive', status: 'transferring', progress: 0.5 }],
  ])('%s names no saved place', (_, fields) => {
    const session = fakeSession();
    add(session, offer(session, fields.direction === 'send' ? ME : BOB));
    chat({ session, network: fakeNetwork({ fileTransfers: transfer(fields) }) });
    expect(screen.queryByRole('button', { name: 'Open folder' })).toBeNull();
  });

  it('an accept that is refused says why beside the composer', () => {
    const session = fakeSession();
    add(session, offer(session, BOB));
    const network = fakeNetwork({
      fileOffers: [{ fileId: 'f1', fileName: 'report.pdf', fileSize: 1536, fromPeerId: BOB }],
      acceptFileOffer: vi.fn(() => ({ refused: 'busy', name: 'report.pdf', limit: 'count' })),
    });
    chat({ session, network });
    fireEvent.click(button('Accept file'));
    expect(screen.getByRole('alert').textContent).toBe('report.pdf was not accepted: 6 transfers are under way already. Accept it again once one has finished.');
  });

  it('a body that does not parse draws nothing and warns each time it is drawn', () => {
    const session = fakeSession();
    add(session, session.createMessage(BOB, 'bob', ME, '{broken', false, 'file-offer'));
    const { rerender } = chat({ session });
    expect(scroller().querySelector('[id^="msg-"]')).toBeNull();
    const warnings = () => session.log.lines.filter((l) => l[2] === 'failed to parse file-offer body').length;
    const before = warnings();
    expect(before).toBeGreaterThan(0);
    rerender(fakeNetwork({ typingPeerIds: new Set([BOB]) }));
    expect(warnings()).toBeGreaterThan(before);
    expect(screen.getByText('bob is typing...')).toBeTruthy();
  });

  // The receiving side over the real file manager and the session's
  // storage; each run a new manager, as each start of the app makes one.
  const receiver = (session) => {
    const run = () =>
      new FileTransferManager(() => {}, undefined, {
        commands: session.commands,
        storage: session.storage,
        clock: session.clock,
        log: session.log,
        linkFor: (key) => ({ key, send: () => true }),
        canSealTo: () => true,
        localPeerId: () => ME,
        messages: {},
      });
    return { run };
  };
  const savingSession = () =>
    fakeSession({ answer: (name, args) => (name === 'get_default_save_dir' ? '/home/u/tarnwick' : name === 'finish_received_file' ? `${args.baseDir}/${args.fileName}` : null) });
  const chunk = (bytes) => Buffer.alloc(bytes).toString('base64');
  const receive = async (mgr, fileId, fileName, fileSize, chunks) => {
    mgr.handleIncomingOffer(BOB, BOB, fileId, fileName, fileSize, null, 'bob');
    mgr.acceptOffer(BOB, fileId);
    const total = Math.ceil(fileSize / 65536);
    for (let i = 0; i < chunks; i += 1) await mgr.handleChunk(BOB, BOB, fileId, i, total, chunk(i < total - 1 ? 65536 : fileSize - 65536 * (total - 1)));
    await flush();
  };

  it('after the app went away under a receive, the next run shows it ended, removes its temporary file, and a finished one stays saved', async () => {
    const session = savingSession();
    const first = receiver(session).run();
    await receive(first, 'f1', 'report.pdf', 1536, 1);
    await receive(first, 'f2', 'big.bin', 3 * 65536, 1);
    // No stop: the app was killed. The next run starts over the same storage.
    const next = receiver(session).run();
    next.restoreReceives();
    await flush();
    const finished = session.calls.find((c) => c[0] === 'finish_received_file')[1].tempPath;
    const left = session.calls.find((c) => c[0] === 'save_file_chunk' && c[1].path !== finished)[1].path;
    expect(session.calls.filter((c) => c[0] === 'discard_received_file')).toEqual([['discard_received_file', { tempPath: left, baseDir: '/home/u/tarnwick' }]]);
    add(session, offer(session, BOB), session.createFileOfferMessage(BOB, 'bob', ME, 'f2', 'big.bin', 3 * 65536));
    chat({ session, network: fakeNetwork({ fileTransfers: next.getTransfers() }) });
    const [saved, ended] = scroller().querySelectorAll('[id^="msg-"]');
    expect(within(saved).getByTestId('saved-path').textContent).toBe('Saved as report.pdf in /home/u/tarnwick');
    expect(within(saved).getByRole('button', { name: 'Open folder' })).toBeTruthy();
    expect(within(ended).getByText('ended: the app closed before the file was complete')).toBeTruthy();
    // A later run finds nothing more to remove.
    receiver(session).run().restoreReceives();
    expect(session.calls.filter((c) => c[0] === 'discard_received_file')).toHaveLength(1);
  });

  it('a deleted conversation leaves no card of its transfers, in this run or the next', async () => {
    const session = savingSession();
    const mgr = receiver(session).run();
    await receive(mgr, 'f1', 'report.pdf', 1536, 1);
    await receive(mgr, 'f2', 'big.bin', 3 * 65536, 1);
    mgr.handleIncomingOffer(BOB, BOB, 'f3', 'later.txt', 10, null, 'bob');
    mgr.forgetTransfersWith(BOB);
    expect(mgr.getOffers()).toEqual([]);
    // Bob again, with a new message: only it is shown.
    add(session, fromBob(session, 'hello again'));
    for (const transfers of [mgr.getTransfers(), receiver(session).run().getTransfers()]) {
      const { unmount } = chat({ session, network: fakeNetwork({ fileTransfers: transfers }) });
      expect(screen.getByText('hello again')).toBeTruthy();
      for (const name of ['report.pdf', 'big.bin', 'receiving']) expect(screen.queryByText(name)).toBeNull();
      unmount();
    }
  });

  it('a transfer without an offer record gets a card of its own', () => {
    const network = fakeNetwork({
      fileTransfers: new Map([
        ['f9', { fileId: 'f9', fileName: 'pulled.zip', fileSize: 2048, peerId: BOB, direction: 'receive', status: 'transferring', progress: 0.25 }],
        ['f8', { fileId: 'f8', fileName: 'other.zip', fileSize: 1, peerId: CAROL, direction: 'send', status: 'transferring', progress: 0 }],
      ]),
    });
    chat({ network });
    expect(screen.getByText('receiving')).toBeTruthy();
    expect(screen.getByText('pulled.zip')).toBeTruthy();
    expect(screen.getByText('2 KiB')).toBeTruthy();
    expect(screen.getByText('25%')).toBeTruthy();
    expect(screen.queryByText('other.zip')).toBeNull();
  });
});

describe('composer', () => {
  const field = () => screen.getByRole('textbox', { name: 'Message bob' });
  const type = (text) => fireEvent.change(field(), { target: { value: text } });

  it('shows the counter above 4500 characters, in the danger colour at 5000', () => {
    chat();
    expect(field().getAttribute('placeholder')).toBe('Message bob...');
    type('x'.repeat(4500));
    expect(screen.queryByTestId('composer-counter')).toBeNull();
    type('x'.repeat(4501));
    expect(screen.getByTestId('composer-counter').textContent).toBe('4501/5000');
    expect(screen.getByTestId('composer-counter').className).not.toContain('text-danger');
    type('x'.repeat(5000));
    expect(screen.getByTestId('composer-counter').className).toContain('text-danger');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Send message').disabled).toBe(false);
  });

  it('a text over 5000 characters says why it cannot be sent, and "Send message" is off until it is short enough', () => {
    const { network } = chat();
    type('x'.repeat(20020));
    const why = 'Too long to send: 20020 characters, and a message holds at most 5000. Shorten it by 15020 or send it in parts.';
    expect(screen.getByRole('alert').textContent).toBe(why);
    expect(button('Send message').disabled).toBe(true);
    expect(button('Send message').getAttribute('aria-describedby')).toBe(screen.getByRole('alert').id);
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(network.sendChatMessage).not.toHaveBeenCalled();
    type('x'.repeat(5000));
    expect(screen.queryByText(why)).toBeNull();
    expect(button('Send message').disabled).toBe(false);
  });

  it('Enter sends the trimmed text with the reply; Shift+Enter, blanks and an over-long text send nothing', () => {
    const session = fakeSession();
    add(session, fromBob(session, 'question?'));
    const { network } = chat({ session });
    type('   \n ');
    fireEvent.keyDown(field(), { key: 'Enter' });
    fireEvent.click(button('Send message'));
    type('x'.repeat(5001));
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(field().value).toHaveLength(5001);
    type('  answer ');
    fireEvent.keyDown(field(), { key: 'Enter', shiftKey: true });
    expect(network.sendChatMessage).not.toHaveBeenCalled();

    fireEvent.click(button('Reply to message'));
    expect(screen.getByText('Replying to bob: question?')).toBeTruthy();
    expect(document.activeElement).toBe(field());
    fireEvent.keyDown(field(), { key: 'Enter' });
    const replyTo = session.messageStore.getConversation(ME, BOB)[0].id;
    expect(network.sendChatMessage.mock.calls).toEqual([[BOB, 'answer', replyTo]]);
    expect(field().value).toBe('');
    expect(screen.queryByText(/Replying to/)).toBeNull();
    expect(network.sendTypingIndicator).toHaveBeenLastCalledWith(BOB, false);
  });

  it('follows its text in height without reading the layout on a key press, and is one line again once sent', () => {
    chat();
    // In a real page each of these reads lays the page out first.
    let reads = 0;
    for (const name of ['scrollHeight', 'offsetHeight', 'clientHeight']) {
      Object.defineProperty(field(), name, { configurable: true, get: () => (reads += 1, 0) });
    }
    field().getBoundingClientRect = () => ((reads += 1), new DOMRect());
    const message = 'a short message\nwith a second line';
    for (let i = 1; i <= message.length; i += 1) type(message.slice(0, i));
    expect(reads).toBe(0);
    // The copy that sizes the field holds the text; no fixed height stays behind.
    const box = field().parentElement;
    expect(box.getAttribute('data-copy')).toBe(message);
    expect(field().style.height).toBe('');
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(box.getAttribute('data-copy')).toBe('');
    expect(reads).toBe(0);
  });

  it('sends typing on, and off after 2000 ms without typing or at once for a blank text', () => {
    const { network } = chat();
    type('h');
    act(() => vi.advanceTimersByTime(1500));
    type('he');
    act(() => vi.advanceTimersByTime(1999));
    expect(network.sendTypingIndicator.mock.calls).toEqual([
      [BOB, true],
      [BOB, true],
    ]);
    act(() => vi.advanceTimersByTime(1));
    expect(network.sendTypingIndicator).toHaveBeenLastCalledWith(BOB, false);
    type('hey');
    type('');
    expect(network.sendTypingIndicator).toHaveBeenLastCalledWith(BOB, false);
    const calls = network.sendTypingIndicator.mock.calls.length;
    act(() => vi.advanceTimersByTime(5000));
    expect(network.sendTypingIndicator.mock.calls).toHaveLength(calls);
  });

  it('stages two dropped files while the peer is offline and offers them in turn, logging each failure', async () => {
    let drop = null;
    const host = { inWebView: true, onDragDropEvent: (fn) => ((drop = fn), () => {}), convertFileSrc: (p) => p };
    const session = fakeSession();
    const network = fakeNetwork({ sendFileOffer: vi.fn(async () => Promise.reject('no connection')) });
    chat({ session, network, deps: { host } });
    act(() => drop({ type: 'enter', paths: [] }));
    expect(screen.getByText('Drop to send to bob')).toBeTruthy();
    expect(screen.getByText('Sent peer-to-peer, end-to-end encrypted')).toBeTruthy();
    act(() => drop({ type: 'drop', paths: ['/home/u/a.txt', '/home/u/pics/b.png'] }));
    expect(screen.queryByText('Drop to send to bob')).toBeNull();
    expect(button('Remove a.txt')).toBeTruthy();
    expect(button('Remove b.png')).toBeTruthy();
    await act(async () => fireEvent.click(button('Send message')));
    expect(network.sendFileOffer.mock.calls).toEqual([
      [BOB, '/home/u/a.txt'],
      [BOB, '/home/u/pics/b.png'],
    ]);
    expect(network.sendChatMessage).not.toHaveBeenCalled();
    expect(session.log.lines.filter((l) => l[2] === 'failed to send file offer')).toEqual([
      ['warn', '[file]', 'failed to send file offer', 'no connection'],
      ['warn', '[file]', 'failed to send file offer', 'no connection'],
    ]);
    expect(screen.queryByRole('list', { name: 'Attachments' })).toBeNull();
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual(['a.txt was not sent: no connection', 'b.png was not sent: no connection']);
  });

  it.each([
    [{ refused: 'no-link' }, 'a.txt was not sent: bob is not connected. Send it again once they are online.'],
    [{ refused: 'empty' }, 'a.txt was not sent: the file is empty.'],
    [{ refused: 'too-large', size: 250 * 1048576 }, 'a.txt was not sent: it is 250 MiB, and a file of at most 200 MiB can go.'],
    [{ refused: 'busy', limit: 'count' }, 'a.txt was not sent: 6 transfers are under way already. Send it again once one has finished.'],
    [{ refused: 'busy', limit: 'bytes' }, 'a.txt was not sent: the transfers under way already carry 400 MiB. Send it again once one has finished.'],
    [{ refused: 'unreadable' }, 'a.txt was not sent: it could not be read.'],
    [{ refused: 'failed', error: new Error('path is not user-authorized') }, 'a.txt was not sent: path is not user-authorized'],
  ])('a refused send (%j) says why beside the composer until dismissed or the next send', async (result, text) => {
    let drop = null;
    const host = { inWebView: true, onDragDropEvent: (fn) => ((drop = fn), () => {}), convertFileSrc: (p) => p };
    const network = fakeNetwork({ sendFileOffer: vi.fn(async (_, path) => ({ ...result, name: path })) });
    chat({ network, deps: { host } });
    act(() => drop({ type: 'drop', paths: ['/home/u/a.txt'] }));
    await act(async () => fireEvent.click(button('Send message')));
    expect(screen.getByRole('alert').textContent).toBe(text);
    fireEvent.click(button('Dismiss'));
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => drop({ type: 'drop', paths: ['/home/u/a.txt'] }));
    await act(async () => fireEvent.click(button('Send message')));
    expect(screen.getByRole('alert')).toBeTruthy();
    network.sendFileOffer.mockImplementation(async () => ({ fileId: 'f2', name: 'b.txt' }));
    act(() => drop({ type: 'drop', paths: ['/home/u/b.txt'] }));
    await act(async () => fireEvent.click(button('Send message')));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it("a refusal belongs to its conversation: another one does not show it, and it is gone on coming back", async () => {
    let drop = null;
    const host = { inWebView: true, onDragDropEvent: (fn) => ((drop = fn), () => {}), convertFileSrc: (p) => p };
    const network = fakeNetwork({ sendFileOffer: vi.fn(async (_, path) => ({ refused: 'empty', name: path })) });
    const { rerenderChat } = chatSwitcher({ network, deps: { host } });
    act(() => drop({ type: 'drop', paths: ['/home/u/a.txt'] }));
    await act(async () => fireEvent.click(button('Send message')));
    expect(screen.getByRole('alert')).toBeTruthy();
    rerenderChat(CAROL, 'carol');
    expect(screen.queryByRole('alert')).toBeNull();
    rerenderChat(BOB, 'bob');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['picked', 3, 'a.txt3 B'],
    ['picked', 0, 'a.txt— the file is empty'],
    ['picked', 250 * 1048576, 'a.txt— it is 250 MiB, and a file of at most 200 MiB can go'],
    ['dropped', 3, 'a.txt3 B'],
    ['dropped', 0, 'a.txt— the file is empty'],
    ['dropped', 250 * 1048576, 'a.txt— it is 250 MiB, and a file of at most 200 MiB can go'],
  ])('a %s file of %i bytes shows its size, or why it cannot go, on its chip before anything is sent', async (how, size, chip) => {
    let drop = null;
    const host = { inWebView: true, onDragDropEvent: (fn) => ((drop = fn), () => {}), convertFileSrc: (p) => p };
    const session = fakeSession({
      answer: (name) =>
        ({ pick_files: [{ path: '/home/u/a.txt', name: 'a.txt', size }], stat_file: { name: 'a.txt', size, isFile: true } })[name],
    });
    const { network } = chat({ session, deps: { host } });
    if (how === 'picked') await act(async () => fireEvent.click(button('Attach files')));
    else await act(async () => drop({ type: 'drop', paths: ['/home/u/a.txt'] }));
    expect(within(screen.getByRole('list', { name: 'Attachments' })).getByRole('listitem').textContent).toBe(chip);
    expect(network.sendFileOffer).not.toHaveBeenCalled();
  });

  it('stages picked files by path, and falls back to the page\'s file input outside the desktop', async () => {
    let desktop = true;
    const session = fakeSession({
      answer: (name) => {
        if (name !== 'pick_files') return null;
        if (!desktop) throw 'pick_files is desktop-only';
        return [{ path: '/home/u/one.txt', name: 'one.txt', size: 3 }, { path: '/home/u/two', name: '', size: 1 }];
      },
    });
    const network = fakeNetwork({ sendFileOffer: vi.fn(async () => {}) });
    chat({ session, network });
    await act(async () => fireEvent.click(button('Attach files')));
    expect(session.calls).toContainEqual(['pick_files', { multiple: true }]);
    expect(button('Remove one.txt')).toBeTruthy();
    expect(button('Remove two')).toBeTruthy();
    fireEvent.click(button('Remove two'));

    desktop = false;
    const input = screen.getByTestId('page-file-input');
    const click = vi.spyOn(input, 'click').mockImplementation(() => {});
    await act(async () => fireEvent.click(button('Attach files')));
    expect(click).toHaveBeenCalled();
    const file = new File(['hello'], 'page.txt', { lastModified: 7 });
    fireEvent.change(input, { target: { files: [file] } });
    expect(button('Remove page.txt')).toBeTruthy();
    await act(async () => fireEvent.click(button('Send message')));
    const [first, second] = network.sendFileOffer.mock.calls;
    expect(first).toEqual([BOB, '/home/u/one.txt']);
    expect(second[1]).toMatchObject({ name: 'page.txt', size: 5 });
    await expect(second[1].readChunk(0, 5)).resolves.toBe('aGVsbG8=');
  });
});

describe('message actions', () => {
  it('edits with the shown body, reacts, deletes and retries through the network', async () => {
    const session = fakeSession();
    add(session, toBob(session, 'first draft'));
    const id = session.messageStore.getConversation(ME, BOB)[0].id;
    act(() => session.messageStore.markFailed(id));
    act(() => session.reactionStore.addReaction(id, '👍', BOB));
    const { network } = chat({ session });
    fireEvent.click(button('Edit message'));
    const edit = screen.getByRole('textbox', { name: 'Edit message' });
    expect(edit.value).toBe('first draft');
    fireEvent.change(edit, { target: { value: ' second draft ' } });
    fireEvent.click(screen.getByRole('button', { name: 'save' }));
    expect(network.sendEditMessage).toHaveBeenCalledWith(BOB, id, 'second draft');
    expect(screen.queryByRole('textbox', { name: 'Edit message' })).toBeNull();

    expect(button('👍 reaction (1)')).toBeTruthy();
    fireEvent.click(button('React to message'));
    fireEvent.click(button('React with 🎉'));
    expect(network.sendReaction).toHaveBeenCalledWith(BOB, id, '🎉');
    expect(button('React with 🎉')).toBeNull();

    fireEvent.click(button('Retry sending message'));
    expect(network.retryMessage).toHaveBeenCalledWith(BOB, id);

    fireEvent.click(button('Delete message'));
    fireEvent.click(button('Delete for everyone'));
    expect(network.deleteMessageForEveryone).toHaveBeenCalledWith(BOB, id);
    fireEvent.click(button('Delete message'));
    fireEvent.click(button('Delete for me'));
    expect(network.deleteMessageForMe).toHaveBeenCalledWith(id);
  });

  it('the reaction picker and the delete choice close with Escape and with a press outside their message', () => {
    const session = fakeSession();
    add(session, toBob(session, 'one'), toBob(session, 'two'));
    chat({ session });
    for (const [open, shown, close] of [
      ['React to message', 'React with 🎉', () => fireEvent.keyDown(document.body, { key: 'Escape' })],
      ['Delete message', 'Delete for me', () => fireEvent.keyDown(document.body, { key: 'Escape' })],
      ['React to message', 'React with 🎉', () => fireEvent.pointerDown(screen.getByText('two'))],
      ['Delete message', 'Delete for me', () => fireEvent.pointerDown(screen.getByRole('textbox', { name: 'Message bob' }))],
    ]) {
      fireEvent.click(screen.getAllByRole('button', { name: open })[0]);
      fireEvent.pointerDown(screen.getByText('one'));
      expect(button(shown)).toBeTruthy();
      close();
      expect(button(shown)).toBeNull();
    }
  });

  it('quotes the answered record with its author', () => {
    const session = fakeSession();
    const question = fromBob(session, 'where?');
    add(session, question, session.createMessage(ME, 'alice', BOB, 'here', false, 'text', question.id));
    chat({ session });
    expect(screen.getByText('bob: where?')).toBeTruthy();
  });

  it('hides the messages of a blocked sender, and shows them again when unblocked', async () => {
    const session = fakeSession();
    add(session, fromBob(session, 'from bob'), toBob(session, 'to bob'));
    chat({ session });
    await act(async () => session.blocklist.blockPeer(BOB));
    expect(screen.queryByText('from bob')).toBeNull();
    expect(screen.getByText('to bob')).toBeTruthy();
    await act(async () => session.blocklist.unblockPeer(BOB));
    expect(screen.getByText('from bob')).toBeTruthy();
  });
});

describe('keyboard', () => {
  it('opening puts the focus in the composer', () => {
    chat();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Message bob' }));
  });

  it('the list is one tab stop: arrows move between messages, Enter and the arrows reach the actions, Escape goes back', () => {
    const session = fakeSession();
    add(session, ...Array.from({ length: 45 }, (_, i) => (i % 2 ? fromBob : toBob)(session, `line ${i}`)));
    chat({ session });
    const rows = () => Array.from(scroller().querySelectorAll('[id^="msg-"]'));
    const tabStops = () => Array.from(scroller().querySelectorAll('button, [tabindex]')).filter((el) => el.tabIndex >= 0);
    expect(tabStops()).toEqual([rows().at(-1)]);

    const last = rows().at(-1);
    last.focus();
    fireEvent.keyDown(last, { key: 'ArrowUp' });
    const previous = rows().at(-2);
    expect(document.activeElement).toBe(previous);
    expect(tabStops()).toEqual([previous]);
    fireEvent.keyDown(previous, { key: 'Enter' });
    expect(document.activeElement.getAttribute('aria-label')).toBe('React to message');
    fireEvent.keyDown(document.activeElement, { key: 'ArrowRight' });
    expect(document.activeElement.getAttribute('aria-label')).toBe('Reply to message');
    fireEvent.keyDown(document.activeElement, { key: 'Escape' });
    expect(document.activeElement).toBe(previous);
    fireEvent.keyDown(previous, { key: 'End' });
    expect(document.activeElement).toBe(rows().at(-1));
  });
});

describe('decryption', () => {
  it('states that a message cannot be opened yet until the key arrives, then decrypts only new records as they come', async () => {
    const session = fakeSession({ answer: (name, args) => (name === 'decrypt_from_peer' ? `plain ${args.ciphertextHex}` : null) });
    add(session, fromBob(session, 'c0ffee', true));
    const { rerender } = chat({ session });
    expect(screen.queryByText('c0ffee')).toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByText("Encrypted message — it can't be opened on this device yet")).toBeTruthy();
    expect(screen.queryByText('c0ffee')).toBeNull();
    const withKey = fakeNetwork({ getPeerX25519Key: (peer) => (peer === BOB ? 'ab'.repeat(32) : undefined), peerKeyVersion: 1 });
    rerender(withKey);
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByText('plain c0ffee')).toBeTruthy();
    const decrypts = () => session.calls.filter(([name]) => name === 'decrypt_from_peer');
    expect(decrypts()).toHaveLength(1);
    add(session, fromBob(session, 'beef', true));
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByText('plain beef')).toBeTruthy();
    expect(decrypts().map(([, args]) => args)).toEqual([
      { remoteX25519PublicHex: 'ab'.repeat(32), remotePeerId: BOB, ciphertextHex: 'c0ffee' },
      { remoteX25519PublicHex: 'ab'.repeat(32), remotePeerId: BOB, ciphertextHex: 'beef' },
    ]);
  });

  it('a sealed message at the end shows without waiting for idle time, and a plaintext its receiver opened is not opened again', async () => {
    const session = fakeSession({ answer: (name, args) => (name === 'decrypt_from_peer' ? `plain ${args.ciphertextHex}` : null) });
    const page = fakePage();
    const idle = [];
    page.window.requestIdleCallback = (fn) => idle.push(fn);
    page.window.cancelIdleCallback = () => {};
    add(session, fromBob(session, 'c0ffee', true));
    chat({ session, page, network: fakeNetwork({ getPeerX25519Key: () => 'ab'.repeat(32) }) });
    expect(idle).toHaveLength(1);
    await act(async () => idle.splice(0).forEach((fn) => fn()));
    expect(screen.getByText('plain c0ffee')).toBeTruthy();

    act(() => {
      session.messageStore.addMessage(fromBob(session, 'beef', true), 'opened on arrival');
    });
    expect(screen.getByText('opened on arrival')).toBeTruthy();
    add(session, fromBob(session, 'f00d', true));
    await flush();
    expect(screen.getByText('plain f00d')).toBeTruthy();
    expect(idle).toEqual([]);
    expect(session.calls.filter(([name]) => name === 'decrypt_from_peer').map(([, args]) => args.ciphertextHex)).toEqual(['c0ffee', 'f00d']);
  });

  it('a body that fails to decrypt shows the stated text, never its envelope, with a warning', async () => {
    const session = fakeSession({
      answer: (name) => {
        if (name === 'decrypt_from_peer') throw 'authentication failed';
        return null;
      },
    });
    add(session, fromBob(session, 'deadbeef', true));
    chat({ session, network: fakeNetwork({ getPeerX25519Key: () => 'ab'.repeat(32) }) });
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByText("Encrypted message — it can't be opened on this device yet")).toBeTruthy();
    expect(screen.queryByText('deadbeef')).toBeNull();
    expect(session.log.lines).toContainEqual(['warn', '[crypto]', 'failed to decrypt message']);
  });

  it.each([
    ['file-offer', "Encrypted file offer — it can't be opened on this device yet"],
    ['call-event', "Encrypted call record — it can't be opened on this device yet"],
    ['share-event', "Encrypted share notice — it can't be opened on this device yet"],
  ])('a sealed %s without a key states what it is, and its body is never parsed or shown', async (type, text) => {
    const session = fakeSession();
    add(session, { ...fromBob(session, 'feedface', true), messageType: type });
    chat({ session });
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByText(/feedface/)).toBeNull();
    expect(session.log.lines.filter((l) => String(l[2]).includes('failed to parse'))).toEqual([]);
  });

  it('an own message that cannot be opened offers no edit, and opens once its key comes', async () => {
    const session = fakeSession({ answer: (name, args) => (name === 'decrypt_own_for_peer' ? `mine ${args.ciphertextHex}` : null) });
    add(session, toBob(session, 'abad1dea', true));
    const { rerender } = chat({ session });
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByText("Encrypted message — it can't be opened on this device yet")).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Edit message' })).toBeNull();
    rerender(fakeNetwork({ getPeerX25519Key: (peer) => (peer === BOB ? 'ab'.repeat(32) : undefined), peerKeyVersion: 1 }));
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByText('mine abad1dea')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Edit message' })).toBeTruthy();
  });
});

describe('auto-scroll and read receipts', () => {
  function scrolledTo(top) {
    const el = scroller();
    el.scrollTop = top;
    fireEvent.scroll(el);
  }

  it('scrolled up, a peer\'s message keeps the place and reads nothing; an own message scrolls down', async () => {
    const session = fakeSession();
    for (let i = 0; i < 20; i += 1) add(session, fromBob(session, `m${i}`));
    metrics.rows = 20;
    const { network } = chat({ session });
    expect(scroller().scrollTop).toBe(800);
    expect(network.sendReadReceipts.mock.calls).toEqual([[BOB]]);
    network.sendReadReceipts.mockClear();

    scrolledTo(100);
    expect(button('Scroll to bottom')).toBeTruthy();
    metrics.rows = 21;
    add(session, fromBob(session, 'while away'));
    await flush();
    expect(scroller().scrollTop).toBe(100);
    expect(network.sendReadReceipts).not.toHaveBeenCalled();

    const smooth = vi.spyOn(scroller(), 'scrollTo').mockImplementation(({ top }) => {
      scroller().scrollTop = top;
    });
    fireEvent.click(button('Scroll to bottom'));
    expect(smooth).toHaveBeenCalledWith({ top: 840, behavior: 'smooth' });
    expect(network.sendReadReceipts.mock.calls).toEqual([[BOB]]);
    expect(button('Scroll to bottom')).toBeNull();

    scrolledTo(0);
    metrics.rows = 22;
    add(session, toBob(session, 'mine'));
    await flush();
    expect(scroller().scrollTop).toBe(880);
    expect(button('Scroll to bottom')).toBeNull();
  });

  it('at the end, a new message is read at once', async () => {
    const session = fakeSession();
    const { network } = chat({ session });
    act(() => session.unreadCounts.incrementUnread(BOB));
    network.sendReadReceipts.mockClear();
    add(session, fromBob(session, 'hi'));
    await flush();
    expect(network.sendReadReceipts.mock.calls).toEqual([[BOB]]);
    expect(session.unreadCounts.getUnreadCounts().has(BOB)).toBe(false);
  });

  it.each([
    ['unfocused', { focused: false }, (page) => page.focus()],
    ['hidden', { visible: false }, (page) => page.show()],
  ])('while the window is %s nothing is read; when it comes back the conversation catches up', async (_, state, back) => {
    const page = fakePage(state);
    const session = fakeSession();
    act(() => session.unreadCounts.incrementUnread(BOB));
    const { network } = chat({ session, page });
    add(session, fromBob(session, 'unseen'));
    await flush();
    expect(network.sendReadReceipts).not.toHaveBeenCalled();
    expect(session.unreadCounts.getUnreadCounts().get(BOB)).toBe(1);
    act(() => back(page));
    expect(network.sendReadReceipts.mock.calls).toEqual([[BOB]]);
    expect(session.unreadCounts.getUnreadCounts().has(BOB)).toBe(false);
    act(() => page.blur());
    add(session, fromBob(session, 'unseen again'));
    await flush();
    expect(network.sendReadReceipts.mock.calls).toHaveLength(1);
  });
});

describe('jump to a search result', () => {
  function Switching({ first }) {
    const [peerId, setPeerId] = useState(first);
    return <ChatView peerId={peerId} peerName={peerId === BOB ? 'bob' : 'carol'} sidebarOpen onOpenConversation={setPeerId} />;
  }

  it('opens the other conversation, brings a row outside the window into it, then outlines it', async () => {
    const session = fakeSession();
    add(session, fromBob(session, 'bob says hi'));
    add(session, ...Array.from({ length: 300 }, (_, i) => session.createMessage(CAROL, 'carol', ME, i === 5 ? 'the needle' : `hay ${i}`)));
    metrics.rows = 300;
    renderScreen(<Switching first={BOB} />, { session });
    fireEvent.click(button('Search messages'));
    const search = screen.getByRole('textbox', { name: 'Search all messages' });
    fireEvent.change(search, { target: { value: 'need' } });
    await act(async () => vi.advanceTimersByTime(300));
    const result = screen.getByRole('button', { name: /carol/ });
    expect(result.querySelector('mark').textContent).toBe('need');
    await act(async () => fireEvent.click(result));
    expect(screen.getByRole('heading', { name: 'carol' })).toBeTruthy();
    expect(screen.queryByRole('textbox', { name: 'Search all messages' })).toBeNull();
    const target = screen.getByText('the needle').closest('[id^="msg-"]');
    expect(target.style.outline).not.toBe('');
    expect(scroller().scrollTop).toBeLessThan(400);
    act(() => vi.advanceTimersByTime(2000));
    expect(target.style.outline).toBe('');

    fireEvent.click(button('Search messages'));
    fireEvent.change(screen.getByRole('textbox', { name: 'Search all messages' }), { target: { value: 'zzz' } });
    await act(async () => vi.advanceTimersByTime(300));
    expect(screen.getByText('No results found')).toBeTruthy();
  });
});
