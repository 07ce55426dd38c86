#pragma once
// The bot model broker: POST "http://127.0.0.1:<port>/internal/bot-model/<tenant uid>/<bot id>/
// v1/chat/completions", through which a bot runtime working for a tenant uses the tenant's chat
// model without ever holding the provider key. The runtime's own key (the bot's key file of the
// tenant's operator file, with "model_broker_enabled" exactly true) stands in for the host check
// and the token: the request must come from this machine to the loopback address itself, and no
// proxy may have forwarded it.
//
// The broker rebuilds a bounded, non-streaming request for the provider of the chat agent and
// answers the provider's answer. At most two model requests run at once in the whole server; a
// third is refused at once. Every failure after the credential answers one sentence, so the
// runtime never learns why; the provider's own texts stay on the server.

namespace tessalin {

class CentralHandler;

// False when the request target does not begin with "/internal/bot-model/" (the central handler
// goes on with its own routes); else answers the request and returns true. Runs first for every
// POST, before the host and origin checks.
bool handle_model(CentralHandler& handler);

}  // namespace tessalin
