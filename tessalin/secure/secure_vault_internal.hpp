#pragma once
// The secure vault's own texts and helpers shared by its source files; nothing outside the vault
// includes this.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalin {
struct Envelope;
}

namespace tessalin::vault_internal {

inline constexpr const char* PASSWORD_LENGTH = "Invalid master password length";
inline constexpr const char* SHORT_NEW_VAULT =
    "Use a master passphrase with at least 12 characters.";
inline constexpr const char* SHORT_NEW_PASSWORD =
    "Use at least 12 characters for the new master passphrase.";
inline constexpr const char* TOO_MANY = "Too many unlock attempts. Wait 30 seconds.";
inline constexpr const char* INCORRECT = "Incorrect master password or damaged vault.";
inline constexpr const char* INCORRECT_CURRENT = "Incorrect current master password";
inline constexpr const char* UNLOCK_FIRST = "Unlock the secure vault in this browser first.";
inline constexpr const char* CHANGED_UNDER_KEY =
    "Vault changed or authentication failed. Unlock again.";
inline constexpr const char* UNSAFE_FILE = "Unsafe secure vault file";
inline constexpr const char* UNSAFE_PATH = "Unsafe secure vault path";
inline constexpr const char* TOO_LARGE = "Encrypted vault exceeds size limit";
inline constexpr const char* UNSUPPORTED_FORMAT = "Unsupported encrypted vault format";
inline constexpr const char* INVALID_FORMAT = "Invalid encrypted vault format";
inline constexpr const char* FULL = "Secure vault is full (32 MiB encrypted limit)";
inline constexpr const char* ALREADY_EXISTS = "Secure vault already exists";
inline constexpr const char* FILE_CHANGED = "Secure vault changed. Reload and retry.";
inline constexpr const char* INVALID_FIELD = "Invalid secure item field";
inline constexpr const char* TITLE_REQUIRED = "Title is required";
inline constexpr const char* INVALID_PAYLOAD = "Invalid file payload";
inline constexpr const char* FILE_RULE = "File must have a name and be at most 10 MiB";
inline constexpr const char* ITEM_LIMIT = "Secure vault item limit reached";
inline constexpr const char* ITEM_NOT_FOUND = "Secure item not found";
inline constexpr const char* ITEM_CHANGED_PUT = "Secure item changed. Read it again before editing.";
inline constexpr const char* ITEM_CHANGED_ARCHIVE = "Secure item changed. Read it again.";
inline constexpr const char* CREATE_BOOLEAN = "create must be boolean";
inline constexpr const char* ARCHIVED_BOOLEAN = "archived must be boolean";

// The vault's own wording where the rules leave it open.
inline constexpr const char* NO_VAULT =
    "No secure vault exists yet. Create one with a master passphrase.";
inline constexpr const char* NOT_JSON = "Encrypted vault file is not valid JSON";
inline constexpr const char* BAD_BASE64 = "Encrypted vault holds invalid Base64";
inline constexpr const char* DAMAGED_DATA =
    "Secure vault data is damaged. Restore the file from a backup.";
inline constexpr const char* DEPENDENCY_KDF =
    "Secure vault dependency missing. OpenSSL's scrypt could not derive the key (it needs 128 MiB "
    "of memory); check the OpenSSL installation and the memory limits of this process.";
inline constexpr const char* DEPENDENCY_CIPHER =
    "Secure vault dependency missing. OpenSSL's AES-256-GCM is unavailable; check the OpenSSL "
    "installation.";
inline constexpr const char* DEPENDENCY_RANDOM =
    "Secure vault dependency missing. OpenSSL's random source is unavailable; check the OpenSSL "
    "installation.";

// A decrypted text that is wiped when it goes.
struct WipedText {
  WipedText() = default;
  explicit WipedText(std::string text) : text(std::move(text)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText();
  std::string text;
};

// One item of the vault as a single pass of the parser finds it: where its text stands and the
// members a listing shows. Nothing secret is copied out of the text.
struct ItemOutline {
  std::size_t begin = 0;  // the item's '{'
  std::size_t end = 0;    // just after its '}'
  std::string id, title, username, kind, revision;
  bool archived = false;
};

// Where the items of a decrypted vault text stand, so that an operation on one item reads and
// rewrites only that item and copies the rest of the text as it is. Wiped when it goes.
struct VaultOutline {
  VaultOutline() = default;
  VaultOutline(VaultOutline&&) = default;
  VaultOutline& operator=(VaultOutline&&) = default;
  ~VaultOutline();
  std::vector<ItemOutline> items;
  std::size_t items_close = 0;  // the ']' that closes the item list
};

// One pass of the parser over `plaintext` that builds no document, checking the same shape as a
// full parse (an object whose "items" is a list of items with their string members, "archived" a
// boolean and a "history" of earlier versions; "actions", when present, a list). Gives nullopt
// for any text that does not plainly pass, a repeated member the vault reads included: the full
// parse then decides what it holds or refuses it as damaged.
std::optional<VaultOutline> outline_data(std::string_view plaintext);

// parse_envelope without the revision, whose digest of the whole file only a save needs.
Envelope split_envelope(std::string_view bytes);
// The vault file read and split as SecureVault::_read does, without the revision.
Envelope read_envelope(const std::filesystem::path& path);

// The envelope text of `plaintext` encrypted under `key` and `salt` with a fresh nonce; wipes the
// plaintext. Refuses InvalidRequest FULL when the envelope would pass the size limit.
std::string seal_text(const unsigned char* key, std::string_view salt, std::string& plaintext);

}  // namespace tessalin::vault_internal
