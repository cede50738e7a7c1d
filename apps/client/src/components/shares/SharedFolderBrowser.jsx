import { useEffect, useMemo, useRef, useState } from 'react';
import { ArrowLeft, ChevronDown, ChevronRight, Download, Eye, File, FileAudio, FileText, Folder, Image, LoaderCircle, X } from 'lucide-react';
import { useSession } from '../app/AppProvider.jsx';
import { useStoreVersion } from '../app/use-store-version.js';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { fileKind } from '../../lib/files/share-kinds.js';
import { transferWith } from '../../lib/files/transfer-rules.js';
import { Button } from '../ui/button.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { Tooltip } from '../ui/tooltip.jsx';
import { MarkdownDocument } from './MarkdownDocument.jsx';
import { formatBytes } from '../messages/format.js';
import { TransferProgress } from '../conversation/TransferProgress.jsx';
import { SavedFileLine } from '../conversation/SavedFileLine.jsx';
import { transferNotice } from '../conversation/transfer-notice.js';

const childPath = (parent, name) => (parent === '' ? name : `${parent}/${name}`);
const kindIcon = { image: Image, audio: FileAudio, text: FileText, markdown: FileText, other: File };

function Loading({ indent, children = ' loading…' }) {
  return (
    <div className="flex items-center text-xs text-text-subtle" style={indent === undefined ? undefined : { paddingLeft: indent }}>
      <LoaderCircle className="size-3.5 animate-spin" aria-hidden="true" />
      {children}
    </div>
  );
}

// A download asked for here, where it was asked: waiting for the owner's
// offer, then the transfer's progress and where it was saved, or why not.
function PullState({ tree, shareId, path, indent }) {
  const pull = tree.peerShares.getPull(tree.peerId, shareId, path);
  if (!pull) return null;
  const style = { paddingLeft: indent };
  if (pull.asked) return <Loading indent={indent}>{` asking ${tree.peerName} for it…`}</Loading>;
  if (pull.error) return <p role="alert" className="text-[11px] text-danger" style={style}>{`Download failed: ${pull.error}`}</p>;
  if (pull.refused) return <p role="alert" className="text-[11px] text-danger" style={style}>{transferNotice(pull.refused, tree.peerName, { accepting: true })}</p>;
  const transfer = transferWith(tree.transfers, tree.peerId, pull.fileId);
  if (!transfer) return null;
  return (
    <div className="pr-2" style={style} data-testid="pull-state">
      <TransferProgress transfer={transfer} peerName={tree.peerName} />
      <SavedFileLine transfer={transfer} />
    </div>
  );
}

function ShareTreeFile({ tree, shareId, entry, path, depth, onView, onDownload }) {
  const kind = fileKind(entry.name);
  const Icon = kindIcon[kind];
  return (
    <>
      <div className="flex items-center gap-1.5 py-0.5 pr-2 text-xs" style={{ paddingLeft: depth * 14 + 18 }}>
        <Icon className="size-3.5 shrink-0 text-text-subtle" aria-hidden="true" />
        <span className="min-w-0 flex-1 truncate" title={entry.name}>
          {entry.name}
        </span>
        <span className="shrink-0 text-text-subtle">{formatBytes(entry.size)}</span>
        {kind !== 'other' && (
          <IconButton label={`View ${entry.name}`} size="icon-xs" onClick={() => onView(path, entry.name, kind)}>
            <Eye />
          </IconButton>
        )}
        <IconButton label={`Download ${entry.name}`} size="icon-xs" onClick={() => onDownload(path, entry.name)}>
          <Download />
        </IconButton>
      </div>
      <PullState tree={tree} shareId={shareId} path={path} indent={depth * 14 + 18} />
    </>
  );
}

