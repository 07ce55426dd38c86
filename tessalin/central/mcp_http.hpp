#pragma once
// MCP over HTTP: POST "/mcp", one JSON-RPC request per HTTP request, on the tenant of the token.

namespace tessalin {

class CentralHandler;

// Answers POST "/mcp" for a handler whose token has passed `require_user` (any kind).
void mcp_route(CentralHandler& handler);

// GET and DELETE "/mcp" (after the host check): 405 {"error": "Method not allowed"} with
// "Allow: POST". The endpoint offers no event stream and no session to end.
void mcp_not_allowed(CentralHandler& handler);

}  // namespace tessalin
