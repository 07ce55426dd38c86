// The routes that draw on the note-link graph and the connection guide.

#include "tessalin/store/index.hpp"
#include "tessalin/web/connection.hpp"
#include "tessalin/web/web.hpp"

namespace tessalin {

// The whole graph, or only {"unchanged": true, "version"} when the caller already holds the
// current version: an unchanged vault costs the index's check and no answer of any size.
void Handler::_vault() {
  Index* graph = index();
  if (!graph) {
    send(503, Json{{"error", "The note-link graph is not available in this build"}});
    return;
  }
  std::shared_ptr<const Index::Snapshot> snapshot = graph->snapshot();
  auto known = request.query("version");
  if (known && *known == snapshot->version) {
    send(200, Json{{"unchanged", true}, {"version", snapshot->version}});
    return;
  }
  // The snapshot's text is made once and shared by every answer while the vault stays unchanged.
  const std::string& text = snapshot->text();
  send(200, SharedBytes{std::shared_ptr<const std::string>(snapshot, &text)});
}

void Handler::_connect() { send(200, Bytes{connection_page(store())}, HTML_TYPE); }

}  // namespace tessalin
