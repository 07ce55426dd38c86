// The tenant registry: data root, tenant contexts, users, tokens, sign-in and its throttle.

#include "tessalin/central/tenants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <set>
#include <thread>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

namespace fs = platform::fs;
namespace crypto = platform::crypto;
using Clock = std::chrono::steady_clock;

const char* const SIGN_IN_FAILED = "Sign in failed";
const char* const TOO_MANY = "Too many attempts; wait 30 seconds";
const char* const AUTH_REQUIRED = "Authentication required";
const char* const CANNOT_CREATE = "Account cannot be created";
const char* const NAME_EXISTS = "Username already exists on server";
constexpr std::size_t MAX_LABEL = 100;
// The salt of the dummy hash spent on unknown names: any constant serves.
const std::string DUMMY_SALT(64, '0');

bool valid_username(const Json& name) {
  if (!name.is_string()) return false;
  const std::string& text = name.get_ref<const std::string&>();
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
  });
}

std::string new_uid() {
  std::string uid = crypto::uuid4();
  std::erase(uid, '-');
  return uid;
}

// A folder made (with its parents) with mode 0700; a symbolic link in its place is refused.
void private_folder(const std::filesystem::path& folder) {
  if (fs::is_symlink(folder)) throw PermissionDenied("Unsafe user storage");
  fs::make_dirs(folder, 0700);
  if (fs::is_symlink(folder)) throw PermissionDenied("Unsafe user storage");
  ::chmod(folder.c_str(), 0700);
}

// The first `count` code points of a text.
std::string cut(const std::string& text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i)
    platform::text::next_code_point(text, pos);
  return text.substr(0, pos);
}

// The scope as stored: a JSON array with elements separated by ", ".
std::string scope_text(const std::vector<std::string>& tools) {
  std::string out = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ", ";
    out += platform::json::line(Json(tools[i]));
  }
  return out + "]";
}

// Removes a tree this process made for a registration or migration that did not complete.
void remove_tree(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// ---- The migration copy ----

// True when `path` is `folder` or lies under it (both absolute and resolved).
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The operator files of a local vault that never travel to the server, in the order reported.
const std::vector<std::string>& OPERATOR_FILES() {
  static const std::vector<std::string> names = {".bot-runtimes.json",
                                                 ".provider-credentials.json",
                                                 ".auth/sessions.json"};
  return names;
}

// True when any entry under the folder (the folder itself included) is a symbolic link.
bool has_symlink(const std::filesystem::path& root) {
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(root))) return true;
  std::filesystem::recursive_directory_iterator walk(root, error), end;
  if (error) throw_system_error(error.value(), root.string());
  for (; walk != end; walk.increment(error)) {
    if (error) throw_system_error(error.value(), root.string());
    if (walk->is_symlink(error)) return true;
  }
  return false;
}

