// The vault's unlocked state: key, session, throttle, idle timer, and the passphrase operations.

#include "tessalin/secure/secure_vault.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/memory.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/secure/secure_vault_internal.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

namespace crypto = platform::crypto;
namespace text = platform::text;
using namespace vault_internal;

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SALT_BYTES = 32;
constexpr std::size_t MIN_NEW_PASSWORD = 12;
constexpr std::size_t MAX_PASSWORD = 1024;
constexpr int FREE_FAILURES = 4;  // the fifth consecutive failure blocks
constexpr std::chrono::seconds BLOCK{30};

// A process that holds a key keeps it out of core files and out of reach of same-user debuggers
// and /proc/<pid>/mem. The modes that may hold one did so at their start already; asked again on
// every unlock, since something may have reset it meanwhile (and a test or an embedding program
// may hold a vault without such a mode).
void _harden_process() { platform::memory::keep_secrets_out_of_reach(); }

// The passphrase rule of a new vault or a new passphrase: the length rule of every passphrase
// first, then the minimum of a new one.
void _check_new_password(const Json& password, const char* too_short) {
  if (!password.is_string()) throw InvalidRequest(PASSWORD_LENGTH);
  const std::size_t length = text::length(password.get_ref<const std::string&>());
  if (length > MAX_PASSWORD) throw InvalidRequest(PASSWORD_LENGTH);
  if (length < MIN_NEW_PASSWORD) throw InvalidRequest(too_short);
}

bool _file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void wipe_secret(std::string& bytes) noexcept {
  // The whole capacity: a shorter value may have left bytes of a longer one behind it.
  if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
}

void wipe_secret(Json& value) noexcept {
  if (value.is_string()) {
    wipe_secret(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& member : value) wipe_secret(member);
  }
  value = nullptr;
}

SecretText::SecretText(SecretText&& other) noexcept : value_(std::move(other.value_)) {
  // A short text moves by copy, leaving its bytes in the other's own buffer.
  wipe_secret(other.value_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe_secret(value_);
    value_ = std::move(other.value_);
    wipe_secret(other.value_);
  }
  return *this;
}

SecureVault::KeyRoom::KeyRoom() {
  const long page = ::sysconf(_SC_PAGESIZE);
  size_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
  void* room = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) throw std::bad_alloc();
  page_ = room;
  // Both are best effort: a low RLIMIT_MEMLOCK or an old kernel refuses them, and the key is
  // still wiped on lock.
#ifdef MADV_DONTDUMP
  ::madvise(page_, size_, MADV_DONTDUMP);
#endif
#ifdef MADV_WIPEONFORK
  // A brokered command's supervisor is a fork of this process: it finds zeros here, not the key.
  ::madvise(page_, size_, MADV_WIPEONFORK);
#endif
  locked_ = ::mlock(page_, size_) == 0;
}

SecureVault::KeyRoom::~KeyRoom() {
  OPENSSL_cleanse(page_, size_);
  if (locked_) ::munlock(page_, size_);
  ::munmap(page_, size_);
}

SecureVault::SecureVault(Store& store, SecureVaultOptions options)
    : store(store), path(store.root() / FILE_NAME), options_(std::move(options)) {
  agents_ = options_.broker ? options_.broker(*this) : make_agent_broker(*this);
}

SecureVault::~SecureVault() {
  {
    std::lock_guard guard(timer_lock_);
    timer_stop_ = true;
  }
  timer_wake_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  {
    std::lock_guard guard(mutex_);
    _lock_state();
  }
  agents_.reset();
}

SecureVault::Instant SecureVault::_now() const {
  return options_.monotonic ? options_.monotonic() : std::chrono::steady_clock::now();
}

long long SecureVault::idle_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.idle).count();
}

const void* SecureVault::_key_memory() const {
  return key_ == nullptr ? nullptr : static_cast<const void*>(key_->bytes());
}

Json SecureVault::status() {
  std::lock_guard guard(mutex_);
  return Json{{"initialized", _file_exists(path)},
              {"locked", key_ == nullptr},
              {"idle_seconds", idle_seconds()},
              {"agent_access", agents_->status()},
              {"file_limit_bytes", FILE_BYTES}};
}

