import { useState } from 'react';
import { Button } from '../ui/button.jsx';
import { VersionBadge } from '../ui/badge.jsx';
import { errorText } from '../../lib/platform/error-text.js';
import { useUpdateState } from '../updates/use-update-state.js';
import { isUpdatesUnavailable } from '../../lib/platform/updates.js';
import { SettingsSection } from './SettingsSection.jsx';

const idle = { checking: false, failure: null, checked: false };

// "Updates" in the General tab: checks started here report their failure
// here, and so does an installation started here.
export function UpdatesSection() {
  const [state, updates] = useUpdateState();
  const [local, setLocal] = useState(idle);

  async function check() {
    setLocal({ ...idle, checking: true });
    try {
      await updates.check({ report: true });
      setLocal({ ...idle, checked: true });
    } catch (err) {
      setLocal({ ...idle, failure: errorText(err) });
    }
  }

  async function install() {
    setLocal(idle);
    try {
      await updates.installUpdate({ report: true });
    } catch (err) {
      setLocal({ ...idle, failure: errorText(err) });
    }
  }

  let shown;
  if (local.checking) {
    shown = <p className="text-xs text-text-subtle">Checking...</p>;
  } else if (state.installing) {
    shown = <p className="text-xs text-text-subtle">Downloading update...</p>;
  } else if (local.failure !== null && isUpdatesUnavailable(local.failure)) {
    shown = <p className="text-xs text-text-subtle">{local.failure}</p>;
  } else if (local.failure !== null) {
    // Before "Update available": an installation that failed here names why.
    shown = (
      <div className="flex flex-wrap items-center gap-2">
        <p className="text-xs text-danger">{local.failure}</p>
        <Button variant="outline" size="xs" onClick={check}>
          Retry
        </Button>
      </div>
    );
  } else if (state.version) {
    shown = (
      <div className="flex flex-wrap items-center gap-2">
        <p className="text-xs">
          Update available: <VersionBadge variant="accent" version={state.version} />
        </p>
        <Button size="xs" onClick={install}>
          Download and install
        </Button>
      </div>
    );
  } else if (local.checked) {
    shown = (
      <div className="flex flex-wrap items-center gap-2">
        <p className="text-xs text-success">You're on the latest version</p>
        <Button variant="outline" size="xs" onClick={check}>
          Check again
        </Button>
      </div>
    );
  } else {
    shown = (
      <div>
        <Button variant="outline" size="sm" onClick={check}>
          Check for updates
        </Button>
      </div>
    );
  }
  return <SettingsSection title="Updates">{shown}</SettingsSection>;
}