// Copies one regular file with its mode and times; the target is created exclusively.
void copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
               const struct stat& st) {
  fs::Fd in = fs::open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) throw_system_error(errno, from.string());
  if (!S_ISREG(opened.st_mode)) throw InvalidRequest("Remove symlinks before migration");
  fs::Fd out = fs::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & 07777);
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_system_error(errno, from.string());
    }
    if (got == 0) break;
    fs::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got)), to);
  }
  ::fchmod(out.get(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  fs::sync(out.get(), to);
}

struct CopyState {
  std::vector<std::string> skipped;
  std::function<void()> after_first_file;
  bool first_done = false;
};

// Copies the folder `from` (relative name `relative` inside the source) into the new `to`.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
               const std::string& relative, CopyState& state) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw_system_error(errno, from.string());
  if (::mkdir(to.c_str(), 0700) != 0) throw_system_error(errno, to.string());
  std::vector<std::string> names = fs::list_dir(from);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::filesystem::path source = from / name;
    struct stat entry {};
    if (::lstat(source.c_str(), &entry) != 0) {
      if (errno == ENOENT) continue;
      throw_system_error(errno, source.string());
    }
    if (S_ISLNK(entry.st_mode)) throw InvalidRequest("Remove symlinks before migration");
    if (std::find(OPERATOR_FILES().begin(), OPERATOR_FILES().end(), rel) !=
        OPERATOR_FILES().end()) {
      state.skipped.push_back(rel);
      continue;
    }
    if (S_ISDIR(entry.st_mode)) {
      copy_tree(source, to / name, rel, state);
    } else if (S_ISREG(entry.st_mode)) {
      copy_file(source, to / name, entry);
      if (!state.first_done) {
        state.first_done = true;
        if (state.after_first_file) state.after_first_file();
      }
    }
    // Sockets, pipes and devices (a broker socket of a running local server) are not user data
    // and are left behind.
  }
  ::chmod(to.c_str(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// ---- HashSlots ----

HashSlots::HashSlots(std::size_t count) : count_(std::max<std::size_t>(count, 1)) {}

HashSlots::Slot::Slot(HashSlots& slots) : slots_(slots) {
  std::unique_lock guard(slots_.lock_);
  slots_.freed_.wait(guard, [&] { return slots_.used_ < slots_.count_; });
  ++slots_.used_;
  slots_.busiest_ = std::max(slots_.busiest_, slots_.used_);
}

HashSlots::Slot::~Slot() {
  {
    std::lock_guard guard(slots_.lock_);
    --slots_.used_;
  }
  slots_.freed_.notify_one();
}

std::size_t HashSlots::busiest() const {
  std::lock_guard guard(lock_);
  return busiest_;
}

// ---- Tenants ----

namespace {

std::size_t default_hash_slots(std::size_t asked) {
  if (asked > 0) return asked;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2);
}

}  // namespace

Tenants::Tenants(const std::filesystem::path& data_root, TenantsOptions options)
    : clock_(std::move(options.clock)),
      hash_slots_(default_hash_slots(options.hash_slots)),
      warm_(options.warm),
      hook_(std::move(options.hook)),
      max_cached_(std::max<std::size_t>(1, options.max_cached)) {
  root_ = fs::resolve(data_root);
  fs::make_dirs(root_, 0700);
  if (::chmod(root_.c_str(), 0700) != 0) throw_system_error(errno, root_.string());
  registry_ = options.registry ? std::move(options.registry)
                               : std::make_unique<SqliteRegistry>(root_ / "accounts.sqlite3");
}

Tenants::~Tenants() {
  try {
    close();
  } catch (...) {
  }
}

Clock::time_point Tenants::_monotonic() const {
  return clock_.monotonic ? clock_.monotonic() : Clock::now();
}

double Tenants::wall_now() const {
  if (clock_.wall) return clock_.wall();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path Tenants::home(const std::string& uid) const {
  const bool valid = uid.size() == 32 && std::all_of(uid.begin(), uid.end(), [](char c) {
                       return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9');
                     });
  if (!valid) throw PermissionDenied("Invalid user");
  std::filesystem::path folder = root_ / "users" / uid;
  if (fs::is_symlink(folder)) throw PermissionDenied("Unsafe user storage");
  return folder;
}

std::shared_ptr<TenantContext> Tenants::context(const std::string& uid) {
  // Evicted contexts are destroyed after the registry lock is let go (their services end
  // threads of their own); nothing can reach them any more.
  std::vector<std::shared_ptr<TenantContext>> evicted;
  std::lock_guard guard(lock_);
  auto found = contexts_.find(uid);
  if (found != contexts_.end()) {
    found->second.used = ++tick_;
    return found->second.tenant;
  }
  auto tenant = _build(uid);
  contexts_.emplace(uid, Cached{tenant, ++tick_});
  _evict_over_bound(uid, evicted);
  return tenant;
}

std::optional<std::string> Tenants::eviction_choice(const std::string& keep) const {
  std::lock_guard guard(lock_);
  const std::string* best = nullptr;
  std::uint64_t oldest = 0;
  for (const auto& [uid, cached] : contexts_) {
    // Only the cache holds it: no request, tunnel or command is using it, and none can start
    // using it without the registry lock held here.
    if (uid == keep || cached.tenant.use_count() != 1) continue;
    if (!best || cached.used < oldest) {
      best = &uid;
      oldest = cached.used;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

void Tenants::_evict_over_bound(const std::string& keep,
                                std::vector<std::shared_ptr<TenantContext>>& evicted) {
  while (contexts_.size() > max_cached_) {
    const std::optional<std::string> victim = eviction_choice(keep);
    if (!victim) return;
    auto found = contexts_.find(*victim);
    std::shared_ptr<TenantContext> tenant = std::move(found->second.tenant);
    contexts_.erase(found);
    ++evictions_;
    try {
      if (tenant->request) end_secrets(*tenant->request);
    } catch (...) {
      // The vault object goes away with its keys either way.
    }
    evicted.push_back(std::move(tenant));
  }
}

std::size_t Tenants::evictions() const {
  std::lock_guard guard(lock_);
  return evictions_;
}

std::shared_ptr<TenantContext> Tenants::_build(const std::string& uid) {
  auto tenant = std::make_shared<TenantContext>();
  tenant->uid = uid;
  tenant->home = home(uid);
  private_folder(root_ / "users");
  // A registration or migration whose row is in and whose home still waits in "pending" (another
  // process between its two steps, or one killed there) is finished here rather than shadowed by
  // an empty new home.
  _place(uid);
  private_folder(tenant->home);
  tenant->store = std::make_unique<Store>(tenant->home / "vault");
  tenant->store->remote_user = true;
  tenant->request = create_context(*tenant->store, warm_);
  for (const char* name : {"inbox", "outbox", "restores"}) {
    private_folder(tenant->home / "exchange");
    private_folder(tenant->home / "exchange" / name);
  }
  return tenant;
}

void Tenants::_drop(const std::string& uid) noexcept {
  std::shared_ptr<TenantContext> tenant;
  {
    std::lock_guard guard(lock_);
    auto found = contexts_.find(uid);
    if (found == contexts_.end()) return;
    tenant = found->second.tenant;
    contexts_.erase(found);
  }
  try {
    if (tenant->request && tenant->request->secure) tenant->request->secure->lock();
  } catch (...) {
  }
}

std::size_t Tenants::cached_contexts() const {
  std::lock_guard guard(lock_);
  return contexts_.size();
}

std::filesystem::path Tenants::pending(const std::string& uid) const {
  (void)home(uid);  // the uid's checks
  return root_ / "pending" / uid;
}

bool Tenants::_place(const std::string& uid) {
  const std::filesystem::path from = pending(uid);
  const std::filesystem::path to = home(uid);
  std::lock_guard guard(lock_);
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(to, error))) return false;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(from, error))) return false;
  private_folder(root_ / "users");
  // Another process may place the same home at the same moment; the rename is atomic, so one of
  // them moves it and the other finds its source gone.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return false;
    throw_system_error(errno, to.string());
  }
  fs::fsync_dir(root_ / "users");
  return true;
}

