// The two POST routes of the desktop's browser sign-in. Every refusal answers 400 {"error"}.

#include "tessalin/central/site_auth.hpp"

#include <openssl/crypto.h>

#include "tessalin/central/desktop_signin.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/errors.hpp"

namespace tessalin {

void desktop_authorize_route(CentralHandler& handler) {
  try {
    // A Failure raised while reading the body gets the same 400 as one from authorize; other
    // exception types pass to the caller.
    const Json fields = handler.read_json();
    // The tenant is dereferenced unchecked, so it must be set before this route runs.
    handler.send(200, authorize(*handler.central->tenants, *handler.tenant, fields));
  } catch (const Failure& failure) {
    handler.send(400, Json{{"error", failure.message()}});
  }
}

void desktop_exchange_route(CentralHandler& handler) {
  try {
    const Json fields = handler.read_json();
    Json answer = tessalin::exchange(*handler.central->tenants, fields);
    handler.send(200, answer);
    // Taken by reference so the wipe overwrites the string held in the answer, not a copy, and
    // only after send has used it.
    auto& token = answer["token"].get_ref<std::string&>();
    OPENSSL_cleanse(token.data(), token.size());
  } catch (const Failure& failure) {
    handler.send(400, Json{{"error", failure.message()}});
  }
}

}  // namespace tessalin
