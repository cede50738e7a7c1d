import { Tooltip } from '../ui/tooltip.jsx';

// Read and delivered differ in shape too, not only in colour: read ticks sit
// on a filled badge.
const GLYPHS = {
  read: { glyph: '✓✓', colour: 'rounded-sm bg-info px-0.5 font-bold text-background', tooltip: 'Read by recipient' },
  delivered: { glyph: '✓✓', colour: 'text-success', tooltip: 'Delivered to peer' },
  sent: { glyph: '✓', colour: 'text-text-subtle', tooltip: 'Sent to network' },
  saved: { glyph: '✓', colour: 'text-text-subtle', tooltip: 'Saved — your other devices get it when they connect' },
  queued: { glyph: '●', colour: 'text-warning', tooltip: 'Queued — peer is offline' },
  carried: { glyph: '●', colour: 'text-text-subtle', tooltip: 'Sending through your other device — it holds the link' },
  held: { glyph: '●', colour: 'text-warning', tooltip: 'Waiting for you to accept the new key' },
  failed: { glyph: '✗', colour: 'text-danger', tooltip: 'Failed to send' },
};

export function MessageStatusGlyph({ status }) {
  const look = GLYPHS[status];
  if (!look) return null;
  return (
    <Tooltip content={look.tooltip}>
      <span role="img" aria-label={look.tooltip} className={`text-[10px] leading-none ${look.colour}`}>
        {look.glyph}
      </span>
    </Tooltip>
  );
}
