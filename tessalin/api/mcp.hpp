#pragma once
// The MCP message shapes every front end of the tool API shares: the stdio server, MCP over HTTP
// on the central server and the desktop's remote bridge. A tool call's result and failure
// shapes, the stdio handshake's result, and the response text that echoes a request's id exactly
// as the client wrote it.

#include <string>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class API;

// JSON-RPC and MCP error codes the front ends answer with.
inline constexpr int MCP_PARSE_ERROR = -32700;
inline constexpr int MCP_INVALID_REQUEST = -32600;
inline constexpr int MCP_METHOD_NOT_FOUND = -32601;
inline constexpr int MCP_INVALID_PARAMS = -32602;
inline constexpr int MCP_NOT_INITIALIZED = -32000;

// The protocol revision whose shapes the tool API speaks.
inline constexpr const char* MCP_PROTOCOL_VERSION = "2025-03-26";

// {protocolVersion, capabilities, serverInfo, instructions} of the stdio handshake.
Json mcp_initialize_result();

// The tool result of a successful call: its JSON text and the structured result (an object as
// itself, anything else under `records`). Throws InvalidRequest when the result holds text that
// is not UTF-8.
Json mcp_tool_result(Json result);

// The tool result of a failed call, from an error shape of error_info; its text escapes every
// character outside ASCII.
Json mcp_tool_error(const Json& error);

// Runs `tools/call` with its params {name, arguments} and returns the tool result, successful or
// failed. Never throws: an internal fault becomes the failed result "Internal error" and its detail
// is written to standard error.
Json mcp_call_tool(API& api, const Json& params);

// One JSON-RPC response on one line: {"jsonrpc": "2.0", "id": <id_text>, ...body's members}.
// `id_text` is the request's id exactly as the client wrote it (a number keeps all its digits, a
// string its escapes), or "null"; `body` holds "result" or "error".
std::string mcp_response_text(const std::string& id_text, const Json& body);

}  // namespace tessalin
