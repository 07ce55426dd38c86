// The chat against a fake provider on loopback: a turn that searches and prepares an `organize`,
// shown with its diff and approved once (a second approval, from another window, is refused);
// the panel offer that opens the people panel; two windows saving the history, where the later
// one is told and reloads without losing its conversation or its unsent message; a Persian
// answer read right to left; a failed turn that gives the question back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { call, lastQuestion, startFakeProvider, turnResults } from './fake-provider.mjs';
import { openBrowser, screenshot, seriousViolations, signInByForm, signedInClient, startServer } from './support.mjs';

const PERSIAN_QUESTION = 'درباره‌ی بررسی بندر چه می‌دانی؟';
const PERSIAN_ANSWER = [
  '## بررسی بندر',
  '',
  'در خزانه یک یادداشت به نام **Harbour survey** هست که اندازه‌گیری‌های اسکله را نگه می‌دارد.',
  '',
  '- عمق آب در ورودی بندر',
  '- وضعیت موج‌شکن',
].join('\n');

// The fake model: each request is answered from the owner's last question and the tool results
// of the turn so far.
function model(body) {
  const question = lastQuestion(body);
  const results = turnResults(body);
  if (question.includes('tidy')) {
    if (results.length === 0) return { role: 'assistant', content: null, tool_calls: [call('call-search', 'search', { query: 'harbour survey', fields: ['id', 'title', 'revision', 'tags'], limit: 5 })] };
    if (results.length === 1) {
      const hit = results[0].value.results[0];
      return {
        role: 'assistant', content: '', tool_calls: [
          call('call-organize', 'organize', { identifier: hit.id, revision: hit.revision, tags: [...hit.tags, 'reviewed'], actor: 'the model' }),
          call('call-panel', 'open_workspace_panel', { panel: 'people' }),
        ],
      };
    }
    return { role: 'assistant', content: 'I found **Harbour survey** and prepared a change that adds the tag `reviewed`. It runs only when you approve it.' };
  }
  if (question === PERSIAN_QUESTION) {
    if (results.length === 0) return { role: 'assistant', content: null, tool_calls: [call('call-fa', 'search', { query: 'harbour', fields: ['id', 'title'] })] };
    return { role: 'assistant', content: PERSIAN_ANSWER };
  }
  if (question.includes('fail')) return { role: 'assistant', content: '   ' };
  return { role: 'assistant', content: `You said: ${question}` };
}

