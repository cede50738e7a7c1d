import { useEffect, useState } from 'react';
import { Moon, Sun } from 'lucide-react';
import { useApp, useSession } from '../app/AppProvider.jsx';
import { useStoreVersion } from '../app/use-store-version.js';
import { Button } from '../ui/button.jsx';
import { Switch } from '../ui/switch.jsx';
import { fontOptions } from '../../lib/platform/theme.js';
import { getSaveDir, saveDirKey, setSaveDir } from '../../lib/files/file-source.js';
import { SettingsSection } from './SettingsSection.jsx';
import { UpdatesSection } from './UpdatesSection.jsx';

function ThemeSection() {
  const { theme } = useApp();
  const [current, setCurrent] = useState(() => theme.getStoredTheme());
  const light = current === 'light';
  return (
    <SettingsSection title="Theme">
      <label className="flex items-center justify-between gap-3 text-sm">
        <span>Light mode</span>
        <Switch label="Light mode" checked={light} onChange={() => setCurrent(theme.toggleTheme())}>
          {light ? <Sun /> : <Moon />}
        </Switch>
      </label>
    </SettingsSection>
  );
}

function FontSelect({ label, value, onChange }) {
  return (
    <label className="flex items-center justify-between gap-3 text-sm">
      <span>{label}</span>
      <select
        aria-label={label}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        className="rounded-md border border-input bg-surface-1 px-2 py-1 text-sm"
      >
        {fontOptions.map((f) => (
          <option key={f.id} value={f.id}>
            {f.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function FontsSection() {
  const { theme } = useApp();
  const [fonts, setFonts] = useState(() => theme.getFontChoices());
  return (
    <SettingsSection title="Fonts">
      <FontSelect
        label="Headings"
        value={fonts.heading}
        onChange={(id) => {
          theme.setHeadingFont(id);
          setFonts(theme.getFontChoices());
        }}
      />
      <FontSelect
        label="Body"
        value={fonts.body}
        onChange={(id) => {
          theme.setBodyFont(id);
          setFonts(theme.getFontChoices());
        }}
      />
    </SettingsSection>
  );
}

function PrivacySection() {
  const { remoteContent } = useSession();
  useStoreVersion(remoteContent);
  const on = remoteContent.isRemoteContentAllowed();
  const label = 'Load remote content in messages';
  return (
    <SettingsSection title="Privacy">
      <div className="flex items-start justify-between gap-3">
        <div className="text-sm">
          <p>{label}</p>
          <p className="text-xs text-text-subtle">
            Automatically load YouTube embeds and link previews (off by default). Those external servers are contacted as you read and can see your
            IP — leave off to keep messages fully offline.
          </p>
        </div>
        <Switch
          label={label}
          checked={on}
          onChange={(next) => remoteContent.setRemoteContentAllowed(next)}
        />
      </div>
    </SettingsSection>
  );
}

export function SaveDirectorySection() {
  const { storage, commands, log } = useApp();
  const [own, setOwn] = useState(() => storage.read(saveDirKey) || null);
  const [shown, setShown] = useState(null);
  // Each choice reads the effective folder again, even an unchanged one.
  const [reads, setReads] = useState(0);

  useEffect(() => {
    let live = true;
    setShown(null);
    getSaveDir(storage, commands).then(
      (dir) => live && setShown(typeof dir === 'string' ? dir : null),
      (err) => log.file.warn('cannot read the default save directory:', err),
    );
    return () => {
      live = false;
    };
  }, [reads, storage, commands, log]);

  async function browse() {
    let picked;
    try {
      picked = await commands.pickDirectory();
    } catch (err) {
      log.file.warn('folder pick failed:', err);
      return;
    }
    if (typeof picked !== 'string' || picked === '') return;
    setSaveDir(storage, picked);
    setOwn(picked);
    setReads((n) => n + 1);
  }

  return (
    <SettingsSection title="Files">
      <p className="text-sm">Save received files to</p>
      <p className="font-mono text-xs break-all" data-testid="save-dir">
        {shown ?? '…'}
      </p>
      {!own && <p className="text-xs text-text-subtle">Default (~/tarnwick)</p>}
      <div className="flex gap-2">
        <Button variant="outline" size="sm" onClick={browse}>
          Browse…
        </Button>
        {own && (
          <Button
            variant="outline"
            size="sm"
            onClick={() => {
              setSaveDir(storage, null);
              setOwn(null);
              setReads((n) => n + 1);
            }}
          >
            Reset to default
          </Button>
        )}
      </div>
    </SettingsSection>
  );
}

export function GeneralTab({ touchPlatform }) {
  return (
    <>
      <ThemeSection />
      <FontsSection />
      <PrivacySection />
      <SaveDirectorySection />
      {!touchPlatform && <UpdatesSection />}
    </>
  );
}
