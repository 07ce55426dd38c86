// The graph worker: fetches the vault graph, turns it into compact arrays for the page, and lays
// graphs out with ForceAtlas2 in slices, sending positions after each slice. A layout stops by
// itself when the nodes barely move any more, or after its time budget; the page can pause it.
import iterate from 'graphology-layout-forceatlas2/iterate.js';
import { hierarchy, seeded, type Level } from './graph/coarsen';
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
  let placed = 0;
  for (let i = 0; i < n; i++) if (lastPlaces.has(data.ids[i])) placed++;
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
  return { type: 'layout', session: FULL_SESSION, version: data.version, positions, edges, masses, maxMillis: FULL_LAYOUT_MILLIS,
    fresh: placed < n / 2 };
}

let fullIds: string[] = [];

// One layout at a time; a new one replaces the old.
// One graph that ForceAtlas2 iterates on: the records themselves, or a coarser level of them.
interface Stage {
  nodes: Float32Array;
  edges: Float32Array;
  settings: Record<string, unknown>;
  count: number;
  // Iterations after which a coarse level hands over to the next finer one.
  quota: number;
  // The node of this stage that stands for each record (null when the stage is the records).
  place: Uint32Array | null;
}

interface Layout {
  session: number;
  version: string;
  // The stage being laid out, and the coarse levels' way back to the records: `levels[k].group`
  // maps the nodes of level k - 1 to those of level k.
  stage: Stage;
  levels: Level[];
  level: number;
  stageIterations: number;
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
    barnesHutTheta: count > 5000 ? 1.0 : 0.6,
  };
}

// Graphs of more records than this, laid out from scratch, start from a coarse copy of themselves.
const MULTILEVEL_FROM = 3000;
const COARSEST = 200;
const COARSE_QUOTA = 10;
const COARSEST_QUOTA = 300;

function nodeMatrix(count: number, masses: Float32Array, position: (i: number) => [number, number]): Float32Array {
  const nodes = new Float32Array(count * PPN);
  for (let i = 0; i < count; i++) {
    const [x, y] = position(i);
    nodes[i * PPN] = x;
    nodes[i * PPN + 1] = y;
    nodes[i * PPN + 6] = masses[i] ?? 1;
    nodes[i * PPN + 7] = 1;
    nodes[i * PPN + 8] = 1;
  }
  return nodes;
}

function edgeMatrix(pairs: Uint32Array, weights: Float32Array | null): Float32Array {
  const edgeCount = pairs.length / 2;
  const edges = new Float32Array(edgeCount * PPE);
  for (let i = 0; i < edgeCount; i++) {
    edges[i * PPE] = pairs[i * 2] * PPN;
    edges[i * PPE + 1] = pairs[i * 2 + 1] * PPN;
    edges[i * PPE + 2] = weights ? weights[i] : 1;
  }
  return edges;
}

// The stage for level `k` of `levels`, its nodes at `position`.
function stageFor(levels: Level[], k: number, position: (i: number) => [number, number]): Stage {
  const level = levels[k];
  let place: Uint32Array | null = null;
  if (k > 0) {
    place = new Uint32Array(levels[0].count);
    for (let i = 0; i < place.length; i++) place[i] = i;
    for (let j = 1; j <= k; j++) for (let i = 0; i < place.length; i++) place[i] = levels[j].group[place[i]];
  }
  return {
    nodes: nodeMatrix(level.count, level.masses, position),
    edges: edgeMatrix(level.edges, k > 0 ? level.weights : null),
    settings: settingsFor(level.count),
    count: level.count,
    quota: k === 0 ? Infinity : k === levels.length - 1 ? COARSEST_QUOTA : COARSE_QUOTA,
    place,
  };
}

function startLayout(message: Extract<ToWorker, { type: 'layout' }>): void {
  if (layout) self.clearTimeout(layout.timer);
  const count = message.positions.length / 2;
  const finest: Level = { count, edges: message.edges, weights: new Float32Array(message.edges.length / 2).fill(1), masses: message.masses, group: new Uint32Array(0) };
  // A large graph without known places is laid out coarse first (see coarsen.ts).
  const levels = message.fresh && count > MULTILEVEL_FROM ? hierarchy(finest, COARSEST, seeded(count)) : [finest];
  const top = levels.length - 1;
  const spread = Math.sqrt(levels[top].count) * 12;
  const stage = stageFor(levels, top, top === 0
    ? (i) => [message.positions[i * 2], message.positions[i * 2 + 1]]
    : (i) => {
      const angle = i * 2.399963;
      const radius = spread * Math.sqrt((i + 0.5) / levels[top].count);
      return [Math.cos(angle) * radius, Math.sin(angle) * radius];
    });
  layout = {
    session: message.session,
    version: message.version,
    stage,
    levels,
    level: top,
    stageIterations: 0,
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

// Moves a layout on to the next finer level: each node starts near the place of its group.
function refine(current: Layout): void {
  const coarse = current.stage;
  const finer = current.level - 1;
  const group = current.levels[current.level].group;
  let minX = Infinity;
  let maxX = -Infinity;
  for (let i = 0; i < coarse.count; i++) {
    minX = Math.min(minX, coarse.nodes[i * PPN]);
    maxX = Math.max(maxX, coarse.nodes[i * PPN]);
  }
  const jitter = ((maxX - minX) / Math.sqrt(current.levels[finer].count)) * 0.5;
  const random = seeded(finer + 1);
  current.stage = stageFor(current.levels, finer, (i) => [
    coarse.nodes[group[i] * PPN] + (random() - 0.5) * jitter,
    coarse.nodes[group[i] * PPN + 1] + (random() - 0.5) * jitter,
  ]);
  current.level = finer;
  current.stageIterations = 0;
  current.calm = 0;
  if (finer === 0) current.levels = [current.levels[0]];
}

function send(current: Layout): void {
  const positions = new Float32Array(current.count * 2);
  const { nodes, place } = current.stage;
  for (let i = 0; i < current.count; i++) {
    const node = place ? place[i] : i;
    positions[i * 2] = nodes[node * PPN];
    positions[i * 2 + 1] = nodes[node * PPN + 1];
  }
  if (current.session === FULL_SESSION && (current.done || current.paused) && current.level === 0 && fullIds.length === current.count) {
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
  const { nodes, count, edges, settings } = current.stage;
  const before = new Float32Array(count * 2);
  for (let i = 0; i < count; i++) {
    before[i * 2] = nodes[i * PPN];
    before[i * 2 + 1] = nodes[i * PPN + 1];
  }
  const start = performance.now();
  let done = 0;
  do {
    iterate(settings, nodes, edges);
    done++;
  } while (performance.now() - start < SLICE_MS && current.stageIterations + done < current.stage.quota);
  current.iterations += done;
  current.stageIterations += done;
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
  if (current.level > 0) {
    // A coarse level hands over when it is calm or has had its iterations; the budget is for all.
    if (current.calm >= 3 || current.stageIterations >= current.stage.quota) refine(current);
  } else if (current.calm >= 3 || performance.now() - current.started > current.maxMillis) {
    current.done = true;
  }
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
        // A drawing paused at a coarse level would show each group's records on one spot.
        while (layout.level > 0) refine(layout);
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
