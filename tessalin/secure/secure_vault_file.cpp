// The vault file: its envelope, key derivation, encryption and the compare-and-set replacement.

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <iterator>
#include <mutex>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json_placed_reader.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/secure/secure_vault_internal.hpp"
#include "tessalin/store/filelock.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
namespace text = platform::text;
using namespace vault_internal;

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SALT_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t MAX_PASSWORD = 1024;

const unsigned char* _bytes(std::string_view data) {
  static const unsigned char NOTHING = 0;
  return data.empty() ? &NOTHING : reinterpret_cast<const unsigned char*>(data.data());
}

// The algorithms, looked up once. A lookup that fails is retried on the next use, so a library
// that is repaired or configured later is found.
EVP_KDF* _scrypt() {
  static EVP_KDF* fetched = nullptr;
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (fetched == nullptr) fetched = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (fetched == nullptr) throw InvalidRequest(DEPENDENCY_KDF);
  return fetched;
}

EVP_CIPHER* _gcm() {
  static EVP_CIPHER* fetched = nullptr;
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (fetched == nullptr) fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (fetched == nullptr) throw InvalidRequest(DEPENDENCY_CIPHER);
  return fetched;
}

struct CipherContext {
  CipherContext() : context(EVP_CIPHER_CTX_new()) {
    if (context == nullptr) throw InvalidRequest(DEPENDENCY_CIPHER);
  }
  ~CipherContext() { EVP_CIPHER_CTX_free(context); }  // wipes the key schedule
  EVP_CIPHER_CTX* context;
};

// AES-256-GCM of `text` in place, with AAD + salt as associated data; the tag is appended. The
// ciphertext takes the plaintext's own buffer, so no second copy of the plaintext is made.
void _gcm_seal(const unsigned char* key, std::string_view salt, std::string_view nonce,
               std::string& text) {
  CipherContext c;
  const std::string aad = std::string(SecureVault::AAD) + std::string(salt);
  auto* at = reinterpret_cast<unsigned char*>(text.data());
  int n = 0, total = 0;
  bool ok = EVP_EncryptInit_ex2(c.context, _gcm(), key, _bytes(nonce), nullptr) == 1 &&
            EVP_EncryptUpdate(c.context, nullptr, &n, _bytes(aad), static_cast<int>(aad.size())) ==
                1;
  // EVP takes int lengths; the size limit keeps the plaintext far below INT_MAX, but a chunked
  // loop costs nothing.
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(text.size() - done, 1 << 30));
    ok = EVP_EncryptUpdate(c.context, at + total, &n, at + done, chunk) == 1;
    total += n;
    done += static_cast<std::size_t>(chunk);
  }
  unsigned char tag[TAG_BYTES];
  ok = ok && EVP_EncryptFinal_ex(c.context, at + total, &n) == 1;
  total += n;
  ok = ok && static_cast<std::size_t>(total) == text.size() &&
       EVP_CIPHER_CTX_ctrl(c.context, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag) == 1;
  if (!ok) throw InvalidRequest(DEPENDENCY_CIPHER);
  // Growing the buffer may move it; by now it holds only ciphertext.
  text.append(reinterpret_cast<const char*>(tag), TAG_BYTES);
}

// Decrypts into `out` (sized by the caller); false when the tag does not authenticate.
bool _gcm_open(const unsigned char* key, const Envelope& envelope, std::string& out) {
  if (envelope.ciphertext.size() < TAG_BYTES) return false;
  const std::size_t size = envelope.ciphertext.size() - TAG_BYTES;
  const std::string_view body(envelope.ciphertext.data(), size);
  std::string tag = envelope.ciphertext.substr(size);
  CipherContext c;
  const std::string aad = std::string(SecureVault::AAD) + envelope.salt;
  out.assign(size, '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, total = 0;
  if (EVP_DecryptInit_ex2(c.context, _gcm(), key, _bytes(envelope.nonce), nullptr) != 1 ||
      EVP_DecryptUpdate(c.context, nullptr, &n, _bytes(aad), static_cast<int>(aad.size())) != 1)
    throw InvalidRequest(DEPENDENCY_CIPHER);
  std::size_t done = 0;
  while (done < size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size - done, 1 << 30));
    if (EVP_DecryptUpdate(c.context, at + total, &n, _bytes(body.substr(done)), chunk) != 1)
      throw InvalidRequest(DEPENDENCY_CIPHER);
    total += n;
    done += static_cast<std::size_t>(chunk);
  }
  if (EVP_CIPHER_CTX_ctrl(c.context, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1)
    throw InvalidRequest(DEPENDENCY_CIPHER);
  // The final step is where a wrong key, salt, nonce or a changed byte shows.
  return EVP_DecryptFinal_ex(c.context, at + total, &n) == 1;
}

