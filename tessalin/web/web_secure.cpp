// The secure-vault routes: POST "/api/secure/" + action, only from the app's own origin.

#include "tessalin/web/web.hpp"

namespace tessalin {

void Handler::secure_route() {
  auto given_origin = request.header("Origin");
  if (!given_origin || *given_origin != origin()) {
    send(403, Json{{"error", "Secure vault requests require the local app origin."}});
    return;
  }
  send(503, Json{{"error", "The secure vault is not available in this build"}});
}

}  // namespace tessalin
