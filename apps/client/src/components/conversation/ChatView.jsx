import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useApp, useSession } from '../app/AppProvider.jsx';
import { useStoreVersion } from '../app/use-store-version.js';
import { useWindowAttention } from '../app/use-page.js';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { useCall } from '../../lib/calls/call-context.js';
import { callPartyName, callPeerOf, isOwnDeviceCall } from '../../lib/calls/call-peer.js';
import { GlobalSearchPanel } from '../search/GlobalSearchPanel.jsx';
import { PeerInfoDialog } from '../peer/PeerInfoDialog.jsx';
import { audioOutputKey } from '../calls/CallPanel.jsx';
import { ChatHeader } from './ChatHeader.jsx';
import { ChatBanners } from './ChatBanners.jsx';
import { MessageList } from './MessageList.jsx';
import { Composer } from './Composer.jsx';
import { SharedFolderBrowser } from '../shares/SharedFolderBrowser.jsx';
import { useConversationMessages } from './use-conversation-messages.js';
import { useAutoScroll } from './use-auto-scroll.js';
import { useVirtualWindow, virtualThreshold } from './use-virtual-window.js';
import { useOlderPages } from './use-older-pages.js';
import { transferNotice } from './transfer-notice.js';

export const jumpOutlineMs = 2000;

function otherParty(record, ownKey) {
  return record.senderPeerId === ownKey ? record.recipientPeerId : record.senderPeerId;
}

// Scrolls a rendered message into the middle of the list and outlines it.
function outline(el, timers) {
  el.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
  el.style.outline = '2px solid var(--primary)';
  el.style.outlineOffset = '-2px';
  timers.add(
    setTimeout(() => {
      el.style.outline = '';
      el.style.outlineOffset = '';
    }, jumpOutlineMs),
  );
}

/**
 * The conversation with one peer. `onOpenConversation`(peerId) lets a search
 * result of another conversation open that one; `onToggleSidebar`,
 * `sidebarOpen` and `onClose` are the layout's; a change of `writeRequest`
 * (the conversation chosen again) puts the focus in the composer.
 */
