import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { MessageStatusGlyph } from './MessageStatusGlyph.jsx';

afterEach(cleanup);

describe('MessageStatusGlyph', () => {
  it.each([
    ['read', '✓✓', 'Read by recipient', 'bg-info'],
    ['delivered', '✓✓', 'Delivered to peer', 'text-success'],
    ['sent', '✓', 'Sent to network', 'text-text-subtle'],
    ['saved', '✓', 'Saved — your other devices get it when they connect', 'text-text-subtle'],
    ['queued', '●', 'Queued — peer is offline', 'text-warning'],
    ['carried', '●', 'Sending through your other device — it holds the link', 'text-text-subtle'],
    ['held', '●', 'Waiting for you to accept the new key', 'text-warning'],
    ['failed', '✗', 'Failed to send', 'text-danger'],
  ])('%s', (status, glyph, name, colour) => {
    render(<MessageStatusGlyph status={status} />);
    const el = screen.getByRole('img', { name });
    expect(el.textContent).toBe(glyph);
    expect(el.className).toContain(colour);
  });

  it('draws nothing without a status', () => {
    const { container } = render(<MessageStatusGlyph />);
    expect(container.innerHTML).toBe('');
  });
});
