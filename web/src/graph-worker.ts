// The graph worker: fetches the vault graph, turns it into compact arrays for the page, and lays
// graphs out with ForceAtlas2 in slices, sending positions after each slice. A layout stops by
// itself when the nodes barely move any more, or after its time budget; the page can pause it.
import iterate from 'graphology-layout-forceatlas2/iterate.js';
import { FULL_LAYOUT_MILLIS, FULL_SESSION, HOLD_LIMIT_MS, type FromWorker, type GraphData, type ToWorker, type Unresolved } from './graph/protocol';

declare const self: DedicatedWorkerGlobalScope;

const PPN = 10; // floats per node in the layout's node matrix
const PPE = 3; // floats per edge
const SLICE_MS = 24; // computing time between two position updates
const MAX_UNRESOLVED = 2000;

interface VaultRecord {
  id: string;
  title?: string;
  kind?: string;
  collection?: string | null;
}

interface VaultSnapshot {
  records?: VaultRecord[];
  edges?: { source: string; target: string; origin?: string; relation_type?: string }[];
  unresolved?: { source: string; target: string; reason: string; origin?: string }[];
  version: string;
  vault_id?: string;
  unchanged?: boolean;
}

function post(message: FromWorker, transfer: Transferable[] = []): void {
  self.postMessage(message, transfer);
}

async function load(version: string | null): Promise<void> {
  const url = version ? `/api/vault?version=${encodeURIComponent(version)}` : '/api/vault';
  let answer: Response;
  try {
    answer = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  } catch {
    post({ type: 'error', message: 'Could not reach Tessalin to read the graph.', status: 0 });
    return;
  }
  if (!answer.ok) {
    let message = `The graph could not be read (${answer.status}).`;
    try {
      message = ((await answer.json()) as { error?: string }).error ?? message;
    } catch {
      // Keep the general message.
    }
    post({ type: 'error', message, status: answer.status });
    return;
  }
  // Read whole and decoded in one call: the streaming text reader of `json()` took about twice as
  // long for an answer of tens of megabytes.
  const snapshot = JSON.parse(new TextDecoder().decode(await answer.arrayBuffer())) as VaultSnapshot;
  if (snapshot.unchanged) {
    post({ type: 'unchanged', version: snapshot.version });
    return;
  }
  const records = snapshot.records ?? [];
  const index = new Map<string, number>();
  const ids: string[] = [];
  const titles: string[] = [];
  const kinds: string[] = [];
  const collections: string[] = [];
  for (const record of records) {
    index.set(record.id, ids.length);
    ids.push(record.id);
    titles.push(record.title ?? record.id);
    kinds.push(record.kind ?? '');
    collections.push(record.collection ?? '');
  }
  const edges = snapshot.edges ?? [];
  const sources = new Uint32Array(edges.length);
  const targets = new Uint32Array(edges.length);
  const relation = new Uint8Array(edges.length);
  const relationTypes: string[] = [];
  let count = 0;
  for (const edge of edges) {
    const s = index.get(edge.source);
    const t = index.get(edge.target);
    if (s === undefined || t === undefined || s === t) continue;
    sources[count] = s;
    targets[count] = t;
    relation[count] = edge.origin === 'explicit_relation' ? 1 : 0;
    relationTypes.push(edge.relation_type ?? '');
    count++;
  }
  const unresolved: Unresolved[] = [];
  for (const entry of snapshot.unresolved ?? []) {
    if (unresolved.length >= MAX_UNRESOLVED) break;
    unresolved.push({ source: index.get(entry.source) ?? -1, target: entry.target, reason: entry.reason, relation: entry.origin === 'explicit_relation' });
  }
  const data: GraphData = {
    version: snapshot.version,
    vaultId: snapshot.vault_id ?? '',
    ids,
    titles,
    kinds,
    collections,
    sources: sources.slice(0, count),
    targets: targets.slice(0, count),
    relation: relation.slice(0, count),
    relationTypes,
    unresolved,
    unresolvedCount: snapshot.unresolved?.length ?? 0,
  };
  vaultId = data.vaultId;
  if (lastPlaces.size === 0) await restorePlaces(vaultId);
  const layoutMessage = fullLayout(data);
  post({ type: 'graph', data }, [data.sources.buffer, data.targets.buffer, data.relation.buffer]);
  startLayout(layoutMessage);
}

