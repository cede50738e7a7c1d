import { useState } from 'react';
import { useSession } from '../app/AppProvider.jsx';
import { Button } from '../ui/button.jsx';
import { SettingsSection } from './SettingsSection.jsx';

export function NetworkTab() {
  const { servers } = useSession();
  const read = () => ({ known: servers.getKnownServers(), preferred: servers.getPreferredServer() });
  const [state, setState] = useState(read);
  return (
    <SettingsSection title="Discovery Nodes">
      <ul className="flex flex-col gap-1">
        {state.known.map((url) => (
          <li key={url} className="font-mono text-xs break-all">
            {url}
            {url === state.preferred && <span className="text-success"> (preferred)</span>}
          </li>
        ))}
      </ul>
      <div className="flex gap-2">
        {state.known.length > 1 && (
          <Button
            variant="outline"
            size="xs"
            onClick={() => {
              servers.resetKnownServers();
              setState(read());
            }}
          >
            Reset to primary
          </Button>
        )}
        {state.preferred && (
          <Button
            variant="outline"
            size="xs"
            onClick={() => {
              servers.clearPreferredServer();
              setState(read());
            }}
          >
            Clear preference
          </Button>
        )}
      </div>
    </SettingsSection>
  );
}
