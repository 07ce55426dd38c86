// The page's side of the graph worker: one worker for the page's life, the last graph it read,
// the vault's version (so that polling an unchanged vault costs one small answer) and the latest
// positions of the whole vault's layout, which the worker starts by itself on every new graph.
import { FULL_SESSION, type FromWorker, type GraphData, type ToWorker } from './protocol';

type Listener = (message: FromWorker) => void;

export interface FullLayout {
  version: string;
  positions: Float32Array;
  settled: boolean;
  paused: boolean;
}

class GraphClient {
  private worker: Worker | null = null;
  private listeners = new Set<Listener>();
  data: GraphData | null = null;
  full: FullLayout | null = null;
  // The session whose layout the worker is running now (it runs one at a time).
  running = -1;
  // Whether a read of the graph is under way: another ask meanwhile would read it twice.
  private loading = false;

  private ensure(): Worker {
    if (!this.worker) {
      this.worker = new Worker('/graph-worker.js');
      this.worker.onmessage = (event: MessageEvent<FromWorker>) => {
        const message = event.data;
        if (message.type === 'graph' || message.type === 'unchanged' || message.type === 'error') this.loading = false;
        if (message.type === 'graph') {
          this.data = message.data;
          this.full = null;
          this.running = FULL_SESSION;
        } else if (message.type === 'positions') {
          if (message.session === FULL_SESSION) {
            this.full = { version: message.version, positions: message.positions, settled: message.settled, paused: message.paused };
          }
          if (message.settled && this.running === message.session) this.running = -1;
        }
        for (const listener of Array.from(this.listeners)) listener(message);
      };
    }
    return this.worker;
  }

  listen(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  send(message: ToWorker, transfer: Transferable[] = []): void {
    if (message.type === 'layout') this.running = message.session;
    if (message.type === 'stop') this.running = -1;
    this.ensure().postMessage(message, transfer);
  }

  // Reads the graph; with a graph already read, the worker asks only whether it changed.
  refresh(): void {
    if (this.loading) return;
    this.loading = true;
    this.send({ type: 'load', version: this.data?.version ?? null });
  }
}

export const graphClient = new GraphClient();
