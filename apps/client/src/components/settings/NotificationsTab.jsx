import { useState } from 'react';
import { useSession } from '../app/AppProvider.jsx';
import { useStoreVersion } from '../app/use-store-version.js';
import { cn } from '../ui/cn.js';
import { incomingRingtones, messageSoundIds, outgoingRingtones } from '../../lib/platform/sounds.js';
import { SettingsSection } from './SettingsSection.jsx';

function CheckBox({ label, checked, onChange }) {
  return (
    <label className="flex items-center gap-2 text-sm">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

// One group of choice buttons; the chosen one in the primary colours.
function Choices({ title, options, chosen, onChoose }) {
  return (
    <div role="group" aria-label={title} className="flex flex-col gap-1.5">
      <p className="text-xs text-text-subtle">{title}</p>
      <div className="flex flex-wrap gap-1.5">
        {options.map(({ id, label }) => (
          <button
            key={id}
            type="button"
            aria-pressed={id === chosen}
            onClick={() => onChoose(id)}
            className={cn(
              'rounded-md border px-2 py-1 text-xs',
              id === chosen ? 'border-primary bg-primary text-primary-foreground' : 'border-border-subtle hover:bg-surface-2',
            )}
          >
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function NotificationsTab({ touchPlatform }) {
  const { notifications, sounds } = useSession();
  useStoreVersion(notifications);
  const label = touchPlatform ? 'Notifications' : 'Desktop notifications';
  const [state, setState] = useState(() => ({
    notifications: notifications.getNotificationsEnabled(),
    sounds: sounds.getSoundsEnabled(),
    message: sounds.getSoundChoice(),
    incoming: sounds.getRingIncomingChoice(),
    outgoing: sounds.getRingOutgoingChoice(),
  }));
  const change = (changes) => setState((s) => ({ ...s, ...changes }));

  return (
    <SettingsSection title="Notifications">
      <CheckBox
        label={label}
        checked={state.notifications}
        onChange={(on) => {
          notifications.setNotificationsEnabled(on);
          change({ notifications: on });
        }}
      />
      {state.notifications && notifications.lastFailure() && (
        <p role="status" className="text-xs text-warning">{`${label} could not be shown: ${notifications.lastFailure()}`}</p>
      )}
      <CheckBox
        label="Notification sounds"
        checked={state.sounds}
        onChange={(on) => {
          sounds.setSoundsEnabled(on);
          change({ sounds: on });
        }}
      />
      {state.sounds && (
        <>
          <Choices
            title="Message sound"
            options={messageSoundIds.map((id) => ({ id, label: id }))}
            chosen={state.message}
            onChoose={(id) => {
              sounds.setSoundChoice(id);
              sounds.previewMessageSound(id);
              change({ message: id });
            }}
          />
          <Choices
            title="Incoming call ringtone"
            options={incomingRingtones}
            chosen={state.incoming}
            onChoose={(id) => {
              sounds.setRingIncomingChoice(id);
              sounds.previewRingtone(id);
              change({ incoming: id });
            }}
          />
          <Choices
            title="Outgoing call ringtone"
            options={outgoingRingtones}
            chosen={state.outgoing}
            onChoose={(id) => {
              sounds.setRingOutgoingChoice(id);
              sounds.previewRingtone(id);
              change({ outgoing: id });
            }}
          />
        </>
      )}
    </SettingsSection>
  );
}
