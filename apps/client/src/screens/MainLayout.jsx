import { useCallback, useEffect, useState } from 'react';
import { useApp } from '../components/app/AppProvider.jsx';
import { ErrorBoundary } from '../components/app/ErrorBoundary.jsx';
import { useSessionStores } from '../components/app/session-stores.js';
import { useIsMobile } from '../components/app/use-page.js';
import { Sidebar } from '../components/sidebar/Sidebar.jsx';
import { HomeView } from '../components/layout/HomeView.jsx';
import { ChatView } from '../components/conversation/ChatView.jsx';
import { AboutView } from '../components/node/AboutView.jsx';
import { NodeInfoView } from '../components/node/NodeInfoView.jsx';
import { useNetwork } from '../lib/net/network-context.js';
import { cn } from '../components/ui/cn.js';

export const sidebarKey = 'tarnwick:sidebar';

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
  const { storage } = useApp();
  const { peers } = useNetwork();
  const { contacts, peerNames } = useSessionStores();
  const mobile = useIsMobile();
  const [selectedPeer, setSelectedPeer] = useState(null);
  const [selectedNode, setSelectedNode] = useState(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [sidebarOpen, setSidebarOpen] = useState(() => storedSidebarOpen(storage));

  // Settings and update checks come with their own screens.
  useEffect(() => contacts.onContactDeleted((peerId) => setSelectedPeer((current) => (current === peerId ? null : current))), [contacts]);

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

  const selectPeer = useCallback(
    (peerId) => {
      setSelectedPeer(peerId);
      if (peerId) setSelectedNode(null);
      setSettingsOpen(false);
      setAboutOpen(false);
      if (mobile) setSidebarOpen(false);
    },
    [mobile],
  );

  const selectNode = useCallback(
    (url) => {
      setSelectedNode(url);
      if (url) setSelectedPeer(null);
      setSettingsOpen(false);
      setAboutOpen(false);
      if (mobile) setSidebarOpen(false);
    },
    [mobile],
  );

  const toggleSettings = useCallback(() => {
    if (!settingsOpen) {
      setSelectedPeer(null);
      setSelectedNode(null);
      setAboutOpen(false);
      if (mobile) setSidebarOpen(false);
    }
    setSettingsOpen(!settingsOpen);
  }, [settingsOpen, mobile]);

  const toggleAbout = useCallback(() => {
    if (!aboutOpen) {
      setSelectedPeer(null);
      setSelectedNode(null);
      setSettingsOpen(false);
      if (mobile) setSidebarOpen(false);
    }
    setAboutOpen(!aboutOpen);
  }, [aboutOpen, mobile]);

  const closeView = useCallback(() => {
    setSelectedPeer(null);
    setSelectedNode(null);
    setSettingsOpen(false);
    setAboutOpen(false);
    if (mobile) setSidebarOpen(true);
  }, [mobile]);

  const showGlobe = useCallback(() => {
    setSelectedPeer(null);
    setSelectedNode(null);
    setSettingsOpen(false);
    setAboutOpen(false);
    if (mobile) setSidebarOpen(false);
  }, [mobile]);

  const frame = { onToggleSidebar: toggleSidebar, sidebarOpen };
  const record = selectedPeer ? peers.find((p) => p.peerId === selectedPeer) : null;
  let main;
  if (settingsOpen) {
    main = null; // the settings screen comes with its own issue
  } else if (aboutOpen) {
    main = <AboutView onClose={closeView} {...frame} />;
  } else if (record) {
    main = <ChatView peerId={selectedPeer} peerName={record.displayName} onClose={closeView} onOpenConversation={selectPeer} {...frame} />;
  } else if (selectedNode) {
    main = <NodeInfoView url={selectedNode} onClose={closeView} {...frame} />;
  } else if (selectedPeer) {
    const title = conversationTitle(selectedPeer, { lookupPeerName: peerNames.lookupPeerName, getContact: contacts.getContact });
    main = <ChatView peerId={selectedPeer} peerName={title} onClose={closeView} onOpenConversation={selectPeer} {...frame} />;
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
              selectedPeerId={selectedPeer}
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
        {/* the update banner comes with the update checks */}
        <ErrorBoundary label="update notice" fallback={null}>
          {null}
        </ErrorBoundary>
      </main>
    </div>
  );
}