// Settled layouts are kept in this browser's storage per vault, so the graph opens in its known
// shape next time and only new records need places.
const STORE = 'layouts';
let vaultId = '';

function database(): Promise<IDBDatabase | null> {
  return new Promise((resolve) => {
    try {
      const request = indexedDB.open('tessalin-graph', 1);
      request.onupgradeneeded = () => request.result.createObjectStore(STORE);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => resolve(null);
    } catch {
      resolve(null);
    }
  });
}

async function restorePlaces(id: string): Promise<void> {
  const db = await database();
  if (!db) return;
  await new Promise<void>((resolve) => {
    const request = db.transaction(STORE, 'readonly').objectStore(STORE).get(id);
    request.onsuccess = () => {
      const saved = request.result as { ids: string[]; positions: Float32Array } | undefined;
      if (saved) saved.ids.forEach((node, i) => lastPlaces.set(node, [saved.positions[i * 2], saved.positions[i * 2 + 1]]));
      resolve();
    };
    request.onerror = () => resolve();
  });
  db.close();
}

async function savePlaces(ids: string[], positions: Float32Array): Promise<void> {
  if (!vaultId) return;
  const db = await database();
  if (!db) return;
  db.transaction(STORE, 'readwrite').objectStore(STORE).put({ ids, positions }, vaultId);
  db.close();
}

// Where the records of the whole vault stood when its layout last stopped, so that a changed
// vault is laid out again from there rather than from scratch.
const lastPlaces = new Map<string, [number, number]>();

function fullLayout(data: GraphData): Extract<ToWorker, { type: 'layout' }> {
  const n = data.ids.length;
  const positions = new Float32Array(n * 2);
  const spread = Math.sqrt(n) * 12;
  for (let i = 0; i < n; i++) {
    const known = lastPlaces.get(data.ids[i]);
    // A new record starts on a sunflower pattern: even density, no overlaps, deterministic.
    const angle = i * 2.399963;
    const radius = spread * Math.sqrt((i + 0.5) / n);
    positions[i * 2] = known ? known[0] : Math.cos(angle) * radius;
    positions[i * 2 + 1] = known ? known[1] : Math.sin(angle) * radius;
  }
  const masses = new Float32Array(n).fill(1);
  const edges = new Uint32Array(data.sources.length * 2);
  for (let e = 0; e < data.sources.length; e++) {
    edges[e * 2] = data.sources[e];
    edges[e * 2 + 1] = data.targets[e];
    masses[data.sources[e]]++;
    masses[data.targets[e]]++;
  }
  fullIds = data.ids;
  return { type: 'layout', session: FULL_SESSION, version: data.version, positions, edges, masses, maxMillis: FULL_LAYOUT_MILLIS };
}

let fullIds: string[] = [];

// One layout at a time; a new one replaces the old.
interface Layout {
  session: number;
  version: string;
  nodes: Float32Array;
  edges: Float32Array;
  settings: Record<string, unknown>;
  count: number;
  started: number;
  maxMillis: number;
  iterations: number;
  calm: number;
  paused: boolean;
  done: boolean;
  timer: number;
}

let layout: Layout | null = null;

// When the page asked the layout to hold (0 when it did not). Without a graphics card the
// browser renders a new drawing on the processor, and a layout computing meanwhile made that one
// frame, during which the page cannot respond, several times longer. The time held counts against
// the layout's budget, so a layout that ends by its budget settles no later for it.
let heldSince = 0;

function holding(): boolean {
  if (heldSince && performance.now() - heldSince > HOLD_LIMIT_MS) release();
  return heldSince !== 0;
}

function release(): void {
  if (!heldSince) return;
  heldSince = 0;
}

function settingsFor(count: number): Record<string, unknown> {
  return {
    linLogMode: false,
    outboundAttractionDistribution: false,
    adjustSizes: false,
    edgeWeightInfluence: 1,
    scalingRatio: 10,
    strongGravityMode: true,
    gravity: 0.05,
    slowDown: 1 + Math.log(Math.max(count, 1)),
    barnesHutOptimize: count > 1000,
    barnesHutTheta: 0.6,
  };
}

