import { useEffect, useRef } from 'react';
import Globe from 'globe.gl';
import * as THREE from 'three';
// Bundled with the application: drawing the globe fetches nothing from outside.
import earthTexture from 'globe-texture/earth-blue-marble.jpg';
import { atomRings, deriveGlobeData, easeOutCubic, eastwardTurn } from './globe-data.js';
import { createFramePacer } from './frame-pacer.js';
import { isSoftwareRenderer, watchPage, webglRendererName } from './draw-conditions.js';

const markerStyleId = 'globe-marker-styles';
const flyMs = 1300;
// How long the globe keeps drawing after a change: longer than its build-in
// (1.2 s) and data transitions (1 s), which advance only on drawn frames.
const settleMs = 1500;
// After a pointer move: long enough for the hover check, which runs at most
// every 50 ms of drawn frames.
const pointerMs = 100;
// The longest step of the animations between two drawn frames: after a hidden
// spell they go on from where they were.
const maxStepMs = 250;

function ensureMarkerStyles() {
  if (document.getElementById(markerStyleId)) return;
  const style = document.createElement('style');
  style.id = markerStyleId;
  // A still globe (data-still on its element) keeps the local peer from pulsing too.
  style.textContent = `@keyframes globe-pulse {
  0%, 100% { box-shadow: 0 0 4px #3b82f688; }
  50% { box-shadow: 0 0 10px #3b82f6cc, 0 0 20px #3b82f644; }
}
.globe-local-peer { animation: globe-pulse 2s infinite; }
[data-still] .globe-local-peer { animation: none; }`;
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
    shape.className = 'globe-local-peer';
    Object.assign(shape.style, {
      width: '8px',
      height: '8px',
      borderRadius: '50%',
      background: '#3b82f6',
      border: '1px solid #2563eb',
      boxSizing: 'border-box',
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

function placeElectrons(atoms, seconds) {
  for (const { electrons } of atoms.values()) {
    for (const e of electrons) {
      const a = e.start + seconds * e.speed;
      e.mesh.position
        .copy(e.u)
        .multiplyScalar(Math.cos(a) * e.radius)
        .addScaledVector(e.v, Math.sin(a) * e.radius);
    }
  }
}

// The arcs' dashes flow by a uniform that three-globe's own ticker advances;
// that ticker stands still with the globe's loop paused, so the view moves it.
function flowDashes(scene, ms) {
  scene.traverse((obj) => {
    const shift = obj.material?.uniforms?.dashTranslate;
    if (obj.__dashAnimateStep && shift) shift.value = (shift.value + (obj.__dashAnimateStep * ms) / 1000) % 1e9;
  });
}

// `software`: the renderer is known beforehand to rasterise on the CPU.
export default function GlobeView({ topology, localPeerId, onSelectPeer, onSelectNode, autoRotate = false, software: softwareKnown = false }) {
  const container = useRef(null);
  const viewRef = useRef(null);
  const flownRef = useRef(false);
  const actions = useRef({ onSelectPeer, onSelectNode });
  actions.current = { onSelectPeer, onSelectNode };
  const autoRotateRef = useRef(autoRotate);
  autoRotateRef.current = autoRotate;

  useEffect(() => {
    const el = container.current;
    if (!el) return undefined;
    ensureMarkerStyles();
    let page;
    const watch = watchPage({
      window,
      document,
      onChange: (now) => {
        page = now;
        view.update();
      },
    });
    page = watch.current();

    const atoms = new Map();
    // A still globe has no build-in: its tweens run on the clock, and on a
    // renderer whose first frame takes seconds (shaders compiled on the CPU)
    // the frames after a change would end before the globe had grown.
    const globe = new Globe(el, { animateIn: !page.reducedMotion && !softwareKnown })
      .backgroundColor('rgba(0,0,0,0)')
      .globeImageUrl(earthTexture)
      .showAtmosphere(true)
      .atmosphereColor('#334155')
      .atmosphereAltitude(0.15)
      .width(el.clientWidth)
      .height(el.clientHeight);
    // globe.gl draws on every animation frame by itself. Paused, it draws only
    // when the pacer asks: resumeAnimation draws a frame at once, and
    // pauseAnimation drops the next one it asks for.
    globe.pauseAnimation();
    greyscale(globe.globeMaterial());
    // On a renderer that rasterises on the CPU each frame costs about a tenth
    // of a second: the globe stands still there as under reduced motion.
    const software = softwareKnown || isSoftwareRenderer(webglRendererName(globe.renderer().getContext()));
    const controls = globe.controls();
    controls.autoRotateSpeed = 0.35;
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
        let entry = atoms.get(atom.id);
        if (!entry) {
          entry = buildAtom(atom, globe.getGlobeRadius());
          atoms.set(atom.id, entry);
        }
        return entry.group;
      })
      .customThreeObjectUpdate((obj, atom) => {
        const p = globe.getCoords(atom.lat, atom.lng, 0.008);
        obj.position.set(p.x, p.y, p.z);
        obj.lookAt(p.x * 2, p.y * 2, p.z * 2);
      });

    let motionMs = 0;
    let lastDrawn = null;
    const view = {
      globe,
      atoms,
      still: false,
      // Something on the globe moves by itself: electrons or flowing dashes.
      lively: false,
      flight: null,
      pacer: createFramePacer({
        requestFrame: (fn) => window.requestAnimationFrame(fn),
        cancelFrame: (id) => window.cancelAnimationFrame(id),
        now: () => performance.now(),
        draw(time) {
          const step = lastDrawn === null ? 0 : Math.min(maxStepMs, time - lastDrawn);
          lastDrawn = time;
          if (!view.still) {
            motionMs += step;
            flowDashes(globe.scene(), step);
          }
          placeElectrons(atoms, motionMs / 1000);
          view.fly(time);
          globe.resumeAnimation();
          globe.pauseAnimation();
        },
      }),
      // Moves the camera along the flight to the focus, if there is one.
      fly(time) {
        const f = view.flight;
        if (!f) return;
        f.began ??= time;
        const t = view.still ? 1 : Math.min(1, (time - f.began) / flyMs);
        const k = easeOutCubic(t);
        globe.pointOfView(
          t >= 1
            ? { lat: f.to.lat, lng: f.to.lng, altitude: 0.8 }
            : { lat: f.from.lat + (f.to.lat - f.from.lat) * k, lng: f.from.lng + f.turn * k, altitude: f.from.altitude + (0.8 - f.from.altitude) * k },
        );
        if (t >= 1) {
          view.flight = null;
          view.update();
        }
      },
      update() {
        view.still = page.reducedMotion || software;
        el.toggleAttribute('data-still', view.still);
        // Still, a change of the data is drawn where it ends, in one frame.
        const transitionMs = view.still ? 0 : 1000;
        globe.htmlTransitionDuration(transitionMs).arcsTransitionDuration(transitionMs);
        controls.autoRotate = autoRotateRef.current && !view.still;
        controls.enableDamping = !view.still;
        view.pacer.setVisible(page.visible);
        view.pacer.setMoving(!view.still && (controls.autoRotate || view.lively || !!view.flight));
      },
    };
    viewRef.current = view;
    view.update();

    globe.onGlobeReady(() => view.pacer.wake(settleMs));
    controls.addEventListener('change', () => view.pacer.wake());
    const onPointer = () => view.pacer.wake(pointerMs);
    el.addEventListener('pointermove', onPointer);
    el.addEventListener('wheel', onPointer, { passive: true });
    const observer = new ResizeObserver(() => {
      globe.width(el.clientWidth).height(el.clientHeight);
      view.pacer.wake();
    });
    observer.observe(el);

    return () => {
      view.pacer.dispose();
      watch.stop();
      el.removeEventListener('pointermove', onPointer);
      el.removeEventListener('wheel', onPointer);
      observer.disconnect();
      atoms.clear();
      viewRef.current = null;
      globe._destructor?.();
      // The page keeps a WebGL context until it is lost or collected, and
      // the engine holds only so many: each globe gives its own back.
      const renderer = globe.renderer();
      renderer.dispose();
      renderer.forceContextLoss();
      el.replaceChildren();
    };
  }, []);

  useEffect(() => {
    viewRef.current?.update();
  }, [autoRotate]);

  useEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    const { globe, atoms: built } = view;
    const { markers, arcs, atoms, focus } = deriveGlobeData(topology, localPeerId);
    const ids = new Set(atoms.map((a) => a.id));
    for (const id of built.keys()) if (!ids.has(id)) built.delete(id);
    globe.htmlElementsData(markers).arcsData(arcs).customLayerData(atoms);
    view.lively = arcs.length > 0 || atoms.some((a) => a.peerCount >= 1);
    if (focus && !flownRef.current) {
      flownRef.current = true;
      const from = globe.pointOfView();
      const start = { lat: from.lat ?? 0, lng: from.lng ?? 0, altitude: from.altitude ?? 0.9 };
      view.flight = { from: start, to: focus, turn: eastwardTurn(start.lng, focus.lng), began: null };
    }
    view.update();
    view.pacer.wake(settleMs);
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
