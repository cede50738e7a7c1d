import { useEffect, useRef, useState } from 'react';
import { Search, X } from 'lucide-react';
import { IconButton } from '../ui/icon-button.jsx';
import { formatTime } from '../messages/format.js';
import { snippetParts } from './snippet.js';

export const searchDelayMs = 300;
export const searchLimit = 20;

// `search`(query, limit, stillWanted) is the message store's searchMessages
// (its answer may come later: it reads the database); `log` the interface
// logger. Only the answer of the latest search is shown.
export function GlobalSearchPanel({ onSelect, onClose, search, log }) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState([]);
  const timer = useRef(null);
  const serial = useRef(0);

  useEffect(
    () => () => {
      clearTimeout(timer.current);
      serial.current += 1;
    },
    [],
  );

  const run = async (text) => {
    serial.current += 1;
    const mine = serial.current;
    const current = () => serial.current === mine;
    if (!text.trim()) {
      setResults([]);
      return;
    }
    try {
      const found = await search(text, searchLimit, current);
      if (current()) setResults(found ?? []);
    } catch (error) {
      if (!current()) return;
      log.db.error('search failed:', error);
      setResults([]);
    }
  };

  const change = (e) => {
    const text = e.target.value;
    setQuery(text);
    serial.current += 1; // a search under way for the text before stops
    clearTimeout(timer.current);
    timer.current = setTimeout(() => run(text), searchDelayMs);
  };

  const choose = (messageId) => {
    onSelect(messageId);
    onClose();
  };

  return (
    <div className="border-b border-border-subtle bg-surface-1 px-3 py-2">
      <div className="flex items-center gap-2">
        <Search className="size-4 shrink-0 text-text-subtle" aria-hidden="true" />
        <input
          autoFocus
          value={query}
          onChange={change}
          onKeyDown={(e) => {
            if (e.key === 'Escape') onClose();
          }}
          placeholder="Search all messages..."
          aria-label="Search all messages"
          className="min-w-0 flex-1 bg-transparent text-sm text-foreground outline-none placeholder:text-text-subtle"
        />
        <IconButton label="Close search" onClick={onClose}>
          <X />
        </IconButton>
      </div>
      {results.length > 0 && (
        <ul className="mt-2 max-h-64 overflow-y-auto">
          {results.map((r) => (
            <li key={r.messageId}>
              <button
                type="button"
                onClick={() => choose(r.messageId)}
                className="w-full rounded-md px-2 py-1 text-left text-xs hover:bg-surface-2"
              >
                <span className="flex items-baseline gap-2">
                  <strong className="text-foreground">{r.senderName || 'Unknown'}</strong>
                  <span className="text-text-subtle">{formatTime(r.timestamp)}</span>
                </span>
                <span className="line-clamp-2 text-text-subtle">
                  {snippetParts(r.snippet).map((part, i) =>
                    part.mark ? (
                      <mark key={i} className="rounded-sm bg-primary/30 text-foreground">
                        {part.text}
                      </mark>
                    ) : (
                      <span key={i}>{part.text}</span>
                    ),
                  )}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {query.trim() && results.length === 0 && <p className="mt-2 text-xs text-text-subtle">No results found</p>}
    </div>
  );
}
