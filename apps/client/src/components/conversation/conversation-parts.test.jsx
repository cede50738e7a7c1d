import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { TooltipProvider } from '../ui/tooltip.jsx';
import { TransferProgress } from './TransferProgress.jsx';
import { ImageFilePreview } from './ImageFilePreview.jsx';
import { FileOfferCard } from './FileOfferCard.jsx';
import { renderApp } from '../../testing/render.jsx';
import { isImageFileName, parseEventBody, parseFileOffer } from './event-text.js';
import { blobFileSource, bytesToBase64 } from '../../lib/files/file-source.js';

afterEach(cleanup);

describe('TransferProgress', () => {
  it.each([
    ['pending', 0, '0%', 'bg-success', false],
    ['transferring', 0.426, '43%', 'bg-success', false],
    ['interrupted', 0.5, 'paused 50%', 'bg-warning', false],
    ['error', 0.1, 'stopped at 10%. Send it again.', 'bg-danger', true],
    ['complete', 1, 'done', 'bg-success', false],
  ])('%s at %f reads "%s"', (status, progress, label, bar, retry) => {
    const onRetry = vi.fn();
    render(<TransferProgress transfer={{ status, progress }} onRetry={onRetry} />);
    expect(screen.getByText(label)).toBeTruthy();
    const meter = screen.getByRole('progressbar');
    expect(meter.getAttribute('aria-valuenow')).toBe(String(Math.round(progress * 100)));
    expect(meter.firstChild.className).toContain(bar);
    expect(screen.queryByRole('button', { name: 'Retry' }) !== null).toBe(retry);
    if (retry) {
      fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
      expect(onRetry).toHaveBeenCalledTimes(1);
    }
  });

  it('offers no retry without a handler', () => {
    render(<TransferProgress transfer={{ status: 'error', progress: 0 }} />);
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
  });

  it.each([
    ['send', 'link-lost', 'stopped at 40%: the link to Ivy closed. It goes on when Ivy asks for it again, or send it again.'],
    ['send', 'revoked', "stopped at 40%: you took back Ivy's access to its folder. It goes on once you grant it again."],
    ['send', 'sender-gone', "Ivy's copy stopped at 40%: the device that was sending it closed or restarted, so it cannot go on. Send it again."],
    ['receive', 'no-state', 'stopped at 40%: the device of Ivy that was sending it no longer has it (it closed or restarted), so it cannot go on. Ask Ivy to send it again.'],
    ['receive', 'stalled', 'stopped at 40%: nothing came from Ivy for a minute. Ask Ivy to send it again.'],
    ['receive', 'save-failed', 'stopped at 40%: it could not be written into the save folder.'],
    ['receive', 'link-lost', 'stopped at 40%: the link to Ivy closed before anything came. Ask Ivy to send it again.'],
  ])('a %s that stopped for %s says why: "%s"', (direction, endReason, text) => {
    const onSendAgain = vi.fn();
    render(<TransferProgress transfer={{ direction, status: 'error', progress: 0.4, endReason }} peerName="Ivy" onSendAgain={onSendAgain} />);
    expect(screen.getByRole('status').textContent).toBe(text);
    fireEvent.click(screen.getByRole('button', { name: 'Send again' }));
    expect(onSendAgain).toHaveBeenCalledTimes(1);
  });
});