// The size of the envelope that would hold a plaintext of `size` bytes.
std::size_t _envelope_size(std::size_t size) {
  static const std::size_t FRAME =
      envelope_text(std::string(SALT_BYTES, '\0'), std::string(NONCE_BYTES, '\0'), "").size();
  return FRAME + (size + TAG_BYTES + 2) / 3 * 4;
}

// Opens the vault file for reading: a regular file reached without following a final link.
fs::Fd _open_file(const fs::Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw NotFound(NO_VAULT);
    throw_system_error(errno, path.string());
  }
  if (!S_ISREG(st.st_mode)) throw InvalidRequest(UNSAFE_FILE);
  fs::Fd fd;
  try {
    fd = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  } catch (const Failure&) {
    // Replaced by a link or removed between the check and the open.
    if (fs::is_symlink(path)) throw InvalidRequest(UNSAFE_FILE);
    throw;
  }
  if (::fstat(fd.get(), &st) != 0) throw_system_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) throw InvalidRequest(UNSAFE_FILE);
  if (static_cast<std::uint64_t>(st.st_size) > SecureVault::MAX_BYTES)
    throw InvalidRequest(TOO_LARGE);
  return fd;
}

// The file's bytes, at most MAX_BYTES of them.
std::string _read_bytes(const fs::Path& path) {
  fs::Fd fd = _open_file(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_system_error(errno, path.string());
  std::string bytes = fs::read_up_to(fd.get(), SecureVault::MAX_BYTES + 1,
                                     static_cast<std::size_t>(st.st_size), path);
  if (bytes.size() > SecureVault::MAX_BYTES) throw InvalidRequest(TOO_LARGE);
  return bytes;
}

// The revision of the file, read through a small buffer: only its digest is needed, and a second
// copy of an envelope of up to 32 MiB would cost more than reading it.
std::string _digest_file(const fs::Path& path) {
  fs::Fd fd = _open_file(path);
  crypto::Sha256 digest;
  std::array<char, 1 << 16> buffer;
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system_error(errno, path.string());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > SecureVault::MAX_BYTES) throw InvalidRequest(TOO_LARGE);
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.hex_digest();
}

bool _exists(const fs::Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Vault data must be an object with a list of items of the known shape; an action list is the
// broker's to check.
bool _valid_item(const Json& item, bool in_history) {
  if (!item.is_object()) return false;
  for (const char* name :
       {"id", "title", "username", "secret", "note", "file_name", "file_base64", "kind", "revision"})
    if (!item.contains(name) || !item[name].is_string()) return false;
  if (!item.contains("archived") || !item["archived"].is_boolean()) return false;
  if (in_history) return !item.contains("history");
  if (!item.contains("history") || !item["history"].is_array()) return false;
  for (const Json& earlier : item["history"])
    if (!_valid_item(earlier, true)) return false;
  return true;
}

bool _valid_data(const Json& data) {
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) return false;
  if (data.contains("actions") && !data["actions"].is_array()) return false;
  for (const Json& item : data["items"])
    if (!_valid_item(item, false)) return false;
  return true;
}

// The three texts of an envelope in exactly the form envelope_text writes, or nullopt for any
// other spelling. The JSON parser reads a long string one character at a time, which costs more
// than the rest of an item operation; texts without a quote or a backslash are what the parser
// would give for them, and every other form still goes through the parser.
std::optional<std::array<std::string_view, 3>> _written_form(std::string_view bytes) {
  static constexpr std::array<std::string_view, 3> BEFORE = {
      "{\"version\": 1, \"salt\": \"", "\", \"nonce\": \"", "\", \"ciphertext\": \""};
  static constexpr std::string_view END = "\"}";
  if (bytes.size() < END.size() || bytes.substr(bytes.size() - END.size()) != END)
    return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - END.size());
  std::array<std::string_view, 3> texts;
  std::size_t at = 0;
  for (std::size_t i = 0; i < BEFORE.size(); ++i) {
    if (body.substr(at, BEFORE[i].size()) != BEFORE[i]) return std::nullopt;
    at += BEFORE[i].size();
    const std::size_t end = i + 1 < BEFORE.size() ? body.find('"', at) : body.size();
    if (end == std::string_view::npos) return std::nullopt;
    texts[i] = body.substr(at, end - at);
    // Two scans of the text rather than find_first_of, which looks up each character in turn.
    if (texts[i].find('"') != std::string_view::npos ||
        texts[i].find('\\') != std::string_view::npos)
      return std::nullopt;
    at = end;
  }
  return texts;
}

