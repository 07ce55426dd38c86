/*
 * Manages a time-limited grant that lets local agent processes use selected parts of a vault.
 * `enable` checks the request against the stored items and actions, replaces any earlier grant,
 * starts the socket server and arms a timer; agent calls then pass through the gate to `call`,
 * which tests them against the grant and dispatches them. The grant is guarded by the vault's
 * recursive mutex, so methods can call each other while holding it, and the timer fields have a
 * lock of their own. Revoking clears the grant, kills running actions and stops the server, while
 * reaching the deadline locks the vault.
 */
#include "tessalin/secure/agent_broker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/secure/agent_broker_internal.hpp"
#include "tessalin/secure/broker_runner.hpp"
#include "tessalin/secure/secure_agent.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

namespace crypto = platform::crypto;

constexpr const char* NO_OPERATION = "No agent secret-read operation exists";
constexpr const char* NO_SCOPE = "This management scope was not granted";
constexpr const char* ITEM_OUTSIDE = "Secure item outside this grant";
constexpr const char* ACTION_OUTSIDE = "Action outside this grant";
constexpr const char* BINDINGS_OUTSIDE = "Bindings outside this grant";
constexpr const char* GRANT_SCOPES = "Grant needs boolean scopes and 1\u201360 minutes";
constexpr const char* GRANT_LISTS = "Select item and action IDs";
constexpr const char* GRANT_SOURCES = "Allow at most 20 explicit source files";
constexpr const char* SOURCE_FILES = "Import sources must be absolute files no larger than 64 KiB";
constexpr const char* UNKNOWN_ITEM = "Unknown secure item";
constexpr const char* UNAPPROVED = "Only approved actions can be granted";
constexpr const char* UNBOUND = "Select every secret used by the approved action";
constexpr const char* NO_CHECK = "Agent tool checks are not registered";
constexpr const char* CLIENT_SCOPE = "local processes of this OS user using this TSL vault";

constexpr std::size_t MAX_GRANT_IDS = 1000;
constexpr std::size_t MAX_IMPORT_PATHS = 20;

bool _is_texts(const Json& value, std::size_t limit) {
  return value.is_array() && value.size() <= limit &&
         std::all_of(value.begin(), value.end(), [](const Json& entry) { return entry.is_string(); });
}

// Duplicates collapse and a value that is no array gives an empty set. The entries must be
// strings, or `get` throws, which is why `enable` runs _is_texts first.
std::set<std::string> _set_of(const Json& texts) {
  std::set<std::string> result;
  if (texts.is_array())
    for (const auto& entry : texts) result.insert(entry.get<std::string>());
  return result;
}

Json _sorted(const std::set<std::string>& values) {
  Json list = Json::array();
  for (const auto& value : values) list.push_back(value);
  return list;
}

// Accepts whole numbers from 1 to 60. The values 0, 61, 5.5 and true are all refused.
bool _minutes_ok(const Json& minutes) {
  if (minutes.is_number_unsigned()) return minutes.get<std::uint64_t>() >= 1 && minutes.get<std::uint64_t>() <= 60;
  if (minutes.is_number_integer()) return minutes.get<std::int64_t>() >= 1 && minutes.get<std::int64_t>() <= 60;
  return false;
}

}  // namespace

std::unique_ptr<BrokerLink> make_agent_broker(SecureVault& vault) {
  return std::make_unique<AgentBroker>(vault);
}

// The broker stays owned by the vault. The cast fails when the vault's link is of another type,
// and that is reported as IoFailure.
AgentBroker& agent_broker(SecureVault& vault) {
  auto* broker = dynamic_cast<AgentBroker*>(&vault.agents());
  if (broker == nullptr) throw IoFailure("This vault has no agent broker");
  return *broker;
}

AgentBroker::AgentBroker(SecureVault& vault, AgentBrokerOptions options)
    : vault(vault), options_(std::move(options)) {
  // The callback captures `this`, so the gate must be closed before the broker's members are
  // destroyed; the destructor does that.
  gate_ = std::make_shared<CallGate>(
      [this](const std::string& name, const Json& arguments) { return call(name, arguments); });
}