export function ChatView({ peerId, peerName, writeRequest = 0, onToggleSidebar, sidebarOpen, onClose, onOpenConversation }) {
  const { window: page, userAgent, host, log, commands } = useApp();
  const session = useSession();
  const { messageStore, reactionStore, unreadCounts, contacts, presence, peerShares } = session;
  const net = useNetwork();
  const callContext = useCall();
  const attentive = useWindowAttention();
  useStoreVersion(messageStore);
  useStoreVersion(contacts);
  useStoreVersion(presence);
  useStoreVersion(peerShares);
  const reactionVersion = useStoreVersion(reactionStore);

  const ownKey = net.identity?.public_key ?? null;
  const ownName = net.identity?.display_name ?? '';
  const connected = net.connectedPeerIds.has(peerId);

  const [reply, setReply] = useState(null);
  const [editingId, setEditingId] = useState(null);
  const [editInput, setEditInput] = useState('');
  const [emojiPickerFor, setEmojiPickerFor] = useState(null);
  const [deleteMenuFor, setDeleteMenuFor] = useState(null);
  const [peerInfoOpen, setPeerInfoOpen] = useState(false);
  const [browsing, setBrowsing] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);
  const [jump, setJump] = useState(null);
  // Files that were not sent or not accepted, and why: { id, peerId, text }.
  const [notices, setNotices] = useState([]);
  const noticeSerial = useRef(0);
  const composerRef = useRef(null);

  // Callbacks read the latest peer, context and attention through refs, so
  // they stay the same for the memoised rows.
  const latest = useRef({});
  latest.current = { peerId, peerName, net, attentive, callContext, ownKey };

  const display = useConversationMessages(session, page, peerId, ownKey, net.getPeerX25519Key, net.peerKeyVersion);
  // A peer this device has no key for yet opens with the key of its peer id.
  const { learnPeerKey, getPeerX25519Key, peerKeyVersion } = net;
  useEffect(() => {
    if (ownKey && !getPeerX25519Key(peerId)) learnPeerKey(peerId);
  }, [ownKey, peerId, getPeerX25519Key, learnPeerKey, peerKeyVersion]);
  const linkedElsewhere = !connected && net.linkedElsewhere.has(peerId);

  // What the user has seen is read: only while the window is visible and
  // focused; otherwise "read" would go out for messages nobody saw.
  const readUp = useCallback(() => {
    const { peerId: peer, net: context, attentive: seen } = latest.current;
    if (!seen) return;
    unreadCounts.clearUnread(peer);
    context.sendReadReceipts(peer);
  }, [unreadCounts]);

  const scroll = useAutoScroll(display, peerId, ownKey, readUp);
  // Older messages read in above keep the rows in view where they are.
  const order = useMemo(() => ({ first: display[0]?.id ?? null, indexOf: (id) => display.findIndex((r) => r.id === id) }), [display]);
  const win = useVirtualWindow(scroll.containerRef, display.length, virtualThreshold, order);
  useOlderPages(messageStore, scroll.containerRef, ownKey, peerId, display.length);

  // Opening a conversation is for writing in it.
  useEffect(() => {
    setConfirmClear(false);
    setPeerInfoOpen(false);
    setNotices((list) => (list.some((n) => n.peerId !== peerId) ? list.filter((n) => n.peerId === peerId) : list));
    composerRef.current?.focus();
  }, [peerId]);
  useEffect(() => {
    if (writeRequest > 0) composerRef.current?.focus();
  }, [writeRequest]);

  // What a send or an accept of a file answered, for the conversation with
  // `peer` (named `name`): a refusal becomes a line beside the composer.
  const noteTransfer = useCallback((peer, name, result, accepting = false) => {
    const text = transferNotice(result, name, { accepting });
    if (!text) return;
    noticeSerial.current += 1;
    const notice = { id: noticeSerial.current, peerId: peer, text };
    setNotices((list) => list.concat(notice));
  }, []);
  const notesFor = useMemo(
    () => ({
      list: notices.filter((n) => n.peerId === peerId),
      note: noteTransfer,
      dismiss: (noticeId) => setNotices((list) => list.filter((n) => n.id !== noticeId)),
      clear: (peer) => setNotices((list) => (list.some((n) => n.peerId === peer) ? list.filter((n) => n.peerId !== peer) : list)),
    }),
    [notices, peerId, noteTransfer],
  );

  // An open reaction picker or delete choice closes with Escape or a press
  // anywhere outside its message.
  const menuFor = emojiPickerFor ?? deleteMenuFor;
  useEffect(() => {
    const doc = scroll.containerRef.current?.ownerDocument;
    if (!menuFor || !doc) return undefined;
    const close = () => {
      setEmojiPickerFor(null);
      setDeleteMenuFor(null);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') close();
    };
    const onPress = (event) => {
      if (!doc.getElementById(`msg-${menuFor}`)?.contains(event.target)) close();
    };
    doc.addEventListener('keydown', onKey);
    doc.addEventListener('pointerdown', onPress);
    return () => {
      doc.removeEventListener('keydown', onKey);
      doc.removeEventListener('pointerdown', onPress);
    };
  }, [menuFor, scroll.containerRef]);

  // Opening a conversation, and the window coming back into view with the
  // list at its end, catch up.
  const { isSticking, unstick, containerRef } = scroll;
  useEffect(() => {
    if (attentive && isSticking()) readUp();
  }, [peerId, attentive, readUp, isSticking]);

  // ---- jump to a search result -----------------------------------------------

  const timers = useRef(new Set());
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  // A result may lie before the part of its conversation in memory (or be
  // stored only): the conversation is read back to it first.
  const selectResult = useCallback(
    async (messageId) => {
      const record = await messageStore.findMessage(messageId);
      if (!record || !ownKey) return;
      const peer = otherParty(record, ownKey);
      await messageStore.loadBackTo(ownKey, peer, messageId);
      setJump({ messageId, peerId: peer });
      if (peer !== latest.current.peerId) onOpenConversation?.(peer);
    },
    [messageStore, ownKey, onOpenConversation],
  );

  const { startIndex, endIndex, scrollToIndex } = win;
  useEffect(() => {
    if (!jump) return;
    if (jump.peerId !== peerId) {
      setJump(null);
      return;
    }
    const index = display.findIndex((r) => r.id === jump.messageId);
    if (index < 0) return; // not shown (yet): decryption may still be running
    unstick();
    if (index < startIndex || index >= endIndex) {
      scrollToIndex(index);
      return;
    }
    const el = containerRef.current?.ownerDocument.getElementById(`msg-${jump.messageId}`);
    if (!el) return;
    outline(el, timers.current);
    setJump(null);
  }, [jump, peerId, display, startIndex, endIndex, scrollToIndex, unstick, containerRef]);

  // ---- row callbacks ----------------------------------------------------------

  const handlers = useMemo(() => {
    const peer = () => latest.current.peerId;
    const context = () => latest.current.net;
    return {
      onStartEdit: (record) => {
        setEditingId(record.id);
        setEditInput(record.body);
      },
      onCancelEdit: () => {
        setEditingId(null);
        setEditInput('');
      },
      onChangeEdit: setEditInput,
      onSaveEdit: (id, text) => context().sendEditMessage(peer(), id, text),
      onReply: (record) => {
        setReply(record);
        composerRef.current?.focus();
      },
      onToggleDeleteMenu: (id) => setDeleteMenuFor((current) => (current === id ? null : id)),
      onDeleteForMe: (id) => {
        setDeleteMenuFor(null);
        context().deleteMessageForMe(id);
      },
      onDeleteForEveryone: (id) => {
        setDeleteMenuFor(null);
        context().deleteMessageForEveryone(peer(), id);
      },
      onRetry: (id) => context().retryMessage(peer(), id),
      onToggleEmoji: (id) => setEmojiPickerFor((current) => (current === id ? null : id)),
      onReact: (id, emoji) => {
        context().sendReaction(peer(), id, emoji);
        setEmojiPickerFor(null);
      },
    };
  }, []);

  const files = useMemo(
    () => ({
      offers: net.fileOffers,
      transfers: net.fileTransfers,
      accept: (fileId) => {
        const peer = latest.current.peerId;
        noteTransfer(peer, latest.current.peerName, latest.current.net.acceptFileOffer(peer, fileId), true);
      },
      resend: (path) => {
        const peer = latest.current.peerId;
        const name = latest.current.peerName;
        Promise.resolve(latest.current.net.sendFileOffer(peer, path)).then(
          (result) => noteTransfer(peer, name, result),
          (err) => {
            log.file.warn('failed to send file offer', err);
            noteTransfer(peer, name, { refused: 'failed', name: path, error: err });
          },
        );
      },
      // A send this device holds no path of (its sender was another device,
      // now gone): the file is picked again, and offered.
      sendAgain: async () => {
        const peer = latest.current.peerId;
        const name = latest.current.peerName;
        let picked = [];
        try {
          picked = (await commands.pickFiles({ multiple: false })) ?? [];
        } catch (err) {
          log.file.warn('failed to pick the file again', err);
        }
        for (const file of Array.isArray(picked) ? picked : []) {
          try {
            noteTransfer(peer, name, await latest.current.net.sendFileOffer(peer, file.path));
          } catch (err) {
            log.file.warn('failed to send file offer', err);
            noteTransfer(peer, name, { refused: 'failed', name: file.path, error: err });
          }
        }
      },
      host,
      openWindow: (address) => page.open?.(address, '_blank', 'noopener,noreferrer'),
      // The peer's offers reach the own device that holds its link.
      offeredElsewhere: linkedElsewhere,
    }),
    [net.fileOffers, net.fileTransfers, host, page, log, commands, noteTransfer, linkedElsewhere],
  );

  // ---- header, banners, call ------------------------------------------------------

  const activeCall = callContext.activeCall;
  const call = activeCall && callPeerOf(activeCall, ownKey) === peerId ? activeCall : null;
  const contactState = contacts.getContactState(peerId);
  const hasShares = peerShares.peerHasShares(peerId);
  // Only where a call can ring: the call layer knows whom the callee takes
  // calls from, and on which links (it also refuses where the web view names Android).
  const callsOffered = !/Android/.test(userAgent ?? '') && callContext.canCall(peerId);
  // One a call could ring once it is linked: its control waits, unavailable.
  const callWaits = !/Android/.test(userAgent ?? '') && !connected && (peerId === ownKey || contactState?.status === 'accepted');

  // The header and the composer are drawn again only when what they show
  // changes, not with every message and every typing indicator: their
  // records stay the same objects meanwhile.
  const unreachable = !connected && net.unreachablePeerIds.has(peerId);
  // The own conversation shows this device as online, as its row does, and
  // how many other own devices are linked.
  const ownDevices = peerId === ownKey ? Array.from(net.connectedPeerIds).filter((key) => key.startsWith('self:')).length : null;
  const bot = presence.isBotPeer(peerId);
  const encrypted = !!net.getPeerX25519Key(peerId);
  const version = net.peerVersions.get(peerId);
  const contactStatus = contactState?.status ?? null;
  const contactDirection = contactState?.direction ?? null;
  const callIdle = !activeCall;
  const headerState = useMemo(
    () => ({
      peerId,
      peerName,
      connected,
      unreachable,
      linkedElsewhere,
      ownDevices,
      bot,
      encrypted,
      version,
      contactState: contactStatus === null ? null : { status: contactStatus, direction: contactDirection },
      callIdle,
      callsOffered,
      callWaits,
      hasShares,
      browsing,
      sidebarOpen,
    }),
    [peerId, peerName, connected, unreachable, linkedElsewhere, ownDevices, bot, encrypted, version, contactStatus, contactDirection, callIdle, callsOffered, callWaits, hasShares, browsing, sidebarOpen],
  );
  const headerActions = useMemo(() => {
    const peer = () => latest.current.peerId;
    return {
      toggleSidebar: onToggleSidebar,
      openPeerInfo: () => setPeerInfoOpen(true),
      addContact: () => latest.current.net.sendContactRequest(peer()),
      startCall: () => latest.current.callContext.startCall(peer()),
      toggleBrowser: () => setBrowsing((b) => !b),
      toggleSearch: () => setSearchOpen((s) => !s),
      clearChat: () => {
        setConfirmClear(false);
        const own = latest.current.ownKey;
        if (own) messageStore.deleteConversation(own, peer());
      },
      deleteContact: () => latest.current.net.deleteContact(peer()),
      close: onClose,
    };
  }, [onToggleSidebar, onClose, messageStore]);
  const replyDone = useCallback(() => setReply(null), []);

  const acknowledgeKey = () => {
    Promise.resolve(net.dismissKeyWarning(peerId)).catch((err) => log.tofu.warn('failed to accept the new key:', err));
  };

  const typing = net.typingPeerIds.has(peerId);
  const rows = {
    messageStore,
    reactionStore,
    reactionVersion,
    ownKey,
    ownName,
    peerId,
    peerName,
    editingId,
    editInput,
    emojiPickerFor,
    deleteMenuFor,
    handlers,
    log,
    keyHeld: net.keyWarnings.has(peerId),
    linked: connected,
    linkedElsewhere,
  };

  return (
    <div className="relative flex h-full flex-col bg-background">
      <ChatHeader state={headerState} actions={headerActions} confirmClear={confirmClear} setConfirmClear={setConfirmClear} />
      {browsing && <SharedFolderBrowser peerId={peerId} peerName={peerName} onClose={() => setBrowsing(false)} />}
      <div className={browsing ? 'hidden' : 'flex min-h-0 flex-1 flex-col'}>
        {searchOpen && <GlobalSearchPanel search={messageStore.searchMessages} log={log} onSelect={selectResult} onClose={() => setSearchOpen(false)} />}
        <ChatBanners
          peerName={peerName}
          keyWarning={net.keyWarnings.get(peerId)}
          rotations={net.keyRotations.filter((n) => n.oldPeerId === peerId)}
          onVerify={() => setPeerInfoOpen(true)}
          onAcknowledgeKey={acknowledgeKey}
          onAcknowledgeRotation={net.dismissKeyRotation}
          call={call}
          callName={call ? callPartyName(call, peerName, net.identity) : ''}
          callAvatar={call && isOwnDeviceCall(call) ? ownKey : peerId}
          callContext={callContext}
          outputDeviceId={session.storage.read(audioOutputKey)}
          hasShares={hasShares}
          onBrowse={() => setBrowsing(true)}
          unreachable={unreachable}
        />
        <MessageList scroll={scroll} win={win} display={display} rows={rows} files={files} />
        <div className="h-5 px-3 font-mono text-[11px] text-text-subtle">{typing && `${peerName} is typing...`}</div>
        <Composer
          peerId={peerId}
          peerName={peerName}
          ownKey={ownKey}
          reply={reply}
          onReplyDone={replyDone}
          inputRef={composerRef}
          notices={notesFor}
          filesElsewhere={linkedElsewhere}
          sendChatMessage={net.sendChatMessage}
          sendTypingIndicator={net.sendTypingIndicator}
          sendFileOffer={net.sendFileOffer}
        />
      </div>
      {peerInfoOpen && (
        <PeerInfoDialog
          peerId={peerId}
          peerName={peerName}
          connected={connected}
          presence={net.getPeerPresence(peerId)}
          localKey={ownKey}
          onClose={() => setPeerInfoOpen(false)}
        />
      )}
    </div>
  );
}
