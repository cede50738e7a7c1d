// The one-line texts of call and share events in a conversation.
import { formatCallDuration } from '../messages/format.js';

// The parsed body of an event record, or null when it is not a JSON object.
export function parseEventBody(body) {
  try {
    const value = JSON.parse(body);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// {text, video, danger} of a "call-event" body, or null for one that does not parse.
export function callEventText(body) {
  const event = parseEventBody(body);
  if (!event) return null;
  const video = event.callType === 'video';
  const media = video ? 'Video' : 'Voice';
  const duration = event.durationMs ? formatCallDuration(event.durationMs) : null;
  const withDuration = (text) => (duration ? `${text} — ${duration}` : text);
  const texts = {
    completed: () => withDuration(`${media} call`),
    missed: () => `Missed ${media.toLowerCase()} call`,
    declined: () => `${media} call declined`,
    cancelled: () => `${media} call cancelled`,
    unanswered: () => `${media} call not answered`,
    dropped: () => withDuration(`${media} call lost`),
    unreached: () => `${media} call not reached — the link was lost while it rang`,
  };
  const text = Object.hasOwn(texts, event.event) ? texts[event.event]() : 'Call';
  return { text, video, danger: event.event === 'missed' };
}

// The text of a "share-event" body, or null for one that does not parse.
export function shareEventText(body, peerName) {
  const event = parseEventBody(body);
  if (!event) return null;
  const who = event.direction === 'outgoing' ? 'You' : peerName;
  const what = event.event === 'shared' ? 'shared' : 'stopped sharing';
  const text = `${who} ${what} "${String(event.label ?? '')}"`;
  // A grant made on the device without the contact's link waits for it.
  if (event.event === 'shared' && event.direction === 'outgoing' && event.waits === true) {
    return `${text} — it waits: ${peerName} can browse it once this device holds the link (your other device holds it now)`;
  }
  return text;
}

// {fileId, fileName, fileSize, pulled} of a "file-offer" body, or null;
// `pulled`: the file a pull from a shared folder asked for.
export function parseFileOffer(body) {
  const offer = parseEventBody(body);
  if (!offer || typeof offer.fileId !== 'string' || !offer.fileId) return null;
  return { fileId: offer.fileId, fileName: String(offer.fileName ?? ''), fileSize: Number(offer.fileSize) || 0, pulled: offer.pulled === true };
}

const imageName = /\.(png|jpe?g|gif|webp|bmp)$/i;

export function isImageFileName(name) {
  return imageName.test(name);
}
