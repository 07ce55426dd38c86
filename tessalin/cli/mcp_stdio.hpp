#pragma once
// MCP over standard input/output for one local vault: JSON-RPC 2.0, one request per input line,
// one response line per answered request. The caller is trusted as the vault's local owner.
//
// The loop is strictly sequential and never ends on a failure: protocol errors are answered with
// their JSON-RPC codes, tool failures become tool results with isError true, and an internal fault
// of a tool (anything that is not one of the failure kinds) is answered as the failed tool result
// with the message "Internal error", its detail going to standard error. Nothing but response
// lines is ever written to `out`, each flushed at once.
//
// The initialize result and the tool result shapes are shared with the other MCP front ends.

#include <cstddef>
#include <istream>
#include <ostream>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class API;
class Store;

// The longest input line accepted (without its line feed). A longer line is answered with
// "Parse error" and skipped without being held in memory.
inline constexpr std::size_t MAX_MCP_LINE = std::size_t{64} << 20;  // 64 MiB

// {protocolVersion, capabilities, serverInfo, instructions} of the MCP handshake.
Json mcp_initialize_result();

// The tool result of a successful call: its JSON text and the structured result (an object as
// itself, anything else under `records`). Throws InvalidRequest when the result holds text that
// is not UTF-8.
Json mcp_tool_result(const Json& result);

// The tool result of a failed call, from an error shape of error_info; its text escapes every
// character outside ASCII.
Json mcp_tool_error(const Json& error);

// Runs `tools/call` with its params {name, arguments} and returns the tool result, successful or
// failed. Never throws: an internal fault becomes the failed result "Internal error" and its detail
// is written to standard error.
Json mcp_call_tool(API& api, const Json& params);

// Runs the server over one API on `store` until `in` ends, or until `out` can no longer be
// written (nobody is left to answer). Meanwhile a thread of its own builds the search snapshot
// of the records, so that the first search finds it ready; it is stopped on the way out.
void serve(Store& store, std::istream& in, std::ostream& out, std::size_t max_line = MAX_MCP_LINE);

}  // namespace tessalin