Json Tenants::create_user(const Json& username, const Json& password) {
  if (!valid_username(username)) throw InvalidRequest("Invalid username");
  const std::string name = Accounts::_casefold(username.get_ref<const std::string&>());
  if (registry_->find_user(name)) throw InvalidRequest(CANNOT_CREATE);

  const std::string uid = new_uid();
  const std::filesystem::path staged = pending(uid);
  bool inserted = false;
  try {
    // The new home is made whole in "pending" (its vault and the owner account), with no lock
    // held while the password is hashed; only then is the users row inserted in one short
    // transaction, and the home moved into "users" by one rename. A kill before the row leaves a
    // home in "pending" and no row; a kill after it leaves the row and its home in "pending",
    // which the next build of the tenant (or the server's start-up check) moves into place.
    private_folder(root_ / "pending");
    if (::mkdir(staged.c_str(), 0700) != 0) throw_system_error(errno, staged.string());
    Json view;
    {
      Store vault(staged / "vault");
      Accounts accounts(vault);
      HashSlots::Slot slot(hash_slots_);
      view = accounts.bootstrap_owner(username, password);
    }
    fs::fsync_dir(root_ / "pending");
    if (hook_) hook_("insert_user");
    if (!registry_->insert_user({uid, name})) throw InvalidRequest(CANNOT_CREATE);
    inserted = true;
    if (hook_) hook_("place_home");
    _place(uid);
    context(uid);
    return view;
  } catch (...) {
    if (!inserted) {
      _drop(uid);
      remove_tree(staged);
    }
    throw;
  }
}

