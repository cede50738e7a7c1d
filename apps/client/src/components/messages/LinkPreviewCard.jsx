import { useEffect, useState } from 'react';
import { Eye, EyeOff, Loader2 } from 'lucide-react';
import { useSession } from '../app/AppProvider.jsx';
import { useStoreVersion } from '../app/use-store-version.js';
import { Button } from '../ui/button.jsx';
import { Tooltip } from '../ui/tooltip.jsx';
import { cn } from '../ui/cn.js';
import { hostOf } from '../../lib/previews/links.js';

// Only an image inlined by the native fetch is drawn: an address would make
// the page itself load from the linked site.
function inlinedImage(value) {
  return typeof value === 'string' && value.startsWith('data:image/') ? value : null;
}

// The preview of one link in a message. Nothing is fetched until the user
// reveals this card or allows remote content; then the native fetch fills
// the shared cache, and a failed or empty preview says that it could not be
// loaded.
export function LinkPreviewCard({ url }) {
  const { linkPreviews, remoteContent } = useSession();
  useStoreVersion(remoteContent);
  useStoreVersion(linkPreviews);
  const [revealed, setRevealed] = useState(false);
  const allowed = revealed || remoteContent.isRemoteContentAllowed();

  useEffect(() => {
    if (allowed) linkPreviews.requestLinkPreview(url);
  }, [allowed, url, linkPreviews]);

  const entry = allowed ? linkPreviews.getLinkPreview(url) : undefined;
  const data = entry?.data;
  useEffect(() => {
    if (data) linkPreviews.markShown(url);
  });

  if (!allowed) {
    const host = hostOf(url);
    return (
      <Tooltip content={`Show a preview of this link — fetches ${host}`}>
        <Button variant="ghost" size="xs" aria-label={`Show link preview (fetches ${host})`} onClick={() => setRevealed(true)} className="self-start">
          <Eye className="size-3" aria-hidden="true" />
          Show preview
        </Button>
      </Tooltip>
    );
  }
  if (!data) {
    // A fetch that failed, or a page with nothing to show, says so where the
    // button was; one under way says that it is.
    const host = hostOf(url);
    const text = entry?.error ? `Preview of ${host} could not be loaded` : `Loading preview of ${host}…`;
    return (
      <p role="status" className={cn('flex items-center gap-1 self-start text-[11px]', entry?.error ? 'text-text-subtle' : 'text-text-subtle/80')}>
        {entry?.error ? <EyeOff className="size-3" aria-hidden="true" /> : <Loader2 className="size-3 animate-spin" aria-hidden="true" />}
        {text}
      </p>
    );
  }

  const image = inlinedImage(data.imageDataUrl);
  return (
    <a
      href={url}
      target="_blank"
      rel="noopener noreferrer"
      className="flex w-full max-w-[28rem] overflow-hidden rounded-lg border border-border-subtle bg-surface-1 transition-colors hover:bg-surface-2"
    >
      {image && <img src={image} alt="" className="size-20 shrink-0 object-cover" />}
      <span className="flex min-w-0 flex-col justify-center gap-0.5 px-3 py-2">
        {data.title && <span className="truncate text-sm font-medium text-foreground">{data.title}</span>}
        {data.description && <span className="line-clamp-2 text-xs text-text-subtle">{data.description}</span>}
        <span className="truncate text-[11px] text-text-subtle">{data.siteName || hostOf(url)}</span>
      </span>
    </a>
  );
}