AgentBroker::~AgentBroker() {
  {
    // The vault's mutex is held only for the revocation. Calls still inside the gate and the timer
    // thread may need it to finish, so keeping it while closing the gate or joining the thread
    // could deadlock.
    std::lock_guard<std::recursive_mutex> hold(vault._mutex());
    revoke();
  }
  // Agent calls still inside finish (without a grant they end at once); later ones are refused.
  gate_->close();
  {
    std::lock_guard<std::mutex> hold(timer_lock_);
    // Set under the timer's lock, so the thread cannot test the flag, miss the notification and
    // then sleep on.
    timer_stop_ = true;
  }
  timer_wake_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
}

// A clock given in the options replaces the steady clock wherever deadlines are set or compared.
AgentBroker::Instant AgentBroker::_now() const {
  return options_.monotonic ? options_.monotonic() : std::chrono::steady_clock::now();
}

// The deadline is tested on each call, so a grant is dead from that instant even if the timer has
// not run yet. Callers hold the vault's mutex.
bool AgentBroker::_enabled() const {
  return grant_ && !vault._locked() && _now() < grant_->deadline;
}

bool AgentBroker::grant_active() {
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  return _enabled();
}

std::filesystem::path AgentBroker::_socket() const {
  return socket_path(vault.store.root(), options_.socket_base);
}

Json AgentBroker::status() {
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  const bool enabled = _enabled();
  long long remaining = 0;
  // The cast drops fractions, so 59.9 seconds are reported as 59. The clock is read again after
  // _enabled, so the difference can fall below zero, and the max below handles that.
  if (enabled)
    remaining = std::chrono::duration_cast<std::chrono::seconds>(grant_->deadline - _now()).count();
  const std::set<std::string> none;
  Json result = Json::object();
  result["enabled"] = enabled;
  result["remaining_seconds"] = std::max(remaining, 0LL);
  // An expired grant that is still stored is reported with empty lists, just like no grant at all.
  result["item_ids"] = _sorted(enabled ? grant_->item_ids : none);
  result["action_ids"] = _sorted(enabled ? grant_->action_ids : none);
  result["import_paths"] = _sorted(enabled ? grant_->import_paths : none);
  result["manage"] = enabled && grant_->manage;
  result["generate"] = enabled && grant_->generate;
  result["raw_values"] = false;
  result["client_scope"] = CLIENT_SCOPE;
  return result;
}

// Works without a grant too, as `enable` and the destructor call it unconditionally. The grant
// goes first, so agent calls are already refused if a later step throws.
Json AgentBroker::revoke() {
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  grant_.reset();
  _disarm();
  // The runs themselves notice, record "revoked" and reap their supervisors.
  for (auto& [run_id, command] : running_) command->kill();
  running_.clear();
  if (server_) {
    server_->stop();
    server_.reset();
  }
  return Json{{"enabled", false}};
}

