import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { markdownBlocks } from './markdown-blocks.js';
import { MarkdownDocument } from './MarkdownDocument.jsx';
import { SharedFolderBrowser } from './SharedFolderBrowser.jsx';
import { SharedFoldersManager, shareLabelOf } from './SharedFoldersManager.jsx';
import { BOB, CAROL, ME, fakeNetwork, fakeSession, renderScreen } from '../../testing/screens.jsx';
import * as sharing from '../../lib/files/folder-sharing.js';
import { createDeviceNet } from '../../testing/devices.js';
import { createFakeCore } from '../../testing/fake-core.js';
import { dialIntervalMs } from '../../lib/protocol/network.js';
import { toSelfKey } from '../../lib/net/presence.js';

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const button = (name) => screen.queryByRole('button', { name });

describe('MarkdownDocument', () => {
  it.each([
    ['- a\n- b\n1. c', [{ kind: 'list', ordered: false, items: ['a', 'b'] }, { kind: 'list', ordered: true, items: ['c'] }]],
    ['```js\nlet x;\n\n# not a heading', [{ kind: 'code', text: 'let x;\n\n# not a heading' }]],
    ['* * *\n- item', [{ kind: 'rule' }, { kind: 'list', ordered: false, items: ['item'] }]],
    ['# One\n###### Six\n#nospace', [{ kind: 'heading', level: 1, text: 'One' }, { kind: 'heading', level: 6, text: 'Six' }, { kind: 'paragraph', text: '#nospace' }]],
    ['> first  \n>second\n\ntext', [{ kind: 'quote', text: 'first\nsecond' }, { kind: 'paragraph', text: 'text' }]],
    ['one\r\ntwo\rthree\n2) next', [{ kind: 'paragraph', text: 'one\ntwo\nthree' }, { kind: 'list', ordered: true, items: ['next'] }]],
    ['para\n---', [{ kind: 'paragraph', text: 'para' }, { kind: 'rule' }]],
    ['    ----', [{ kind: 'paragraph', text: '    ----' }]],
  ])('%j', (text, blocks) => {
    expect(markdownBlocks(text)).toEqual(blocks);
  });

  it('draws a peer\'s text as text: markup stays letters, links stay web links', () => {
    const { container } = render(<MarkdownDocument text={'# Hi <b>there</b>\n\n<img src=x onerror="alert(1)"> **bold** [x](javascript:alert(1)) [y](https://example.org)'} />);
    expect(container.querySelector('img, b, script')).toBeNull();
    expect(container.querySelector('h1').textContent).toBe('Hi <b>there</b>');
    expect(container.querySelector('strong').textContent).toBe('bold');
    expect(Array.from(container.querySelectorAll('a')).map((a) => a.getAttribute('href'))).toEqual(['https://example.org']);
  });
});

