// A drawn graph: the graphology graph of the shown records, the sigma renderer over it, and the
// link to the layout running in the worker. The page's thread only builds the graph in short
// slices, applies positions at most once a frame (less often when applying them is costly) and
// draws; the layout itself never runs here.
import Graph from 'graphology';
import Sigma from 'sigma';
import { EdgeArrowProgram, EdgeRectangleProgram } from 'sigma/rendering';
import { graphClient } from './client';
import { FULL_LAYOUT_MILLIS, FULL_SESSION, type FromWorker, type GraphData } from './protocol';

export type ColourMode = 'kind' | 'collection';
export type LayoutState = 'running' | 'paused' | 'settled';

const PALETTE = ['#3b82c4', '#d0643b', '#3f9b5a', '#a55fc1', '#c59a1c', '#2a9d9a', '#c2477a', '#6d7fd6', '#7f8f2f', '#b06b3a', '#4f6b7d'];
const OTHER = '#8a8f98';
// Edge colours are opaque: sigma blends a translucent edge towards white, which left body links
// invisible on the light background. Links are a quiet grey for each theme, relations stand out.
const LINK_EDGE = { light: '#b9bfc9', dark: '#5a6272' };
const RELATION_EDGE = '#d9822b';

// Where records were last drawn, so that a refreshed graph or a local graph starts from known
// places instead of from scratch.
const knownPositions = new Map<string, [number, number]>();

// Drawings of more items than this are not redrawn while the layout runs: sigma reprocesses every
// node and edge on a position change, which takes longer than a frame at that size. They are
// drawn when the layout settles or is paused, and panning stays smooth meanwhile.
const LIVE_ITEMS = 8000;
const LIVE_COST_MS = 40;
const LIVE_FRAME_MS = 150;

// Above this many links, the overview draws explicit relations and the links of the focused
// record only: drawing tens of thousands of lines costs seconds a frame without a graphics card,
// and at that density they show no more than the layout already does. The owner can ask for all.
const DRAWN_LINKS = 15000;

const EDGE_PROGRAMS = { line: EdgeRectangleProgram, arrow: EdgeArrowProgram };

function sigmaSettings(n: number, dark: boolean) {
  return {
    renderEdgeLabels: false,
    hideEdgesOnMove: n > 3000,
    labelRenderedSizeThreshold: n > 3000 ? 11 : 7,
    labelDensity: 0.6,
    labelGridCellSize: 90,
    labelFont: 'system-ui, Vazir, sans-serif',
    labelColor: { color: dark ? '#e6e9ef' : '#1f2430' },
    defaultEdgeType: 'line',
    edgeProgramClasses: EDGE_PROGRAMS,
    zIndex: false,
    minCameraRatio: 0.02,
    maxCameraRatio: 8,
    stagePadding: 24,
  };
}

// The renderer of the last drawing, kept for the next drawing in the same container (opening a
// local graph, or the whole vault again): a new renderer compiles its WebGL programs, and without
// a graphics card its first frames are read back at several times the usual cost; tearing one
// down costs the browser most of a second when it composites on a graphics processor. The view
// drops it when it closes.
let retired: { sigma: Sigma; container: HTMLElement } | null = null;

export function dropRetiredRenderer(): void {
  retired?.sigma.kill();
  retired = null;
}

const CAMERA_HOME = { x: 0.5, y: 0.5, ratio: 1, angle: 0 };

// The renderer for a new drawing: the retired one when it drew in this container, else a new one.
function renderer(graph: Graph, container: HTMLElement, settings: ReturnType<typeof sigmaSettings>): Sigma {
  if (retired?.container !== container) {
    dropRetiredRenderer();
    return new Sigma(graph, container, settings);
  }
  const sigma = retired.sigma;
  retired = null;
  for (const [key, value] of Object.entries({ ...settings, nodeReducer: null, edgeReducer: null })) {
    const name = key as keyof typeof settings;
    if (sigma.getSetting(name) !== value) sigma.setSetting(name, value as never);
  }
  const camera = sigma.getCamera();
  // An animation still running would move the new drawing's camera.
  if (camera.isAnimated()) void camera.animate(CAMERA_HOME, { duration: 1 });
  camera.setState(CAMERA_HOME);
  // Draws the new graph at once; the refreshes the settings scheduled are then dropped.
  sigma.setGraph(graph);
  return sigma;
}

