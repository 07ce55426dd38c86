#pragma once
// The bot model broker: POST "/internal/bot-model/...", through which an operator's bot runtime
// uses the account's chat model. Its own runtime credential stands in for the host check.

namespace tessalin {

class CentralHandler;

// Answers POST "/internal/bot-model/" + the rest, before any host check or token.
void bot_model_route(CentralHandler& handler);

}  // namespace tessalin
