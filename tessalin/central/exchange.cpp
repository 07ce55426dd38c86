// The exchange and ciphertext routes arrive in a later build; until then they say so.

#include "tessalin/central/exchange.hpp"

#include "tessalin/central/server.hpp"

namespace tessalin {

void secure_blob_route(CentralHandler& handler) {
  answer_unavailable(handler, "The encrypted vault blob");
}

void transfer_upload_route(CentralHandler& handler) {
  answer_unavailable(handler, "File transfer");
}

void transfer_download_route(CentralHandler& handler) {
  answer_unavailable(handler, "File transfer");
}

Json read_secure_blob_json(CentralHandler& handler) {
  return handler.read_json_bounded(MAX_JSON_BODY, "Invalid payload size");
}

}  // namespace tessalin