let sessions = FULL_SESSION;

export interface Legend {
  label: string;
  colour: string;
  count: number;
}

export function yieldToPage(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

// Calls back once the frame being prepared has been handed to the screen.
function afterFrame(callback: () => void): void {
  requestAnimationFrame(() => requestAnimationFrame(() => callback()));
}

// Undirected neighbours of every record, as compressed rows.
export interface Adjacency {
  offsets: Uint32Array;
  neighbours: Uint32Array;
}

export function adjacency(data: GraphData): Adjacency {
  const n = data.ids.length;
  const degree = new Uint32Array(n + 1);
  for (let i = 0; i < data.sources.length; i++) {
    degree[data.sources[i]]++;
    degree[data.targets[i]]++;
  }
  const offsets = new Uint32Array(n + 1);
  for (let i = 0; i < n; i++) offsets[i + 1] = offsets[i] + degree[i];
  const fill = offsets.slice(0, n);
  const neighbours = new Uint32Array(offsets[n]);
  for (let i = 0; i < data.sources.length; i++) {
    const s = data.sources[i];
    const t = data.targets[i];
    neighbours[fill[s]++] = t;
    neighbours[fill[t]++] = s;
  }
  return { offsets, neighbours };
}

// The records within `depth` steps of the centre, nearest first, with their distance.
export function neighbourhood(adj: Adjacency, centre: number, depth: number): { members: number[]; level: Map<number, number> } {
  const level = new Map<number, number>([[centre, 0]]);
  const members = [centre];
  for (let head = 0; head < members.length; head++) {
    const node = members[head];
    const d = level.get(node)!;
    if (d >= depth) continue;
    for (let k = adj.offsets[node]; k < adj.offsets[node + 1]; k++) {
      const other = adj.neighbours[k];
      if (!level.has(other)) {
        level.set(other, d + 1);
        members.push(other);
      }
    }
  }
  return { members, level };
}

export interface SceneOptions {
  data: GraphData;
  members: number[] | null; // record indexes to show; null for all
  centre: number | null;
  level: Map<number, number> | null;
  colour: ColourMode;
  dark: boolean;
  onState: (state: LayoutState) => void;
  onOpen: (id: string) => void;
  layoutMillis: number;
}

export class Scene {
  readonly graph = new Graph({ type: 'directed', multi: true, allowSelfLoops: false });
  sigma: Sigma | null = null;
  readonly members: number[];
  readonly session: number;
  private live = true;
  readonly edgeCount: { links: number; relations: number } = { links: 0, relations: 0 };
  // Whether every link is in the drawing, and the links added for the focused record otherwise.
  allLinks = true;
  private edgeList: number[] = [];
  private focusEdges: string[] = [];
  legend: Legend[] = [];
  private focused: string | null = null;
  private focusSet: Set<string> | null = null;
  private pending: Float32Array | null = null;
  private frame = 0;
  private lastApply = 0;
  private applyCost = 0;
  private stopListening: () => void = () => undefined;
  private killed = false;
  private cameraMoves = 0;
  private dark: boolean;
  private colour: ColourMode;
  state: LayoutState = 'running';

  constructor(private readonly container: HTMLElement, private readonly options: SceneOptions) {
    this.members = options.members ?? Array.from({ length: options.data.ids.length }, (_, i) => i);
    this.session = options.members ? ++sessions : FULL_SESSION;
    this.dark = options.dark;
    this.colour = options.colour;
  }

  // Builds the graph in slices, draws it, and starts the layout.
  async build(): Promise<void> {
    const { data } = this.options;
    const n = this.members.length;
    const position = new Map<number, number>();
    this.members.forEach((record, i) => position.set(record, i));
    const degree = new Uint32Array(n);
    const edgeList: number[] = [];
    for (let i = 0; i < data.sources.length; i++) {
      const s = position.get(data.sources[i]);
      const t = position.get(data.targets[i]);
      if (s === undefined || t === undefined) continue;
      degree[s]++;
      degree[t]++;
      edgeList.push(i);
    }
    const colours = this.colourTable(this.options.colour);
    const spread = Math.sqrt(n) * 12;
    // Nodes shrink as the drawing fills up; the best-connected records stand out.
    const base = Math.min(5, Math.max(1.1, 120 / Math.sqrt(Math.max(n, 1))));
    let sliceStart = performance.now();
    const full = graphClient.full && graphClient.full.version === data.version ? graphClient.full.positions : null;
    for (let i = 0; i < n; i++) {
      const record = this.members[i];
      const id = data.ids[record];
      let place: [number, number] | undefined = full ? [full[record * 2], full[record * 2 + 1]] : knownPositions.get(id);
      if (!place) place = this.initialPlace(record, i, n, spread);
      this.graph.addNode(id, {
        x: place[0],
        y: place[1],
        size: Math.min(base * (1 + 0.6 * Math.log2(1 + degree[i])), base * 5),
        label: data.titles[record],
        color: colours(record),
        index: record,
      });
      if (performance.now() - sliceStart > 8) {
        await yieldToPage();
        if (this.killed) return;
        sliceStart = performance.now();
      }
    }
    this.edgeList = edgeList;
    for (const e of edgeList) {
      if (data.relation[e] === 1) this.edgeCount.relations++;
      else this.edgeCount.links++;
    }
    this.allLinks = this.edgeCount.links <= DRAWN_LINKS;
    for (const e of edgeList) {
      if (!this.allLinks && data.relation[e] !== 1) continue;
      this.addEdge(e);
      if (performance.now() - sliceStart > 8) {
        await yieldToPage();
        if (this.killed) return;
        sliceStart = performance.now();
      }
    }
    await yieldToPage();
    if (this.killed) return;
    const drawStart = performance.now();
    // The layout holds until this first drawing is on screen (see the worker's `hold`).
    graphClient.send({ type: 'hold', on: true });
    this.sigma = renderer(this.graph, this.container, sigmaSettings(n, this.dark));
    // Named spans for the benchmark: the first drawing and, below, the final placement.
    performance.measure('tsl-graph-first-draw', { start: drawStart, end: performance.now() });
    this.sigma.on('clickNode', ({ node }) => this.options.onOpen(node));
    this.sigma.on('enterNode', () => { this.container.style.cursor = 'pointer'; });
    this.sigma.on('leaveNode', () => { this.container.style.cursor = ''; });
    this.live = n + this.graph.size <= LIVE_ITEMS;
    afterFrame(() => {
      // For the benchmark: the first drawing is on the screen.
      performance.mark('tsl-graph-first-frame');
      graphClient.send({ type: 'hold', on: false });
    });
    this.stopListening = graphClient.listen((message) => this.onWorker(message));
    if (this.session === FULL_SESSION) {
      const current = graphClient.full;
      if (current && current.version === data.version && current.settled) {
        this.setState('settled');
      } else if (graphClient.running !== FULL_SESSION) {
        this.startLayout();
      }
    } else {
      this.startLayout();
    }
  }

  private setState(state: LayoutState): void {
    if (state !== this.state) {
      this.state = state;
      this.options.onState(state);
    }
  }

  private addEdge(e: number): string {
    const { data } = this.options;
    const key = `e${e}`;
    if (this.graph.hasEdge(key)) return key;
    const isRelation = data.relation[e] === 1;
    this.graph.addDirectedEdgeWithKey(key, data.ids[data.sources[e]], data.ids[data.targets[e]], {
      size: isRelation ? 2 : 1,
      color: isRelation ? RELATION_EDGE : this.linkColour(),
      type: isRelation ? 'arrow' : 'line',
      label: isRelation ? data.relationTypes[e] : undefined,
    });
    return key;
  }

  // Adds every link to a drawing that showed only some, in slices.
  async drawAllLinks(): Promise<void> {
    if (this.allLinks) return;
    this.allLinks = true;
    this.focusEdges = [];
    let sliceStart = performance.now();
    for (const e of this.edgeList) {
      this.addEdge(e);
      if (performance.now() - sliceStart > 8) {
        await yieldToPage();
        if (this.killed) return;
        sliceStart = performance.now();
      }
    }
  }

  private initialPlace(record: number, i: number, n: number, spread: number): [number, number] {
    const level = this.options.level?.get(record);
    if (level !== undefined) {
      // A local graph starts as rings around its centre.
      const angle = (i * 2.399963) % (2 * Math.PI);
      const radius = level * 60 + (i % 7) * 4;
      return [Math.cos(angle) * radius, Math.sin(angle) * radius];
    }
    // Spread on a sunflower pattern: even density, no overlaps, deterministic.
    const angle = i * 2.399963;
    const radius = spread * Math.sqrt((i + 0.5) / n);
    return [Math.cos(angle) * radius, Math.sin(angle) * radius];
  }

  private colourTable(mode: ColourMode): (record: number) => string {
    const values = mode === 'kind' ? this.options.data.kinds : this.options.data.collections;
    const counts = new Map<string, number>();
    for (const record of this.members) counts.set(values[record], (counts.get(values[record]) ?? 0) + 1);
    const ranked = Array.from(counts.entries()).sort((a, b) => b[1] - a[1]);
    const table = new Map<string, string>();
    ranked.forEach(([value], i) => table.set(value, value === '' || i >= PALETTE.length ? OTHER : PALETTE[i]));
    this.legend = ranked.slice(0, PALETTE.length).map(([value, count]) => ({
      label: value || (mode === 'kind' ? 'no kind' : 'no collection'),
      colour: table.get(value)!,
      count,
    }));
    const rest = ranked.slice(PALETTE.length).reduce((sum, [, count]) => sum + count, 0);
    if (rest) this.legend.push({ label: 'others', colour: OTHER, count: rest });
    return (record) => table.get(values[record]) ?? OTHER;
  }

  // Recolouring makes sigma reprocess and redraw every node: a drawing already in this mode is
  // left alone (the view asks for its mode once the drawing is shown, which cost a full redraw
  // of several hundred milliseconds at ten thousand records while the layout ran).
  setColour(mode: ColourMode): void {
    if (mode === this.colour) return;
    this.colour = mode;
    const colours = this.colourTable(mode);
    this.graph.updateEachNodeAttributes((_node, attributes) => {
      attributes.color = colours(attributes.index as number);
      return attributes;
    }, { attributes: ['color'] });
  }

  private linkColour(): string {
    return this.dark ? LINK_EDGE.dark : LINK_EDGE.light;
  }

  setDark(dark: boolean): void {
    this.dark = dark;
    this.sigma?.setSetting('labelColor', { color: dark ? '#e6e9ef' : '#1f2430' });
    const colour = this.linkColour();
    this.graph.updateEachEdgeAttributes((_edge, attributes) => {
      if (attributes.type !== 'arrow') attributes.color = colour;
      return attributes;
    }, { attributes: ['color'] });
  }


  // Lays the drawing out from where its nodes stand now.
  private startLayout(): void {
    const n = this.members.length;
    const index = new Map<string, number>();
    const positions = new Float32Array(n * 2);
    let i = 0;
    this.graph.forEachNode((node, attributes) => {
      index.set(node, i);
      positions[i * 2] = attributes.x as number;
      positions[i * 2 + 1] = attributes.y as number;
      i++;
    });
    const { data } = this.options;
    const edges = new Uint32Array(this.edgeList.length * 2);
    const masses = new Float32Array(n).fill(1);
    this.edgeList.forEach((e, k) => {
      const s = index.get(data.ids[data.sources[e]])!;
      const t = index.get(data.ids[data.targets[e]])!;
      edges[k * 2] = s;
      edges[k * 2 + 1] = t;
      masses[s]++;
      masses[t]++;
    });
    this.setState('running');
    graphClient.send({
      type: 'layout', session: this.session, version: this.options.data.version, positions, edges, masses,
      maxMillis: this.session === FULL_SESSION ? FULL_LAYOUT_MILLIS : this.options.layoutMillis,
    }, [positions.buffer, edges.buffer, masses.buffer]);
  }

  private onWorker(message: FromWorker): void {
    if (message.type !== 'positions' || message.session !== this.session || this.killed || !this.sigma) return;
    if (message.version !== this.options.data.version || message.positions.length !== this.members.length * 2) return;
    this.pending = message.positions;
    if (message.settled || message.paused) {
      // The final positions are applied whatever the pace.
      const start = performance.now();
      this.apply();
      if (message.settled) performance.measure('tsl-graph-placement', { start, end: performance.now() });
      // The focused record moved with the layout: the camera follows it to where it settled.
      if (message.settled && this.focused && this.graph.hasNode(this.focused)) this.centreOn(this.focused, this.startCameraMove());
    } else if (this.live && !this.frame) {
      const wait = Math.max(0, this.lastApply + this.applyCost * 4 - performance.now());
      const schedule = () => { this.frame = requestAnimationFrame(() => { this.frame = 0; this.apply(); }); };
      if (wait > 0) this.frame = window.setTimeout(schedule, wait) as unknown as number;
      else schedule();
    }
    this.setState(message.settled ? 'settled' : message.paused ? 'paused' : 'running');
  }

  private apply(): void {
    const positions = this.pending;
    if (!positions || this.killed || !this.sigma) return;
    this.pending = null;
    const start = performance.now();
    let i = 0;
    // The attributes are changed in place, without an event per node; one refresh then
    // reprocesses the drawing once.
    this.graph.forEachNode((_node, attributes) => {
      attributes.x = positions[i * 2];
      attributes.y = positions[i * 2 + 1];
      i++;
    });
    this.sigma.refresh();
    this.lastApply = performance.now();
    this.applyCost = this.lastApply - start;
    // A redraw that takes longer than a few frames is not repeated while the layout runs. The
    // script's part is known now; the browser's part (without a graphics card it renders and
    // reads the drawing back on the processor, blocking the page) shows in when the frame ends.
    if (this.applyCost > LIVE_COST_MS) this.live = false;
    else if (this.live) afterFrame(() => { if (performance.now() - start > LIVE_FRAME_MS) this.live = false; });
  }

  pause(): void {
    graphClient.send({ type: 'pause' });
  }

  resume(): void {
    if (this.state === 'paused' && graphClient.running === this.session) graphClient.send({ type: 'resume' });
    else this.startLayout();
  }

  matches(text: string, limit: number): string[] {
    const wanted = text.trim().toLocaleLowerCase();
    if (!wanted) return [];
    const found: string[] = [];
    const starts: string[] = [];
    this.graph.forEachNode((node, attributes) => {
      if (found.length + starts.length >= limit * 4) return;
      const label = String(attributes.label).toLocaleLowerCase();
      if (label.startsWith(wanted)) starts.push(node);
      else if (label.includes(wanted)) found.push(node);
    });
    return [...starts, ...found].slice(0, limit);
  }

  label(node: string): string {
    return this.graph.hasNode(node) ? String(this.graph.getNodeAttribute(node, 'label')) : node;
  }

  focus(node: string | null): void {
    if (!this.sigma) return;
    this.focused = node;
    if (!this.allLinks) {
      for (const key of this.focusEdges) if (this.graph.hasEdge(key)) this.graph.dropEdge(key);
      this.focusEdges = [];
      if (node && this.graph.hasNode(node)) {
        const { data } = this.options;
        const record = this.graph.getNodeAttribute(node, 'index') as number;
        for (const e of this.edgeList) {
          if (data.relation[e] !== 1 && (data.sources[e] === record || data.targets[e] === record)) this.focusEdges.push(this.addEdge(e));
        }
      }
    }
    if (!node || !this.graph.hasNode(node)) {
      // A camera move still waiting for its target is dropped.
      this.endCameraMove(this.startCameraMove(), Promise.resolve());
      this.focusSet = null;
      this.sigma.setSetting('nodeReducer', null);
      this.sigma.setSetting('edgeReducer', null);
      return;
    }
    this.focusSet = new Set([node, ...this.graph.neighbors(node)]);
    const focusSet = this.focusSet;
    this.sigma.setSetting('nodeReducer', (key, data) => {
      if (key === node) return { ...data, highlighted: true, forceLabel: true, zIndex: 2 };
      if (focusSet.has(key)) return { ...data, forceLabel: true };
      return { ...data, color: '#9aa0a880', label: '' };
    });
    this.sigma.setSetting('edgeReducer', (key, data) => {
      const [s, t] = this.graph.extremities(key);
      return s === node || t === node ? data : { ...data, hidden: true };
    });
    // The camera works in the drawing's framed coordinates, which the node's display data holds
    // only once sigma has processed the graph again: the reducers just set made it read the raw
    // graph positions back. The camera moves when that processing (on the next frame) is done.
    const move = this.startCameraMove();
    this.sigma.once('afterProcess', () => this.centreOn(node, move));
  }

  private centreOn(node: string, move: number): void {
    if (move !== this.cameraMoves || this.killed || !this.sigma) return;
    const display = this.sigma.getNodeDisplayData(node);
    const camera = this.sigma.getCamera();
    if (display) this.endCameraMove(move, camera.animate({ x: display.x, y: display.y, ratio: Math.min(camera.ratio, 0.25) }, { duration: 350 }));
  }

  // The container's data-camera says whether the camera is still moving, for whoever waits to
  // click what it moves to. A newer move ends an older one.
  private startCameraMove(): number {
    this.container.dataset.camera = 'moving';
    return ++this.cameraMoves;
  }

  private endCameraMove(move: number, arrived: Promise<void>): void {
    void arrived.then(() => {
      if (move === this.cameraMoves && !this.killed) this.container.dataset.camera = 'still';
    });
  }

  focusedNode(): string | null {
    return this.focused;
  }

  resetCamera(): void {
    if (this.sigma) this.endCameraMove(this.startCameraMove(), this.sigma.getCamera().animatedReset({ duration: 300 }));
  }

  kill(): void {
    this.killed = true;
    this.stopListening();
    if (this.frame) {
      cancelAnimationFrame(this.frame);
      window.clearTimeout(this.frame);
    }
    // A local layout ends with its drawing; the whole vault's layout goes on, so that its result is
    // there when the graph is shown again.
    if (this.session !== FULL_SESSION && graphClient.running === this.session) graphClient.send({ type: 'stop' });
    // Where the records stand is kept for the next drawing of them (the whole vault's places are
    // also with the graph client, but a local graph's are only here).
    this.graph.forEachNode((node, attributes) => {
      knownPositions.set(node, [attributes.x as number, attributes.y as number]);
    });
    if (this.sigma) {
      this.sigma.removeAllListeners();
      this.container.style.cursor = '';
      retired?.sigma.kill();
      retired = { sigma: this.sigma, container: this.container };
    }
    this.sigma = null;
  }
}
