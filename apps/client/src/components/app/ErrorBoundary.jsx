import { Component } from 'react';
import { AlertTriangle, RotateCcw } from 'lucide-react';
import { useApp } from './AppProvider.jsx';
import { Button } from '../ui/button.jsx';
import { Tooltip } from '../ui/tooltip.jsx';
import { errorText as messageOf } from '../../lib/platform/error-text.js';

export function resetKeysChanged(prev, next) {
  if (prev === next) return false;
  if (!prev || !next) return true;
  if (prev.length !== next.length) return true;
  return prev.some((v, i) => !Object.is(v, next[i]));
}

// Contains a render failure of one area of the window, logs it and records a
// crash report; the rest of the window keeps working.
export function ErrorBoundary(props) {
  const { log, crashReports } = useApp();
  return <Boundary {...props} log={log} crashReports={crashReports} />;
}

class Boundary extends Component {
  constructor(props) {
    super(props);
    this.state = { hasError: false, error: null };
    this.reset = this.reset.bind(this);
  }

  static getDerivedStateFromError(error) {
    return { hasError: true, error };
  }

  componentDidCatch(error, info) {
    // The keys the failure happened under: a later change of them (the user
    // chose another view) clears it, not the change that brought it about.
    this.errorKeys = this.props.resetKeys;
    const label = this.props.label ?? 'ui';
    const componentStack = info?.componentStack ?? '';
    this.props.log.app.error(`uncaught error [${label}]:`, messageOf(error), componentStack);
    this.props.crashReports.recordCrashReport(messageOf(error), componentStack || error?.stack || '', label);
  }

  componentDidUpdate() {
    if (this.state.hasError && this.errorKeys !== undefined && resetKeysChanged(this.errorKeys, this.props.resetKeys)) this.reset();
  }

  reset() {
    this.errorKeys = undefined;
    this.setState({ hasError: false, error: null });
  }

  render() {
    if (!this.state.hasError) return this.props.children;
    const { fallback } = this.props;
    if (typeof fallback === 'function') return fallback(this.state.error, this.reset);
    if (fallback !== undefined) return fallback;
    return (
      <div role="alert" className="flex h-full w-full flex-col items-center justify-center gap-3 p-6 text-center">
        <AlertTriangle className="size-6 text-danger" aria-hidden="true" />
        <p className="text-sm font-medium text-foreground">Something went wrong</p>
        <p className="text-xs text-text-subtle">The rest of tarnwick is still working. You can retry this part.</p>
        <Tooltip content="Retry this section">
          <Button variant="outline" size="sm" onClick={this.reset}>
            <RotateCcw aria-hidden="true" />
            Try again
          </Button>
        </Tooltip>
      </div>
    );
  }
}
