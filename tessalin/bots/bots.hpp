#pragma once
// The bot runtime adapter: external agent runtimes ("bots") that a vault's operator configured in
// the operator file ".bot-runtimes.json" of the vault folder, with each runtime's credential in a
// key file of its own. The interface names a configured bot by its id and nothing else: it never
// gives a URL, a credential or an upstream path, and no key ever leaves this module except as the
// bearer credential of a call to its own runtime.
//
// `Bots` works on a vault folder. The operator file and the key files are read anew by every
// operation (no cache) and never written. The owner's tasks live in ".bots/tasks.sqlite3"; each
// use opens its own connection with a 15-second busy time-out and runs in one transaction, and no
// runtime call is made inside a transaction. A Bots is cheap: the web routes build one per
// request; any number may work on one vault from any threads or processes at once.
//
// Failures: InvalidRequest with the rule's sentence; RuntimeUnavailable (an InvalidRequest) when
// the runtime cannot serve this request; NotFound "Bot is unavailable for this account" and
// "Task not found"; the file layer's kinds for I/O; TypeFailure for a malformed operator entry
// member (such as a key file that is not named by text).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;

// The runtime cannot be used for this request (down, slow, refusing, answering nonsense); the web
// routes answer it with 503 and its message.
class RuntimeUnavailable : public InvalidRequest {
 public:
  using InvalidRequest::InvalidRequest;
};

inline constexpr const char* BOT_RUNTIMES_FILE = ".bot-runtimes.json";
inline constexpr std::size_t MAX_BOTS = 20;
inline constexpr std::size_t MAX_RUNTIME_BODY = 2000000;  // answer bytes read from a runtime
inline constexpr std::size_t MAX_TASKS_LISTED = 100;
// The screen service of a bot with a screen: only the runtime on this origin has one, and its
// screen answers on the second origin.
inline constexpr const char* SCREEN_RUNTIME_URL = "http://127.0.0.1:8642";
inline constexpr const char* SCREEN_SERVICE_URL = "http://127.0.0.1:8650";

class Bots {
 public:
  explicit Bots(Store& store);

  // The checked entries of the operator file, in its order; empty when there is no file.
  Json configs();
  // The entry with that id, or NotFound "Bot is unavailable for this account".
  Json config(std::string_view bot);
  // The key text of an entry's key file.
  std::string runtime_key(const Json& entry);
  // One call to the entry's runtime: the path after its base URL, the JSON body (none when
  // absent), the method and, when not empty, the "Idempotency-Key". The answer's JSON object.
  Json request(const Json& entry, std::string_view path, const std::optional<Json>& body = std::nullopt,
               std::string_view method = "GET", std::string_view idempotency_key = "");

  // {"bots": [{"id", "name"}, ...]}
  Json list();
  Json capabilities(std::string_view bot);
  // {"tasks": [...]}: up to 100 of the owner's tasks for the bot, newest first.
  Json tasks(std::string_view owner, std::string_view bot);
  // The whole row of the owner's task, or NotFound "Task not found".
  Json task(std::string_view owner, std::string_view task_id);
  // Reserves the task (once per id), asks the runtime to run it and answers its status view. A
  // repeat of the same request answers the stored task; a repeat that finds the task never
  // accepted and no submission of it under way asks the runtime again with the same idempotency
  // key, so that the runtime answers with the run it may have made already.
  Json submit(std::string_view owner, std::string_view bot, const Json& fields);
  // The status view, refreshed from the runtime first (when asked, and only while the task has a
  // run and is not in a terminal state).
  Json status(std::string_view owner, std::string_view task_id, bool refresh = true);
  Json stop(std::string_view owner, std::string_view task_id);
  // The bot's routines: listing (no routine, no action), one routine (no action), "create" with
  // fields, or "pause", "resume", "run", "delete" on a routine.
  Json jobs(std::string_view bot, const std::optional<std::string>& routine = std::nullopt,
            const std::optional<std::string>& action = std::nullopt,
            const std::optional<Json>& fields = std::nullopt);
  // A screen action: "status", "start", "observe", "take" or "release".
  Json screen(std::string_view bot, std::string_view action = "status",
              const std::optional<Json>& fields = std::nullopt);
  // The entry with its url replaced by the screen service's, or InvalidRequest "Screen is not
  // configured for this bot".
  Json screen_config(std::string_view bot);

  // The time limit of each runtime call. A submission counts as under way for twice this long
  // (it makes two calls). Tests shorten it.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};

 private:
  Store& store_;

  Json _status_view(const Json& row) const;
};

}  // namespace tessalin
