// A coarser copy of a graph, for laying a large graph out in levels: records are paired with a
// neighbour (the one they share the most weight with for their masses), a record left without a
// partner joins its lightest neighbour's group, and each group becomes one node carrying its
// members' mass, with the links between groups summed into weighted edges. Laying the coarse graph
// out first and spreading each group's members around its place gives ForceAtlas2 a start where
// the large-scale shape is already there, so the whole graph needs fewer of its costly iterations.

export interface Level {
  count: number;
  edges: Uint32Array; // pairs of node indexes
  weights: Float32Array; // one per pair
  masses: Float32Array;
  // For each node of the level it was made from, its node in this one (empty for the finest).
  group: Uint32Array;
}

// A small deterministic generator: the same graph is laid out the same way each time.
export function seeded(seed: number): () => number {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
}

export function coarsen(fine: Level, random: () => number): Level {
  const n = fine.count;
  const offsets = new Uint32Array(n + 1);
  const pairs = fine.edges.length / 2;
  for (let e = 0; e < pairs; e++) {
    offsets[fine.edges[e * 2] + 1]++;
    offsets[fine.edges[e * 2 + 1] + 1]++;
  }
  for (let i = 0; i < n; i++) offsets[i + 1] += offsets[i];
  const fill = offsets.slice(0, n);
  const other = new Uint32Array(offsets[n]);
  const weight = new Float32Array(offsets[n]);
  for (let e = 0; e < pairs; e++) {
    const s = fine.edges[e * 2];
    const t = fine.edges[e * 2 + 1];
    other[fill[s]] = t;
    weight[fill[s]++] = fine.weights[e];
    other[fill[t]] = s;
    weight[fill[t]++] = fine.weights[e];
  }
  const order = new Uint32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  for (let i = n - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    const swap = order[i];
    order[i] = order[j];
    order[j] = swap;
  }
  const NONE = 0xffffffff;
  const group = new Uint32Array(n).fill(NONE);
  let groups = 0;
  for (const v of order) {
    if (group[v] !== NONE) continue;
    let best = NONE;
    let bestScore = -1;
    for (let k = offsets[v]; k < offsets[v + 1]; k++) {
      const u = other[k];
      if (group[u] !== NONE || u === v) continue;
      const score = weight[k] / (fine.masses[u] * fine.masses[v]);
      if (score > bestScore) {
        bestScore = score;
        best = u;
      }
    }
    if (best !== NONE) group[v] = group[best] = groups++;
  }
  for (const v of order) {
    if (group[v] !== NONE) continue;
    let best = NONE;
    let lightest = Infinity;
    for (let k = offsets[v]; k < offsets[v + 1]; k++) {
      const u = other[k];
      if (group[u] !== NONE && fine.masses[u] < lightest) {
        lightest = fine.masses[u];
        best = u;
      }
    }
    group[v] = best !== NONE ? group[best] : groups++;
  }
  const masses = new Float32Array(groups);
  for (let v = 0; v < n; v++) masses[group[v]] += fine.masses[v];
  // The members of each group, then each group's links to groups of a higher number, summed.
  const starts = new Uint32Array(groups + 1);
  for (let v = 0; v < n; v++) starts[group[v] + 1]++;
  for (let g = 0; g < groups; g++) starts[g + 1] += starts[g];
  const next = starts.slice(0, groups);
  const members = new Uint32Array(n);
  for (let v = 0; v < n; v++) members[next[group[v]]++] = v;
  const seen = new Uint32Array(groups).fill(NONE);
  const slot = new Uint32Array(groups);
  const edges: number[] = [];
  const weights: number[] = [];
  for (let a = 0; a < groups; a++) {
    for (let m = starts[a]; m < starts[a + 1]; m++) {
      const v = members[m];
      for (let k = offsets[v]; k < offsets[v + 1]; k++) {
        const b = group[other[k]];
        if (b <= a) continue;
        if (seen[b] !== a) {
          seen[b] = a;
          slot[b] = weights.length;
          edges.push(a, b);
          weights.push(weight[k]);
        } else {
          weights[slot[b]] += weight[k];
        }
      }
    }
  }
  return { count: groups, edges: Uint32Array.from(edges), weights: Float32Array.from(weights), masses, group };
}

// The levels from the graph itself (first) to one of at most `smallest` nodes, or to where a step
// no longer shrinks the graph by a fifth. Each level's `group` maps the level before it.
export function hierarchy(finest: Level, smallest: number, random: () => number): Level[] {
  const levels = [finest];
  while (levels[levels.length - 1].count > smallest) {
    const coarser = coarsen(levels[levels.length - 1], random);
    if (coarser.count > levels[levels.length - 1].count * 0.8) break;
    levels.push(coarser);
  }
  return levels;
}
