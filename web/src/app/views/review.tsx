// The review queue: changes that agents proposed, each shown as a diff against the record as it is
// now, to approve or reject. A proposal made against an older version cannot be approved as it
// is; the view says so before the owner tries.
import { useEffect, useState } from 'preact/hooks';
import { api, recordPath, type Proposal, type RecordData } from '../api';
import { DiffView, ErrorNote, Loading, Time } from '../components';
import { href } from '../router';
import { actor, refreshPending, say } from '../state';

const SHOWN = 20;

function ProposalCard(props: { proposal: Proposal; onReviewed: () => void }) {
  const { proposal } = props;
  const [target, setTarget] = useState<RecordData | null | undefined>(undefined);
  const [source, setSource] = useState<RecordData | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    api.get<RecordData>(recordPath(proposal.target_id)).then(setTarget).catch(() => setTarget(null));
    if (proposal.merge_source) api.get<RecordData>(recordPath(proposal.merge_source)).then(setSource).catch(() => setSource(null));
  }, [proposal.id]);

  const decide = async (decision: 'approve' | 'reject') => {
    setBusy(true);
    setError(null);
    try {
      await api.post('/api/review-proposal', { identifier: proposal.id, revision: proposal.revision, decision, actor: actor.value });
      say(decision === 'approve' ? 'Approved: the record now holds the proposed text.' : 'Rejected: the record is unchanged.');
      props.onReviewed();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const stale = target && target.revision !== proposal.base_revision;
  const titleId = `proposal-${proposal.id}`;
  return (
    <article class="proposal" aria-labelledby={titleId}>
      <header>
        <h2 id={titleId}>
          {proposal.proposal_type === 'merge' ? 'Merge into ' : 'Change to '}
          <a href={href(`record/${proposal.target_id}`)} dir="auto">{target?.title ?? proposal.title}</a>
        </h2>
        <p class="meta muted">
          Proposed <Time value={proposal.created_at} /> by <span dir="auto">{String(proposal.created_by ?? 'unknown')}</span>
        </p>
      </header>
      {proposal.proposal_type === 'merge' && proposal.merge_source ? (
        <p>Merges <a href={href(`record/${proposal.merge_source}`)} dir="auto">{source?.title ?? proposal.merge_source}</a> into this record. The merged record is kept.</p>
      ) : null}
      <dl class="details compact">
        <dt>Reason</dt><dd dir="auto">{proposal.reason}</dd>
        <dt>Source</dt><dd dir="auto" class="wrap">{proposal.source}</dd>
      </dl>
      {stale ? <p class="notice warn">The record changed after this was proposed, so approving it would overwrite newer text and is refused. Reject it, or ask the agent to propose again.</p> : null}
      {target === undefined ? <Loading label="Loading the current record…" /> : target === null ? (
        <p class="notice warn">The record this proposal changes is no longer live (archived or missing).</p>
      ) : (
        <DiffView before={target.body} after={proposal.body} beforeLabel="current text" afterLabel="proposed text" />
      )}
      <ErrorNote error={error} />
      <div class="actions">
        <button type="button" class="primary" disabled={busy || !target} onClick={() => void decide('approve')}>Approve</button>
        <button type="button" disabled={busy} onClick={() => void decide('reject')}>Reject</button>
      </div>
    </article>
  );
}

export function ReviewView() {
  const [proposals, setProposals] = useState<Proposal[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [shown, setShown] = useState(SHOWN);
  const load = async () => {
    try {
      setProposals(await refreshPending());
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => {
    document.title = 'Review · Tessalin';
    void load();
  }, []);
  if (error) return <section class="view"><h1>Review</h1><ErrorNote error={error} /></section>;
  if (!proposals) return <section class="view"><h1>Review</h1><Loading /></section>;
  const pending = proposals.filter((p) => p.status === 'pending');
  const reviewed = proposals.filter((p) => p.status !== 'pending').sort((a, b) => String(b.reviewed_at ?? '').localeCompare(String(a.reviewed_at ?? '')));
  return (
    <section class="view review-view" aria-labelledby="review-title">
      <div class="view-head">
        <h1 id="review-title">Review</h1>
        <p class="count" role="status">{pending.length ? `${pending.length} waiting` : 'Nothing waiting'}</p>
      </div>
      {pending.length === 0 ? <p class="empty">No proposals are waiting. Agents' proposed changes appear here for you to approve or reject.</p> : null}
      {pending.slice(0, shown).map((p) => <ProposalCard key={p.id} proposal={p} onReviewed={() => void load()} />)}
      {pending.length > shown ? <div class="more"><button type="button" onClick={() => setShown(shown + SHOWN)}>Show more ({pending.length - shown} left)</button></div> : null}
      {reviewed.length ? (
        <details class="reviewed">
          <summary>Reviewed ({reviewed.length})</summary>
          <ul class="plain">
            {reviewed.slice(0, 200).map((p) => (
              <li key={p.id}>
                <span class={`chip ${p.status === 'approved' ? 'ok' : 'status'}`}>{p.status}</span>{' '}
                <a href={href(`record/${p.target_id}`)} dir="auto">{p.title}</a>{' '}
                <span class="muted"><Time value={p.reviewed_at} />{p.reviewed_by ? <> by <span dir="auto">{p.reviewed_by}</span></> : null}</span>
              </li>
            ))}
          </ul>
        </details>
      ) : null}
    </section>
  );
}