function ShareTreeListing({ tree, shareId, path, depth }) {
  const { peerShares, peerId, browse } = tree;
  const result = peerShares.getBrowseResult(peerId, shareId, path);
  useEffect(() => {
    if (!result) browse(shareId, path);
  }, [result, browse, shareId, path]);
  const indent = depth * 14 + 18;
  if (!result) return <Loading indent={indent} />;
  if (result.error) {
    return (
      <p className="text-xs text-danger" style={{ paddingLeft: indent }}>
        {result.error}
      </p>
    );
  }
  const omitted = result.omitted > 0 ? (
    <p className="text-xs text-text-subtle italic" style={{ paddingLeft: indent }}>
      {omittedText(result.omitted)}
    </p>
  ) : null;
  if (result.entries.length === 0) {
    return (
      omitted ?? (
        <p className="text-xs text-text-subtle italic" style={{ paddingLeft: indent }}>
          empty
        </p>
      )
    );
  }
  const rows = result.entries.map((entry) =>
    entry.isDir ? (
      <ShareTreeDirectory key={entry.name} tree={tree} shareId={shareId} name={entry.name} path={childPath(path, entry.name)} depth={depth} />
    ) : (
      <ShareTreeFile
        key={entry.name}
        tree={tree}
        shareId={shareId}
        entry={entry}
        path={childPath(path, entry.name)}
        depth={depth}
        onView={(p, name, kind) => tree.view(shareId, p, name, kind)}
        onDownload={(p, name) => tree.download(shareId, p, name)}
      />
    ),
  );
  return (
    <>
      {rows}
      {omitted}
    </>
  );
}

// A folder too large for one answer is listed in part: the owner says how
// many entries it left out.
export function omittedText(count) {
  return `${count.toLocaleString('en-US')} more ${count === 1 ? 'entry' : 'entries'} not listed — the folder is too large to show in full`;
}

function ShareTreeDirectory({ tree, shareId, name, path, depth, startOpen = false }) {
  const [open, setOpen] = useState(startOpen);
  const Chevron = open ? ChevronDown : ChevronRight;
  return (
    <>
      <button
        type="button"
        aria-label={`${open ? 'Collapse' : 'Expand'} ${name}`}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-1.5 py-0.5 pr-2 text-left text-xs hover:bg-surface-2"
        style={{ paddingLeft: depth * 14 + 4 }}
      >
        <Chevron className="size-3.5 shrink-0 text-text-subtle" aria-hidden="true" />
        <Folder className="size-3.5 shrink-0 text-primary" aria-hidden="true" />
        <span className="min-w-0 truncate" title={name}>
          {name}
        </span>
      </button>
      {open && <ShareTreeListing tree={tree} shareId={shareId} path={path} depth={depth + 1} />}
    </>
  );
}

function ViewerHeader({ name, onBack, onDownload }) {
  return (
    <div className="flex items-center gap-2 border-b border-border-subtle px-2 py-1">
      <Tooltip content="Back to files">
        <Button variant="ghost" size="xs" onClick={onBack}>
          <ArrowLeft aria-hidden="true" /> files
        </Button>
      </Tooltip>
      <span className="min-w-0 flex-1 truncate text-center text-xs font-medium">{name}</span>
      <IconButton label={`Download ${name}`} size="icon-xs" onClick={onDownload}>
        <Download />
      </IconButton>
    </div>
  );
}

function ShareTextViewer({ viewer, preview, onBack, onDownload }) {
  let body;
  if (!preview || preview.loading) body = <Loading />;
  else if (preview.error) body = <p className="text-xs text-danger">{preview.error}</p>;
  else {
    body = (
      <>
        {viewer.kind === 'markdown' ? (
          <MarkdownDocument text={preview.content} />
        ) : (
          <pre className="font-mono text-xs break-words whitespace-pre-wrap">{preview.content}</pre>
        )}
        {preview.truncated && (
          <p className="mt-3 border-t border-border-subtle pt-2 text-xs text-text-subtle">Preview truncated — download the file to see the rest.</p>
        )}
      </>
    );
  }
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <ViewerHeader name={viewer.name} onBack={onBack} onDownload={onDownload} />
      <div className="min-h-0 flex-1 overflow-auto p-3">{body}</div>
    </div>
  );
}

