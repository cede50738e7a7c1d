// The message-search worker: filters message bodies off the page's event
// loop. Request {id, query, messages: [{id, body}]}, reply {id, ids}.
import { answerSearchRequest } from './message-search.js';

self.onmessage = (event) => {
  self.postMessage(answerSearchRequest(event.data));
};
