// The configuration snippets that the account page offers for MCP clients. None of them holds a
// token: each reads it from the environment variable TSL_MCP_TOKEN, or (VS Code) asks for it and
// keeps it in the editor's secret storage. The server's address is the only thing filled in.

export const TOKEN_VARIABLE = 'TSL_MCP_TOKEN';
export const SERVER_NAME = 'tessalin';

export type Client = 'typescript' | 'vscode' | 'claude' | 'codex' | 'cursor';
export const CLIENTS: readonly Client[] = ['typescript', 'vscode', 'claude', 'codex', 'cursor'];

// POSIX shell quoting: a word of harmless characters stays as it is, anything else is put in
// single quotes (a quote inside becomes '\'').
export function shellWord(text: string): string {
  if (/^[A-Za-z0-9_./:@%+=,-]+$/.test(text)) return text;
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

export function endpoint(origin: string): string {
  return `${origin.replace(/\/+$/, '')}/mcp`;
}

export function snippet(client: Client, origin: string): string {
  const url = endpoint(origin);
  switch (client) {
    case 'typescript':
      return [
        'import { Client } from "@modelcontextprotocol/sdk/client/index.js";',
        'import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";',
        '',
        `const transport = new StreamableHTTPClientTransport(new URL(${JSON.stringify(url)}), {`,
        `  requestInit: { headers: { Authorization: \`Bearer \${process.env.${TOKEN_VARIABLE}}\` } },`,
        '});',
        'const client = new Client({ name: "my-agent", version: "1.0.0" });',
        'await client.connect(transport);',
        'console.log((await client.listTools()).tools.map((tool) => tool.name));',
      ].join('\n');
    case 'vscode':
      return JSON.stringify({
        inputs: [{ type: 'promptString', id: 'tessalin-token', description: 'Tessalin MCP token', password: true }],
        servers: {
          [SERVER_NAME]: { type: 'http', url, headers: { Authorization: 'Bearer ${input:tessalin-token}' } },
        },
      }, null, 2);
    case 'claude':
      return `claude mcp add --transport http ${SERVER_NAME} ${shellWord(url)} --header "Authorization: Bearer $${TOKEN_VARIABLE}"`;
    case 'codex':
      return `codex mcp add ${SERVER_NAME} --url ${shellWord(url)} --bearer-token-env-var ${TOKEN_VARIABLE}`;
    case 'cursor':
      return JSON.stringify({
        mcpServers: { [SERVER_NAME]: { url, headers: { Authorization: `Bearer \${env:${TOKEN_VARIABLE}}` } } },
      }, null, 2);
  }
}

// The one line that puts a freshly created token into the variable the snippets read. Tokens are
// URL-safe Base64, so the quotes are only a precaution.
export function exportLine(token: string): string {
  return `export ${TOKEN_VARIABLE}=${shellWord(token)}`;
}
