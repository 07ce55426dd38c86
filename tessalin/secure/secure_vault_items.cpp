// The items of the vault: listing, reading, storing with history, archiving.

#include <algorithm>
#include <optional>
#include <string_view>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/secure/secure_vault_internal.hpp"

namespace tessalin {

namespace {

namespace crypto = platform::crypto;
namespace text = platform::text;
using namespace vault_internal;

// These limits are compared with text::length and are inclusive: a title of exactly 250 passes and
// 251 is refused. The title is measured as sent, before put_item trims it.
constexpr std::size_t MAX_TITLE = 250;
constexpr std::size_t MAX_USERNAME = 1000;
constexpr std::size_t MAX_SECRET = 64000;
constexpr std::size_t MAX_NOTE = 64000;
constexpr std::size_t MAX_FILE_NAME = 250;

// The 32 hex digits of a fresh random UUID.
std::string _uuid_hex() {
  // A UUID is 36 characters with 4 hyphens. remove shifts the 32 digits to the front and returns
  // the new end, and erase cuts off what is left behind it.
  std::string id;
  try {
    id = crypto::uuid4();
  } catch (const IoFailure&) {
    // A missing random source is reported as InvalidRequest with the vault's own text, so callers
    // of the item operations don't see the IoFailure.
    throw InvalidRequest(DEPENDENCY_RANDOM);
  }
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// The type test has to come first, because get_ref throws on a value that is not a string.
// put_item relies on a true result here before it takes string references itself.
bool _bounded_text(const Json& value, std::size_t limit) {
  return value.is_string() && text::length(value.get_ref<const std::string&>()) <= limit;
}

// The item with this identifier, or nullptr.
Json* _find(Json& items, const Json& identifier) {
  // A null or otherwise non-string identifier matches nothing, so callers report it as an unknown
  // item and not as a type error. The pointer returned leads into the array and stays good only
  // while the array does not grow.
  if (!identifier.is_string()) return nullptr;
  for (Json& item : items)
    if (item["id"] == identifier) return &item;
  return nullptr;
}

// Checks a file payload without keeping the decoded bytes around.
void _check_file(const Json& file_name, const Json& file_base64) {
  // file_name must already be known to be a string, since get_ref below does not check it gently;
  // put_item runs _bounded_text on it first. The size test rounds up to whole Base64 groups: a
  // limit of 10 bytes would give (10 + 2) / 3 * 4 = 16 characters.
  if (!file_base64.is_string()) throw InvalidRequest(INVALID_PAYLOAD);
  const std::string& encoded = file_base64.get_ref<const std::string&>();
  // A text longer than the Base64 of the largest file is refused before it is decoded.
  if (encoded.size() > (SecureVault::FILE_BYTES + 2) / 3 * 4) throw InvalidRequest(FILE_RULE);
  std::optional<std::string> decoded = crypto::base64_decode(encoded);
  if (!decoded) throw InvalidRequest(INVALID_PAYLOAD);
  // Sizes are noted before the decoded bytes are wiped, so the wipe comes ahead of the throw
  // below. Name and content must come together: both empty means an item without a file, while a
  // name with no bytes, or bytes with no name, is refused. The exact size is tested again because
  // the length test above lets through up to two bytes too many.
  const bool has_file = !decoded->empty();
  const bool too_large = decoded->size() > SecureVault::FILE_BYTES;
  wipe_secret(*decoded);
  const bool has_name = !file_name.get_ref<const std::string&>().empty();
  if (too_large || has_file != has_name) throw InvalidRequest(FILE_RULE);
}

// Takes the plaintext that _decrypt gave for `envelope` and frees the ciphertext (not secret, and
// no longer needed). Without one (the key does not authenticate the file) `lock` runs and the
// vault refuses.
template <typename Lock>
void _open(WipedText& plaintext, Envelope& envelope, std::optional<std::string> decrypted,
           Lock lock) {
  // The argument `decrypted` is complete before this body runs, so the ciphertext can be released
  // here. The lock callback goes first because the throw ends the operation.
  if (!decrypted) {
    lock();
    throw PermissionDenied(CHANGED_UNDER_KEY);
  }
  plaintext.text = std::move(*decrypted);
  wipe_secret(*decrypted);  // a short text is copied, not moved
  // Swapping with a temporary gives the buffer back at once, whereas clear() would keep its
  // capacity.
  std::string().swap(envelope.ciphertext);
}

// A parsed item that is wiped when it goes, on a failure too.
struct WipedItem {
  WipedItem() = default;
  WipedItem(const WipedItem&) = delete;
  WipedItem& operator=(const WipedItem&) = delete;
  ~WipedItem() { wipe_secret(value); }
  Json value;
};

// The item with this identifier in an outline, or nullptr.
const ItemOutline* _find(const VaultOutline& outline, const Json& identifier) {
  if (!identifier.is_string()) return nullptr;
  const std::string& id = identifier.get_ref<const std::string&>();
  for (const ItemOutline& item : outline.items)
    if (item.id == id) return &item;
  return nullptr;
}

// The whole item, parsed from its own part of the text.
Json _item_value(std::string_view plaintext, const ItemOutline& item) {
  try {
    // begin and end are a half-open range: an item at 11 to 51 is the 40 bytes from 11 to 50. The
    // offsets fit only the very text the outline was made from.
    return platform::json::parse(plaintext.substr(item.begin, item.end - item.begin));
  } catch (const InvalidRequest&) {
    throw InvalidRequest(DAMAGED_DATA);  // the parser's message may quote secret text
  }
}

// The listing of parsed items: no secret member.
Json _listing(const Json& items) {
  // Reading a const item with [] requires the member to exist, which the shape check of the parse
  // provides. The members must match those list_items builds from an outline, so that both paths
  // answer alike.
  Json listed = Json::array();
  for (const Json& item : items) {
    listed.push_back(Json{{"id", item["id"]},
                          {"title", item["title"]},
                          {"username", item["username"]},
                          {"kind", item["kind"]},
                          {"archived", item["archived"]},
                          {"revision", item["revision"]}});
  }
  return listed;
}

// The vault text with `item` written in place of `previous`, or after the last item when there is
// no previous one; the rest is copied byte for byte.
std::string _spliced(std::string_view plaintext, const VaultOutline& outline,
                     const ItemOutline* previous, const Json& item) {
  // With a previous item, from and to enclose its old text. Without one they coincide and nothing
  // is cut. In {"items": []} the closing bracket is at 11, so a first item goes in there without a
  // separator; after an existing item, ", " is needed to keep the list valid JSON.
  const WipedText written(platform::json::line(item));
  std::size_t from = 0, to = 0;
  std::string_view separator;
  if (previous != nullptr) {
    from = previous->begin;
    to = previous->end;
  } else if (!outline.items.empty()) {
    from = to = outline.items.back().end;
    separator = ", ";
  } else {
    from = to = outline.items_close;
  }
  // Reserving the full size up front keeps the appends from reallocating, which would leave
  // unwiped plaintext in freed memory. For 13 bytes of text and a new first item of 40, that is 13
  // - 0 + 0 + 40 + 16 = 69.
  std::string out;
  try {
    // Room for the tag too: the text is encrypted in place.
    out.reserve(plaintext.size() - (to - from) + separator.size() + written.text.size() + 16);
    out.append(plaintext.substr(0, from));
    out.append(separator);
    out.append(written.text);
    out.append(plaintext.substr(to));
  } catch (...) {
    // Part of the plaintext may already be in the buffer when an append fails.
    wipe_secret(out);
    throw;
  }
  return out;
}

}  // namespace

Json SecureVault::list_items(const Json& token) {
  std::lock_guard guard(mutex_);
  // _require comes before key_ is dereferenced, which has no check of its own here. The mutex is
  // held until the return, so key and file are used under one lock.
  _require(token);
  Envelope envelope = read_envelope(path);  // a listing needs no revision
  WipedText plaintext;
  _open(plaintext, envelope, _decrypt(*key_, envelope), [this] { _lock_state(); });
  std::optional<VaultOutline> outline = outline_data(plaintext.text);
  Json items = Json::array();
  // No outline does not yet mean damage. The full parse decides, and refuses the text or yields
  // the items.
  if (!outline) {
    VaultData vault;
    vault.data = _parse_data(plaintext.text);
    return Json{{"items", _listing(vault.data["items"])}};
  }
  for (ItemOutline& item : outline->items) {
    // Moved, not copied: the outline is wiped when it goes, short texts included.
    items.push_back(Json{{"id", std::move(item.id)},
                         {"title", std::move(item.title)},
                         {"username", std::move(item.username)},
                         {"kind", std::move(item.kind)},
                         {"archived", item.archived},
                         {"revision", std::move(item.revision)}});
  }
  return Json{{"items", std::move(items)}};
}

Json SecureVault::read_item(const Json& token, const Json& identifier) {
  std::lock_guard guard(mutex_);
  _require(token);
  Envelope envelope = read_envelope(path);
  WipedText plaintext;
  _open(plaintext, envelope, _decrypt(*key_, envelope), [this] { _lock_state(); });
  std::optional<VaultOutline> outline = outline_data(plaintext.text);
  if (!outline) {
    VaultData vault;
    vault.data = _parse_data(plaintext.text);
    const Json* item = _find(vault.data["items"], identifier);
    if (item == nullptr) throw NotFound(ITEM_NOT_FOUND);
    // The item is copied out, since the parsed document ends with this block.
    return *item;
  }
  const ItemOutline* item = _find(*outline, identifier);
  if (item == nullptr) throw NotFound(ITEM_NOT_FOUND);
  return _item_value(plaintext.text, *item);
}

Json SecureVault::put_item(const Json& token, const Json& title, const Json& username,
                           const Json& secret, const Json& note, const Json& file_name,
                           const Json& file_base64, const Json& identifier,
                           const Json& revision) {
  std::lock_guard guard(mutex_);
  _require(token);
  // Everything that can be refused from the arguments alone is refused before the file is read and
  // decrypted.
  if (!_bounded_text(title, MAX_TITLE) || !_bounded_text(username, MAX_USERNAME) ||
      !_bounded_text(secret, MAX_SECRET) || !_bounded_text(note, MAX_NOTE) ||
      !_bounded_text(file_name, MAX_FILE_NAME))
    throw InvalidRequest(INVALID_FIELD);
  const std::string trimmed = text::trim(title.get_ref<const std::string&>());
  if (trimmed.empty()) throw InvalidRequest(TITLE_REQUIRED);
  _check_file(file_name, file_base64);

  // Unlike the listing, a save needs the file's revision, so this uses _read and not
  // read_envelope.
  Envelope envelope = _read();
  WipedText plaintext;
  _open(plaintext, envelope, _decrypt(*key_, envelope), [this] { _lock_state(); });
  std::optional<VaultOutline> outline = outline_data(plaintext.text);
  const bool is_file = !file_name.get_ref<const std::string&>().empty();
  // Used for new items and for edits alike, so each stored version gets a new revision, and an
  // edit clears the archived flag.
  auto fresh = [&](Json id) {
    return Json{{"id", std::move(id)},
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
  };
  // The earlier version goes to the history of the new one.
  auto replace = [&](Json& previous) {
    // The order matters: the id is copied and the history taken out before the rest is moved away.
    // Erasing "history" from the earlier version keeps histories from nesting. Saving v3 over v2
    // with history [v1] gives v3 with history [v1, v2].
    Json item = fresh(previous["id"]);
    Json history = std::move(previous["history"]);
    Json earlier = std::move(previous);
    earlier.erase("history");
    history.push_back(std::move(earlier));
    item["history"] = std::move(history);
    previous = std::move(item);
  };

  if (!outline) {
    VaultData vault;
    vault.data = _parse_data(plaintext.text);
    vault.salt = std::move(envelope.salt);
    vault.revision = std::move(envelope.revision);
    Json& items = vault.data["items"];
    Json* previous = nullptr;
    // A null identifier means create; anything else must name an existing item. The item limit
    // applies to creation only, so a full vault can still be edited.
    if (!identifier.is_null()) {
      previous = _find(items, identifier);
      if (previous == nullptr) throw NotFound(ITEM_NOT_FOUND);
      if (revision != (*previous)["revision"]) throw RevisionConflict(ITEM_CHANGED_PUT);
      replace(*previous);
    } else if (items.size() >= MAX_ITEMS) {
      throw InvalidRequest(ITEM_LIMIT);
    } else {
      items.push_back(fresh(_uuid_hex()));
    }
    // `previous` is still good here: the array grows only in the branch where it is null.
    const Json& stored = previous != nullptr ? *previous : items.back();
    Json result = {{"id", stored["id"]}, {"revision", stored["revision"]}};
    _save(vault.data, vault.salt, vault.revision);
    return result;
  }

  // Only the item changed is parsed and written again; the rest of the text is copied as it is.
  const ItemOutline* previous = nullptr;
  WipedItem item;
  if (!identifier.is_null()) {
    previous = _find(*outline, identifier);
    if (previous == nullptr) throw NotFound(ITEM_NOT_FOUND);
    if (revision != previous->revision) throw RevisionConflict(ITEM_CHANGED_PUT);
    // `previous` keeps the old offsets while item.value becomes the new version, and _spliced
    // needs both.
    item.value = _item_value(plaintext.text, *previous);
    replace(item.value);
  } else if (outline->items.size() >= MAX_ITEMS) {
    throw InvalidRequest(ITEM_LIMIT);
  } else {
    item.value = fresh(_uuid_hex());
  }
  Json result = {{"id", item.value["id"]}, {"revision", item.value["revision"]}};
  std::string spliced = _spliced(plaintext.text, *outline, previous, item.value);
  bool renamed = false;
  // The salt stays the one read from the file, because the key in use is not derived anew.
  // envelope.revision stands for the file this edit was based on.
  _replace(seal_text(key_->bytes(), envelope.salt, spliced), envelope.revision, renamed);
  return result;
}

Json SecureVault::archive_item(const Json& token, const Json& identifier, const Json& revision,
                               const Json& archived) {
  std::lock_guard guard(mutex_);
  _require(token);
  Envelope envelope = _read();
  WipedText plaintext;
  _open(plaintext, envelope, _decrypt(*key_, envelope), [this] { _lock_state(); });
  std::optional<VaultOutline> outline = outline_data(plaintext.text);
  if (!outline) {
    VaultData vault;
    vault.data = _parse_data(plaintext.text);
    vault.salt = std::move(envelope.salt);
    vault.revision = std::move(envelope.revision);
    Json* item = _find(vault.data["items"], identifier);
    if (item == nullptr) throw NotFound(ITEM_NOT_FOUND);
    // The order of the checks decides the error: an unknown item comes first, then a wrong type,
    // then an outdated revision.
    if (!archived.is_boolean()) throw InvalidRequest(ARCHIVED_BOOLEAN);
    if (revision != (*item)["revision"]) throw RevisionConflict(ITEM_CHANGED_ARCHIVE);
    (*item)["archived"] = archived;
    (*item)["revision"] = _uuid_hex();
    _save(vault.data, vault.salt, vault.revision);
    return Json{{"archived", archived}};
  }
  const ItemOutline* previous = _find(*outline, identifier);
  if (previous == nullptr) throw NotFound(ITEM_NOT_FOUND);
  if (!archived.is_boolean()) throw InvalidRequest(ARCHIVED_BOOLEAN);
  if (revision != previous->revision) throw RevisionConflict(ITEM_CHANGED_ARCHIVE);
  WipedItem item;
  item.value = _item_value(plaintext.text, *previous);
  item.value["archived"] = archived;
  // Archiving adds no history entry but does change the revision, even if the flag stays the same.
  // An edit still holding the earlier revision is then refused with ITEM_CHANGED_PUT.
  item.value["revision"] = _uuid_hex();
  std::string spliced = _spliced(plaintext.text, *outline, previous, item.value);
  bool renamed = false;
  _replace(seal_text(key_->bytes(), envelope.salt, spliced), envelope.revision, renamed);
  return Json{{"archived", archived}};
}

std::vector<std::optional<SecretText>> SecureVault::_secrets(
    const std::vector<std::string>& item_ids) {
  std::lock_guard guard(mutex_);
  VaultData vault = _load();
  std::vector<std::optional<SecretText>> secrets;
  // The result runs parallel to item_ids, repeats included. An unknown item, an archived one and
  // one with an empty secret all give nullopt: for [a, b, a] with b archived, the result is a's
  // secret, nullopt, a's secret.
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