function startLayout(message: Extract<ToWorker, { type: 'layout' }>): void {
  if (layout) self.clearTimeout(layout.timer);
  const count = message.positions.length / 2;
  const nodes = new Float32Array(count * PPN);
  for (let i = 0; i < count; i++) {
    nodes[i * PPN] = message.positions[i * 2];
    nodes[i * PPN + 1] = message.positions[i * 2 + 1];
    nodes[i * PPN + 6] = message.masses[i] ?? 1;
    nodes[i * PPN + 7] = 1;
    nodes[i * PPN + 8] = 1;
  }
  const edgeCount = message.edges.length / 2;
  const edges = new Float32Array(edgeCount * PPE);
  for (let i = 0; i < edgeCount; i++) {
    edges[i * PPE] = message.edges[i * 2] * PPN;
    edges[i * PPE + 1] = message.edges[i * 2 + 1] * PPN;
    edges[i * PPE + 2] = 1;
  }
  layout = {
    session: message.session,
    version: message.version,
    nodes,
    edges,
    settings: settingsFor(count),
    count,
    started: performance.now(),
    maxMillis: message.maxMillis,
    iterations: 0,
    calm: 0,
    paused: false,
    done: count < 2,
    timer: 0,
  };
  if (layout.done) send(layout);
  else layout.timer = self.setTimeout(step, 0);
}

function send(current: Layout): void {
  const positions = new Float32Array(current.count * 2);
  for (let i = 0; i < current.count; i++) {
    positions[i * 2] = current.nodes[i * PPN];
    positions[i * 2 + 1] = current.nodes[i * PPN + 1];
  }
  if (current.session === FULL_SESSION && (current.done || current.paused) && fullIds.length === current.count) {
    for (let i = 0; i < current.count; i++) lastPlaces.set(fullIds[i], [positions[i * 2], positions[i * 2 + 1]]);
    if (current.done) void savePlaces(fullIds, positions.slice());
  }
  post({ type: 'positions', session: current.session, version: current.version, positions, settled: current.done, paused: current.paused,
    iterations: current.iterations }, [positions.buffer]);
}

// Movement per iteration relative to the drawing's size: below this for a few slices in a row,
// nothing a person could see changes any more.
const CALM = 0.0004;

function step(): void {
  const current = layout;
  if (!current || current.paused || current.done) return;
  if (holding()) {
    current.timer = self.setTimeout(step, 16);
    return;
  }
  const { nodes, count } = current;
  const before = new Float32Array(count * 2);
  for (let i = 0; i < count; i++) {
    before[i * 2] = nodes[i * PPN];
    before[i * 2 + 1] = nodes[i * PPN + 1];
  }
  const start = performance.now();
  let done = 0;
  do {
    iterate(current.settings, nodes, current.edges);
    done++;
  } while (performance.now() - start < SLICE_MS);
  current.iterations += done;
  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  let moved = 0;
  for (let i = 0; i < count; i++) {
    const x = nodes[i * PPN];
    const y = nodes[i * PPN + 1];
    if (x < minX) minX = x;
    if (x > maxX) maxX = x;
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
    moved += Math.hypot(x - before[i * 2], y - before[i * 2 + 1]);
  }
  const extent = Math.max(maxX - minX, maxY - minY, 1e-9);
  const movement = moved / count / extent / done;
  current.calm = movement < CALM ? current.calm + 1 : 0;
  if (current.calm >= 3 || performance.now() - current.started > current.maxMillis) current.done = true;
  send(current);
  if (!current.done) current.timer = self.setTimeout(step, 0);
}

self.onmessage = (event: MessageEvent<ToWorker>) => {
  const message = event.data;
  switch (message.type) {
    case 'load':
      void load(message.version).catch((error: Error) => post({ type: 'error', message: `The graph could not be read: ${error.message}`, status: 0 }));
      break;
    case 'layout':
      startLayout(message);
      break;
    case 'pause':
      if (layout && !layout.done) {
        layout.paused = true;
        self.clearTimeout(layout.timer);
        send(layout);
      }
      break;
    case 'resume':
      if (layout && (layout.paused || layout.done)) {
        layout.paused = false;
        layout.done = false;
        layout.calm = 0;
        layout.started = performance.now();
        layout.timer = self.setTimeout(step, 0);
      }
      break;
    case 'hold':
      if (!message.on) release();
      else if (!heldSince) heldSince = performance.now();
      break;
    case 'stop':
      if (layout) {
        self.clearTimeout(layout.timer);
        layout = null;
      }
      break;
  }
};
