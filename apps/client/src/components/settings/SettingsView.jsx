import { useEffect, useRef, useState } from 'react';
import { useApp } from '../app/AppProvider.jsx';
import { ViewHeader } from '../layout/ViewHeader.jsx';
import { cn } from '../ui/cn.js';
import { AccountTab } from './AccountTab.jsx';
import { AgentTab } from './AgentTab.jsx';
import { AudioDevicesSection } from './AudioDevicesSection.jsx';
import { DataTab } from './DataTab.jsx';
import { GeneralTab } from './GeneralTab.jsx';
import { NetworkTab } from './NetworkTab.jsx';
import { NotificationsTab } from './NotificationsTab.jsx';

export const settingsTabs = [
  { id: 'general', label: 'General' },
  { id: 'account', label: 'Account' },
  { id: 'ai-agent', label: 'AI Agent' },
  { id: 'notifications', label: 'Notifications' },
  { id: 'audio', label: 'Audio' },
  { id: 'network', label: 'Network' },
  { id: 'data', label: 'Data' },
];

// A touch tablet or phone: an iPhone, iPad or iPod by name, or a "Mac" with
// touch points (an iPad that asks for the desktop site).
export function isTouchPlatform(userAgent, nav) {
  if (/iPhone|iPad|iPod/.test(userAgent ?? '')) return true;
  return nav?.platform === 'MacIntel' && (nav?.maxTouchPoints ?? 0) > 1;
}

const tabViews = {
  general: GeneralTab,
  account: AccountTab,
  'ai-agent': AgentTab,
  notifications: NotificationsTab,
  audio: AudioDevicesSection,
  network: NetworkTab,
  data: DataTab,
};

// The main view while settings are open.
export function SettingsView({ sidebarOpen, onToggleSidebar, onClose }) {
  const { userAgent, window: win } = useApp();
  const [tab, setTab] = useState('general');
  const touchPlatform = isTouchPlatform(userAgent, win.navigator);
  const Tab = tabViews[tab];
  const rootRef = useRef(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // Escape closes settings wherever the focus is: opened from the sidebar,
  // it still sits on the sidebar's switch. A dialog that took the key first
  // keeps it.
  useEffect(() => {
    const doc = rootRef.current?.ownerDocument;
    if (!doc) return undefined;
    const onKey = (event) => {
      if (event.key === 'Escape' && !event.defaultPrevented) closeRef.current?.();
    };
    doc.addEventListener('keydown', onKey);
    return () => doc.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div ref={rootRef} className="flex h-full flex-col" data-testid="settings-view">
      <ViewHeader sidebarOpen={sidebarOpen} onToggleSidebar={onToggleSidebar} closeLabel="Close settings" onClose={onClose}>
        <h1 className="flex-1 font-mono text-sm font-semibold">settings</h1>
      </ViewHeader>
      <nav aria-label="Settings tabs" className="flex flex-wrap gap-1 border-b border-border-subtle px-3 py-1.5">
        {settingsTabs.map(({ id, label }) => (
          <button
            key={id}
            type="button"
            aria-current={tab === id ? 'page' : undefined}
            onClick={() => setTab(id)}
            className={cn(
              'shrink-0 rounded-md px-2 py-1 text-[11px] font-semibold tracking-wider uppercase',
              tab === id ? 'bg-primary/15 text-primary' : 'text-text-subtle hover:bg-surface-2',
            )}
          >
            {label}
          </button>
        ))}
      </nav>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        <div className="mx-auto flex max-w-2xl flex-col gap-6">
          <Tab touchPlatform={touchPlatform} />
        </div>
      </div>
    </div>
  );
}