// The members of an item, in the order of a bit mask; every item has all of them, an earlier
// version in a history all but the last.
constexpr std::array<std::string_view, 11> MEMBERS = {
    "id",        "title",       "username", "secret",   "note",    "file_name",
    "file_base64", "kind",      "revision", "archived", "history"};
constexpr int ARCHIVED_MEMBER = 9, HISTORY_MEMBER = 10, OTHER = -1;
constexpr unsigned ALL_MEMBERS = (1u << 11) - 1, HISTORY_MEMBERS = (1u << 10) - 1;
constexpr std::size_t MAX_DEPTH = 1000;  // as deep as the full parse allows

int _member(std::string_view name) {
  for (std::size_t i = 0; i < MEMBERS.size(); ++i)
    if (MEMBERS[i] == name) return static_cast<int>(i);
  return OTHER;
}

// The parser's events checked against the vault's shape. Values the vault does not read (other
// members, the action list) are passed over; strings are wiped in the parser's buffer once seen.
// It stops at the first event that does not fit: a wrong type may yet be replaced by a repeated
// member further on, so only the full parse can call the text damaged.
class Outliner {
 public:
  using Sax = nlohmann::json_sax<Json>;

  Outliner(const char* start, const char* const* read) : start_(start), read_(read) {}

  bool null() { return _value(SCALAR); }
  bool boolean(bool flag) { return _value(BOOLEAN, nullptr, flag); }
  bool number_integer(Json::number_integer_t) { return _value(SCALAR); }
  bool number_unsigned(Json::number_unsigned_t) { return _value(SCALAR); }
  bool number_float(Json::number_float_t, const std::string&) { return _value(SCALAR); }
  bool binary(Json::binary_t&) { return _value(SCALAR); }
  bool string(std::string& text) {
    const bool ok = _value(STRING, &text);
    OPENSSL_cleanse(text.data(), text.size());
    return ok;
  }
  bool start_object(std::size_t) { return _value(OBJECT); }
  bool start_array(std::size_t) { return _value(ARRAY); }