// All checks come before the old grant is revoked, so a refused request leaves that grant in
// force. A null list counts as an empty one.
Json AgentBroker::enable(const Json& token, const Json& item_ids, const Json& action_ids,
                         const Json& manage, const Json& generate, const Json& minutes,
                         const Json& import_paths) {
#ifdef _WIN32
  throw InvalidRequest(
      "Local secret execution broker is not supported on Windows yet. Server-side knowledge and "
      "MCP remain available.");
#endif
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  vault._require(token);
  if (!manage.is_boolean() || !generate.is_boolean() || !_minutes_ok(minutes))
    throw InvalidRequest(GRANT_SCOPES);
  const Json items = item_ids.is_null() ? Json::array() : item_ids;
  const Json actions = action_ids.is_null() ? Json::array() : action_ids;
  if (!_is_texts(items, MAX_GRANT_IDS) || !_is_texts(actions, MAX_GRANT_IDS))
    throw InvalidRequest(GRANT_LISTS);
  const Json sources = import_paths.is_null() ? Json::array() : import_paths;
  if (!_is_texts(sources, MAX_IMPORT_PATHS)) throw InvalidRequest(GRANT_SOURCES);

  Grant grant;
  for (const auto& source : sources) {
    const std::filesystem::path given = _expand_home(source.get<std::string>());
    if (!given.is_absolute()) throw InvalidRequest(SOURCE_FILES);
    // stat follows symbolic links, so a link to a regular file is accepted and a directory is
    // refused. A file of exactly MAX_SOURCE_BYTES still passes.
    struct stat info {};
    if (::stat(given.c_str(), &info) != 0) throw_system_error(errno, given.string());
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(MAX_SOURCE_BYTES))
      throw InvalidRequest(SOURCE_FILES);
    // The resolved path is stored, so the grant names the file itself rather than the spelling
    // that was given.
    grant.import_paths.insert(platform::fs::resolve(given).string());
  }
  grant.item_ids = _set_of(items);
  grant.action_ids = _set_of(actions);

  {
    // `profiles` and the action pointers refer into `loaded`, so none of them may be used after
    // this block.
    const VaultData loaded = vault._load();
    std::set<std::string> known;
    for (const auto& item : loaded.data.value("items", Json::array()))
      known.insert(item.value("id", std::string()));
    for (const auto& id : grant.item_ids)
      if (!known.count(id)) throw InvalidRequest(UNKNOWN_ITEM);
    const Json& profiles = _actions_of(loaded.data);
    for (const auto& id : grant.action_ids) {
      const Json* action = _find_action(profiles, id);
      if (action == nullptr || !action->value("approved", false)) throw InvalidRequest(UNAPPROVED);
    }
    // An action can be granted only together with each item its environment binds: if TOKEN is
    // bound to item "a1", then "a1" must be among the item IDs. The loop above has shown that each
    // action exists, so the lookup can be dereferenced.
    for (const auto& id : grant.action_ids)
      for (const auto& [name, item] : _find_action(profiles, id)->at("env").items())
        if (!item.is_string() || !grant.item_ids.count(item.get<std::string>()))
          throw InvalidRequest(UNBOUND);
  }

  // The old server has to stop before a new one is created at the same socket path. If the new
  // server fails to start, the broker is left without a grant.
  revoke();
  server_ = std::make_unique<BrokerServer>(_socket(), gate_, options_.server);
  grant.lease_id = _uuid_hex();
  grant.manage = manage.get<bool>();
  grant.generate = generate.get<bool>();
  // The time starts here, after the checks, so they do not shorten the grant.
  grant.deadline = _now() + options_.minute * minutes.get<int>();
  grant_ = std::move(grant);
  _arm(grant_->lease_id, grant_->deadline);
  return status();
}

// With default arguments this only demands a live grant; each argument given adds a demand. The
// vault's _touch is reached only when all of them are met.
void AgentBroker::_check(const std::optional<std::string>& item_id, bool manage, bool generate,
                         const std::optional<std::string>& action_id) {
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  if (!_enabled()) throw PermissionDenied(NO_GRANT);
  if ((manage && !grant_->manage) || (generate && !grant_->generate))
    throw PermissionDenied(NO_SCOPE);
  if (item_id && !grant_->item_ids.count(*item_id)) throw PermissionDenied(ITEM_OUTSIDE);
  if (action_id && !grant_->action_ids.count(*action_id)) throw PermissionDenied(ACTION_OUTSIDE);
  vault._touch();
}

// A vault without a session token is answered with the same refusal as a missing grant.
std::string AgentBroker::_session() const {
  const std::optional<std::string> token = vault._token();
  if (!token) throw PermissionDenied(NO_GRANT);
  return *token;
}

