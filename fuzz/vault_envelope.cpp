// The credential vault's file reader on any bytes, without and with the right key.
//
// The first byte chooses the way in; the rest is the input:
//   0 (or anything not below): the bytes are a vault file. parse_envelope refuses them with one of
//     its messages or splits them into parts that write back to an equivalent file; a locked vault
//     then refuses to unlock over them with one of its messages (or opens, for the real file).
//   1: the bytes are a plaintext, encrypted under the vault's own key and salt with a fresh nonce:
//     the unlocked vault lists and reads it, or refuses it as damaged without locking; a plaintext
//     it accepts takes a new item and reads back with it.
//   2: the bytes are a vault file put under an unlocked vault: it refuses them with one of its
//     messages (a file it cannot authenticate locks it) or reads them.
// The real file goes back after every input.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/secure/secure_vault_internal.hpp"
#include "tessalin/store/store.hpp"

using namespace tessalin;
using namespace tessalin::vault_internal;

namespace {

const std::string PASSPHRASE = "fuzzing passphrase, long enough";
constexpr std::uint64_t LIGHT_N = 1024;

const std::set<std::string> ENVELOPE_REFUSALS = {TOO_LARGE, UNSUPPORTED_FORMAT, INVALID_FORMAT,
                                                 NOT_JSON, BAD_BASE64};

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = path.string() + ".fuzz";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fuzz::require(out.good(), "vault file written");
  }
  std::filesystem::permissions(temporary, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
  std::filesystem::rename(temporary, path);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// AES-256-GCM as the vault seals: the associated data is the format text and the salt, and the
// tag follows the ciphertext.
std::string seal(const unsigned char* key, const std::string& salt, const std::string& nonce,
                 std::string_view plaintext) {
  const std::string aad = std::string(SecureVault::AAD) + salt;
  std::string out(plaintext.size() + 16, '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int n = 0, total = 0;
  static const unsigned char NOTHING = 0;
  const auto* in =
      plaintext.empty() ? &NOTHING : reinterpret_cast<const unsigned char*>(plaintext.data());
  bool ok = context != nullptr &&
            EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key,
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(context, nullptr, &n,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(context, at, &n, in, static_cast<int>(plaintext.size())) == 1;
  total = n;
  ok = ok && EVP_EncryptFinal_ex(context, at + total, &n) == 1;
  total += n;
  ok = ok && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, at + total) == 1;
  EVP_CIPHER_CTX_free(context);
  fuzz::require(ok, "sealed");
  return out;
}

struct Vaults {
  Vaults() : store(fuzz::scratch_folder() / "vault") {
    SecureVaultOptions options;
    options.scrypt_n = LIGHT_N;
    options.idle = std::chrono::hours(24);
    open = std::make_unique<SecureVault>(store, options);
    token = open->unlock(PASSPHRASE, true).at("session").get<std::string>();
    open->put_item(token, "Service", "user", "secret", "a note");
    // The locked vault's clock moves half a minute before each unlock, so a run of refused files
    // never blocks the next input.
    options.monotonic = [this] { return now; };
    locked = std::make_unique<SecureVault>(store, options);
    good = read_file(open->path);
    const Envelope envelope = parse_envelope(good);
    salt = envelope.salt;
    fuzz::require(EVP_PBE_scrypt(PASSPHRASE.data(), PASSPHRASE.size(),
                                 reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                                 LIGHT_N, SecureVault::SCRYPT_R, SecureVault::SCRYPT_P,
                                 128ull * 8 * (LIGHT_N + 2) + 128ull * 8, key, sizeof key) == 1,
                  "key derived");
  }

  void restore() {
    write_file(open->path, good);
    if (open->status().value("locked", true))
      token = open->unlock(PASSPHRASE).at("session").get<std::string>();
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  Store store;
  std::unique_ptr<SecureVault> open;    // unlocked with the passphrase
  std::unique_ptr<SecureVault> locked;  // never unlocked for long
  std::string token;
  std::string good;  // the real file
  std::string salt;
  unsigned char key[32];
};

void without_key(Vaults& vaults, std::string_view bytes) {
  try {
    const Envelope envelope = parse_envelope(bytes);
    fuzz::require(envelope.salt.size() == 32 && envelope.nonce.size() == 12,
                  "an accepted envelope has a whole salt and nonce");
    const Envelope again =
        parse_envelope(envelope_text(envelope.salt, envelope.nonce, envelope.ciphertext));
    fuzz::require(again.salt == envelope.salt && again.nonce == envelope.nonce &&
                      again.ciphertext == envelope.ciphertext,
                  "an envelope writes back to the same parts");
    fuzz::require(envelope.revision == file_revision(bytes), "the revision is of the bytes read");
  } catch (const InvalidRequest& failure) {
    fuzz::require(ENVELOPE_REFUSALS.count(failure.what()) == 1,
                  "the envelope reader refuses with its own messages");
  }

  write_file(vaults.open->path, bytes);
  vaults.now += std::chrono::seconds(31);
  try {
    vaults.locked->unlock(PASSPHRASE);
    fuzz::require(bytes == vaults.good, "only the real file opens");
    vaults.locked->lock();
  } catch (const Failure& failure) {
    const std::string message = failure.what();
    fuzz::require(ENVELOPE_REFUSALS.count(message) == 1 || message == INCORRECT ||
                      message == DAMAGED_DATA,
                  "a refused unlock says why in the vault's words");
  }
}

void with_key(Vaults& vaults, std::string_view plaintext) {
  std::string nonce(12, '\0');
  fuzz::require(RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12) == 1, "nonce");
  write_file(vaults.open->path,
             envelope_text(vaults.salt, nonce, seal(vaults.key, vaults.salt, nonce, plaintext)));
  Json items;
  try {
    items = vaults.open->list_items(vaults.token).at("items");
  } catch (const InvalidRequest& failure) {
    fuzz::require(std::string(failure.what()) == DAMAGED_DATA, "damaged data says so");
    fuzz::require(!vaults.open->status().value("locked", true),
                  "authentic but damaged data does not lock the vault");
    return;
  }
  fuzz::require(items.is_array(), "the items are a list");
  for (const Json& item : items) {
    fuzz::require(!item.contains("secret") && !item.contains("note"),
                  "the list holds no secret part");
    vaults.open->read_item(vaults.token, item.at("id"));
  }
  try {
    vaults.open->put_item(vaults.token, "Added", "user", "another secret");
  } catch (const InvalidRequest& failure) {
    fuzz::require(std::string(failure.what()) == ITEM_LIMIT || std::string(failure.what()) == FULL,
                  "a full vault says so");
    return;
  }
  fuzz::require(vaults.open->list_items(vaults.token).at("items").size() == items.size() + 1,
                "the saved vault reads back with the new item");
}

void under_key(Vaults& vaults, std::string_view bytes) {
  write_file(vaults.open->path, bytes);
  try {
    vaults.open->list_items(vaults.token);
    fuzz::require(bytes == vaults.good, "only the real file reads under the key");
  } catch (const Failure& failure) {
    const std::string message = failure.what();
    fuzz::require(ENVELOPE_REFUSALS.count(message) == 1 || message == CHANGED_UNDER_KEY ||
                      message == DAMAGED_DATA,
                  "a refused file says why in the vault's words");
    if (message == CHANGED_UNDER_KEY)
      fuzz::require(vaults.open->status().value("locked", false),
                    "a file the key does not authenticate locks the vault");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Vaults vaults;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 1:
      with_key(vaults, rest);
      break;
    case 2:
      under_key(vaults, rest);
      break;
    default:
      without_key(vaults, rest);
  }
  vaults.restore();
  return 0;
}