  bool key(std::string& name) {
    if (skip_ > 0) return true;
    switch (frames_.back()) {
      case TOP: {
        top_key_ = name == "items" ? 0 : name == "actions" ? 1 : OTHER;
        if (top_key_ == OTHER) return true;
        const unsigned bit = 1u << top_key_;
        if (top_seen_ & bit) return _irregular();
        top_seen_ |= bit;
        return true;
      }
      case ITEM:
      case EARLIER: {
        member_ = _member(name);
        if (member_ == OTHER) return true;
        unsigned& seen = frames_.back() == ITEM ? item_seen_ : earlier_seen_;
        const unsigned bit = 1u << member_;
        if (seen & bit) return _irregular();
        seen |= bit;
        return true;
      }
      default:
        return _damaged();
    }
  }

  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == TOP) return (top_seen_ & 1u) != 0 || _damaged();
    if (frame == ITEM) {
      if (item_seen_ != ALL_MEMBERS) return _damaged();
      outline.items.back().end = _position();
    } else if (frame == EARLIER) {
      if (earlier_seen_ != HISTORY_MEMBERS) return _damaged();
      member_ = HISTORY_MEMBER;  // back in the item, inside its history
    }
    return true;
  }

  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    if (frames_.back() == ITEMS) outline.items_close = _position() - 1;
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return _damaged();
  }

  VaultOutline outline;
  bool damaged = false;
  bool irregular = false;

 private:
  enum Frame { TOP, ITEMS, ITEM, HISTORY, EARLIER };
  enum Kind { SCALAR, BOOLEAN, STRING, OBJECT, ARRAY };

  std::size_t _position() const { return static_cast<std::size_t>(*read_ - start_); }
  bool _damaged() {
    damaged = true;
    return false;
  }
  bool _irregular() {
    irregular = true;
    return false;
  }
  bool _open(Frame frame) {
    if (frames_.size() + skip_ >= MAX_DEPTH) return _damaged();
    frames_.push_back(frame);
    return true;
  }
  // A value the vault does not read: a container is passed over whole.
  bool _pass(Kind kind) {
    if (kind == OBJECT || kind == ARRAY) {
      if (frames_.size() + skip_ >= MAX_DEPTH) return _damaged();
      ++skip_;
    }
    return true;
  }

  bool _value(Kind kind, std::string* text = nullptr, bool flag = false) {
    if (skip_ > 0) return _pass(kind);
    if (frames_.empty()) return kind == OBJECT ? _open(TOP) : _damaged();
    switch (frames_.back()) {
      case TOP:
        if (top_key_ == OTHER) return _pass(kind);
        if (kind != ARRAY) return _damaged();
        if (top_key_ == 1) return _pass(kind);  // the action list is the broker's to check
        return _open(ITEMS);
      case ITEMS:
        if (kind != OBJECT) return _damaged();
        outline.items.emplace_back().begin = _position() - 1;
        item_seen_ = 0;
        return _open(ITEM);
      case HISTORY:
        if (kind != OBJECT) return _damaged();
        earlier_seen_ = 0;
        return _open(EARLIER);
      case ITEM:
      case EARLIER:
        break;
    }
    const bool in_item = frames_.back() == ITEM;
    if (member_ == OTHER) return _pass(kind);
    if (member_ == ARCHIVED_MEMBER) {
      if (kind != BOOLEAN) return _damaged();
      if (in_item) outline.items.back().archived = flag;
      return true;
    }
    if (member_ == HISTORY_MEMBER) {
      if (!in_item || kind != ARRAY) return _damaged();
      return _open(HISTORY);
    }
    if (kind != STRING) return _damaged();
    if (in_item) {
      ItemOutline& item = outline.items.back();
      std::string* into = member_ == 0   ? &item.id
                          : member_ == 1 ? &item.title
                          : member_ == 2 ? &item.username
                          : member_ == 7 ? &item.kind
                          : member_ == 8 ? &item.revision
                                         : nullptr;
      if (into != nullptr) *into = *text;
    }
    return true;
  }

  const char* start_;
  const char* const* read_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;  // depth inside a value passed over
  int top_key_ = OTHER;   // 0 items, 1 actions
  unsigned top_seen_ = 0;
  int member_ = OTHER;  // the member whose value comes next
  unsigned item_seen_ = 0, earlier_seen_ = 0;
};

}  // namespace

Envelope parse_envelope(std::string_view bytes) {
  Envelope envelope = vault_internal::split_envelope(bytes);
  envelope.revision = file_revision(bytes);
  return envelope;
}

Envelope vault_internal::read_envelope(const std::filesystem::path& path) {
  return split_envelope(_read_bytes(path));
}

Envelope vault_internal::split_envelope(std::string_view bytes) {
  if (bytes.size() > SecureVault::MAX_BYTES) throw InvalidRequest(TOO_LARGE);
  static constexpr std::array<const char*, 3> TEXTS = {"salt", "nonce", "ciphertext"};
  std::array<std::string_view, 3> texts;
  Json parsed;  // holds the texts when the parser had to read them
  if (const auto written = _written_form(bytes)) {
    texts = *written;
  } else {
    try {
      parsed = platform::json::parse(bytes);
    } catch (const InvalidRequest&) {
      throw InvalidRequest(NOT_JSON);
    }
    if (!parsed.is_object() || parsed.size() != 4 || !parsed.contains("version"))
      throw InvalidRequest(UNSUPPORTED_FORMAT);
    for (const char* name : TEXTS)
      if (!parsed.contains(name)) throw InvalidRequest(UNSUPPORTED_FORMAT);
    const Json& version = parsed["version"];
    if (!version.is_number_integer() || version.get<long long>() != 1)
      throw InvalidRequest(UNSUPPORTED_FORMAT);
    for (std::size_t i = 0; i < TEXTS.size(); ++i) {
      const Json& value = parsed[TEXTS[i]];
      if (!value.is_string()) throw InvalidRequest(BAD_BASE64);
      texts[i] = value.get_ref<const std::string&>();
    }
  }
  Envelope envelope;
  std::array<std::string*, 3> into = {&envelope.salt, &envelope.nonce, &envelope.ciphertext};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::optional<std::string> raw = crypto::base64_decode(texts[i]);
    if (!raw) throw InvalidRequest(BAD_BASE64);
    *into[i] = std::move(*raw);
  }
  if (envelope.salt.size() != SALT_BYTES || envelope.nonce.size() != NONCE_BYTES)
    throw InvalidRequest(INVALID_FORMAT);
  return envelope;
}