function ShareMediaViewer({ viewer, preview, peerShares, peerId, onBack, onDownload }) {
  const { shareId, path } = viewer;
  // Going back, or the viewer going away, lets the preview's blob go.
  useEffect(() => () => peerShares.releaseMediaPreview(peerId, shareId, path), [peerShares, peerId, shareId, path]);
  let body;
  if (!preview || preview.loading) {
    const progress = preview?.total > 0 ? ` ${formatBytes(preview.received)} / ${formatBytes(preview.total)}` : '…';
    body = <Loading>{`loading${progress}`}</Loading>;
  } else if (preview.error) body = <p className="text-xs text-danger">{preview.error}</p>;
  else if (viewer.kind === 'image') body = <img src={preview.blobUrl} alt={viewer.name} className="max-h-full max-w-full object-contain" />;
  else body = <audio controls src={preview.blobUrl} className="w-full" />;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <ViewerHeader name={viewer.name} onBack={onBack} onDownload={onDownload} />
      <div className="flex min-h-0 flex-1 items-center justify-center overflow-auto p-3">{body}</div>
    </div>
  );
}

/**
 * The folders `peerId` shares with the user: a tree of its shares, with the
 * text, Markdown, image and audio viewers in its place. Escape closes it.
 */
export function SharedFolderBrowser({ peerId, peerName, onClose }) {
  const { peerShares } = useSession();
  const net = useNetwork();
  useStoreVersion(peerShares);
  const [viewer, setViewer] = useState(null);
  const latest = useRef(net);
  latest.current = net;
  const tree = useMemo(
    () => ({
      peerShares,
      peerId,
      peerName,
      transfers: net.fileTransfers,
      // Asked for once while its answer is awaited.
      browse(shareId, path) {
        if (!peerShares.isBrowseAsked(peerId, shareId, path)) latest.current.browseShare(peerId, shareId, path);
      },
      view(shareId, path, name, kind) {
        if (kind === 'image' || kind === 'audio') latest.current.viewShareFileBinary(peerId, shareId, path);
        else latest.current.viewShareFile(peerId, shareId, path);
        setViewer({ shareId, path, name, kind });
      },
      download: (shareId, path, name) => latest.current.pullShareFile(peerId, shareId, path, name),
    }),
    [peerShares, peerId, peerName, net.fileTransfers],
  );

  const shares = peerShares.getPeerShares(peerId);
  const withdrawn = peerShares.getWithdrawnShares(peerId);
  const back = () => setViewer(null);
  let body;
  if (viewer && (viewer.kind === 'image' || viewer.kind === 'audio')) {
    body = (
      <ShareMediaViewer
        key={`${viewer.shareId}\u0000${viewer.path}`}
        viewer={viewer}
        preview={peerShares.getMediaPreview(peerId, viewer.shareId, viewer.path)}
        peerShares={peerShares}
        peerId={peerId}
        onBack={back}
        onDownload={() => tree.download(viewer.shareId, viewer.path, viewer.name)}
      />
    );
  } else if (viewer) {
    body = (
      <ShareTextViewer
        viewer={viewer}
        preview={peerShares.getTextPreview(peerId, viewer.shareId, viewer.path)}
        onBack={back}
        onDownload={() => tree.download(viewer.shareId, viewer.path, viewer.name)}
      />
    );
  } else {
    // A folder listed before and no longer granted says so in its place.
    const gone = withdrawn.map((share) => (
      <p key={share.id} role="alert" className="px-3 py-0.5 text-xs text-danger">
        {`${share.label || 'a folder'} — ${share.why}`}
      </p>
    ));
    body =
      shares.length === 0 ? (
        <div className="py-2">
          {gone}
          <p className="p-3 text-sm text-text-subtle">{`${peerName} isn't sharing any folders with you.`}</p>
        </div>
      ) : (
        <div className="min-h-0 flex-1 overflow-y-auto py-1" data-testid="share-tree">
          {shares.map((share) => (
            <ShareTreeDirectory key={share.id} tree={tree} shareId={share.id} name={share.label} path="" depth={0} startOpen={shares.length === 1} />
          ))}
          {gone}
        </div>
      );
  }

  return (
    <section
      aria-label={`Shared folders from ${peerName}`}
      className="flex min-h-0 flex-1 flex-col"
      onKeyDown={(e) => {
        if (e.key === 'Escape') onClose();
      }}
    >
      <div className="flex items-center gap-2 border-b border-border-subtle px-3 py-2">
        <Folder className="size-4 text-primary" aria-hidden="true" />
        <h2 className="min-w-0 flex-1 truncate text-sm font-medium">{`${peerName}'s shared folders`}</h2>
        <IconButton label="Close" size="icon-xs" onClick={onClose}>
          <X />
        </IconButton>
      </div>
      {body}
    </section>
  );
}
