import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { CircleAlert, Paperclip, Send, X } from 'lucide-react';
import { useApp } from '../app/AppProvider.jsx';
import { blobFileSource } from '../../lib/files/file-source.js';
import { formatBytes } from '../messages/format.js';
import { sizeProblem } from './transfer-notice.js';
import { IconButton } from '../ui/icon-button.jsx';
import { cn } from '../ui/cn.js';

export const maxComposerChars = 5000;
const tooLongId = 'composer-too-long';
// Why a text is not sent: it is longer than a message may be.
export const tooLongText = (chars) =>
  `Too long to send: ${chars} characters, and a message holds at most ${maxComposerChars}. Shorten it by ${chars - maxComposerChars} or send it in parts.`;
export const counterFromChars = 4500;
export const typingIdleMs = 2000;
const replyPreviewChars = 60;

export function lastPathSegment(path) {
  return String(path).split(/[\\/]/).filter(Boolean).pop() ?? '';
}

// A file goes over the link itself: while the peer is linked to another own
// device, that device sends it.
export const filesElsewhereText = (peerName) => `Send files to ${peerName} from your other device: it holds the link`;

function replyPreview(body) {
  const text = String(body ?? '');
  return text.length > replyPreviewChars ? `${text.slice(0, replyPreviewChars)}...` : text;
}

// Files chosen with the page's own input carry the file object itself.
function pageFileEntry(file) {
  return { id: `${file.name}:${file.size}:${file.lastModified}`, name: file.name, size: file.size, file };
}

// A picked file comes with its size; a dropped one without (it is asked for).
function pathEntry(path, name, size) {
  const entry = { id: path, path, name: name || lastPathSegment(path) || path };
  if (typeof size === 'number') entry.size = size;
  return entry;
}

