// The vault as a graph, or the neighbourhood of one record up to three steps away. Records are
// coloured by kind or collection and sized by their number of connections; links written in
// bodies are thin grey lines, explicit relations are orange arrows. The graph is read again when
// the vault changes (polling asks only whether its version changed).
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { effectiveDark } from '../../shared/theme';
import { graphClient } from '../../graph/client';
import type { GraphData } from '../../graph/protocol';
import { adjacency, dropRetiredRenderer, neighbourhood, Scene, type ColourMode, type LayoutState, type Legend } from '../../graph/scene';
import { ErrorNote, Loading } from '../components';
import { href, navigate, route } from '../router';

const POLL_MS = 10000;

function plural(count: number, noun: string): string {
  return `${count.toLocaleString()} ${noun}${count === 1 ? '' : 's'}`;
}

function useGraphData(): { data: GraphData | null; error: string } {
  const [data, setData] = useState<GraphData | null>(graphClient.data);
  const [error, setError] = useState('');
  useEffect(() => {
    const stop = graphClient.listen((message) => {
      if (message.type === 'graph') {
        setData(message.data);
        setError('');
      } else if (message.type === 'error') {
        setError(message.message);
      }
    });
    // A graph read before this view opened (see main.tsx) may have arrived before it listened.
    if (graphClient.data) setData(graphClient.data);
    graphClient.refresh();
    const timer = window.setInterval(() => {
      if (document.visibilityState === 'visible') graphClient.refresh();
    }, POLL_MS);
    return () => {
      stop();
      window.clearInterval(timer);
    };
  }, []);
  return { data, error };
}

function FocusSearch(props: { scene: Scene | null; onFocus: (node: string) => void }) {
  const [text, setText] = useState('');
  const [active, setActive] = useState(0);
  const matches = useMemo(() => (props.scene ? props.scene.matches(text, 8) : []), [text, props.scene]);
  const [chosen, setChosen] = useState(false);
  const open = matches.length > 0 && !chosen;
  const choose = (node: string | undefined) => {
    if (!node) return;
    props.onFocus(node);
    setText(props.scene?.label(node) ?? '');
    setChosen(true);
  };
  return (
    <div class="focus-search">
      <label for="graph-search">Find in the graph</label>
      <input id="graph-search" type="search" dir="auto" role="combobox" list={undefined} aria-expanded={open} aria-controls="graph-matches"
        aria-activedescendant={open ? `graph-match-${active}` : undefined} autocomplete="off" value={text}
        onInput={(event) => { setText((event.target as HTMLInputElement).value); setActive(0); setChosen(false); }}
        onKeyDown={(event) => {
          if (event.key === 'ArrowDown') { event.preventDefault(); setActive(Math.min(active + 1, matches.length - 1)); }
          if (event.key === 'ArrowUp') { event.preventDefault(); setActive(Math.max(active - 1, 0)); }
          if (event.key === 'Enter') { event.preventDefault(); choose(matches[active]); }
          if (event.key === 'Escape') setText('');
        }} />
      <ul id="graph-matches" role="listbox" class="matches" aria-label="Matching records" hidden={!open}>
        {matches.map((node, i) => (
          <li key={node} id={`graph-match-${i}`} role="option" aria-selected={i === active} dir="auto"
            onMouseDown={(event) => { event.preventDefault(); choose(node); }}>{props.scene?.label(node)}</li>
        ))}
      </ul>
    </div>
  );
}