std::string envelope_text(std::string_view salt, std::string_view nonce,
                          std::string_view ciphertext) {
  // Written by hand rather than through the JSON writer: the Base64 texts need no escaping, and the
  // ciphertext, up to 32 MiB, is encoded straight into its place rather than copied there.
  const std::string s = crypto::base64_encode(salt), n = crypto::base64_encode(nonce);
  static constexpr std::string_view BEFORE_SALT = "{\"version\": 1, \"salt\": \"",
                                    BEFORE_NONCE = "\", \"nonce\": \"",
                                    BEFORE_CIPHERTEXT = "\", \"ciphertext\": \"", END = "\"}";
  const std::size_t encoded = (ciphertext.size() + 2) / 3 * 4;
  std::string out;
  out.reserve(BEFORE_SALT.size() + s.size() + BEFORE_NONCE.size() + n.size() +
              BEFORE_CIPHERTEXT.size() + encoded + 1 + END.size());
  out += BEFORE_SALT;
  out += s;
  out += BEFORE_NONCE;
  out += n;
  out += BEFORE_CIPHERTEXT;
  const std::size_t at = out.size();
  // EVP_EncodeBlock writes the standard alphabet with padding, and a closing NUL.
  out.resize(at + encoded + 1);
  std::size_t done = 0, written = 0;
  while (done < ciphertext.size()) {
    // Whole groups of three bytes per call, so that the pieces join without padding between them.
    const std::size_t chunk = std::min<std::size_t>(ciphertext.size() - done, 3u << 28);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + at + written), _bytes(ciphertext) + done,
        static_cast<int>(chunk)));
    done += chunk;
  }
  out.resize(at + written);
  out += END;
  return out;
}

std::string file_revision(std::string_view bytes) { return crypto::sha256_hex(bytes); }

vault_internal::WipedText::~WipedText() { wipe_secret(text); }

vault_internal::VaultOutline::~VaultOutline() {
  for (ItemOutline& item : items)
    for (std::string* text : {&item.id, &item.title, &item.username, &item.kind, &item.revision})
      wipe_secret(*text);
}

std::optional<VaultOutline> vault_internal::outline_data(std::string_view plaintext) {
  const char* read = plaintext.data();
  Outliner outliner(plaintext.data(), &read);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(platform::json::PlacedReader(plaintext.data(), &read),
                             platform::json::PlacedReader(plaintext.data() + plaintext.size(), &read),
                             &outliner);
  } catch (const Json::exception&) {
    parsed = false;
  }
  // A text that is not plainly vault data is left to the full parse, which tells a repeated
  // member from damage and refuses with the vault's message. The parser takes a NUL byte for the
  // end of the text; what follows one is still checked by the full parse.
  if (!parsed || outliner.damaged || outliner.irregular ||
      read != plaintext.data() + plaintext.size())
    return std::nullopt;
  return std::move(outliner.outline);
}

std::string vault_internal::seal_text(const unsigned char* key, std::string_view salt,
                                      std::string& plaintext) {
  if (_envelope_size(plaintext.size()) > SecureVault::MAX_BYTES) {
    wipe_secret(plaintext);
    throw InvalidRequest(FULL);
  }
  try {
    std::string nonce;
    try {
      nonce = crypto::random_bytes(NONCE_BYTES);
    } catch (const IoFailure&) {
      throw InvalidRequest(DEPENDENCY_RANDOM);
    }
    _gcm_seal(key, salt, nonce, plaintext);  // now the ciphertext and its tag
    std::string envelope = envelope_text(salt, nonce, plaintext);
    wipe_secret(plaintext);  // the whole buffer, as any that held the plaintext
    return envelope;
  } catch (...) {
    wipe_secret(plaintext);  // a failure may leave part of it unencrypted
    throw;
  }
}


