// What the message-search worker answers: the ids of the messages whose body
// contains the query, case-insensitively, in the order of the request.
export function answerSearchRequest(request) {
  const id = request?.id;
  const query = typeof request?.query === 'string' ? request.query.trim().toLowerCase() : '';
  const messages = Array.isArray(request?.messages) ? request.messages : [];
  if (!query) return { id, ids: [] };
  const ids = [];
  for (const m of messages) {
    if (m && typeof m.body === 'string' && m.body.toLowerCase().includes(query)) ids.push(m.id);
  }
  return { id, ids };
}
