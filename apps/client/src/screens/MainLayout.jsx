import { useCallback, useEffect, useRef, useState } from 'react';
import { useApp, useSession } from '../components/app/AppProvider.jsx';
import { ErrorBoundary } from '../components/app/ErrorBoundary.jsx';
import { useStoreVersion } from '../components/app/use-store-version.js';
import { useIsMobile } from '../components/app/use-page.js';
import { Sidebar } from '../components/sidebar/Sidebar.jsx';
import { HomeView } from '../components/layout/HomeView.jsx';
import { ChatView } from '../components/conversation/ChatView.jsx';
import { AboutView } from '../components/node/AboutView.jsx';
import { NodeInfoView } from '../components/node/NodeInfoView.jsx';
import { UpdateBanner } from '../components/updates/UpdateBanner.jsx';
import { SettingsView } from '../components/settings/SettingsView.jsx';
import { useNetwork } from '../lib/protocol/network-context.js';
import { cn } from '../components/ui/cn.js';

export const sidebarKey = 'tarnwick:sidebar';
const noView = { peer: null, node: null, settings: false, about: false };

function storedSidebarOpen(storage) {
  try {
    return storage.read(sidebarKey) !== 'false';
  } catch {
    return true;
  }
}

// The title of a conversation whose peer has no connected peer record.
export function conversationTitle(peerId, { lookupPeerName, getContact }) {
  return lookupPeerName(peerId) || getContact(peerId)?.displayName || String(peerId).slice(-6);
}