describe('SharedFolderBrowser', () => {
  function browse({ shares = [], network = fakeNetwork(), onClose = vi.fn() } = {}) {
    const session = fakeSession();
    act(() => session.peerShares.setPeerShares(BOB, shares));
    const view = renderScreen(<SharedFolderBrowser peerId={BOB} peerName="bob" onClose={onClose} />, { session, network });
    // What the network does: the request is remembered, the answer lands.
    const answer = (shareId, relPath, result) =>
      act(() => {
        session.peerShares.requestBrowse(BOB, shareId, relPath);
        session.peerShares.setBrowseResult(BOB, shareId, relPath, result);
      });
    return { ...view, session, network, onClose, answer };
  }
  const file = (name, size = 10) => ({ name, isDir: false, size, mtime: 0 });
  const dir = (name) => ({ name, isDir: true, size: 0, mtime: 0 });

  it('says so when the peer shares nothing; Escape and Close close it', () => {
    const { onClose } = browse();
    expect(screen.getByRole('region', { name: 'Shared folders from bob' }).textContent).toContain("bob isn't sharing any folders with you.");
    expect(screen.getByText("bob's shared folders")).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('region'), { key: 'Escape' });
    fireEvent.click(button('Close'));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('one share starts open with its root asked for; two start closed; a listed folder opens again from the cache', () => {
    const one = browse({ shares: [{ id: 's1', label: 'docs' }] });
    expect(one.network.browseShare.mock.calls).toEqual([[BOB, 's1', '']]);
    expect(button('Collapse docs')).toBeTruthy();
    expect(screen.getByText('loading…')).toBeTruthy();
    one.answer('s1', '', { entries: [dir('sub'), file('a.txt', 2048)] });
    expect(screen.getByText('2 KiB')).toBeTruthy();
    fireEvent.click(button('Expand sub'));
    expect(one.network.browseShare.mock.calls.at(-1)).toEqual([BOB, 's1', 'sub']);
    one.answer('s1', 'sub', { entries: [] });
    expect(screen.getByText('empty')).toBeTruthy();
    fireEvent.click(button('Collapse sub'));
    fireEvent.click(button('Expand sub'));
    expect(one.network.browseShare).toHaveBeenCalledTimes(2);
    cleanup();

    const two = browse({ shares: [{ id: 's1', label: 'docs' }, { id: 's2', label: 'music' }] });
    expect(button('Expand docs')).toBeTruthy();
    expect(button('Expand music')).toBeTruthy();
    expect(two.network.browseShare).not.toHaveBeenCalled();
    fireEvent.click(button('Expand music'));
    two.answer('s2', '', { error: 'access denied: no grant for this share' });
    expect(screen.getByText('access denied: no grant for this share').className).toContain('text-danger');
  });

  it('a folder listed in part says how many entries were left out', () => {
    const view = browse({ shares: [{ id: 's1', label: 'docs' }] });
    view.answer('s1', '', { entries: [dir('sub'), file('a.txt')], omitted: 1332 });
    expect(screen.getByText('a.txt')).toBeTruthy();
    expect(screen.getByText('1,332 more entries not listed — the folder is too large to show in full')).toBeTruthy();
    fireEvent.click(button('Expand sub'));
    view.answer('s1', 'sub', { entries: [], omitted: 1 });
    expect(screen.getByText('1 more entry not listed — the folder is too large to show in full')).toBeTruthy();
    expect(screen.queryByText('empty')).toBeNull();
  });

  it('views Markdown rendered, text preformatted with the truncation footer, nothing for an archive; downloads pull', () => {
    const { session, network, answer } = browse({ shares: [{ id: 's1', label: 'docs' }] });
    answer('s1', '', { entries: [file('README.md'), file('notes.txt'), file('a.zip', 3 * 1048576)] });
    expect(screen.getByText('3 MiB')).toBeTruthy();
    expect(button('View a.zip')).toBeNull();
    fireEvent.click(button('Download a.zip'));
    expect(network.pullShareFile).toHaveBeenCalledWith(BOB, 's1', 'a.zip', 'a.zip');

    fireEvent.click(button('View README.md'));
    expect(network.viewShareFile).toHaveBeenCalledWith(BOB, 's1', 'README.md');
    expect(screen.getByText('loading…')).toBeTruthy();
    act(() => {
      session.peerShares.requestTextPreview(BOB, 's1', 'README.md');
      session.peerShares.setTextPreview(BOB, 's1', 'README.md', { content: '# Title\n\n- one', truncated: false });
    });
    expect(screen.getByRole('heading', { name: 'Title' })).toBeTruthy();
    expect(screen.getByRole('listitem').textContent).toBe('one');
    fireEvent.click(screen.getByRole('button', { name: 'files' }));

    fireEvent.click(button('View notes.txt'));
    act(() => {
      session.peerShares.requestTextPreview(BOB, 's1', 'notes.txt');
      session.peerShares.setTextPreview(BOB, 's1', 'notes.txt', { content: '# plain', truncated: true });
    });
    expect(screen.getByText('# plain').tagName).toBe('PRE');
    expect(screen.getByText('Preview truncated — download the file to see the rest.')).toBeTruthy();
    fireEvent.click(button('Download notes.txt'));
    expect(network.pullShareFile).toHaveBeenLastCalledWith(BOB, 's1', 'notes.txt', 'notes.txt');
  });

  // The pull as the network makes it, over a link that is open or not;
  // the owner's offer lands as the file-offer handler hands it over.
  it.each([
    ['answered, it shows its progress and where it was saved', true, 'answered'],
    ['unanswered, it says so after 15 s', true, 'silent'],
    ['without a link, it says so at once', false, 'silent'],
  ])('a download asked for in the panel: %s', (_, linked, owner) => {
    const pull = (...args) => sharing.pullShareFile({ session, connMgr: { sendTo: () => linked }, isLinkProven: () => linked }, ...args);
    let session;
    const view = browse({ shares: [{ id: 's1', label: 'docs' }], network: fakeNetwork({ pullShareFile: (...args) => pull(...args) }) });
    session = view.session;
    view.answer('s1', '', { entries: [file('a.zip', 2048)] });
    fireEvent.click(button('Download a.zip'));
    if (!linked) {
      expect(screen.getByRole('alert').textContent).toBe('Download failed: not asked for: no link to this peer — try again once it is online');
      return;
    }
    expect(screen.getByText(/asking bob for it…/)).toBeTruthy();
    if (owner === 'silent') {
      act(() => vi.advanceTimersByTime(15000));
      expect(screen.getByRole('alert').textContent).toBe('Download failed: no answer from this peer — the file could not be sent');
      return;
    }
    act(() => session.peerShares.consumeExpectedPull(BOB, 'a.zip', 'f1'));
    const receive = (fields) => new Map([['f1', { fileId: 'f1', fileName: 'a.zip', fileSize: 2048, peerId: BOB, direction: 'receive', ...fields }]]);
    // A transfer under that id with another peer is not this pull's.
    view.rerender(fakeNetwork({ fileTransfers: receive({ peerId: CAROL, status: 'transferring', progress: 0.4 }) }));
    expect(screen.queryByTestId('pull-state')).toBeNull();
    view.rerender(fakeNetwork({ fileTransfers: receive({ status: 'transferring', progress: 0.4 }) }));
    expect(within(screen.getByTestId('pull-state')).getByText('40%')).toBeTruthy();
    view.rerender(fakeNetwork({ fileTransfers: receive({ status: 'complete', progress: 1, savedPath: '/home/u/tarnwick/a.zip' }) }));
    expect(within(screen.getByTestId('pull-state')).getByTestId('saved-path').textContent).toBe('Saved as a.zip in /home/u/tarnwick');
    // The answer came: the time-out says nothing later.
    act(() => vi.advanceTimersByTime(15000));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('the media viewer shows progress, then the image; going back releases it, and a new view asks again', () => {
    const network = fakeNetwork();
    const { session, answer } = browse({ shares: [{ id: 's1', label: 'pics' }], network });
    network.viewShareFileBinary.mockImplementation((peer, share, path) => session.peerShares.startMediaPreview(peer, share, path));
    answer('s1', '', { entries: [file('cat.png', 4096)] });
    fireEvent.click(button('View cat.png'));
    expect(screen.getByText('loading…')).toBeTruthy();
    const frame = (seq, n, eof) =>
      act(() => session.peerShares.appendMediaPreviewFrame(BOB, 's1', 'cat.png', { seq, bytes: new Uint8Array(n), eof, total: seq === 0 ? 4096 : undefined, mime: 'image/png' }));
    frame(0, 2048, false);
    expect(screen.getByText('loading 2 KiB / 4 KiB')).toBeTruthy();
    // Back while it is still arriving: the preview goes; the next view starts again.
    fireEvent.click(screen.getByRole('button', { name: 'files' }));
    expect(session.peerShares.getMediaPreview(BOB, 's1', 'cat.png')).toBeUndefined();
    fireEvent.click(button('View cat.png'));
    expect(network.viewShareFileBinary).toHaveBeenCalledTimes(2);
    frame(0, 4096, true);
    const img = screen.getByRole('img', { name: 'cat.png' });
    expect(img.getAttribute('src')).toBe('blob:1');
    fireEvent.click(screen.getByRole('button', { name: 'files' }));
    expect(session.peerShares.getMediaPreview(BOB, 's1', 'cat.png')).toBeUndefined();
  });
});

// The panel on a whole session, the real open sequence and dispatcher over
// fake cores and in-memory links, while the link to the owner goes and
// comes back.
describe('SharedFolderBrowser over a link that goes and comes back', () => {
  const VIEWER = ME;
  let net;
  afterEach(async () => {
    cleanup();
    await net?.close();
    net = null;
  });
  const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
  const file = (name) => ({ name, isDir: false, size: 10, mtime: 0 });
  const listing = { '': [{ name: 'sub', isDir: true, size: 0, mtime: 0 }, file('notes.txt')], sub: [file('deep.txt')] };
  // The owner's native share commands over that folder.
  const folder = (invoke) => (name, args) => {
    if (name === 'share_list_dir') return Promise.resolve({ entries: listing[args.relPath], omitted: 0 });
    if (name === 'share_read_text') return Promise.resolve({ content: 'the plan', truncated: false });
    return invoke(name, args);
  };

  // The viewer and the owner linked, the owner's folder granted to the
  // viewer: a contact, or (`own`) another device of the same user.
  async function granted({ own = false } = {}) {
    net = createDeviceNet();
    const ownerId = own ? VIEWER : BOB;
    const device = async (name, id, wrap) => {
      const core = createFakeCore({ peerId: id, displayName: name });
      const other = id === VIEWER ? BOB : VIEWER;
      if (!own) core.contacts.set(other, { peerId: other, displayName: 'peer', addedAt: 1, status: 'accepted', direction: 'outgoing' });
      const d = net.device({ name, core, wrap });
      await d.start();
      return d;
    };
    const viewer = await device('viewer', VIEWER);
    const owner = await device('owner', ownerId, folder);
    await tick(dialIntervalMs);
    const share = owner.session.shares.addShare('/srv/docs', 'docs');
    await act(() => owner.context().grantShare(share.id, VIEWER));
    await tick();
    expect(viewer.session.peerShares.getPeerShares(ownerId)).toHaveLength(1);
    const key = own ? toSelfKey(owner.deviceId) : BOB;
    return { viewer, ownerId, key };
  }
  const open = (viewer, peerId = BOB) =>
    renderScreen(<SharedFolderBrowser peerId={peerId} peerName="bob" onClose={() => {}} />, { session: viewer.session, network: viewer.context() });

  it.each([
    ['a contact', false],
    ['an own device', true],
  ])('opened while %s that shares is offline, it says why, and lists the folder once the link is back', async (_, own) => {
    const { viewer, ownerId, key } = await granted({ own });
    net.hub.noPath = true;
    net.hub.drop('viewer', key);
    await tick();
    expect(viewer.context().connectedPeerIds.has(key)).toBe(false);
    open(viewer, ownerId);
    expect(screen.getByText('not asked for: no link to this peer — asked again once it is online').className).toContain('text-danger');
    net.hub.noPath = false;
    await tick(60000);
    expect(viewer.context().connectedPeerIds.has(key)).toBe(true);
    expect(screen.getByText('notes.txt')).toBeTruthy();
  });

  it('a listing and a text preview left unanswered say so after 15 s, and fill in once the link is back', async () => {
    const { viewer } = await granted();
    open(viewer);
    await tick();
    expect(screen.getByText('notes.txt')).toBeTruthy();
    // The owner's answers stop arriving; the link still reads open.
    net.hub.sendFilter = (conn, text) => !(conn.owner === 'owner' && JSON.parse(text).type.startsWith('share-'));
    fireEvent.click(button('Expand sub'));
    await tick(14000);
    expect(screen.getByText('loading…')).toBeTruthy();
    await tick(1000);
    expect(screen.getByText('no answer from this peer — the folder could not be listed').className).toContain('text-danger');
    fireEvent.click(button('View notes.txt'));
    await tick(15000);
    expect(screen.getByText('preview unavailable from this peer — download it instead').className).toContain('text-danger');

    net.hub.sendFilter = null;
    net.hub.drop('viewer', BOB);
    await tick(10000);
    expect(screen.getByText('the plan')).toBeTruthy();
    // The folder was listed again with the link too: it opens from the cache.
    fireEvent.click(screen.getByRole('button', { name: 'files' }));
    fireEvent.click(button('Expand sub'));
    expect(screen.getByText('deep.txt')).toBeTruthy();
  });
});

describe('SharedFoldersManager', () => {
  function manage({ picked = '/home/a/Docs/', transfers = new Map(), linkedElsewhere = new Set() } = {}) {
    const session = fakeSession({ answer: (name) => (name === 'pick_directory' ? picked : undefined) });
    const network = fakeNetwork({ fileTransfers: transfers, linkedElsewhere });
    const view = renderScreen(<SharedFoldersManager />, { session, network });
    return { ...view, session, network };
  }

  it('adds a picked folder under its last name; a cancelled pick adds nothing', async () => {
    const { session } = manage();
    expect(screen.getByText(/^No shared folders yet\./)).toBeTruthy();
    await act(async () => fireEvent.click(button('Add')));
    expect(session.shares.listShares()).toEqual([expect.objectContaining({ rootPath: '/home/a/Docs/', label: 'Docs' })]);
    expect(screen.getByText('0 shared')).toBeTruthy();
    cleanup();
    const none = manage({ picked: null });
    await act(async () => fireEvent.click(button('Add')));
    expect(none.session.shares.listShares()).toEqual([]);
    expect(shareLabelOf('/')).toBe('/');
  });

  it('grants and revokes accepted contacts, granted ones first; a transfer under way asks before revoking', async () => {
    const transfers = new Map([['t1', { fileId: 't1', peerId: CAROL, status: 'interrupted' }]]);
    const { session, network } = manage({ transfers });
    act(() => {
      session.contacts.addContact(BOB, 'bob', 'accepted', 'outgoing');
      session.contacts.addContact(CAROL, 'carol', 'accepted', 'outgoing');
      session.contacts.addContact('d4'.repeat(32), 'dave', 'pending', 'incoming');
    });
    let share;
    act(() => {
      share = session.shares.addShare('/s', 's');
    });
    fireEvent.click(screen.getByRole('button', { name: /^s/ }));
    const users = () => screen.getByText('Users').parentElement;
    expect(within(users()).queryByText('dave')).toBeNull();
    const grant = within(users()).getAllByRole('button', { name: 'Grant' });
    fireEvent.click(grant[1]);
    expect(network.grantShare).toHaveBeenCalledWith(share.id, CAROL);
    act(() => {
      session.shares.grantShareAccess(share.id, CAROL);
    });
    expect(within(users()).getAllByText(/^(bob|carol)$/).map((e) => e.textContent)).toEqual(['carol', 'bob']);
    expect(screen.getByText('1 shared')).toBeTruthy();

    fireEvent.click(button("Revoke carol's access"));
    const question = screen.getByRole('alertdialog');
    expect(question.textContent).toContain(
      'A transfer with carol is in progress. Revoking will stop it (it can resume later if you re-grant access). Revoke anyway?',
    );
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }));
    expect(network.revokeShare).not.toHaveBeenCalled();
    fireEvent.click(button("Revoke carol's access"));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Revoke' }));
    expect(network.revokeShare).toHaveBeenCalledWith(share.id, CAROL);

    fireEvent.click(button('Remove shared folder'));
    expect(network.removeShareDir).toHaveBeenCalledWith(share.id);
  });

  it('lists contacts only, never the own identity; a granted one shows "Shared" and a button that says it revokes', () => {
    const { session, network } = manage();
    act(() => {
      session.contacts.addContact(ME, 'alice', 'accepted', 'outgoing');
      session.shares.addShare('/s', 's');
    });
    fireEvent.click(screen.getByRole('button', { name: /^s/ }));
    const users = () => screen.getByText('Users').parentElement;
    expect(users().textContent).not.toContain('alice');
    expect(screen.getByText('No contacts to share with yet.')).toBeTruthy();

    act(() => {
      session.contacts.addContact(BOB, 'bob', 'accepted', 'outgoing');
      session.shares.grantShareAccess(session.shares.listShares()[0].id, BOB);
    });
    expect(within(users()).getAllByRole('button').map((b) => b.textContent)).toEqual(['Revoke']);
    expect(within(users()).getByText('Shared').closest('button')).toBeNull();
    fireEvent.click(button("Revoke bob's access"));
    expect(network.revokeShare).toHaveBeenCalledWith(session.shares.listShares()[0].id, BOB);
  });

  it('a contact linked to the other own device: its grant says it waits for this device\'s link, and the count says how many wait', () => {
    const { session, network, rerender } = manage({ linkedElsewhere: new Set([BOB]) });
    let share;
    act(() => {
      session.contacts.addContact(BOB, 'bob', 'accepted', 'outgoing');
      session.contacts.addContact(CAROL, 'carol', 'accepted', 'outgoing');
      share = session.shares.addShare('/s', 's');
    });
    fireEvent.click(screen.getByRole('button', { name: /^s/ }));
    const users = () => screen.getByText('Users').parentElement;
    const waits = "bob can browse this folder once this device holds the link: your other device holds it now";
    const [forBob, forCarol] = within(users()).getAllByRole('button', { name: 'Grant' });
    expect(forBob.getAttribute('aria-description')).toBe(waits);
    expect(forCarol.getAttribute('aria-description')).toBeNull();
    // The grant is made all the same: it goes out once the link is here.
    fireEvent.click(forBob);
    expect(network.grantShare).toHaveBeenCalledWith(share.id, BOB);

    act(() => {
      session.shares.grantShareAccess(share.id, BOB);
      session.shares.grantShareAccess(share.id, CAROL);
    });
    expect(screen.getByText('2 shared, 1 waiting')).toBeTruthy();
    expect(within(users()).getAllByText(waits)).toHaveLength(1);
    // Bob's pill says it waits; Carol's that it is shared.
    expect(within(users()).getAllByText('Waiting')).toHaveLength(1);
    expect(within(users()).getAllByText('Shared')).toHaveLength(1);

    // The link comes here: nothing waits any more.
    rerender({ ...network, linkedElsewhere: new Set() });
    expect(screen.getByText('2 shared')).toBeTruthy();
    expect(within(users()).queryByText(waits)).toBeNull();
    expect(within(users()).getAllByText('Shared')).toHaveLength(2);
  });

  it('without accepted contacts says so', () => {
    const { session } = manage();
    act(() => {
      session.shares.addShare('/s', 's');
    });
    fireEvent.click(screen.getByRole('button', { name: /^s/ }));
    expect(screen.getByText('No contacts to share with yet.')).toBeTruthy();
  });
});
