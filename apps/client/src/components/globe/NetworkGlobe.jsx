import { lazy, Suspense, useMemo } from 'react';
import { ErrorBoundary } from '../app/ErrorBoundary.jsx';
import { globeRenderer, isSoftwareRenderer } from './draw-conditions.js';
import { GlobeStill } from './GlobeStill.jsx';

// The globe and its kits load on first use, in their own chunks.
const GlobeView = lazy(() => import('./GlobeView.jsx'));

// Where the web view refuses WebGL, or the globe fails, the network shows as
// a still picture with the node list instead of a blank pane.
export function NetworkGlobe({ topology, localPeerId, onSelectPeer, onSelectNode, autoRotate = false }) {
  const renderer = useMemo(() => globeRenderer(document), []);
  const still = <GlobeStill topology={topology} onSelectNode={onSelectNode} />;
  if (renderer === null) return <div className="h-full w-full">{still}</div>;
  return (
    <div className="h-full w-full">
      <ErrorBoundary label="network map" fallback={still}>
        <Suspense fallback={null}>
          <GlobeView
            topology={topology}
            localPeerId={localPeerId}
            onSelectPeer={onSelectPeer}
            onSelectNode={onSelectNode}
            autoRotate={autoRotate}
            software={isSoftwareRenderer(renderer)}
          />
        </Suspense>
      </ErrorBoundary>
    </div>
  );
}
