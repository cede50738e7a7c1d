import { useEffect, useRef } from 'react';
import Globe from 'globe.gl';
import * as THREE from 'three';
// Bundled with the application: drawing the globe fetches nothing from outside.
import earthTexture from 'globe-texture/earth-blue-marble.jpg';
import { atomRings, deriveGlobeData, easeOutCubic, eastwardTurn } from './globe-data.js';

const markerStyleId = 'globe-marker-styles';
const flyMs = 1300;

function ensureMarkerStyles() {
  if (document.getElementById(markerStyleId)) return;
  const style = document.createElement('style');
  style.id = markerStyleId;
  style.textContent = `@keyframes globe-pulse {
  0%, 100% { box-shadow: 0 0 4px #3b82f688; }
  50% { box-shadow: 0 0 10px #3b82f6cc, 0 0 20px #3b82f644; }
}`;
  document.head.appendChild(style);
}

// Turns the surface texture into its luma.
function greyscale(material) {
  try {
    material.onBeforeCompile = (shader) => {
      shader.fragmentShader = shader.fragmentShader.replace(
        '#include <map_fragment>',
        `#include <map_fragment>
  diffuseColor.rgb = vec3(dot(diffuseColor.rgb, vec3(0.299, 0.587, 0.114)));`,
      );
    };
    material.needsUpdate = true;
  } catch {
    /* a material that cannot be changed keeps its colours */
  }
}

function markerElement(marker, actions) {
  const el = document.createElement('div');
  el.style.position = 'relative';
  el.style.pointerEvents = 'auto';
  el.style.cursor = 'pointer';
  const shape = document.createElement('div');
  if (marker.kind === 'server') {
    Object.assign(shape.style, {
      width: '0',
      height: '0',
      borderLeft: '6px solid transparent',
      borderRight: '6px solid transparent',
      borderBottom: '10px solid var(--status-success)',
      filter: 'drop-shadow(0 0 4px var(--status-success))',
    });
  } else {
    Object.assign(shape.style, {
      width: '8px',
      height: '8px',
      borderRadius: '50%',
      background: '#3b82f6',
      border: '1px solid #2563eb',
      boxSizing: 'border-box',
      animation: 'globe-pulse 2s infinite',
    });
  }
  const label = document.createElement('div');
  label.textContent = marker.label;
  Object.assign(label.style, {
    position: 'absolute',
    bottom: 'calc(100% + 6px)',
    left: '50%',
    transform: 'translateX(-50%)',
    whiteSpace: 'nowrap',
    font: '11px ui-monospace, monospace',
    color: '#e2e8f0',
    background: '#1e293b',
    border: '1px solid #334155',
    borderRadius: '4px',
    padding: '2px 6px',
    opacity: '0',
    transition: 'opacity 0.15s',
    pointerEvents: 'none',
  });
  el.append(shape, label);
  el.addEventListener('pointerenter', () => { label.style.opacity = '1'; });
  el.addEventListener('pointerleave', () => { label.style.opacity = '0'; });
  el.addEventListener('click', () => {
    if (marker.kind === 'server') actions.current.onSelectNode?.(marker.target);
    else actions.current.onSelectPeer?.(marker.target);
  });
  return el;
}

// Electrons circling a node: one ring object per twelve peers.
function buildAtom(atom, globeRadius) {
  const group = new THREE.Group();
  const electrons = [];
  const ringMaterial = new THREE.LineBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0.1 });
  const electronMaterial = new THREE.MeshBasicMaterial({ color: 0xffffff });
  const electronGeometry = new THREE.SphereGeometry(globeRadius * 0.0035, 8, 8);
  for (const ring of atomRings(atom.peerCount, atom.seed)) {
    const radius = globeRadius * ring.radius;
    const u = new THREE.Vector3(1, 0, 0);
    const v = new THREE.Vector3(0, Math.cos(ring.tilt), Math.sin(ring.tilt));
    const points = [];
    for (let i = 0; i < 65; i += 1) {
      const a = (i / 64) * Math.PI * 2;
      points.push(u.clone().multiplyScalar(Math.cos(a) * radius).add(v.clone().multiplyScalar(Math.sin(a) * radius)));
    }
    group.add(new THREE.Line(new THREE.BufferGeometry().setFromPoints(points), ringMaterial));
    for (const start of ring.startAngles) {
      const mesh = new THREE.Mesh(electronGeometry, electronMaterial);
      group.add(mesh);
      electrons.push({ mesh, start, speed: ring.speed, radius, u, v });
    }
  }
  return { group, electrons };
}

