// The bot model broker arrives in a later build; until then it says so.

#include "tessalin/central/bot_model.hpp"

#include "tessalin/central/server.hpp"

namespace tessalin {

void bot_model_route(CentralHandler& handler) {
  answer_unavailable(handler, "The bot model broker");
}

}  // namespace tessalin
