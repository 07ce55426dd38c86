// The items of the vault: listing, reading, storing with history, archiving.

#include <algorithm>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/secure/secure_vault_internal.hpp"

namespace tessalin {

namespace {

namespace crypto = platform::crypto;
namespace text = platform::text;
using namespace vault_internal;

constexpr std::size_t MAX_TITLE = 250;
constexpr std::size_t MAX_USERNAME = 1000;
constexpr std::size_t MAX_SECRET = 64000;
constexpr std::size_t MAX_NOTE = 64000;
constexpr std::size_t MAX_FILE_NAME = 250;

// The 32 hex digits of a fresh random UUID.
std::string _uuid_hex() {
  std::string id;
  try {
    id = crypto::uuid4();
  } catch (const IoFailure&) {
    throw InvalidRequest(DEPENDENCY_RANDOM);
  }
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

bool _bounded_text(const Json& value, std::size_t limit) {
  return value.is_string() && text::length(value.get_ref<const std::string&>()) <= limit;
}

// The item with this identifier, or nullptr.
Json* _find(Json& items, const Json& identifier) {
  if (!identifier.is_string()) return nullptr;
  for (Json& item : items)
    if (item["id"] == identifier) return &item;
  return nullptr;
}

// Checks a file payload without keeping the decoded bytes around.
void _check_file(const Json& file_name, const Json& file_base64) {
  if (!file_base64.is_string()) throw InvalidRequest(INVALID_PAYLOAD);
  const std::string& encoded = file_base64.get_ref<const std::string&>();
  // A text longer than the Base64 of the largest file is refused before it is decoded.
  if (encoded.size() > (SecureVault::FILE_BYTES + 2) / 3 * 4) throw InvalidRequest(FILE_RULE);
  std::optional<std::string> decoded = crypto::base64_decode(encoded);
  if (!decoded) throw InvalidRequest(INVALID_PAYLOAD);
  const bool has_file = !decoded->empty();
  const bool too_large = decoded->size() > SecureVault::FILE_BYTES;
  wipe_secret(*decoded);
  const bool has_name = !file_name.get_ref<const std::string&>().empty();
  if (too_large || has_file != has_name) throw InvalidRequest(FILE_RULE);
}

}  // namespace

Json SecureVault::list_items(const Json& token) {
  std::lock_guard guard(mutex_);
  _require(token);
  VaultData vault = _load();
  Json items = Json::array();
  for (const Json& item : vault.data["items"]) {
    items.push_back(Json{{"id", item["id"]},
                         {"title", item["title"]},
                         {"username", item["username"]},
                         {"kind", item["kind"]},
                         {"archived", item["archived"]},
                         {"revision", item["revision"]}});
  }
  return Json{{"items", std::move(items)}};
}

Json SecureVault::read_item(const Json& token, const Json& identifier) {
  std::lock_guard guard(mutex_);
  _require(token);
  VaultData vault = _load();
  const Json* item = _find(vault.data["items"], identifier);
  if (item == nullptr) throw NotFound(ITEM_NOT_FOUND);
  return *item;
}

Json SecureVault::put_item(const Json& token, const Json& title, const Json& username,
                           const Json& secret, const Json& note, const Json& file_name,
                           const Json& file_base64, const Json& identifier,
                           const Json& revision) {
  std::lock_guard guard(mutex_);
  _require(token);
  if (!_bounded_text(title, MAX_TITLE) || !_bounded_text(username, MAX_USERNAME) ||
      !_bounded_text(secret, MAX_SECRET) || !_bounded_text(note, MAX_NOTE) ||
      !_bounded_text(file_name, MAX_FILE_NAME))
    throw InvalidRequest(INVALID_FIELD);
  const std::string trimmed = text::trim(title.get_ref<const std::string&>());
  if (trimmed.empty()) throw InvalidRequest(TITLE_REQUIRED);
  _check_file(file_name, file_base64);

  VaultData vault = _load();
  Json& items = vault.data["items"];
  Json* previous = nullptr;
  if (!identifier.is_null()) {
    previous = _find(items, identifier);
    if (previous == nullptr) throw NotFound(ITEM_NOT_FOUND);
    if (revision != (*previous)["revision"]) throw RevisionConflict(ITEM_CHANGED_PUT);
  } else if (items.size() >= MAX_ITEMS) {
    throw InvalidRequest(ITEM_LIMIT);
  }

  const bool is_file = !file_name.get_ref<const std::string&>().empty();
  Json item = {{"id", previous != nullptr ? (*previous)["id"] : Json(_uuid_hex())},
               {"title", trimmed},
               {"username", username},
               {"secret", secret},
               {"note", note},
               {"file_name", file_name},
               {"file_base64", file_base64},
               {"kind", is_file ? "file" : "credential"},
               {"archived", false},
               {"revision", _uuid_hex()},
               {"history", Json::array()}};
  if (previous != nullptr) {
    Json history = std::move((*previous)["history"]);
    Json earlier = std::move(*previous);
    earlier.erase("history");
    history.push_back(std::move(earlier));
    item["history"] = std::move(history);
    *previous = std::move(item);
  } else {
    items.push_back(std::move(item));
  }
  const Json& stored = previous != nullptr ? *previous : items.back();
  Json result = {{"id", stored["id"]}, {"revision", stored["revision"]}};
  _save(vault.data, vault.salt, vault.revision);
  return result;
}

Json SecureVault::archive_item(const Json& token, const Json& identifier, const Json& revision,
                               const Json& archived) {
  std::lock_guard guard(mutex_);
  _require(token);
  VaultData vault = _load();
  Json* item = _find(vault.data["items"], identifier);
  if (item == nullptr) throw NotFound(ITEM_NOT_FOUND);
  if (!archived.is_boolean()) throw InvalidRequest(ARCHIVED_BOOLEAN);
  if (revision != (*item)["revision"]) throw RevisionConflict(ITEM_CHANGED_ARCHIVE);
  (*item)["archived"] = archived;
  (*item)["revision"] = _uuid_hex();
  _save(vault.data, vault.salt, vault.revision);
  return Json{{"archived", archived}};
}

std::vector<std::optional<SecretText>> SecureVault::_secrets(
    const std::vector<std::string>& item_ids) {
  std::lock_guard guard(mutex_);
  VaultData vault = _load();
  std::vector<std::optional<SecretText>> secrets;
  secrets.reserve(item_ids.size());
  for (const std::string& id : item_ids) {
    const Json* item = _find(vault.data["items"], id);
    if (item == nullptr || (*item)["archived"].get<bool>() ||
        (*item)["secret"].get_ref<const std::string&>().empty()) {
      secrets.emplace_back(std::nullopt);
      continue;
    }
    secrets.emplace_back(SecretText((*item)["secret"].get<std::string>()));
  }
  return secrets;
}

}  // namespace tessalin
