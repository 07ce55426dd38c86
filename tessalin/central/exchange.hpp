#pragma once
// The tenant's file exchange and its credential vault as ciphertext: GET and PUT
// "/api/secure-blob", POST "/api/transfer/upload", GET "/api/transfer/download".

#include "tessalin/platform/json.hpp"

namespace tessalin {

class CentralHandler;

// GET and PUT "/api/secure-blob", after `require_user` (any token kind; the route applies its own
// scope rule).
void secure_blob_route(CentralHandler& handler);

// POST "/api/transfer/upload", after `require_user` (any token kind).
void transfer_upload_route(CentralHandler& handler);

// GET "/api/transfer/download", after `require_user` (any token kind).
void transfer_download_route(CentralHandler& handler);

// The JSON body of a "/api/secure-blob" request (the central handler's read_json for that path).
Json read_secure_blob_json(CentralHandler& handler);

}  // namespace tessalin
