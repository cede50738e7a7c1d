import { lazy, Suspense } from 'react';
import { ErrorBoundary } from '../app/ErrorBoundary.jsx';

// The globe and its kits load on first use, in their own chunks.
const GlobeView = lazy(() => import('./GlobeView.jsx'));

export function NetworkGlobe({ topology, localPeerId, onSelectPeer, onSelectNode, autoRotate = false }) {
  return (
    <div className="h-full w-full">
      <ErrorBoundary label="network map" fallback={null}>
        <Suspense fallback={null}>
          <GlobeView
            topology={topology}
            localPeerId={localPeerId}
            onSelectPeer={onSelectPeer}
            onSelectNode={onSelectNode}
            autoRotate={autoRotate}
          />
        </Suspense>
      </ErrorBoundary>
    </div>
  );
}
