/*
 * Keeps the owner's login in .auth/owner.json and the owner's profile in an ordinary store record,
 * joined by profile_record_id. Methods that change the login take lock_ and then the account file
 * lock, and hold both across the read, the change and the write. A profile edit takes neither lock
 * here and relies on the record's revision instead. Passwords are kept as salted PBKDF2 digests,
 * and changing one ends the sessions. The profile reaches chat_context only while the owner file's
 * use_profile_in_chat is true.
 */
#include "tessalin/accounts/accounts.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
namespace text = platform::text;

constexpr std::size_t MAX_PASSWORD = 1024;
constexpr std::size_t MIN_ACCOUNT_PASSWORD = 8;
constexpr std::size_t MAX_USERNAME = 64;
constexpr std::size_t MAX_SOURCE = 2000;
constexpr std::size_t MAX_NOTES = 16000;
constexpr std::size_t MAX_CHAT_NOTES = 8000;
// A profile update keeps this many earlier evidence entries and then appends its own, so the list
// it writes holds at most 99.
constexpr std::size_t KEPT_EVIDENCE = 98;
constexpr std::size_t HASH_BYTES = 32;

const char* const ACCOUNT_LOCK = ".account.lock";

bool profile_field(const std::string& key) {
  return std::find(PROFILE_FIELDS.begin(), PROFILE_FIELDS.end(), key) != PROFILE_FIELDS.end();
}

bool bounded_text(const Json& value, std::size_t limit) {
  return value.is_string() && text::length(value.get_ref<const std::string&>()) <= limit;
}

bool text_between(const Json& value, std::size_t low, std::size_t high) {
  if (!value.is_string()) return false;
  const std::size_t length = text::length(value.get_ref<const std::string&>());
  return length >= low && length <= high;
}

// Only ASCII letters, digits and three punctuation marks pass, so the byte size equals the
// character count and the limit of 64 holds for both.
bool valid_username(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& name = value.get_ref<const std::string&>();
  return !name.empty() && name.size() <= MAX_USERNAME &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
         });
}

// The 32 hex digits of a fresh random UUID.
std::string uuid_hex() {
  std::string id = crypto::uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31. An odd number of
// digits or a character outside hex throws, and empty text gives an empty result.
std::string from_hex(std::string_view digits) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (digits.size() % 2 != 0) throw InvalidRequest("Invalid account storage");
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = nibble(digits[i]), low = nibble(digits[i + 1]);
    if (high < 0 || low < 0) throw InvalidRequest("Invalid account storage");
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// The password's type and length are checked before get_ref, so null or a number gives
// InvalidRequest rather than a JSON type error. The salt goes in as the bytes its digits stand
// for, not as text: 64 digits are 32 bytes. The result is again 64 hex digits.
std::string pbkdf2(const Json& password, std::string_view salt, int iterations) {
  if (!text_between(password, 1, MAX_PASSWORD)) throw InvalidRequest("Invalid password length");
  const std::string& secret = password.get_ref<const std::string&>();
  const std::string salt_bytes = from_hex(salt);
  unsigned char out[HASH_BYTES];
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt_bytes.data()),
                        static_cast<int>(salt_bytes.size()), iterations, EVP_sha256(), HASH_BYTES,
                        out) != 1)
    throw IoFailure("Password hashing failed");
  return crypto::hex(std::string_view(reinterpret_cast<const char*>(out), HASH_BYTES));
}

// The first `count` code points of a text.
std::string prefix(const std::string& value, std::size_t count) {
  std::size_t pos = 0;
  // Steps over whole code points, so the cut never falls inside a multi-byte sequence. A text
  // shorter than count ends the loop early and comes back whole.
  for (std::size_t i = 0; i < count && pos < value.size(); ++i) text::next_code_point(value, pos);
  return value.substr(0, pos);
}

// A text member of a stored map, or empty text when it is missing or of another type.
std::string text_of(const Json& map, const char* name) {
  auto found = map.find(name);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A missing member, or one of another type, reads as an empty object, so callers can add keys to
// the result without testing it.
Json object_or_empty(const Json& record, const char* name) {
  auto found = record.find(name);
  return found != record.end() && found->is_object() ? *found : Json::object();
}

}  // namespace


