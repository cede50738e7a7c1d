// The line shown beside the composer when a file was not sent, or an offer
// not accepted: what the file manager (or the network, for a peer without
// an open link) answered, in words. Sizes as every other size on screen.
import { formatBytes } from '../messages/format.js';
import { errorText } from '../../lib/platform/error-text.js';
import { maxFileBytes, maxInflightBytes, maxInflightTransfers } from '../../lib/files/transfer-rules.js';

// A path names its file by its last segment.
function fileLabel(name) {
  const last = String(name ?? '').split(/[\\/]/).filter(Boolean).pop();
  return last || 'The file';
}

const emptyText = 'the file is empty';
const tooLargeText = (size) => `it is ${formatBytes(size)}, and a file of at most ${formatBytes(maxFileBytes)} can go`;

// Why a file of `size` bytes cannot go at all, whatever the link: the same
// words on the attachment as in the notice once it was refused. Null when
// its size is fine (or not known).
export function sizeProblem(size) {
  if (typeof size !== 'number') return null;
  if (size === 0) return emptyText;
  return size > maxFileBytes ? tooLargeText(size) : null;
}

/**
 * `result`: { refused, name, size?, limit?, error? } as sendOffer and
 * acceptOffer give it; `accepting`: the user pressed "Accept file".
 * Null for a result that is no refusal.
 */
export function transferNotice(result, peerName, { accepting = false } = {}) {
  if (!result?.refused) return null;
  const file = fileLabel(result.name);
  const head = `${file} was not ${accepting ? 'accepted' : 'sent'}: `;
  const later = accepting ? 'Accept it again once one has finished.' : 'Send it again once one has finished.';
  switch (result.refused) {
    case 'no-link':
      return `${head}${peerName} is not connected. ${accepting ? 'Ask them to send it again' : 'Send it again once they are online'}.`;
    case 'empty':
      return `${head}${emptyText}.`;
    case 'too-large':
      return `${head}${tooLargeText(result.size)}.`;
    case 'busy':
      return result.limit === 'bytes'
        ? `${head}the transfers under way already carry ${formatBytes(maxInflightBytes)}. ${later}`
        : `${head}${maxInflightTransfers} transfers are under way already. ${later}`;
    case 'unreadable':
      return `${head}it could not be read.`;
    default:
      return `${head}${result.error === undefined ? 'it could not be offered.' : errorText(result.error)}`;
  }
}
