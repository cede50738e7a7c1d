import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Bot, CircleAlert, CircleCheck, Loader2 } from 'lucide-react';
import { Button } from '../ui/button.jsx';
import { Input } from '../ui/input.jsx';
import { cn } from '../ui/cn.js';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { SettingsSection } from './SettingsSection.jsx';

const peerIdPattern = /^[0-9a-fA-F]{64}$/;

function useClaimState(peerId) {
  const { claimStore } = useNetwork();
  useSyncExternalStore(claimStore.subscribe, claimStore.getVersion);
  return peerId ? claimStore.getClaimState(peerId) : undefined;
}

export function ClaimStatus({ claim }) {
  if (!claim) return null;
  const spinner = <Loader2 className="size-4 animate-spin" aria-hidden="true" />;
  const shown = {
    connecting: ['neutral', spinner, 'Connecting to agent…'],
    claiming: ['neutral', spinner, 'Proving ownership…'],
    claimed: ['success', <CircleCheck key="ok" className="size-4" aria-hidden="true" />, 'Claimed — you are now this agent\'s owner.'],
    failed: ['danger', <CircleAlert key="no" className="size-4" aria-hidden="true" />, `Claim failed: ${claim.reason || 'unknown error'}`],
  }[claim.phase];
  if (!shown) return null;
  const [tone, icon, text] = shown;
  return (
    <div
      role="status"
      data-testid="claim-status"
      className={cn(
        'flex items-center gap-2 rounded-md border px-3 py-2 text-xs',
        tone === 'neutral' && 'border-border-subtle bg-surface-2',
        tone === 'success' && 'border-success/40 bg-success/10 text-success',
        tone === 'danger' && 'border-danger/40 bg-danger/10 text-danger',
      )}
    >
      {icon}
      <span>{text}</span>
    </div>
  );
}

export function ClaimAgentForm() {
  const { claimAgent, dismissClaim } = useNetwork();
  const [typed, setTyped] = useState('');
  const [claimedId, setClaimedId] = useState(null);
  const claim = useClaimState(claimedId);

  // Leaving the form dismisses its claim: one still running is stopped, and
  // the form shown again starts empty instead of with an outcome nobody saw
  // arrive.
  const leaving = useRef({ claimedId, dismissClaim });
  leaving.current = { claimedId, dismissClaim };
  useEffect(
    () => () => {
      const { claimedId: id, dismissClaim: dismiss } = leaving.current;
      if (id) dismiss(id);
    },
    [],
  );
  const trimmed = typed.trim();
  const valid = peerIdPattern.test(trimmed);
  const running = claim?.phase === 'connecting' || claim?.phase === 'claiming';
  const canClaim = valid && !running;

  function start() {
    if (!canClaim) return;
    // The store and the agent know a peer id in lower case only.
    const id = trimmed.toLowerCase();
    setClaimedId(id);
    claimAgent(id);
  }

  return (
    <div className="flex flex-col gap-3 rounded-lg border border-border-subtle p-4">
      <div className="flex items-center gap-2">
        <Bot className="size-5 text-primary" aria-hidden="true" />
        <p className="text-sm font-semibold">Claim AI Agent</p>
      </div>
      <p className="text-xs text-text-subtle">Bind an unclaimed agent to you as its owner.</p>
      <label className="flex flex-col gap-1 text-xs">
        <span>Agent Peer ID</span>
        <Input
          aria-label="Agent Peer ID"
          placeholder="e.g., a1b2c3d4e5f6..."
          className={cn('font-mono text-xs', trimmed && !valid && 'border-danger text-danger')}
          value={typed}
          disabled={running}
          aria-invalid={Boolean(trimmed) && !valid}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') start();
          }}
        />
        <span className={cn(trimmed && !valid ? 'text-danger' : 'text-text-subtle')}>
          {trimmed && !valid ? 'Invalid peer ID format (must be 64 hex characters)' : "The agent's hexadecimal peer ID (public key)"}
        </span>
      </label>
      <ClaimStatus claim={claim} />
      <div className="flex justify-end gap-2">
        <Button
          variant="ghost"
          size="sm"
          onClick={() => {
            if (claimedId) dismissClaim(claimedId);
          }}
        >
          {claim?.phase === 'claimed' ? 'Done' : 'Cancel'}
        </Button>
        {claim?.phase !== 'claimed' && (
          <Button size="sm" disabled={!canClaim} onClick={start}>
            {claim?.phase === 'failed' ? 'Retry' : 'Claim'}
          </Button>
        )}
      </div>
    </div>
  );
}

export function AgentTab() {
  return (
    <>
      <SettingsSection title="AI Agent">
        <p className="text-sm">
          tarnwick can pair with a headless <strong>AI agent</strong> — a peer running on a machine you control that replies to your messages
          automatically, like a bot contact.
        </p>
        <p className="text-sm">
          Claim an agent below to become its <strong>owner</strong>: it then responds only to you and rejects everyone else. Ownership is bound by
          a signed handshake and persists on the agent.
        </p>
        <div className="rounded-md border border-border-subtle bg-surface-2 p-3 text-xs text-text-subtle">
          An agent writes its replies through an AI command-line tool installed on its own host, currently the only supported AI backend. Replies
          stay off until the agent is started with <code className="font-mono">TARNWICK_AGENT_REPLIES=1</code> in its environment.
        </div>
      </SettingsSection>
      <SettingsSection title="Claim an agent">
        <ClaimAgentForm />
      </SettingsSection>
    </>
  );
}
