import { useState } from 'react';
import { Play } from 'lucide-react';
import { useSession } from '../app/AppProvider.jsx';
import { useStoreVersion } from '../app/use-store-version.js';
import { Tooltip } from '../ui/tooltip.jsx';
import { cn } from '../ui/cn.js';
import { videoService } from '../../lib/platform/video-service.js';

const box = 'relative aspect-video w-full max-w-[28rem] overflow-hidden rounded-lg bg-media';
const playerPermissions = 'accelerometer; clipboard-write; encrypted-media; gyroscope; picture-in-picture; web-share';

// The player of one video link: a placeholder until the user clicks it or
// allows remote content, then the video service's privacy-enhanced player in
// a frame (the only frame source the page's policy admits).
export function YouTubeEmbed({ videoId }) {
  const { remoteContent } = useSession();
  useStoreVersion(remoteContent);
  const [clicked, setClicked] = useState(false);
  const host = videoService.embedHost;

  if (clicked || remoteContent.isRemoteContentAllowed()) {
    return (
      <div className={box}>
        <iframe
          src={`https://${host}/embed/${encodeURIComponent(videoId)}?rel=0`}
          title="YouTube video player"
          allow={playerPermissions}
          allowFullScreen
          className="absolute inset-0 size-full border-0"
        />
      </div>
    );
  }
  return (
    <Tooltip content={`Load the video player — loads ${host}`}>
      <button
        type="button"
        aria-label={`Load YouTube video player (loads ${host})`}
        onClick={() => setClicked(true)}
        className={cn(box, 'flex flex-col items-center justify-center gap-2 text-xs text-white/80 outline-none focus-visible:ring-2 focus-visible:ring-ring/50')}
      >
        <span className="flex h-9 w-12 items-center justify-center rounded-lg bg-[#e62117] text-white">
          <Play className="size-[22px] fill-current" aria-hidden="true" />
        </span>
        YouTube video — click to load
      </button>
    </Tooltip>
  );
}