export default function GlobeView({ topology, localPeerId, onSelectPeer, onSelectNode, autoRotate = false }) {
  const container = useRef(null);
  const globeRef = useRef(null);
  const atomsRef = useRef(new Map());
  const flownRef = useRef(false);
  const actions = useRef({ onSelectPeer, onSelectNode });
  actions.current = { onSelectPeer, onSelectNode };

  useEffect(() => {
    const el = container.current;
    if (!el) return undefined;
    ensureMarkerStyles();
    const globe = new Globe(el)
      .backgroundColor('rgba(0,0,0,0)')
      .globeImageUrl(earthTexture)
      .showAtmosphere(true)
      .atmosphereColor('#334155')
      .atmosphereAltitude(0.15)
      .width(el.clientWidth)
      .height(el.clientHeight);
    greyscale(globe.globeMaterial());
    const controls = globe.controls();
    controls.autoRotate = autoRotate;
    controls.autoRotateSpeed = 0.35;
    controls.enableDamping = true;
    globe
      .htmlAltitude(0.01)
      .htmlElement((m) => markerElement(m, actions))
      .arcColor(() => ['#f59e0b88', '#f59e0b88'])
      .arcDashLength(0.4)
      .arcDashGap(0.2)
      .arcDashAnimateTime(2000)
      .arcStroke(0.5)
      .customLayerLabel(() => 'peer')
      .customThreeObject((atom) => {
        let entry = atomsRef.current.get(atom.id);
        if (!entry) {
          entry = buildAtom(atom, globe.getGlobeRadius());
          atomsRef.current.set(atom.id, entry);
        }
        return entry.group;
      })
      .customThreeObjectUpdate((obj, atom) => {
        const p = globe.getCoords(atom.lat, atom.lng, 0.008);
        obj.position.set(p.x, p.y, p.z);
        obj.lookAt(p.x * 2, p.y * 2, p.z * 2);
      });
    globeRef.current = globe;

    const startedAt = performance.now();
    let frame = 0;
    const tick = () => {
      const seconds = (performance.now() - startedAt) / 1000;
      for (const { electrons } of atomsRef.current.values()) {
        for (const e of electrons) {
          const a = e.start + seconds * e.speed;
          e.mesh.position
            .copy(e.u)
            .multiplyScalar(Math.cos(a) * e.radius)
            .addScaledVector(e.v, Math.sin(a) * e.radius);
        }
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);

    const observer = new ResizeObserver(() => globe.width(el.clientWidth).height(el.clientHeight));
    observer.observe(el);

    return () => {
      cancelAnimationFrame(frame);
      cancelAnimationFrame(globe.__flyFrame ?? 0);
      observer.disconnect();
      atomsRef.current.clear();
      globeRef.current = null;
      globe._destructor?.();
      el.replaceChildren();
    };
  }, []);

  useEffect(() => {
    const controls = globeRef.current?.controls();
    if (controls) controls.autoRotate = autoRotate;
  }, [autoRotate]);

  useEffect(() => {
    const globe = globeRef.current;
    if (!globe) return;
    const { markers, arcs, atoms, focus } = deriveGlobeData(topology, localPeerId);
    const ids = new Set(atoms.map((a) => a.id));
    for (const id of atomsRef.current.keys()) if (!ids.has(id)) atomsRef.current.delete(id);
    globe.htmlElementsData(markers).arcsData(arcs).customLayerData(atoms);
    if (focus && !flownRef.current) {
      flownRef.current = true;
      const from = globe.pointOfView();
      const start = { lat: from.lat ?? 0, lng: from.lng ?? 0, altitude: from.altitude ?? 0.9 };
      const turn = eastwardTurn(start.lng, focus.lng);
      const began = performance.now();
      const step = () => {
        const t = Math.min(1, (performance.now() - began) / flyMs);
        const k = easeOutCubic(t);
        if (t >= 1) {
          globe.pointOfView({ lat: focus.lat, lng: focus.lng, altitude: 0.8 });
          return;
        }
        globe.pointOfView({
          lat: start.lat + (focus.lat - start.lat) * k,
          lng: start.lng + turn * k,
          altitude: start.altitude + (0.8 - start.altitude) * k,
        });
        globe.__flyFrame = requestAnimationFrame(step);
      };
      globe.__flyFrame = requestAnimationFrame(step);
    }
  }, [topology, localPeerId]);

  return (
    <div
      ref={container}
      role="img"
      aria-label="Network topology globe showing connected nodes and peers"
      className="h-full min-h-[400px] w-full"
    />
  );
}