describe('FileOfferCard', () => {
  const B = 'b'.repeat(64);
  const C = 'c'.repeat(64);
  const offerRecord = (fileId) => ({
    id: `rec-${fileId}`,
    senderPeerId: B,
    senderName: 'Bob',
    recipientPeerId: 'a'.repeat(64),
    body: JSON.stringify({ fileId, fileName: 'x.pdf', fileSize: 10 }),
    messageType: 'file-offer',
    timestamp: 0,
  });
  // The user's failed send of a file to C, and C's offer waiting.
  const transfers = new Map([['to-c', { fileId: 'to-c', fileName: 'secret.pdf', fileSize: 10, peerId: C, direction: 'send', progress: 0, status: 'error', savedPath: '/c-only/secret.pdf' }]]);
  const offers = [{ fileId: 'from-c', fileName: 'c.pdf', fileSize: 10, fromPeerId: C }];
  const card = (peerId, fileId, onResend = vi.fn(), onAccept = vi.fn()) =>
    renderApp(
      <FileOfferCard record={offerRecord(fileId)} peerId={peerId} own={false} peerName="Bob" offers={offers} transfers={transfers} onAccept={onAccept} onResend={onResend} host={{ inWebView: false }} log={{ file: { warn: vi.fn() } }} />,
    );

  it("shows only its own peer's transfer and offer under the record's file id", () => {
    // B's record naming the id of C's transfer and of C's offer: neither is B's.
    const onResend = vi.fn();
    card(B, 'to-c', onResend);
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(screen.queryByText('error')).toBeNull();
    cleanup();
    card(B, 'from-c');
    expect(screen.queryByRole('button', { name: 'Accept file' })).toBeNull();
    cleanup();
    // In C's conversation the same ids are C's.
    card(C, 'to-c', onResend);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(onResend).toHaveBeenCalledWith('/c-only/secret.pdf');
    cleanup();
    card(C, 'from-c');
    expect(screen.getByRole('button', { name: 'Accept file' })).toBeTruthy();
  });
});

describe('ImageFilePreview', () => {
  it('opens its address in a new window and disappears when the image does not load', () => {
    const openWindow = vi.fn();
    render(
      <TooltipProvider>
        <ImageFilePreview savedPath="/home/u/cat.png" convertFileSrc={(p) => `asset://localhost/${encodeURIComponent(p)}`} openWindow={openWindow} />
      </TooltipProvider>,
    );
    const image = screen.getByAltText('Transferred file preview');
    expect(image.getAttribute('src')).toBe('asset://localhost/%2Fhome%2Fu%2Fcat.png');
    expect(image.getAttribute('loading')).toBe('lazy');
    fireEvent.click(screen.getByRole('button'));
    expect(openWindow).toHaveBeenCalledWith('asset://localhost/%2Fhome%2Fu%2Fcat.png');
    fireEvent.error(image);
    expect(screen.queryByAltText('Transferred file preview')).toBeNull();
  });
});

describe('event bodies', () => {
  it.each([
    ['{"a":1}', { a: 1 }],
    ['not json', null],
    ['[1,2]', null],
    ['null', null],
    ['"text"', null],
  ])('%s parses to %j', (body, want) => {
    expect(parseEventBody(body)).toEqual(want);
  });

  it('reads a file offer only with a file id', () => {
    expect(parseFileOffer('{"fileId":"f1","fileName":"a.txt","fileSize":12}')).toEqual({ fileId: 'f1', fileName: 'a.txt', fileSize: 12, pulled: false });
    expect(parseFileOffer('{"fileId":"f1","fileName":"a.txt","fileSize":12,"pulled":true}').pulled).toBe(true);
    expect(parseFileOffer('{"fileName":"a.txt"}')).toBeNull();
  });

  it.each([
    ['a.PNG', true],
    ['b.jpeg', true],
    ['c.bmp', true],
    ['d.svg', false],
    ['png', false],
  ])('%s is an image: %s', (name, want) => {
    expect(isImageFileName(name)).toBe(want);
  });
});

describe('page file source', () => {
  it('reads chunks of a file object as base64', async () => {
    const bytes = new Uint8Array(20000).map((_, i) => i % 251);
    const source = blobFileSource(new File([bytes], 'data.bin'));
    expect(source).toMatchObject({ name: 'data.bin', size: 20000 });
    expect(source.path).toBeUndefined();
    const chunk = await source.readChunk(10000, 9000);
    expect(chunk).toBe(Buffer.from(bytes.slice(10000, 19000)).toString('base64'));
    expect(bytesToBase64(new Uint8Array([1, 2]))).toBe('AQI=');
  });
});