// The frame of the main route: the sidebar on the left and one main view,
// chosen in this order: settings, about, a conversation, a node, home.
export function MainLayout() {
  const { storage, updates } = useApp();
  const { peers } = useNetwork();
  const { contacts, peerNames } = useSession();
  // A conversation's title follows the names these hold.
  useStoreVersion(contacts);
  useStoreVersion(peerNames);
  const mobile = useIsMobile();
  // At most one of the four is chosen; none is the home view.
  const [view, setView] = useState(noView);
  const [sidebarOpen, setSidebarOpen] = useState(() => storedSidebarOpen(storage));
  const { peer: selectedPeer, node: selectedNode, settings: settingsOpen, about: aboutOpen } = view;

  // Updates are looked for only while the main layout is shown.
  useEffect(() => {
    updates.startUpdateChecks();
    return () => updates.stop();
  }, [updates]);
  useEffect(() => contacts.onContactDeleted((peerId) => setView((v) => (v.peer === peerId ? { ...v, peer: null } : v))), [contacts]);

  // A narrow window opens and closes the sidebar as a side effect of moving
  // between views, unstored; widened again, it shows the user's own choice.
  const wasMobile = useRef(mobile);
  useEffect(() => {
    if (wasMobile.current && !mobile) setSidebarOpen(storedSidebarOpen(storage));
    wasMobile.current = mobile;
  }, [mobile, storage]);

  const toggleSidebar = useCallback(() => {
    setSidebarOpen((open) => {
      try {
        storage.write(sidebarKey, open ? 'false' : 'true');
      } catch {
        /* the choice simply is not kept */
      }
      return !open;
    });
  }, [storage]);

  // Shows `next` (a change of the view record); a narrow window then gives the
  // main view the whole width, or the sidebar when `sidebar` says so.
  const show = useCallback(
    (next, sidebar = false) => {
      setView((v) => ({ ...noView, ...(typeof next === 'function' ? next(v) : next) }));
      if (mobile) setSidebarOpen(sidebar);
    },
    [mobile],
  );

  // Each choice of a conversation, the one already open included, is for
  // writing in it: the composer takes the focus.
  const [writeRequest, setWriteRequest] = useState(0);
  const selectPeer = useCallback(
    (peerId) => {
      show((v) => ({ peer: peerId, node: peerId ? null : v.node }));
      setWriteRequest((n) => n + 1);
    },
    [show],
  );
  const selectNode = useCallback((url) => show((v) => ({ node: url, peer: url ? null : v.peer })), [show]);
  // Settings and about open over the conversation (or node) shown, which
  // stays chosen beneath them: closing them returns to it.
  const openOver = useCallback((which) => show((v) => ({ peer: v.peer, node: v.node, [which]: true })), [show]);
  const closeOver = useCallback(() => {
    setView((v) => ({ ...v, settings: false, about: false }));
    if (mobile && !selectedPeer && !selectedNode) setSidebarOpen(true);
  }, [mobile, selectedPeer, selectedNode]);
  const toggleSettings = useCallback(() => (settingsOpen ? closeOver() : openOver('settings')), [settingsOpen, closeOver, openOver]);
  const toggleAbout = useCallback(() => (aboutOpen ? closeOver() : openOver('about')), [aboutOpen, closeOver, openOver]);
  const closeView = useCallback(() => show(noView, true), [show]);
  const showGlobe = useCallback(() => show(noView), [show]);

  const frame = { onToggleSidebar: toggleSidebar, sidebarOpen };
  const record = selectedPeer ? peers.find((p) => p.peerId === selectedPeer) : null;
  let main;
  if (settingsOpen) {
    main = <SettingsView onClose={closeOver} {...frame} />;
  } else if (aboutOpen) {
    main = <AboutView onClose={closeOver} {...frame} />;
  } else if (record) {
    main = <ChatView peerId={selectedPeer} peerName={record.displayName} writeRequest={writeRequest} onClose={closeView} onOpenConversation={selectPeer} {...frame} />;
  } else if (selectedNode) {
    main = <NodeInfoView url={selectedNode} onClose={closeView} {...frame} />;
  } else if (selectedPeer) {
    const title = conversationTitle(selectedPeer, { lookupPeerName: peerNames.lookupPeerName, getContact: contacts.getContact });
    main = <ChatView peerId={selectedPeer} peerName={title} writeRequest={writeRequest} onClose={closeView} onOpenConversation={selectPeer} {...frame} />;
  } else {
    main = <HomeView onSelectPeer={selectPeer} onSelectNode={selectNode} {...frame} />;
  }

  return (
    <div data-testid="main-layout" data-layout={mobile ? 'layer' : 'column'} className="relative flex h-full w-full overflow-hidden bg-background text-foreground">
      <aside
        data-testid="sidebar"
        aria-label="Sidebar"
        aria-hidden={!sidebarOpen || undefined}
        inert={!sidebarOpen || undefined}
        className={cn(
          'h-full shrink-0 overflow-hidden border-sidebar-border',
          mobile
            ? cn('absolute inset-0 z-30 w-full transition-transform duration-300', sidebarOpen ? 'translate-x-0' : '-translate-x-full')
            : cn('transition-[width] duration-300', sidebarOpen ? 'w-[300px] border-r' : 'w-0'),
        )}
      >
        <div className={cn('h-full', mobile ? 'w-full' : 'w-[300px]')}>
          <ErrorBoundary label="sidebar">
            <Sidebar
              selectedPeerId={settingsOpen || aboutOpen ? null : selectedPeer}
              onSelectPeer={selectPeer}
              onShowGlobe={showGlobe}
              onToggleSidebar={toggleSidebar}
              aboutOpen={aboutOpen}
              onToggleAbout={toggleAbout}
              settingsOpen={settingsOpen}
              onToggleSettings={toggleSettings}
            />
          </ErrorBoundary>
        </div>
      </aside>
      <main className="relative flex min-w-0 flex-1 flex-col">
        <div className="min-h-0 flex-1">
          <ErrorBoundary label="main view" resetKeys={[settingsOpen, aboutOpen, selectedPeer, selectedNode]}>
            {main}
          </ErrorBoundary>
        </div>
        <ErrorBoundary label="update notice" fallback={null}>
          <UpdateBanner />
        </ErrorBoundary>
      </main>
    </div>
  );
}
