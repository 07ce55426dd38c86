#pragma once
// Chat: the owner's conversation with a language model about the vault. This part holds the
// provider side: the table of providers, where a provider's API key comes from, status and
// run-time configuration, the preparation of one turn (checks, context records, the owner's chat
// profile, the two fixed system texts) and the one HTTPS call to the provider. The tool loop is
// AgentMixin (chat_agent.hpp).
//
// Keys: a run-time key set with configure wins over the server key, which is read afresh at every
// status and complete: the environment variable of the provider first, then the operator's private
// ".provider-credentials.json" in the vault root. Keys live in memory only, are wiped when
// replaced or cleared, and never reach records, histories, tool results or the model.
//
// Endpoint: the provider's public chat-completions URL, or the whole URL in TSL_PROVIDER_URL. An
// https URL may name any host; http is accepted only for a loopback host. SSL_CERT_FILE, when set,
// names the certificate authorities to trust.
//
// Threads: one Chat serves every request thread. Its mutex (AgentMixin's) guards keys, models and
// pending actions and is held while a turn picks its key and model (the credential file read
// included), never during the provider call or the tool loop.
// Failures: InvalidRequest with the fixed messages; NotFound for a missing selected record.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "tessalin/chat/chat_agent.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

class Accounts;
class Store;

// Provider key → {name, url, model, env}, in table order.
const Json& PROVIDERS();

// The operator's credential file in the vault root.
inline constexpr const char* PROVIDER_CREDENTIALS = ".provider-credentials.json";

// The environment variable that replaces the provider's whole endpoint URL.
inline constexpr const char* PROVIDER_URL_ENV = "TSL_PROVIDER_URL";

inline constexpr std::size_t MAX_PROVIDER_BODY = 2000000;  // response bytes read

// The two system texts of every turn.
extern const char* const AGENT_SYSTEM_TEXT;
extern const char* const RUNTIME_SYSTEM_TEXT;

// Shown to the owner when no key is configured.
extern const char* const CHAT_UNAVAILABLE;

class Chat : public AgentMixin {
 public:
  // `accounts`, when given, is the web context's account service that holds the owner's chat
  // consent; without it each turn asks a fresh one over the same store.
  explicit Chat(Store& store, Accounts* accounts = nullptr, ChatClock clock = {});
  ~Chat() override;

  // The server-wide key of a provider, or nullopt. Throws InvalidRequest "Provider credential file
  // must be private (0600)" or "Invalid server provider configuration".
  std::optional<std::string> _server_key(const std::string& provider);

  // {providers: [{id, name, model, configured}]} in table order.
  Json status();

  // Sets a run-time key and model: {provider, api_key, model}. Returns status().
  Json configure(const Json& fields);

  // One chat turn: {provider, messages, scope, selected}. Returns the answer of run_agent.
  Json complete(const Json& fields, const std::string& user_id = "local");

  // Forgets the run-time keys and every pending action (sign-out and password change).
  void clear_keys_and_actions();

  // Sends one provider request and returns the parsed response, or throws InvalidRequest with the
  // message of the failure table (the provider's own error body is never passed on).
  Json _request(const std::string& provider, const std::string& key,
                const Json& payload) override;

  // The whole-call time limit of a provider request; tests shorten it.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(90)};

 private:
  Json _status_locked();

  Accounts* accounts_;
  std::map<std::string, std::string> keys_;    // guarded by lock_
  std::map<std::string, std::string> models_;  // guarded by lock_
};

// The endpoint a provider's requests go to: TSL_PROVIDER_URL when set and not empty, else the
// table's URL. Throws InvalidRequest for a URL that is not https, or http on a loopback host.
std::string provider_endpoint(const Json& provider_row);

}  // namespace tessalin
