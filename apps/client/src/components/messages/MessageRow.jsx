import { memo, useMemo } from 'react';
import { Pencil, Reply, RotateCw, Smile, Trash2 } from 'lucide-react';
import { cn } from '../ui/cn.js';
import { Button } from '../ui/button.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { Tooltip } from '../ui/tooltip.jsx';
import { Identicon } from '../peer/Identicon.jsx';
import { RichText } from './RichText.jsx';
import { MessageStatusGlyph } from './MessageStatusGlyph.jsx';
import { formatTime } from './format.js';
import { LinkPreviewCard } from './LinkPreviewCard.jsx';
import { YouTubeEmbed } from './YouTubeEmbed.jsx';
import { extractPreviewUrls, extractYouTubeIds, mayNameVideos } from '../../lib/previews/links.js';

export const reactionEmoji = ['👍', '❤️', '😂', '😮', '😢', '🎉'];

const QUOTE_CHARS = 80;

function quoteText(body) {
  const text = String(body ?? '');
  return text.length > QUOTE_CHARS ? `${text.slice(0, QUOTE_CHARS)}...` : text;
}

function reactionEntries(reactions) {
  if (!reactions) return [];
  return reactions instanceof Map ? [...reactions] : Object.entries(reactions);
}

function EditForm({ id, editInput, onChangeEdit, onSaveEdit, onCancelEdit }) {
  const submit = (e) => {
    e.preventDefault();
    const text = editInput.trim();
    if (text) onSaveEdit(id, text);
    onCancelEdit();
  };
  return (
    <form onSubmit={submit} className="flex items-center gap-1">
      <input
        autoFocus
        aria-label="Edit message"
        value={editInput}
        onChange={(e) => onChangeEdit(e.target.value)}
        className="min-w-0 flex-1 rounded-md border border-input bg-surface-1 px-2 py-1 text-sm text-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
      />
      <Button type="submit" size="xs">
        save
      </Button>
      <Button variant="ghost" size="xs" onClick={onCancelEdit}>
        cancel
      </Button>
    </form>
  );
}

function EditedMarker({ editedAt }) {
  const tooltip = editedAt ? `Edited ${new Date(editedAt).toLocaleString()}` : 'Edited';
  return (
    <Tooltip content={tooltip}>
      <span className="ml-1 text-[10px] text-text-subtle">(edited)</span>
    </Tooltip>
  );
}

// Under the text: a player for each video link, then a preview card for each
// other web link (at most 4).
function MessageLinks({ text }) {
  const videoIds = useMemo(() => (mayNameVideos(text) ? extractYouTubeIds(text) : []), [text]);
  const urls = useMemo(() => extractPreviewUrls(text), [text]);
  if (videoIds.length === 0 && urls.length === 0) return null;
  return (
    <div className="mt-1 flex flex-col gap-1.5">
      {videoIds.map((id) => (
        <YouTubeEmbed key={id} videoId={id} />
      ))}
      {urls.map((url) => (
        <LinkPreviewCard key={url} url={url} />
      ))}
    </div>
  );
}

