#pragma once
// MCP over HTTP: POST "/mcp", one JSON-RPC request per HTTP request, on the tenant of the token.

namespace tessalin {

class CentralHandler;

// Answers POST "/mcp" for a handler whose token has passed `require_user` (any kind).
void mcp_route(CentralHandler& handler);

}  // namespace tessalin
