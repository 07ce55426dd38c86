// Desktop sign-in arrives in a later build; until then its routes say so.

#include "tessalin/central/site_auth.hpp"

#include "tessalin/central/server.hpp"

namespace tessalin {

void desktop_authorize_route(CentralHandler& handler) {
  answer_unavailable(handler, "Desktop sign-in");
}

void desktop_exchange_route(CentralHandler& handler) {
  answer_unavailable(handler, "Desktop sign-in");
}

}  // namespace tessalin