Json SecureVault::unlock(const Json& password, const Json& create) {
  std::lock_guard guard(mutex_);
  if (!create.is_boolean()) throw InvalidRequest(CREATE_BOOLEAN);
  if (_now() < retry_at_) throw PermissionDenied(TOO_MANY);
  if (create.get<bool>()) {
    _check_new_password(password, SHORT_NEW_VAULT);
    // Known before the costly derivation; the write below checks again under the locks.
    if (_file_exists(path)) {
      _lock_state();
      throw AlreadyExists(ALREADY_EXISTS);
    }
    _harden_process();
    const std::string salt = _random(SALT_BYTES);
    std::unique_ptr<KeyRoom> key = _derive(password, salt);
    _lock_state();
    key_ = std::move(key);
    try {
      _save(Json{{"items", Json::array()}}, salt, std::nullopt);
    } catch (...) {
      _lock_state();
      throw;
    }
  } else {
    // The length rule comes before any work, so a refused length never counts as a failure.
    if (!password.is_string()) throw InvalidRequest(PASSWORD_LENGTH);
    const std::size_t length = text::length(password.get_ref<const std::string&>());
    if (length < 1 || length > MAX_PASSWORD) throw InvalidRequest(PASSWORD_LENGTH);
    const Envelope envelope = _read();
    _harden_process();
    std::unique_ptr<KeyRoom> key = _derive(password, envelope.salt);
    std::optional<std::string> plaintext = _decrypt(*key, envelope);
    if (!plaintext) {
      if (++failures_ > FREE_FAILURES) retry_at_ = _now() + BLOCK;
      throw PermissionDenied(INCORRECT);
    }
    // Data that authenticates but is not vault data is refused before the vault unlocks.
    Json data = _parse_data(*plaintext);
    wipe_secret(data);
    _lock_state();
    key_ = std::move(key);
  }
  failures_ = 0;
  token_ = crypto::token();
  _touch();
  Json result = {{"session", *token_}};
  Json current = status();
  for (auto& [name, value] : current.items()) result[name] = std::move(value);
  return result;
}

Json SecureVault::lock() {
  std::lock_guard guard(mutex_);
  _lock_state();
  return Json{{"locked", true}};
}

void SecureVault::_lock_state() {
  std::lock_guard guard(mutex_);
  generation_.clear();
  {
    std::lock_guard timer(timer_lock_);
    timer_generation_.clear();
  }
  timer_wake_.notify_all();
  agents_->revoke();
  key_.reset();  // wipes the key
  if (token_) wipe_secret(*token_);
  token_.reset();
}

void SecureVault::_require(const Json& token) {
  std::lock_guard guard(mutex_);
  if (key_ == nullptr || !token_ || !token.is_string() ||
      !crypto::equal_constant_time(token.get_ref<const std::string&>(), *token_))
    throw PermissionDenied(UNLOCK_FIRST);
  _touch();
}

Json SecureVault::change_password(const Json& token, const Json& current_password,
                                  const Json& new_password) {
  std::lock_guard guard(mutex_);
  _require(token);
  _check_new_password(new_password, SHORT_NEW_PASSWORD);
  VaultData current = _load();
  {
    std::unique_ptr<KeyRoom> check = _derive(current_password, current.salt);
    if (CRYPTO_memcmp(check->bytes(), key_->bytes(), KEY_BYTES) != 0)
      throw PermissionDenied(INCORRECT_CURRENT);
  }
  const std::string salt = _random(SALT_BYTES);
  std::unique_ptr<KeyRoom> previous = std::exchange(key_, _derive(new_password, salt));
  bool renamed = false;
  try {
    _replace(_seal(current.data, salt), current.revision, renamed);
  } catch (...) {
    // Before the rename the file still needs the old key. After it the file needs the new
    // passphrase but may not have reached the disk; the owner unlocks again with whichever works.
    if (renamed) {
      _lock_state();
    } else {
      key_ = std::move(previous);
    }
    throw;
  }
  agents_->revoke();
  if (token_) wipe_secret(*token_);
  token_ = crypto::token();
  _touch();
  return Json{{"session", *token_}};
}

// ---- The idle timer ----

void SecureVault::_touch() {
  std::lock_guard guard(mutex_);
  generation_ = crypto::hex(_random(16));
  {
    std::lock_guard timer(timer_lock_);
    timer_generation_ = generation_;
    timer_deadline_ = _now() + options_.idle;
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { _timer_loop(); });
  }
  timer_wake_.notify_all();
}

void SecureVault::_timer_loop() {
  std::unique_lock lock(timer_lock_);
  while (!timer_stop_) {
    if (timer_generation_.empty()) {
      timer_wake_.wait(lock);
      continue;
    }
    const Instant now = _now();
    if (now < timer_deadline_) {
      timer_wake_.wait_for(lock, timer_deadline_ - now);
      continue;
    }
    const std::string generation = std::exchange(timer_generation_, std::string());
    // The vault's mutex is taken only with the timer's own lock released: a thread that holds the
    // mutex may be waiting for the timer lock in _touch.
    lock.unlock();
    _fire(generation);
    lock.lock();
  }
}

void SecureVault::_check_timer() {
  std::string generation;
  {
    std::lock_guard timer(timer_lock_);
    if (!timer_generation_.empty() && _now() >= timer_deadline_)
      generation = std::exchange(timer_generation_, std::string());
  }
  if (!generation.empty()) _fire(generation);
}

void SecureVault::_fire(const std::string& generation) {
  std::lock_guard guard(mutex_);
  // A newer session check re-armed the timer, or the vault locked meanwhile.
  if (generation != generation_ || key_ == nullptr) return;
  if (agents_->grant_active()) {
    _touch();
    return;
  }
  _lock_state();
}

}  // namespace tessalin
