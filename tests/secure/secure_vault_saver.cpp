// A process that saves to a credential vault until it is done or killed, for the crash test.
//
//   secure_vault_saver <vault folder> <scrypt N> <count>
//
// Reads the passphrase as the first line of standard input, unlocks the vault, then adds the items
// "item 1" to "item <count>" one save each, printing "saving <k>" before and "saved <k>" after
// every save. Exits 3 on any failure.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"

namespace {

// One write per line: a pipe takes it whole, so a kill never leaves half a line for the test.
void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  try {
    std::string passphrase;
    std::getline(std::cin, passphrase);
    tessalin::Store store(argv[1]);
    tessalin::SecureVaultOptions options;
    options.scrypt_n = std::stoull(argv[2]);
    tessalin::SecureVault vault(store, options);
    const tessalin::Json token = vault.unlock(passphrase)["session"];
    const int count = std::stoi(argv[3]);
    for (int k = 1; k <= count; ++k) {
      say("saving " + std::to_string(k));
      vault.put_item(token, "item " + std::to_string(k), "user", "secret " + std::to_string(k));
      say("saved " + std::to_string(k));
    }
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 3;
  }
  return 0;
}