// The name must be on the tool list and the arguments must pass the registered check before the
// grant is looked at. Without a registered check the call is refused.
Json AgentBroker::call(const std::string& name, const Json& arguments) {
  if (std::find(AGENT_TOOLS.begin(), AGENT_TOOLS.end(), name) == AGENT_TOOLS.end())
    throw PermissionDenied(NO_OPERATION);
  const AgentToolCheck check = _agent_tool_check();
  if (!check) throw PermissionDenied(NO_CHECK);
  check(name, arguments);
  // Handed over before the mutex is taken below, so this method does not hold the vault for the
  // length of a run.
  if (name == "secure_run") return run(_member(arguments, "action_id"));

  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  // This is the minimum for the tools below. Those that need a scope or a particular item check
  // again with the stricter demand.
  _check();
  if (name == "secure_agent_status") return status();
  if (name == "secure_revoke") return revoke();
  if (name == "secure_items") return _items();
  if (name == "secure_actions") return _actions();
  if (name == "secure_generate") return _generate(arguments);
  if (name == "secure_update") return _update(arguments);
  if (name == "secure_import_file") {
    _check(std::nullopt, true);
    return import_file(_member(arguments, "path"), _member(arguments, "title"),
                       _member(arguments, "format", "env"), _member(arguments, "key", ""),
                       _member(arguments, "username"), _member(arguments, "identifier"),
                       _member(arguments, "revision"));
  }
  if (name == "secure_archive") {
    const Json identifier = _member(arguments, "identifier");
    _check(_id_of(identifier, ITEM_OUTSIDE), true);
    return vault.archive_item(_session(), identifier, _member(arguments, "revision"),
                              _member(arguments, "archived", true));
  }
  // secure_propose_action: the bindings must lie inside the grant before anything else is looked
  // at; a value that is no text is refused by the proposal's own check.
  _check(std::nullopt, true);
  // A listed tool name without a branch above ends up here, so a new entry in AGENT_TOOLS needs
  // its own branch.
  const Json env = _member(arguments, "env");
  if (env.is_object())
    for (const auto& [variable, item] : env.items())
      if (item.is_string() && !grant_->item_ids.count(item.get<std::string>()))
        throw PermissionDenied(BINDINGS_OUTSIDE);
  return propose(_member(arguments, "title"), _member(arguments, "executable"),
                 _member(arguments, "argv"), _member(arguments, "cwd"), env,
                 _member(arguments, "pin_files"));
}

// Narrows the vault's listing to the granted items. It reads `grant_` directly, so the caller must
// have checked the grant and still hold the mutex.
Json AgentBroker::_items() {
  const Json listed = vault.list_items(_session());
  Json items = Json::array();
  for (const auto& item : listed.at("items"))
    if (grant_->item_ids.count(item.value("id", std::string()))) items.push_back(item);
  return Json{{"items", items}};
}

Json AgentBroker::_actions() {
  const VaultData loaded = vault._load();
  Json actions = Json::array();
  for (const auto& action : _actions_of(loaded.data)) {
    bool granted = true;
    // Visibility depends on the bound items, not on the granted action IDs. An unapproved action
    // is therefore listed when all its items are granted, and one without bindings is listed too.
    for (const auto& [variable, item] : action.at("env").items())
      granted = granted && item.is_string() && grant_->item_ids.count(item.get<std::string>());
    if (!granted) continue;
    Json entry = Json::object();
    entry["id"] = action.at("id");
    entry["title"] = action.at("title");
    entry["approved"] = action.at("approved");
    actions.push_back(entry);
  }
  return Json{{"actions", actions}};
}

Json AgentBroker::_generate(const Json& arguments) {
  _check(std::nullopt, false, true);
  Json secret = _new_secret();
  // The destructor wipes the secret on each way out, including when put_item throws.
  const WipeOnExit<Json> wipe{secret};
  const Json stored = vault.put_item(_session(), _member(arguments, "title"),
                                     _member(arguments, "username", ""), secret);
  // The new item joins the live grant, so the agent can go on using it by its ID without learning
  // the value.
  grant_->item_ids.insert(stored.at("id").get<std::string>());
  Json result = Json::object();
  result["id"] = stored.at("id");
  result["revision"] = stored.at("revision");
  result["status"] = "generated_and_encrypted";
  result["value_returned"] = false;
  return result;
}