describe('chat', () => {
  let provider;
  let server;
  let client;
  let browser;
  let page;
  let survey;

  before(async () => {
    provider = await startFakeProvider(model);
    server = await startServer('chat', { env: { TSL_PROVIDER_URL: provider.url, DEEPSEEK_API_KEY: 'fake-key-for-tests' } });
    client = await signedInClient(server.origin);
    survey = await client.ingest({ title: 'Harbour survey', body: 'Depth soundings at the harbour mouth.', tags: ['survey'] });
    browser = await openBrowser('chat');
    page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
  });
  after(async () => {
    await browser?.close();
    await provider?.close();
    await server?.stop();
  });

  // A fresh load of the application on the chat panel.
  async function openChat(target) {
    await target.goto(`${server.origin}/?load=${Date.now()}#/chat`);
    await target.locator('#chat-input').waitFor();
  }

  async function stored(count) {
    for (let i = 0; i < 100; i++) {
      const state = await client.get('/api/chat/threads');
      if (state.threads.reduce((n, t) => n + t.messages.length, 0) >= count) return state;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error(`the history never held ${count} messages`);
  }

  async function ask(target, text) {
    const answers = await target.locator('.chat-message.assistant:not(.thinking)').count();
    await target.fill('#chat-input', text);
    await target.keyboard.press('Enter');
    await target.waitForFunction((n) => document.querySelectorAll('.chat-message.assistant:not(.thinking)').length > n, answers);
    return target.locator('.chat-message.assistant:not(.thinking)').last();
  }

  test('a turn searches, prepares an organize shown with its diff, and approval changes the record once', async () => {
    await openChat(page);
    await page.locator('.provider .chip', { hasText: 'DeepSeek: ready' }).waitFor();
    // A second window that has the conversation open, to try the same approval later.
    const second = await browser.context.newPage();

    const answer = await ask(page, 'Please tidy the harbour survey');
    assert.equal(await answer.locator('.markdown strong').textContent(), 'Harbour survey');
    const source = answer.locator('.sources a');
    assert.equal(await source.textContent(), 'Harbour survey');
    assert.equal(await source.getAttribute('href'), `#/record/${survey.id}`);
    await answer.locator('.activity summary').click();
    assert.deepEqual(await answer.locator('.activity li').allTextContents(), ['search completed', 'organize awaiting approval', 'open_workspace_panel completed']);

    const action = answer.locator('article.chat-action');
    assert.equal(await action.locator('h3 code').textContent(), 'organize');
    const args = JSON.parse(await action.locator('pre.arguments').textContent());
    assert.equal(args.identifier, survey.id);
    assert.deepEqual(args.tags, ['survey', 'reviewed']);
    // The server froze the actor as the owner's, whatever the model said.
    assert.match(args.actor, /^human:chat:/);
    await action.locator('.diff-line.add', { hasText: 'reviewed' }).first().waitFor();
    await screenshot(page, 'light-chat-action');

    await stored(2);
    await openChat(second);
    await second.locator('article.chat-action .diff').waitFor();

    await action.getByRole('button', { name: 'Approve' }).click();
    await action.locator('.outcome .chip', { hasText: 'done' }).waitFor();
    assert.equal(await action.getByRole('button', { name: 'Approve' }).count(), 0);
    assert.deepEqual((await client.get(`/api/record/${survey.id}`)).tags, ['survey', 'reviewed']);

    // The other window still shows the action; approving it there is refused by the server.
    await second.locator('article.chat-action').getByRole('button', { name: 'Approve' }).click();
    await second.locator('article.chat-action .outcome', { hasText: 'Action expired or unavailable; request a fresh preview' }).waitFor();
    await second.close();

    // The agent's offer opens the people panel.
    await answer.getByRole('button', { name: 'Open People' }).click();
    await page.locator('h1#people-title').waitFor();
    assert.ok(page.url().endsWith('#/people'));

    // The decision is stored with the conversation.
    const state = await client.get('/api/chat/threads');
    const reply = state.threads[0].messages[1];
    assert.equal(reply.decisions[reply.actions[0].id].status, 'completed');
  });

  test('an action whose record changed meanwhile is marked and fails with the reason; a rejected one changes nothing', async () => {
    await openChat(page);
    await page.getByRole('button', { name: 'New conversation' }).click();
    const answer = await ask(page, 'tidy it again please');
    const action = answer.locator('article.chat-action');
    const args = JSON.parse(await action.locator('pre.arguments').textContent());
    await action.locator('.diff').waitFor();
    await stored(2);
    // The record changes after the preview was prepared.
    const current = await client.get(`/api/record/${survey.id}`);
    await client.put(`/api/record/${survey.id}`, { revision: current.revision, title: current.title, body: `${current.body}\nA later line.` });
    await openChat(page);
    const stale = page.locator('article.chat-action').last();
    await stale.locator('.notice.warn', { hasText: 'The record changed after this action was prepared.' }).waitFor();
    await stale.getByRole('button', { name: 'Approve' }).click();
    const outcome = stale.locator('.outcome');
    await outcome.locator('.chip', { hasText: 'failed' }).waitFor();
    // The reason is the store's own refusal of the same change.
    const refusal = await client.tool('organize', args).then(() => null, (error) => JSON.parse(error.message.slice(error.message.indexOf('{'))).error);
    assert.ok(refusal, 'the stale organize is refused');
    assert.equal((await outcome.textContent()).replace(/^failed\s*/, ''), refusal);
    assert.equal((await client.get(`/api/record/${survey.id}`)).revision !== args.revision, true);

    const again = await ask(page, 'tidy it once more');
    const fresh = again.locator('article.chat-action');
    await fresh.locator('.diff').waitFor();
    const before = await client.get(`/api/record/${survey.id}`);
    await fresh.getByRole('button', { name: 'Reject' }).click();
    await fresh.locator('.outcome', { hasText: 'Nothing was changed.' }).waitFor();
    assert.equal((await client.get(`/api/record/${survey.id}`)).revision, before.revision);
  });

  test('a window whose save comes second says so and reloads without losing anything', async () => {
    const other = await browser.context.newPage();
    await openChat(page);
    await openChat(other);
    await page.getByRole('button', { name: 'New conversation' }).click();
    await ask(page, 'first window speaking');
    await stored(4);

    // The other window's next save (here, opening a new conversation) names an old revision.
    await other.getByRole('button', { name: 'New conversation' }).click();
    const banner = other.locator('.conflict');
    await banner.waitFor();
    await other.fill('#chat-input', 'words not sent yet');
    assert.equal(await banner.locator('h2').textContent(), 'Conversation history changed in another window.');
    assert.equal(await other.getByRole('button', { name: 'Send' }).isDisabled(), true);
    await banner.getByRole('button', { name: 'Reload conversations' }).click();
    await banner.waitFor({ state: 'detached' });
    assert.equal(await other.inputValue('#chat-input'), 'words not sent yet');
    assert.equal(await other.locator('.chat-tabs button.tab', { hasText: 'first window speaking' }).count(), 1);

    // The window is still on the new conversation it opened.
    assert.equal(await other.locator('.chat-tabs [aria-current="page"]').count(), 0);
    await other.fill('#chat-input', 'second window speaking');
    await other.keyboard.press('Enter');
    await other.locator('.chat-message.assistant', { hasText: 'You said: second window speaking' }).waitFor();
    // The answer is on screen before its save has landed: wait for the saved thread itself.
    let state = await stored(6);
    for (let i = 0; i < 100 && state.threads.find((t) => t.messages[0]?.content === 'second window speaking')?.messages.length !== 2; i++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      state = await client.get('/api/chat/threads');
    }
    assert.equal(state.threads.find((t) => t.messages[0]?.content === 'second window speaking')?.messages.length, 2);
    const texts = state.threads.flatMap((t) => t.messages.map((m) => m.content));
    for (const text of ['first window speaking', 'You said: first window speaking', 'second window speaking', 'You said: second window speaking']) {
      assert.ok(texts.includes(text), `${text} is kept`);
    }
    await other.close();
  });

  test('a turn that fails gives the question back and says why', async () => {
    await openChat(page);
    await page.getByRole('button', { name: 'New conversation' }).click();
    await page.fill('#chat-input', 'this one will fail');
    await page.keyboard.press('Enter');
    await page.getByRole('alert').filter({ hasText: 'Provider returned an empty response' }).waitFor();
    assert.equal(await page.inputValue('#chat-input'), 'this one will fail');
    assert.equal(await page.locator('.chat-message.user', { hasText: 'this one will fail' }).count(), 0);
  });

  test('a Persian answer reads right to left; the panel is accessible and photographed', async () => {
    await openChat(page);
    await page.getByRole('button', { name: 'New conversation' }).click();
    const answer = await ask(page, PERSIAN_QUESTION);
    const direction = await answer.locator('.markdown p').first().evaluate((p) => getComputedStyle(p).direction);
    assert.equal(direction, 'rtl');
    const question = await page.locator('.chat-message.user .user-text').last().evaluate((p) => getComputedStyle(p).direction);
    assert.equal(question, 'rtl');
    assert.equal(await answer.locator('.sources a').textContent(), 'Harbour survey');
    assert.deepEqual(await seriousViolations(page), []);
    await screenshot(page, 'light-persian-chat');
    assert.deepEqual(browser.errors, []);
  });

  test('the chat renders in dark mode, Persian included', async () => {
    const dark = await openBrowser('chat-dark', { colorScheme: 'dark' });
    try {
      const shot = await dark.context.newPage();
      await signInByForm(shot, server.origin);
      await shot.getByRole('navigation', { name: 'Main' }).waitFor();
      await openChat(shot);
      await shot.locator('.chat-message.assistant').last().waitFor();
      await screenshot(shot, 'dark-persian-chat');
      // The first conversation, with its approved action.
      await shot.locator('.chat-tabs button.tab').first().click();
      await shot.locator('article.chat-action .outcome').waitFor();
      await screenshot(shot, 'dark-chat-action');
      assert.deepEqual(dark.errors, []);
    } finally {
      await dark.close();
    }
  });
});