// The cookie name carries the first 12 hex digits of the root path's hash, which gives vaults at
// different paths different names. On one host this matters, because browsers do not separate
// cookies by port. Sessions are loaded in the body, after the members above are set.
Accounts::Accounts(Store& store, AccountClock clock, int iterations)
    : store(store),
      cookie_name("tsl_session_" + crypto::sha256_hex(store.root().string()).substr(0, 12)),
      clock_(std::move(clock)),
      iterations_(iterations) {
  _load_sessions();
}

bool Accounts::configured() const {
  // Like any existence test this follows links; the readers and writers refuse them.
  std::error_code ignored;
  return std::filesystem::exists(store.root() / ".auth" / "owner.json", ignored);
}

std::string Accounts::_hash(const Json& password, std::string_view salt) {
  return pbkdf2(password, salt, PBKDF2_ITERATIONS);
}

// Uses this object's iterations_, where _hash uses the constant PBKDF2_ITERATIONS; digests made
// with different counts do not match. The counter rises before the work, so a call that throws for
// a bad password length is counted too.
std::string Accounts::_hash_with(const Json& password, std::string_view salt) {
  ++hash_count_;
  return pbkdf2(password, salt, iterations_);
}

std::size_t Accounts::hash_count() const { return hash_count_; }

// Uses Unicode case folding rather than an ASCII lowercase, so "ALICE" and "Alice" both give
// "alice" and letters outside ASCII fold as well.
std::string Accounts::_casefold(std::string_view value) {
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

// Copies a fixed list of keys, which keeps the salt, the password hash and auth_epoch out of
// answers even as the owner file gains members. A key the owner lacks appears as null, so the
// shape stays the same.
Json Accounts::public_view(const Json& owner) {
  Json view = Json::object();
  for (const char* key : {"id", "username", "profile_record_id", "created_at", "ownership"})
    view[key] = owner.contains(key) ? owner[key] : Json(nullptr);
  return view;
}

// The profile record is made first and the owner file written last, because that file is what
// configured() tests. A failure in between leaves the vault without an owner, so setup can be
// tried again.
Json Accounts::bootstrap_owner(const Json& username, const Json& password,
                               const Json& display_name) {
  if (!valid_username(username)) throw InvalidRequest("Invalid username");
  if (!text_between(password, MIN_ACCOUNT_PASSWORD, MAX_PASSWORD))
    throw InvalidRequest("Use at least eight characters for the account password");

  // Both locks are held from the configured() test to the final write; otherwise two callers could
  // each find no owner and both create one.
  std::lock_guard guard(lock_);
  FileLock file_lock = store._file_lock(ACCOUNT_LOCK);

  const fs::Path folder = store.root() / ".auth";
  const fs::Path owner_file = folder / "owner.json";
  if (configured()) throw AlreadyExists("This vault already has an owner");
  std::error_code error;
  const bool folder_there = std::filesystem::exists(folder, error);
  // Links are refused before anything is created, since chmod would follow one and change its
  // target. A dangling link needs the is_symlink test, because exists reports false for it.
  if (fs::is_symlink(folder) || fs::is_symlink(owner_file) ||
      (folder_there && !std::filesystem::is_directory(folder, error)))
    throw InvalidRequest("Unsafe account storage");
  fs::make_dirs(folder, 0700);
  // Sets the mode outright, whatever the umask or the mode of a folder that was already there.
  if (::chmod(folder.c_str(), 0700) != 0) throw_system_error(errno, folder.string());

  const std::string id = "user-" + uuid_hex();
  const std::string salt = crypto::hex(crypto::random_bytes(32));
  const std::string password_hash = _hash_with(password, salt);

  // A null or empty display name falls back to the username as typed, while the login name stored
  // below is case-folded.
  const bool named = !display_name.is_null() && display_name != "";
  Json record =
      store.ingest(named ? display_name : username, "", "user:account-setup:" + id, "person",
                   Json::array({"user-profile", "owner"}), nullptr, "reported", nullptr, nullptr,
                   "active", nullptr, nullptr, "account-setup", Json::object());
  // Each field starts empty in the type validate_profile accepts: a list for interests and goals,
  // text for the rest.
  Json profile = Json::object();
  for (const char* field :
       {"biography", "interests", "goals", "preferences", "location", "timezone", "language"}) {
    const bool list = std::string_view(field) == "interests" || std::string_view(field) == "goals";
    profile[field] = list ? Json::array() : Json("");
  }
  Json metadata = Json::object();
  metadata["user_profile"] = std::move(profile);
  metadata["account_user_id"] = id;
  metadata["updated_by"] = "account-setup";
  record =
      store.update(record["id"], record["revision"], record["title"], record["body"], metadata);

  Json owner = Json::object();
  owner["version"] = 1;
  owner["id"] = id;
  owner["username"] = _casefold(username.get_ref<const std::string&>());
  owner["algorithm"] = "pbkdf2-sha256";
  owner["iterations"] = PBKDF2_ITERATIONS;
  owner["salt"] = salt;
  owner["password_hash"] = password_hash;
  owner["auth_epoch"] = uuid_hex();
  owner["created_at"] = now();
  owner["profile_record_id"] = record["id"];
  owner["use_profile_in_chat"] = false;
  owner["ownership"] = {
      {"scope", "entire-vault"},
      {"claimed_at", now()},
      {"includes", Json::array({"existing-and-future-records", "collections", "archive", "history",
                                "proposals", "attachments", "encrypted-vault"})},
      {"record_ids_preserved", true}};
  _write(owner);
  return public_view(owner);
}

// The stored salt is used to hash the given password, and the two digests are compared. Nothing is
// written unless they match.
Json Accounts::change_password(const Json& current_password, const Json& new_password) {
  if (!text_between(new_password, MIN_ACCOUNT_PASSWORD, MAX_PASSWORD))
    throw InvalidRequest("Use at least eight characters");

  std::lock_guard guard(lock_);
  {
    // The file lock ends with this block but lock_ stays held, so sessions are dropped only after
    // the new login is written.
    FileLock file_lock = store._file_lock(ACCOUNT_LOCK);
    Json owner = _read();
    const std::string given = _hash_with(current_password, text_of(owner, "salt"));
    if (!crypto::equal_constant_time(given, text_of(owner, "password_hash")))
      throw PermissionDenied("Incorrect current password");
    // A fresh salt gives a new digest even when the new password equals the old one.
    const std::string salt = crypto::hex(crypto::random_bytes(32));
    owner["salt"] = salt;
    owner["password_hash"] = _hash_with(new_password, salt);
    owner["auth_epoch"] = uuid_hex();
    _write(owner);
  }
  // This ends every session, the caller's included, hence sign_in_required in the answer. The
  // empty set is saved as well, because the constructor loads sessions.
  sessions_.clear();
  _save_sessions();
  return {{"changed", true}, {"sign_in_required", true}};
}

Json Accounts::_profile_view(const Json& owner, const Json& record) const {
  Json details = object_or_empty(record, "user_profile");
  // Consent lives in the owner file, not in the record, and overwrites any use_in_chat member the
  // record's profile might hold.
  const Json consent = owner.value("use_profile_in_chat", Json(false));
  details["use_in_chat"] = consent;

  Json view = Json::object();
  view["configured"] = true;
  // Only a stored true counts as done, so an owner file without the flag still asks for
  // onboarding.
  view["onboarding_needed"] = owner.value("profile_onboarding_done", Json(false)) != true;
  view["user"] = public_view(owner);
  view["record_id"] = record["id"];
  view["revision"] = record["revision"];
  view["display_name"] = record["title"];
  view["contact"] = object_or_empty(record, "contact");
  view["details"] = std::move(details);
  view["notes"] = record.value("body", Json(""));
  view["source"] = record.value("source", Json());
  auto evidence = record.find("evidence");
  view["evidence"] = evidence != record.end() && evidence->is_array() ? *evidence : Json::array();
  return view;
}

// Before an owner exists the answer holds configured alone, so callers must test it before
// reaching for the other members.
Json Accounts::user_profile_get() {
  if (!configured()) return {{"configured", false}};
  const Json owner = _read();
  return _profile_view(owner, store.read(owner.value("profile_record_id", Json())));
}

// Null for display_name, contact, details or notes means no change, but source is required because
// each update records it as evidence. Details merge by key and each given value replaces the old
// one whole: {"goals": []} empties the goals and leaves the other fields alone.
Json Accounts::user_profile_update(const Json& revision, const Json& display_name,
                                   const Json& contact, const Json& details, const Json& notes,
                                   const Json& source, const Json& actor) {
  if (!source.is_string() || text::is_blank(source.get_ref<const std::string&>()) ||
      text::length(source.get_ref<const std::string&>()) > MAX_SOURCE)
    throw InvalidRequest("Provide the source of user-supplied information");
  if (!details.is_null()) {
    bool editable = details.is_object();
    if (editable)
      for (const auto& [key, value] : details.items()) editable = editable && profile_field(key);
    if (!editable) throw InvalidRequest("Only editable personal profile fields are accepted");
    validate_profile(details);
  }

  const Json owner = _read();
  const Json record = store.read(owner.value("profile_record_id", Json()));
  // No lock is held here, so the caller's revision is also handed to store.update below.
  if (record["revision"] != revision)
    throw RevisionConflict("Your profile changed. Reload before saving.");
  if (!notes.is_null() && !bounded_text(notes, MAX_NOTES))
    throw InvalidRequest("Profile notes are too long");

  Json profile = object_or_empty(record, "user_profile");
  if (details.is_object())
    for (const auto& [key, value] : details.items()) profile[key] = value;

  Json evidence = Json::array();
  auto existing = record.find("evidence");
  if (existing != record.end() && existing->is_array()) {
    // New entries go at the end, so skipping from the front drops the oldest: with 100 entries
    // skip is 2, and 98 remain. The size test keeps the unsigned subtraction from wrapping on
    // shorter lists.
    const std::size_t skip =
        existing->size() > KEPT_EVIDENCE ? existing->size() - KEPT_EVIDENCE : 0;
    for (std::size_t i = skip; i < existing->size(); ++i) evidence.push_back((*existing)[i]);
  }
  evidence.push_back(
      {{"source", source},
       {"observed_at", now()},
       {"interpretation", "User-provided profile information; not independently inferred."}});

  Json metadata = Json::object();
  metadata["user_profile"] = std::move(profile);
  metadata["evidence"] = std::move(evidence);
  metadata["updated_by"] = Store::_actor(actor);
  if (!contact.is_null()) metadata["contact"] = contact;

  store.update(record["id"], revision, display_name.is_null() ? record["title"] : display_name,
               notes.is_null() ? record.value("body", Json("")) : notes, metadata);
  // Reads the profile again, so the answer shows the record as stored, with its current revision.
  return user_profile_get();
}

// The revision is the profile record's, although the setting is written to the owner file. The
// check ties the owner's choice to the profile they last loaded.
Json Accounts::profile_chat_setting(const Json& revision, const Json& enabled) {
  if (!enabled.is_boolean()) throw InvalidRequest("enabled must be boolean");
  {
    std::lock_guard guard(lock_);
    FileLock file_lock = store._file_lock(ACCOUNT_LOCK);
    Json owner = _read();
    const Json record = store.read(owner.value("profile_record_id", Json()));
    if (record["revision"] != revision) throw RevisionConflict("Profile changed; reload first");
    owner["use_profile_in_chat"] = enabled;
    owner["profile_chat_setting_at"] = now();
    _write(owner);
  }
  return user_profile_get();
}

// Repeating the call is harmless: it sets the same flag, which _profile_view turns into
// onboarding_needed false.
Json Accounts::dismiss_onboarding() {
  std::lock_guard guard(lock_);
  FileLock file_lock = store._file_lock(ACCOUNT_LOCK);
  Json owner = _read();
  owner["profile_onboarding_done"] = true;
  _write(owner);
  return {{"completed", true}};
}

std::optional<Json> Accounts::chat_context() {
  if (!configured()) return std::nullopt;
  const Json view = user_profile_get();
  Json profile = view.at("details");
  // Anything but boolean true, including a missing value, counts as no consent. The member is then
  // erased, since it is a setting and not part of the profile.
  if (profile.value("use_in_chat", Json()) != true) return std::nullopt;
  profile.erase("use_in_chat");
  const Json& notes = view.at("notes");
  Json context = Json::object();
  context["id"] = view.at("record_id");
  context["title"] = view.at("display_name");
  context["source"] = view.at("source");
  context["profile"] = std::move(profile);
  context["contact"] = view.at("contact");
  // Stored notes may be up to 16000 long, but only the first 8000 code points go into the context.
  context["notes"] = notes.is_string()
                         ? Json(prefix(notes.get_ref<const std::string&>(), MAX_CHAT_NOTES))
                         : Json("");
  return context;
}

}  // namespace tessalin
