// File offers and chunked transfers over the data channel.
// Each handler gets (context, peer, message); peer is the attributed sender.

export async function handleFileOfferMessage(_context, _peer, _message) {}

export async function handleFileAcceptMessage(_context, _peer, _message) {}

export async function handleFileChunkMessage(_context, _peer, _message) {}

export async function handleResumeTransferMessage(_context, _peer, _message) {}

export async function handleResumeAcceptMessage(_context, _peer, _message) {}

export async function handleResumeRejectMessage(_context, _peer, _message) {}

// Transfers are not built yet: none are offered, made or resumed.
export class FileTransferManager {
  constructor(onChanged, encryptBody) {
    this.onChanged = onChanged;
    this.encryptBody = encryptBody;
  }

  getTransfers() {
    return new Map();
  }

  getOffers() {
    return [];
  }

  async sendOffer(_peer, _source, _send, _identity) {}

  acceptOffer(_peer, _fileId, _send) {}

  getResumableTransfers(_key) {
    return [];
  }

  requestResume(_fileId, _send) {}

  markErrorForPeer(_key) {}
}
