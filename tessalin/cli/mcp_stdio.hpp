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
// The initialize result and the tool result shapes are shared with the other MCP front ends
// (tessalin/api/mcp.hpp).

#include <cstddef>
#include <istream>
#include <ostream>

#include "tessalin/api/mcp.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

class API;
class Store;

// The longest input line accepted (without its line feed). A longer line is answered with
// "Parse error" and skipped without being held in memory.
inline constexpr std::size_t MAX_MCP_LINE = std::size_t{64} << 20;  // 64 MiB

// Runs the server over one API on `store` until `in` ends, or until `out` can no longer be
// written (nobody is left to answer). Meanwhile a thread of its own builds the search snapshot
// of the records, so that the first search finds it ready; it is stopped on the way out.
void serve(Store& store, std::istream& in, std::ostream& out, std::size_t max_line = MAX_MCP_LINE);

}  // namespace tessalin
