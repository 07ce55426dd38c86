// Shared state of the application: the vault's vocabulary (kinds, collections, statuses), the
// count of proposals waiting for review, and short messages to the owner.
import { signal } from '@preact/signals';
import { api, type Collection, type Proposal, type Schema } from './api';

export const STATUSES = ['draft', 'active', 'accepted', 'rejected', 'superseded'];
export const CERTAINTIES = ['reported', 'verified', 'hypothesis'];

export const schema = signal<Schema | null>(null);
export const collections = signal<Collection[]>([]);
export const pendingCount = signal<number | null>(null);
// The name written as the actor of the owner's changes.
export const actor = signal('owner');

export interface Toast {
  id: number;
  text: string;
  tone: 'info' | 'error';
}
export const toasts = signal<Toast[]>([]);
let toastId = 0;

export function say(text: string, tone: Toast['tone'] = 'info'): void {
  const toast = { id: ++toastId, text, tone };
  toasts.value = [...toasts.value, toast];
  window.setTimeout(() => {
    toasts.value = toasts.value.filter((t) => t.id !== toast.id);
  }, tone === 'error' ? 8000 : 4000);
}

export async function loadVocabulary(): Promise<void> {
  try {
    const [model, list] = await Promise.all([api.get<Schema>('/api/schema'), api.get<Collection[]>('/api/collections')]);
    schema.value = model;
    collections.value = Array.isArray(list) ? list : model.collections ?? [];
  } catch (error) {
    say(`Could not read the vault's kinds and collections: ${(error as Error).message}`, 'error');
  }
}

export function collectionName(id: string | null | undefined): string {
  if (!id) return '';
  return collections.value.find((c) => c.id === id)?.name ?? id;
}

export function kinds(): string[] {
  return Object.keys(schema.value?.kinds ?? {});
}

export async function refreshPending(): Promise<Proposal[]> {
  const answer = await api.get<{ records: Proposal[] }>('/api/proposals');
  const records = answer.records ?? [];
  pendingCount.value = records.filter((p) => p.status === 'pending').length;
  return records;
}