Json Tenants::register_user(const Json& username, const Json& password, const std::string& peer) {
  {
    std::lock_guard guard(throttle_lock_);
    const Clock::time_point now = _monotonic();
    if (registrations_.size() > MAX_FAILURE_KEYS && !registrations_.contains(peer))
      registrations_.clear();
    Throttle& entry = registrations_[peer];
    if (entry.count > 0 && now - entry.last > REGISTRATION_MEMORY) entry = Throttle{};
    if (now < entry.blocked_until) throw PermissionDenied(TOO_MANY);
    ++entry.count;
    entry.last = now;
    if (entry.count >= REGISTRATIONS_BEFORE_BLOCK) entry.blocked_until = now + BLOCK;
  }
  return create_user(username, password);
}

Json Tenants::import_user(const std::filesystem::path& source, bool include_references) {
  const std::filesystem::path from = fs::resolve(source);
  // A copy into a folder inside the source would copy itself without end; a source inside the
  // data root is some tenant's storage, not a local vault.
  if (inside(root_, from) || inside(from, root_))
    throw InvalidRequest("The source vault and the data root must be separate folders");
  Store vault(from);
  const Json owner = Accounts(vault)._read();
  const std::string name = owner.value("username", std::string());
  if (registry_->find_user(name)) throw AlreadyExists(NAME_EXISTS);
  if (has_symlink(from)) throw InvalidRequest("Remove symlinks before migration");

  const std::string uid = new_uid();
  // The copy is made in "pending" and moved into "users" after its row is in, as a registration's
  // home is (create_user); paths written into the copy name the home's final place.
  const std::filesystem::path final_home = home(uid);
  const std::filesystem::path folder = pending(uid);
  const std::filesystem::path target = folder / "vault";
  CopyState state;
  if (hook_) state.after_first_file = [this] { hook_("copy"); };
  Json copied = Json::array();
  bool inserted = false;
  try {
    private_folder(root_ / "pending");
    if (::mkdir(folder.c_str(), 0700) != 0) throw_system_error(errno, folder.string());
    {
      // The copy runs under the source's write lock and outside any transaction of the registry,
      // so the live server's sign-ins and token issues go on meanwhile.
      FileLock lock = vault._write_guard();
      copy_tree(from, target, "", state);
    }
    const std::filesystem::path migrated = folder / "exchange" / "inbox" / "migrated";
    private_folder(migrated);
    const std::filesystem::path attachments = target / "attachments";
    if (std::filesystem::is_directory(std::filesystem::symlink_status(attachments))) {
      std::vector<std::string> names = fs::list_dir(attachments);
      std::sort(names.begin(), names.end());
      for (const std::string& entry : names) {
        if (!include_references) break;
        if (entry.rfind("ref-", 0) != 0 || entry.size() < 9 ||
            entry.compare(entry.size() - 5, 5, ".json") != 0)
          continue;
        const std::filesystem::path meta_path = attachments / entry;
        Json meta = platform::json::parse(fs::read_file(meta_path, true, 1 << 20));
        if (!meta.is_object() || !meta.contains("path") || !meta["path"].is_string() ||
            !meta.contains("sha256") || !meta["sha256"].is_string())
          continue;
        const std::filesystem::path referenced = meta["path"].get<std::string>();
        struct stat st {};
        if (!referenced.is_absolute() || ::lstat(referenced.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
          continue;
        const std::string sha = meta["sha256"].get<std::string>();
        const bool hex = sha.size() == 64 && std::all_of(sha.begin(), sha.end(), [](char c) {
                           return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9');
                         });
        if (!hex) continue;
        const std::string copy_name = sha + referenced.extension().string();
        const std::filesystem::path copy = migrated / copy_name;
        if (!std::filesystem::exists(std::filesystem::symlink_status(copy)))
          copy_file(referenced, copy, st);
        meta["path"] = (final_home / "exchange" / "inbox" / "migrated" / copy_name).string();
        fs::replace_atomic(meta_path, platform::json::line(meta), 0600);
        copied.push_back(entry);
      }
    }
    fs::fsync_dir(root_ / "pending");
    if (hook_) hook_("insert_user");
    if (!registry_->insert_user({uid, name})) throw AlreadyExists(NAME_EXISTS);
    inserted = true;
    if (hook_) hook_("place_home");
    _place(uid);
  } catch (...) {
    if (!inserted) remove_tree(folder);
    throw;
  }

  std::size_t records = 0;
  const std::filesystem::path placed = final_home / "vault";
  for (const std::string& entry : fs::list_dir(placed / "records")) {
    struct stat st {};
    const std::filesystem::path path = placed / "records" / entry;
    if (entry.size() > 3 && entry.compare(entry.size() - 3, 3, ".md") == 0 &&
        ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ++records;
  }
  Json summary = Json::object();
  summary["user_id"] = uid;
  summary["username"] = name;
  summary["records"] = records;
  summary["source_retained"] = true;
  summary["external_references_copied"] = include_references;
  Json skipped = Json::array();
  for (const std::string& operator_file : OPERATOR_FILES())
    if (std::find(state.skipped.begin(), state.skipped.end(), operator_file) !=
        state.skipped.end())
      skipped.push_back(operator_file);
  summary["skipped_operator_files"] = std::move(skipped);
  return summary;
}

std::string Tenants::issue(TenantContext& tenant, const std::string& kind, const Json& label,
                           const Json& tools, double seconds,
                           const std::optional<std::string>& epoch) {
  const std::string token = crypto::token();
  std::vector<std::string> scope;
  const Json& registry = TOOLS();
  if (tools.is_null()) {
    for (const auto& [name, row] : registry.items()) scope.push_back(name);
  } else {
    if (!tools.is_array()) throw InvalidRequest("Unknown token tool scope");
    for (const Json& entry : tools) {
      if (!entry.is_string() || !registry.contains(entry.get_ref<const std::string&>()))
        throw InvalidRequest("Unknown token tool scope");
      scope.push_back(entry.get<std::string>());
    }
  }
  std::string stamp;
  if (epoch) {
    stamp = *epoch;
  } else {
    const Json owner = tenant.context().accounts._read();
    stamp = owner.value("auth_epoch", std::string());
  }
  const std::string label_text =
      cut(label.is_string() ? label.get<std::string>() : platform::json::line(label), MAX_LABEL);
  const double now = wall_now();
  TokenRow row{digest(token), tenant.uid, stamp, now + seconds, kind, label_text,
               scope_text(scope)};
  // A sign-in at the cap makes room by ending the tenant's oldest session, never an MCP token.
  if (registry_->insert_token(row, now, MAX_TOKENS, kind == "session") ==
      Registry::Issued::at_cap)
    throw InvalidRequest("Revoke an existing token first");
  return token;
}

void Tenants::_fail(const std::pair<std::string, std::string>& key) {
  std::lock_guard guard(throttle_lock_);
  if (failures_.size() > MAX_FAILURE_KEYS) failures_.clear();
  Throttle& entry = failures_[key];
  ++entry.count;
  entry.blocked_until =
      entry.count >= FAILURES_BEFORE_BLOCK ? _monotonic() + BLOCK : Clock::time_point::min();
}

std::pair<std::string, Json> Tenants::login(const Json& username, const Json& password,
                                            const std::string& peer) {
  if (!username.is_string() || !password.is_string()) throw PermissionDenied(SIGN_IN_FAILED);
  const std::string name = Accounts::_casefold(username.get_ref<const std::string&>());
  const std::pair<std::string, std::string> key{peer, name};
  {
    std::lock_guard guard(throttle_lock_);
    auto found = failures_.find(key);
    if (found != failures_.end() && _monotonic() < found->second.blocked_until)
      throw PermissionDenied(TOO_MANY);
  }

  Json view;
  std::shared_ptr<TenantContext> tenant;
  try {
    const std::optional<UserRow> user = registry_->find_user(name);
    if (!user) {
      // An unknown name costs the same hash as a wrong password.
      const std::string& given = password.get_ref<const std::string&>();
      const bool hashable = !given.empty() && platform::text::length(given) <= 1024;
      {
        HashSlots::Slot slot(hash_slots_);
        (void)Accounts::_hash(hashable ? password : Json("unknown user"), DUMMY_SALT);
      }
      {
        std::lock_guard guard(throttle_lock_);
        ++dummy_hashes_;
      }
      throw PermissionDenied(SIGN_IN_FAILED);
    }
    tenant = context(user->id);
    // The tenant vault checks name and password, but its own owner throttle (which any peer
    // could trip for everyone) does not count central sign-ins, and no local session is made.
    HashSlots::Slot slot(hash_slots_);
    view = tenant->context().accounts.verify(username, password);
  } catch (const PermissionDenied&) {
    _fail(key);
    throw PermissionDenied(SIGN_IN_FAILED);
  } catch (const InvalidRequest&) {
    _fail(key);
    throw PermissionDenied(SIGN_IN_FAILED);
  }

  {
    std::lock_guard guard(throttle_lock_);
    failures_.erase(key);
  }
  return {issue(*tenant), view};
}

Authenticated Tenants::authenticate(std::string_view token) {
  if (!well_formed_token(token)) throw PermissionDenied(AUTH_REQUIRED);
  const std::optional<TokenRow> row = registry_->find_token(digest(token), wall_now());
  if (!row) throw PermissionDenied(AUTH_REQUIRED);
  std::shared_ptr<TenantContext> tenant = context(row->user_id);
  const Json owner = tenant->context().accounts._read();
  const std::string epoch = owner.value("auth_epoch", std::string());
  if (!crypto::equal_constant_time(row->epoch, epoch)) throw PermissionDenied(AUTH_REQUIRED);
  return {tenant, row->to_json(), Accounts::public_view(owner)};
}

std::vector<StorageFinding> Tenants::check_storage() {
  std::vector<StorageFinding> findings;
  std::map<std::string, std::string> rows;  // uid -> name
  for (const UserRow& row : registry_->list_users()) rows[row.id] = row.username;
  auto names_in = [](const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(folder, error)))
      names = fs::list_dir(folder);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> staged = names_in(root_ / "pending");
  // Rows whose home waits in "pending" are finished first (the row is the registration).
  for (const std::string& name : staged) {
    auto row = rows.find(name);
    if (row == rows.end()) continue;
    if (_place(name))
      findings.push_back({StorageFinding::Kind::placed, name, row->second, home(name)});
  }
  const std::vector<std::string> homes = names_in(root_ / "users");
  const std::set<std::string> present(homes.begin(), homes.end());
  for (const std::string& name : homes)
    if (!rows.contains(name))
      findings.push_back({StorageFinding::Kind::home_without_row, name, "", root_ / "users" / name});
  for (const auto& [uid, username] : rows) {
    if (present.contains(uid)) continue;
    // A row's home that is being placed right now by another process is there a moment later.
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(root_ / "users" / uid, error)))
      continue;
    findings.push_back({StorageFinding::Kind::row_without_home, uid, username,
                        root_ / "users" / uid});
  }
  for (const std::string& name : names_in(root_ / "pending")) {
    if (rows.contains(name)) continue;
    findings.push_back({StorageFinding::Kind::unfinished, name, "", root_ / "pending" / name});
  }
  return findings;
}

std::string StorageFinding::describe() const {
  switch (kind) {
    case Kind::placed:
      return "the registration or migration of '" + username + "' (" + uid +
             ") had stopped after its account row was written; its home was moved into place: " +
             path.string();
    case Kind::home_without_row:
      return "a home folder without an account row, left in place (nobody can sign in to it): " +
             path.string();
    case Kind::row_without_home:
      return "the account '" + username + "' (" + uid + ") has no home folder: " + path.string();
    case Kind::unfinished:
      return "an unfinished registration or migration without an account row, left in place: " +
             path.string();
  }
  return path.string();
}

void Tenants::close() {
  std::vector<std::shared_ptr<TenantContext>> tenants;
  {
    std::lock_guard guard(lock_);
    for (const auto& [uid, cached] : contexts_) tenants.push_back(cached.tenant);
  }
  for (const auto& tenant : tenants)
    if (tenant->request && tenant->request->secure) tenant->request->secure->lock();
}

std::size_t Tenants::dummy_hashes() const {
  std::lock_guard guard(throttle_lock_);
  return dummy_hashes_;
}

}  // namespace tessalin