// Calls `fn`(event) for the window's file drags; only the application's own
// window delivers them.
function useFileDrops(host, fn) {
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    if (!host.inWebView) return undefined;
    let stop = null;
    let gone = false;
    const unlisten = host.onDragDropEvent((event) => fnRef.current(event));
    Promise.resolve(unlisten).then((off) => {
      if (gone) off?.();
      else stop = off;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [host]);
}

/**
 * The composer: text, typing indicator, staged files, the reply bar and the
 * drop overlay. `reply` is the record answered (or null), `onReplyDone`
 * clears it; `inputRef` reaches the text area. `notices` holds the lines
 * about files that did not go ({ list, note(peer, peerName, result),
 * dismiss(id), clear(peer) }). The network's operations come as properties,
 * so that it is drawn again only when one of them changes, not with each
 * change of the network.
 */
export const Composer = memo(function Composer({
  peerId,
  peerName,
  ownKey,
  reply,
  onReplyDone,
  inputRef,
  notices,
  filesElsewhere = false,
  sendChatMessage,
  sendTypingIndicator,
  sendFileOffer,
}) {
  const { commands, log, host } = useApp();
  const [text, setText] = useState('');
  const [staged, setStaged] = useState([]);
  const [dragOver, setDragOver] = useState(false);
  const typingTimer = useRef(null);
  const fileInput = useRef(null);

  useEffect(() => () => clearTimeout(typingTimer.current), []);

  const stage = useCallback((entries) => {
    setStaged((current) => {
      const ids = new Set(current.map((e) => e.id));
      return current.concat(entries.filter((e) => !ids.has(e.id) && ids.add(e.id)));
    });
  }, []);

  // A dropped path's size, for its chip; a failing look-up shows none (the
  // offer then says what is wrong with the file).
  const sizeUp = (entries) => {
    for (const { id, path } of entries) {
      commands.statFile({ path }).then(
        (stat) => {
          if (stat?.isFile === true && typeof stat.size === 'number') setStaged((s) => s.map((e) => (e.id === id ? { ...e, size: stat.size } : e)));
        },
        () => {},
      );
    }
  };

  useFileDrops(host, (event) => {
    if (event?.type === 'enter' || event?.type === 'over') setDragOver(true);
    else if (event?.type === 'leave') setDragOver(false);
    else if (event?.type === 'drop') {
      setDragOver(false);
      if (filesElsewhere) return;
      const entries = (event.paths ?? []).map((path) => pathEntry(path));
      stage(entries);
      sizeUp(entries);
    }
  });

  const typed = (value) => {
    clearTimeout(typingTimer.current);
    if (!value.trim()) {
      sendTypingIndicator(peerId, false);
      return;
    }
    sendTypingIndicator(peerId, true);
    const to = peerId;
    typingTimer.current = setTimeout(() => sendTypingIndicator(to, false), typingIdleMs);
  };

  const send = async () => {
    const body = text.trim();
    if (!body && staged.length === 0) return;
    if (body.length > maxComposerChars) return;
    const to = peerId;
    const toName = peerName;
    if (body) {
      sendChatMessage(to, body, reply?.id);
      setText('');
      onReplyDone();
      clearTimeout(typingTimer.current);
      sendTypingIndicator(to, false);
    }
    // Staged files stay while another own device holds the peer's link.
    if (filesElsewhere) return;
    const files = staged;
    setStaged([]);
    notices?.clear(to);
    for (const entry of files) {
      let result;
      try {
        result = await sendFileOffer(to, entry.path ?? blobFileSource(entry.file));
      } catch (err) {
        log.file.warn('failed to send file offer', err);
        result = { refused: 'failed', name: entry.name, error: err };
      }
      // A path names itself; the staged name is the one the user saw.
      if (result?.refused) notices?.note(to, toName, { ...result, name: entry.name });
    }
  };

  const attach = async () => {
    try {
      const picked = await commands.pickFiles({ multiple: true });
      stage((Array.isArray(picked) ? picked : []).map((f) => pathEntry(f.path, f.name, f.size)));
    } catch (err) {
      if (String(err?.message ?? err).includes('desktop-only')) fileInput.current?.click();
      else log.file.warn('failed to stage files', err);
    }
  };

  const length = text.length;
  const tooLong = text.trim().length > maxComposerChars ? tooLongText(text.trim().length) : null;
  return (
    <div className="border-t border-border-subtle font-mono">
      {dragOver && (
        <div className="absolute inset-0 z-40 flex flex-col items-center justify-center gap-1 bg-overlay/60 text-overlay-foreground">
          {filesElsewhere ? (
            <p className="text-sm font-semibold">{filesElsewhereText(peerName)}</p>
          ) : (
            <>
              <p className="text-sm font-semibold">Drop to send to {peerName}</p>
              <p className="text-xs opacity-80">Sent peer-to-peer, end-to-end encrypted</p>
            </>
          )}
        </div>
      )}
      {reply && (
        <div className="flex items-center gap-2 border-b border-border-subtle px-3 py-1 text-xs text-text-subtle">
          <span className="min-w-0 flex-1 truncate">
            Replying to {reply.senderPeerId === ownKey ? 'yourself' : reply.senderName}: {replyPreview(reply.body)}
          </span>
          <IconButton label="Cancel reply" size="icon-xs" onClick={onReplyDone}>
            <X />
          </IconButton>
        </div>
      )}
      {notices?.list.length > 0 && (
        <ul aria-label="Files not sent" className="flex flex-col gap-1 px-3 pt-2">
          {notices.list.map((notice) => (
            <li key={notice.id} role="alert" className="flex items-start gap-1.5 rounded-md border border-danger/40 bg-danger/10 py-1 pr-0.5 pl-2 text-xs text-danger">
              <CircleAlert className="mt-0.5 size-3.5 shrink-0" aria-hidden="true" />
              <span className="min-w-0 flex-1">{notice.text}</span>
              <IconButton label="Dismiss" size="icon-xs" onClick={() => notices.dismiss(notice.id)}>
                <X />
              </IconButton>
            </li>
          ))}
        </ul>
      )}
      {staged.length > 0 && (
        <ul aria-label="Attachments" className="flex flex-wrap gap-1 px-3 pt-2">
          {staged.map((entry) => {
            const problem = sizeProblem(entry.size);
            return (
              <li
                key={entry.id}
                className={cn('flex items-center gap-1 rounded-md py-0.5 pr-0.5 pl-2 text-xs', problem ? 'bg-danger/10 text-danger' : 'bg-surface-2')}
              >
                <span>{entry.name}</span>
                {problem ? <span>— {problem}</span> : entry.size !== undefined && <span className="text-text-subtle">{formatBytes(entry.size)}</span>}
                <IconButton label={`Remove ${entry.name}`} size="icon-xs" onClick={() => setStaged((s) => s.filter((e) => e.id !== entry.id))}>
                  <X />
                </IconButton>
              </li>
            );
          })}
        </ul>
      )}
      <div className="flex items-end gap-1 px-3 py-2">
        {filesElsewhere ? (
          <IconButton label={filesElsewhereText(peerName)} aria-disabled="true" className="opacity-50">
            <Paperclip />
          </IconButton>
        ) : (
          <IconButton label="Attach files" onClick={attach}>
            <Paperclip />
          </IconButton>
        )}
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          data-testid="page-file-input"
          onChange={(e) => {
            stage(Array.from(e.target.files ?? []).map(pageFileEntry));
            e.target.value = '';
          }}
        />
        <div className="flex min-w-0 flex-1 flex-col">
          {/* The field grows with its text, and nothing measures it while
              typing: an invisible copy of the text after it (::after), in
              the same box, type and wrapping, with a space so that a last
              empty line counts, sizes the grid cell the two share (at most
              150 px). */}
          <div
            data-copy={text}
            className="grid grid-cols-1 after:invisible after:col-start-1 after:row-start-1 after:max-h-[150px] after:min-h-8 after:overflow-hidden after:border after:border-transparent after:px-3 after:py-1.5 after:text-sm after:whitespace-pre-wrap after:break-words after:content-[attr(data-copy)_'_']"
          >
            <textarea
              ref={inputRef}
              rows={1}
              maxLength={maxComposerChars}
              value={text}
              placeholder={`Message ${peerName}...`}
              aria-label={`Message ${peerName}`}
              onChange={(e) => {
                setText(e.target.value);
                typed(e.target.value);
              }}
              onCompositionEnd={(e) => typed(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  send();
                }
              }}
              className="col-start-1 row-start-1 max-h-[150px] min-h-8 w-full resize-none rounded-md border border-input bg-surface-1 px-3 py-1.5 text-sm text-foreground outline-none placeholder:text-text-subtle focus-visible:ring-2 focus-visible:ring-ring/50"
            />
          </div>
          {tooLong && (
            <p id={tooLongId} role="alert" className="pt-1 text-[11px] text-danger">
              {tooLong}
            </p>
          )}
          {length > counterFromChars && (
            <span data-testid="composer-counter" className={cn('self-end text-[10px]', length >= maxComposerChars ? 'text-danger' : 'text-text-subtle')}>
              {length}/{maxComposerChars}
            </span>
          )}
        </div>
        <IconButton label="Send message" tooltip={tooLong ?? undefined} variant="default" disabled={Boolean(tooLong)} aria-describedby={tooLong ? tooLongId : undefined} onClick={send}>
          <Send />
        </IconButton>
      </div>
    </div>
  );
});