export function GraphView({ center }: { center: string | null }) {
  const { data, error } = useGraphData();
  const query = route.value.query;
  const depth = Math.min(3, Math.max(1, Number(query.get('depth') ?? 1) || 1));
  const colour: ColourMode = query.get('colour') === 'collection' ? 'collection' : 'kind';
  const container = useRef<HTMLDivElement>(null);
  const [scene, setScene] = useState<Scene | null>(null);
  const [layout, setLayout] = useState<LayoutState>('running');
  const [drawn, setDrawn] = useState(false);
  const [legend, setLegend] = useState<Legend[]>([]);
  const [focused, setFocused] = useState<string | null>(null);
  const [, setDrawnLinks] = useState(0);
  const adj = useMemo(() => (data ? adjacency(data) : null), [data]);
  const centreIndex = useMemo(() => (data && center ? data.ids.indexOf(center) : -1), [data, center]);

  useEffect(() => {
    document.title = center ? 'Local graph · Tessalin' : 'Graph · Tessalin';
  }, [center]);

  useEffect(() => {
    if (!data || !adj || !container.current) return;
    if (center && centreIndex < 0) return;
    const local = center ? neighbourhood(adj, centreIndex, depth) : null;
    setDrawn(false);
    setLayout('running');
    setFocused(null);
    const next = new Scene(container.current, {
      data,
      members: local ? local.members : null,
      centre: local ? centreIndex : null,
      level: local ? local.level : null,
      colour,
      dark: effectiveDark(),
      onState: setLayout,
      onOpen: (id) => navigate(`record/${id}`),
      layoutMillis: local ? 2000 : 4000,
    });
    let live = true;
    void next.build().then(() => {
      if (!live) return;
      setScene(next);
      setLegend(next.legend);
      setDrawn(true);
      if (center) next.focus(center);
    });
    return () => {
      live = false;
      next.kill();
      setScene(null);
    };
  }, [data, center, depth, centreIndex]);

  // Declared after the drawing's effect, so that on closing, the drawing retires its renderer
  // before this drops it.
  useEffect(() => () => dropRetiredRenderer(), []);

  useEffect(() => {
    if (!scene) return;
    scene.setColour(colour);
    setLegend(scene.legend);
  }, [colour, scene]);

  useEffect(() => {
    const media = window.matchMedia('(prefers-color-scheme: dark)');
    const update = () => scene?.setDark(effectiveDark());
    media.addEventListener('change', update);
    const observer = new MutationObserver(update);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => {
      media.removeEventListener('change', update);
      observer.disconnect();
    };
  }, [scene]);

  const setQuery = (change: Record<string, string | undefined>) => {
    const next = Object.fromEntries(query.entries());
    navigate(center ? `graph/${center}` : 'graph', { ...next, ...change }, true);
  };

  const unresolved = useMemo(() => {
    if (!data) return [];
    if (!scene) return data.unresolved;
    const shown = new Set(scene.members);
    return data.unresolved.filter((u) => shown.has(u.source));
  }, [data, scene]);

  const counts = scene ? { nodes: scene.graph.order, links: scene.edgeCount.links, relations: scene.edgeCount.relations } : null;
  const centreTitle = data && centreIndex >= 0 ? data.titles[centreIndex] : center;
  return (
    <section class="view graph-view" aria-labelledby="graph-title">
      <div class="view-head">
        <h1 id="graph-title">{center ? <>Around <span dir="auto">{centreTitle}</span></> : 'Graph'}</h1>
        <p class="count" role="status" data-node-count={counts?.nodes} data-edge-count={counts ? counts.links + counts.relations : undefined}>
          {counts ? `${plural(counts.nodes, 'record')} · ${plural(counts.links, 'link')} · ${plural(counts.relations, 'relation')}` : ''}
        </p>
      </div>
      <div class="graph-controls">
        <FocusSearch scene={scene} onFocus={(node) => { scene?.focus(node); setFocused(node); }} />
        <label>Colour by
          <select value={colour} onChange={(event) => setQuery({ colour: (event.target as HTMLSelectElement).value })}>
            <option value="kind">Kind</option>
            <option value="collection">Collection</option>
          </select>
        </label>
        {center ? (
          <label>Depth
            <select value={String(depth)} onChange={(event) => setQuery({ depth: (event.target as HTMLSelectElement).value })}>
              <option value="1">1 step</option>
              <option value="2">2 steps</option>
              <option value="3">3 steps</option>
            </select>
          </label>
        ) : null}
        <button type="button" disabled={!scene} aria-pressed={layout === 'paused'}
          onClick={() => (layout === 'running' ? scene?.pause() : scene?.resume())}>
          {layout === 'running' ? 'Pause layout' : layout === 'paused' ? 'Resume layout' : 'Run layout again'}
        </button>
        <button type="button" disabled={!scene} onClick={() => { scene?.focus(null); setFocused(null); scene?.resetCamera(); }}>Fit to view</button>
        {center ? <a class="button" href={href('graph')}>Whole vault</a> : null}
        {scene && !scene.allLinks ? (
          <button type="button" onClick={() => void scene.drawAllLinks().then(() => setDrawnLinks((n) => n + 1))}
            title="Links are drawn for the record you find; drawing every link of a vault this size is slow without a graphics card">
            Draw all {scene.edgeCount.links.toLocaleString()} links
          </button>
        ) : null}
        <span class="layout-state" data-layout={drawn ? layout : 'building'}>
          {!drawn ? 'Drawing…' : layout === 'running' ? 'Laying out…' : layout === 'paused' ? 'Layout paused' : 'Layout settled'}
        </span>
      </div>
      <ErrorNote error={error || (center && data && centreIndex < 0 ? 'This record is not in the graph (it may be archived).' : '')} />
      <div class="graph-stage">
        {/* Over the drawing's corner, so that finding a record does not move the drawing. */}
        {focused && scene ? (
          <p class="focus-note" role="status">
            <span dir="auto">{scene.label(focused)}</span>{' '}
            <a class="button small primary" href={href(`record/${focused}`)}>Open record</a>{' '}
            <a class="button small" href={href(`graph/${focused}`, { depth: String(depth) })}>Its local graph</a>
          </p>
        ) : null}
        <div class="graph-canvas" ref={container} role="img"
          aria-label={counts ? `Graph of ${counts.nodes} records with ${counts.links} links and ${counts.relations} relations. Use "Find in the graph" to reach a record.` : 'Graph'}
          data-layout={drawn ? layout : 'building'} />
        {!data && !error ? <div class="graph-loading"><Loading label="Reading the vault…" /></div> : null}
        <aside class="graph-side" aria-label="Legend and unresolved links">
          <h2>Legend</h2>
          <ul class="plain legend">
            {legend.map((entry) => (
              <li key={entry.label}><span class="swatch" style={{ background: entry.colour }} aria-hidden="true" /> <span dir="auto">{entry.label}</span> <span class="muted">{entry.count}</span></li>
            ))}
            <li><span class="swatch line" aria-hidden="true" /> link in a body</li>
            <li><span class="swatch arrow" aria-hidden="true" /> explicit relation</li>
          </ul>
          <details class="unresolved">
            <summary>Unresolved links ({center ? unresolved.length : data?.unresolvedCount ?? 0})</summary>
            <p class="muted small">References that name no record, or more than one.</p>
            <ul class="plain">
              {unresolved.slice(0, 300).map((u, i) => (
                <li key={i}>
                  {u.source >= 0 && data ? <a href={href(`record/${data.ids[u.source]}`)} dir="auto">{data.titles[u.source]}</a> : '?'}
                  {' → '}<q dir="auto">{u.target}</q> <span class="chip">{u.reason}{u.relation ? ', relation' : ''}</span>
                </li>
              ))}
            </ul>
            {unresolved.length > 300 ? <p class="muted small">The first 300 are listed.</p> : null}
          </details>
        </aside>
      </div>
    </section>
  );
}