std::unique_ptr<SecureVault::KeyRoom> SecureVault::_derive(const Json& password,
                                                           std::string_view salt) const {
  if (!password.is_string()) throw InvalidRequest(PASSWORD_LENGTH);
  const std::string& secret = password.get_ref<const std::string&>();
  const std::size_t length = text::length(secret);
  if (length < 1 || length > MAX_PASSWORD) throw InvalidRequest(PASSWORD_LENGTH);

  auto key = std::make_unique<KeyRoom>();
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(_scrypt());
  if (context == nullptr) throw InvalidRequest(DEPENDENCY_KDF);
  std::uint64_t n = options_.scrypt_n;
  std::uint32_t r = SCRYPT_R, p = SCRYPT_P;
  // OpenSSL refuses scrypt work areas larger than its cap; the cap is set to exactly what these
  // parameters need (128 MiB for the vault's), so no larger request can slip through.
  std::uint64_t maxmem = 128ull * r * (n + 2) + 128ull * r * p;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  // The context keeps its own copy of the passphrase and wipes it when freed.
  const bool ok = EVP_KDF_derive(context, key->bytes(), KEY_BYTES, params) == 1;
  EVP_KDF_CTX_free(context);
  if (!ok) throw InvalidRequest(DEPENDENCY_KDF);
  return key;
}

Envelope SecureVault::_read() const { return parse_envelope(_read_bytes(path)); }

std::optional<std::string> SecureVault::_decrypt(const KeyRoom& key,
                                                 const Envelope& envelope) const {
  std::string plaintext;
  try {
    if (_gcm_open(key.bytes(), envelope, plaintext)) return plaintext;
  } catch (...) {
    wipe_secret(plaintext);
    throw;
  }
  wipe_secret(plaintext);
  return std::nullopt;
}

Json SecureVault::_parse_data(std::string& plaintext) {
  Json data;
  try {
    data = platform::json::parse(plaintext);
  } catch (const InvalidRequest&) {
    // The parser's message quotes the text near the fault, which is secret.
    wipe_secret(plaintext);
    throw InvalidRequest(DAMAGED_DATA);
  }
  wipe_secret(plaintext);
  if (!_valid_data(data)) {
    wipe_secret(data);
    throw InvalidRequest(DAMAGED_DATA);
  }
  return data;
}

VaultData SecureVault::_load() {
  std::lock_guard guard(mutex_);
  if (key_ == nullptr) throw PermissionDenied(UNLOCK_FIRST);
  Envelope envelope = _read();
  std::optional<std::string> plaintext = _decrypt(*key_, envelope);
  if (!plaintext) {
    _lock_state();
    throw PermissionDenied(CHANGED_UNDER_KEY);
  }
  VaultData loaded;
  loaded.data = _parse_data(*plaintext);
  loaded.salt = std::move(envelope.salt);
  loaded.revision = std::move(envelope.revision);
  return loaded;
}

std::string SecureVault::_seal(const Json& data, std::string_view salt) const {
  if (key_ == nullptr) throw PermissionDenied(UNLOCK_FIRST);
  std::string plaintext = platform::json::line(data);
  return seal_text(key_->bytes(), salt, plaintext);
}

std::string SecureVault::_save(const Json& data, std::string_view salt,
                               const std::optional<std::string>& revision) {
  bool renamed = false;
  return _replace(_seal(data, salt), revision, renamed);
}

std::string SecureVault::_replace(const std::string& envelope,
                                  const std::optional<std::string>& revision, bool& renamed) {
  renamed = false;
  if (envelope.size() > MAX_BYTES) throw InvalidRequest(FULL);
  FileLock write_guard = store._write_guard();
  FileLock secure_guard = store._file_lock(LOCK_NAME);
  if (fs::is_symlink(path)) throw InvalidRequest(UNSAFE_PATH);
  if (!revision) {
    if (_exists(path)) throw AlreadyExists(ALREADY_EXISTS);
    // A hard link to the finished temporary never replaces a file that appeared meanwhile
    // (another program that takes no lock).
    fs::create_exclusive(path, envelope, 0600);
    renamed = true;
    return file_revision(envelope);
  }
  std::optional<std::string> current;
  try {
    current = _digest_file(path);
  } catch (const NotFound&) {
  }
  if (current != revision) throw RevisionConflict(FILE_CHANGED);
  const fs::Path temp = fs::write_temp(path, envelope, 0600);
  try {
    fs::rename(temp, path);
  } catch (...) {
    fs::remove_temp(temp);
    throw;
  }
  renamed = true;
  fs::fsync_dir(path.parent_path());
  return file_revision(envelope);
}

std::optional<std::string> SecureVault::_file_revision() const {
  try {
    return _digest_file(path);
  } catch (const NotFound&) {
    return std::nullopt;
  }
}

std::string SecureVault::_random(std::size_t count) {
  try {
    return crypto::random_bytes(count);
  } catch (const IoFailure&) {
    throw InvalidRequest(DEPENDENCY_RANDOM);
  }
}

}  // namespace tessalin
