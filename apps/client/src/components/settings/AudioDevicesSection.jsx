import { useState } from 'react';
import { useApp } from '../app/AppProvider.jsx';
import { Button } from '../ui/button.jsx';
import { listAudioDevices } from '../../lib/platform/audio-devices.js';
import { audioInputKey } from '../../lib/calls/call-controller.js';
import { audioOutputKey } from '../calls/CallPanel.jsx';
import { SettingsSection } from './SettingsSection.jsx';

function DeviceSelect({ label, devices, storageKey, fallbackName }) {
  const { storage } = useApp();
  const [chosen, setChosen] = useState(() => storage.read(storageKey) ?? '');
  return (
    <label className="flex items-center justify-between gap-3 text-sm">
      <span>{label}</span>
      <select
        aria-label={label}
        value={chosen}
        onChange={(e) => {
          const id = e.target.value;
          // The system default is the absent key, never an empty text.
          if (id) storage.write(storageKey, id);
          else storage.remove(storageKey);
          setChosen(id);
        }}
        className="max-w-[60%] rounded-md border border-input bg-surface-1 px-2 py-1 text-sm"
      >
        <option value="">System default</option>
        {devices.map((d) => (
          <option key={d.deviceId} value={d.deviceId}>
            {d.label || `${fallbackName} (${d.deviceId.slice(0, 8)})`}
          </option>
        ))}
      </select>
    </label>
  );
}

// The devices a call uses: a device id under each key, the system default
// while the key is absent.
export function AudioDevicesSection() {
  const { window: win } = useApp();
  const [devices, setDevices] = useState(null);
  return (
    <SettingsSection title="Audio Devices">
      {devices ? (
        <>
          <DeviceSelect label="Microphone" devices={devices.inputs} storageKey={audioInputKey} fallbackName="Microphone" />
          <DeviceSelect label="Speaker" devices={devices.outputs} storageKey={audioOutputKey} fallbackName="Speaker" />
        </>
      ) : (
        <div>
          <Button variant="outline" size="sm" onClick={async () => setDevices(await listAudioDevices(win.navigator?.mediaDevices))}>
            Load audio devices
          </Button>
        </div>
      )}
    </SettingsSection>
  );
}
