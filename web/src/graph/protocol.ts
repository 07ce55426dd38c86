// Messages between the page and the graph worker. The worker fetches and parses the vault graph
// (a large answer whose parsing would stall the page) and runs the ForceAtlas2 layout; the page
// only receives compact arrays and positions.

export interface Unresolved {
  source: number; // index of the referring record
  target: string; // the reference as written
  reason: string; // "missing" or "ambiguous"
  relation: boolean; // an explicit relation rather than a link in the text
}

export interface GraphData {
  version: string;
  vaultId: string;
  ids: string[];
  titles: string[];
  kinds: string[];
  collections: string[];
  // Edges as parallel arrays of record indexes; relation[i] is 1 for an explicit relation.
  sources: Uint32Array;
  targets: Uint32Array;
  relation: Uint8Array;
  relationTypes: string[]; // per edge; empty text for links
  unresolved: Unresolved[];
  unresolvedCount: number;
}

export type ToWorker =
  | { type: 'load'; version: string | null }
  | { type: 'layout'; session: number; version: string; positions: Float32Array; edges: Uint32Array; masses: Float32Array; maxMillis: number;
      // Whether the positions are only a default pattern, so that a large graph may be laid out coarse first.
      fresh?: boolean }
  | { type: 'pause' }
  | { type: 'resume' }
  // While the page shows a new drawing, the layout leaves the processor to the browser's
  // rendering; `on: false` lets it go on. A hold ends by itself after HOLD_LIMIT_MS.
  | { type: 'hold'; on: boolean }
  | { type: 'stop' };

export type FromWorker =
  | { type: 'graph'; data: GraphData }
  | { type: 'unchanged'; version: string }
  | { type: 'error'; message: string; status: number }
  | { type: 'positions'; session: number; version: string; positions: Float32Array; settled: boolean; paused: boolean; iterations: number };

// The layout of the whole vault is session 0: the worker starts it as soon as it has read a new
// graph, so it runs while the page builds the drawing. Local graphs use later sessions.
export const FULL_SESSION = 0;
export const FULL_LAYOUT_MILLIS = 3000;
export const HOLD_LIMIT_MS = 3000;