function MessageRowView({
  msg,
  isOwn,
  senderDisplayName,
  restoredFromName,
  localPeerId,
  status,
  quoted,
  quotedLabel,
  editingId,
  editInput,
  emojiPickerFor,
  deleteMenuFor,
  msgReactions,
  onStartEdit,
  onCancelEdit,
  onChangeEdit,
  onSaveEdit,
  onReply,
  onToggleDeleteMenu,
  onDeleteForMe,
  onDeleteForEveryone,
  onRetry,
  onToggleEmoji,
  onReact,
}) {
  const id = msg.id;
  const reactions = reactionEntries(msgReactions);
  return (
    <div
      id={`msg-${id}`}
      className={cn(
        'group px-3 py-[var(--density-row)] outline-none hover:bg-surface-1/60 focus-visible:ring-2 focus-visible:ring-ring/50 focus-visible:ring-inset',
        status === 'queued' && 'opacity-50',
      )}
    >
      {quoted && quotedLabel && (
        <div className="mb-0.5 truncate border-l-2 border-border-strong pl-2 text-xs text-text-subtle">
          {quotedLabel}: {quoteText(quoted.body)}
        </div>
      )}
      <div className="flex items-center gap-2">
        <Identicon publicKey={msg.senderPeerId} size={20} />
        <span className={cn('text-sm font-medium', isOwn ? 'text-foreground' : 'text-primary')}>{senderDisplayName}</span>
        <span className="text-[10px] text-text-subtle">{formatTime(msg.timestamp)}</span>
        {restoredFromName && (
          <Tooltip content="The contact's copy of this message: none of your devices held it when the conversation was restored">
            <span className="text-[10px] text-text-subtle">restored from {restoredFromName}</span>
          </Tooltip>
        )}
        <span className="ml-auto flex items-center gap-0.5 opacity-0 transition-opacity group-hover:opacity-100 group-focus:opacity-100 focus-within:opacity-100 max-sm:opacity-100">
          <IconButton label="React to message" size="icon-xs" onClick={() => onToggleEmoji(id)}>
            <Smile />
          </IconButton>
          <IconButton label="Reply to message" size="icon-xs" onClick={() => onReply(msg)}>
            <Reply />
          </IconButton>
          {isOwn && msg.messageType !== 'file-offer' && !msg.unopened && (
            <IconButton label="Edit message" size="icon-xs" onClick={() => onStartEdit(msg)}>
              <Pencil />
            </IconButton>
          )}
          <IconButton label="Delete message" size="icon-xs" onClick={() => onToggleDeleteMenu(id)}>
            <Trash2 />
          </IconButton>
        </span>
      </div>
      <div className="pl-7 text-sm text-foreground">
        {editingId === id ? (
          <EditForm id={id} editInput={editInput ?? ''} onChangeEdit={onChangeEdit} onSaveEdit={onSaveEdit} onCancelEdit={onCancelEdit} />
        ) : msg.unopened ? (
          <span className="text-text-subtle italic">{msg.body}</span>
        ) : (
          <>
            <RichText text={msg.body} />
            {msg.edited && <EditedMarker editedAt={msg.editedAt} />}
            <MessageLinks text={msg.body} />
          </>
        )}
        {status && (
          <div className="mt-0.5 flex items-center gap-1">
            <MessageStatusGlyph status={status} />
            {status === 'failed' && onRetry && (
              <IconButton label="Retry sending message" size="icon-xs" onClick={() => onRetry(id)}>
                <RotateCw />
              </IconButton>
            )}
          </div>
        )}
        {emojiPickerFor === id && (
          <div className="mt-1 flex gap-1">
            {reactionEmoji.map((emoji) => (
              <Button key={emoji} variant="ghost" size="icon-xs" aria-label={`React with ${emoji}`} onClick={() => onReact(id, emoji)}>
                {emoji}
              </Button>
            ))}
          </div>
        )}
        {deleteMenuFor === id && (
          <div className="mt-1 flex gap-1">
            <Button variant="outline" size="xs" onClick={() => onDeleteForMe(id)}>
              Delete for me
            </Button>
            {isOwn && (
              <Tooltip content="Removes this message on both sides">
                <Button variant="destructive" size="xs" onClick={() => onDeleteForEveryone(id)}>
                  Delete for everyone
                </Button>
              </Tooltip>
            )}
          </div>
        )}
        {reactions.length > 0 && (
          <div className="mt-1 flex flex-wrap gap-1">
            {reactions.map(([emoji, peers]) => {
              const list = Array.from(peers);
              const mine = list.includes(localPeerId);
              return (
                <button
                  key={emoji}
                  type="button"
                  aria-label={`${emoji} reaction (${list.length})`}
                  aria-pressed={mine}
                  onClick={() => onReact(id, emoji)}
                  className={cn(
                    'inline-flex items-center gap-1 rounded-full border px-1.5 text-xs',
                    mine ? 'border-primary/50 bg-primary/15' : 'border-border-subtle bg-surface-2',
                  )}
                >
                  <span>{emoji}</span>
                  <span className="text-text-subtle">{list.length}</span>
                </button>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}

// Rows get the view's editing, picker and menu ids; only the rows those ids
// name (now or before) redraw when they move, and the edit text matters only
// to the row being edited.
const ROW_SCOPED = new Set(['editingId', 'editInput', 'emojiPickerFor', 'deleteMenuFor']);

export function sameRowProps(prev, next) {
  for (const key of new Set([...Object.keys(prev), ...Object.keys(next)])) {
    if (!ROW_SCOPED.has(key) && prev[key] !== next[key]) return false;
  }
  const id = next.msg?.id;
  const editing = next.editingId === id;
  if ((prev.editingId === id) !== editing) return false;
  if (editing && prev.editInput !== next.editInput) return false;
  if ((prev.emojiPickerFor === id) !== (next.emojiPickerFor === id)) return false;
  return (prev.deleteMenuFor === id) === (next.deleteMenuFor === id);
}

export const MessageRow = memo(MessageRowView, sameRowProps);
