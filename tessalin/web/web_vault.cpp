// The routes that draw on the note-link graph and the connection guide.

#include "tessalin/web/web.hpp"

namespace tessalin {

void Handler::_vault() {
  send(503, Json{{"error", "The note-link graph is not available in this build"}});
}

void Handler::_connect() {
  send(503, Json{{"error", "The connection guide is not available in this build"}});
}

}  // namespace tessalin
