// The pieces of the web interface that need no server, gathered for the unit tests that run them
// in Chromium: the record body renderer and its sanitizer, the draft merge, the diff folding, the
// address parser, the title folding and the graph coarsening of the multilevel layout.
export { renderMarkdown } from '../../web/src/app/markdown';
export { mergeBodies } from '../../web/src/app/views/editor';
export { diffRows } from '../../web/src/app/components';
export { parseHash } from '../../web/src/app/router';
export { fold } from '../../web/src/app/views/go';
export { coarsen, hierarchy, seeded } from '../../web/src/graph/coarsen';
