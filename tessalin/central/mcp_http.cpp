// MCP over HTTP arrives in a later build; until then the endpoint says so.

#include "tessalin/central/mcp_http.hpp"

#include "tessalin/central/server.hpp"

namespace tessalin {

void mcp_route(CentralHandler& handler) { answer_unavailable(handler, "MCP over HTTP"); }

}  // namespace tessalin