Json AgentBroker::_update(const Json& arguments) {
  const Json identifier = _member(arguments, "identifier");
  const Json rotate = _member(arguments, "rotate", false);
  // Anything but a true boolean counts as no rotation. Rotation demands the generate scope in
  // addition to the manage scope.
  const bool rotating = rotate.is_boolean() && rotate.get<bool>();
  _check(_id_of(identifier, ITEM_OUTSIDE), true, rotating);
  const std::string session = _session();
  Json item = vault.read_item(session, identifier);
  const WipeOnExit<Json> wipe_item{item};
  Json secret = rotating ? _new_secret() : item.at("secret");
  const WipeOnExit<Json> wipe_value{secret};
  // Every field is written again: the note and the file stay, the secret is the old or a new one.
  const Json stored = vault.put_item(
      session, _member(arguments, "title", item.at("title")),
      _member(arguments, "username", item.at("username")), secret, item.at("note"),
      item.at("file_name"), item.at("file_base64"), identifier, _member(arguments, "revision"));
  Json result = Json::object();
  result["id"] = stored.at("id");
  result["revision"] = stored.at("revision");
  result["value_returned"] = false;
  // Tells the agent that only the vault's copy changed; a service that uses the secret still has
  // the old one.
  result["external_service_updated"] = false;
  return result;
}

// The lease is compared because a new grant may have replaced the old one while its expiry waited
// for the mutex; a stale expiry then does nothing. A matching one locks the whole vault, not just
// the agents' access.
void AgentBroker::_expire(const std::string& lease_id) {
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  if (grant_ && grant_->lease_id == lease_id) vault.lock();
}

void AgentBroker::_arm(const std::string& lease_id, Instant deadline) {
  {
    std::lock_guard<std::mutex> hold(timer_lock_);
    timer_lease_ = lease_id;
    timer_deadline_ = deadline;
  }
  // The thread is started once and reused by later grants. `enable` calls this with the vault's
  // mutex held, so two callers cannot both start it.
  if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { _timer_loop(); });
  timer_wake_.notify_all();
}

void AgentBroker::_disarm() {
  {
    std::lock_guard<std::mutex> hold(timer_lock_);
    // An empty lease means that nothing is armed; the old deadline stays behind but is not read.
    timer_lease_.clear();
  }
  timer_wake_.notify_all();
}

// Does one round of the timer's work on the calling thread, without waiting. Whoever takes the
// lease out first expires it, and the other finds it empty.
void AgentBroker::_check_timer() {
  std::string lease;
  {
    // The inner scope drops this lock before _expire takes the vault's mutex. `enable` and
    // `revoke` take the two in the opposite order, so holding both here could deadlock.
    std::lock_guard<std::mutex> hold(timer_lock_);
    if (timer_lease_.empty() || _now() < timer_deadline_) return;
    lease = std::exchange(timer_lease_, std::string());
  }
  _expire(lease);
}

// One thread per broker, started with the first grant. It waits for the armed deadline on the
// broker's clock and expires that lease; it never holds its own lock while taking the vault's.
void AgentBroker::_timer_loop() {
  std::unique_lock<std::mutex> hold(timer_lock_);
  while (!timer_stop_) {
    if (timer_lease_.empty()) {
      timer_wake_.wait(hold);
      continue;
    }
    const Instant now = _now();
    if (now < timer_deadline_) {
      // The wait may end early, through a new grant, a revocation or a spurious wakeup, so the
      // loop reads the lease and the clock again each time.
      timer_wake_.wait_for(hold, timer_deadline_ - now);
      continue;
    }
    // Taking the lease out while still locked ensures that it is expired only once.
    const std::string lease = std::exchange(timer_lease_, std::string());
    hold.unlock();
    // An exception that left the thread's function would end the whole process.
    try {
      _expire(lease);
    } catch (const std::exception&) {
      // Locking failed to finish; the grant's deadline has passed all the same, so every agent
      // call is refused, and the vault's own idle timer locks it.
    }
    // The loop condition reads timer_stop_ under the lock, so it is taken again before the next
    // round.
    hold.lock();
  }
}

}  // namespace tessalin
