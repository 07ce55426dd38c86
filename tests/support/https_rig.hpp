#pragma once
// The HTTPS test rig for C++ tests (the Node tests have https_rig.mjs): a fresh test authority and
// a server certificate for 127.0.0.1 made with openssl, and stunnel4 tunnels that put TLS in front
// of plain loopback servers. Both go through tests/support/https_rig.sh. The destructor stops every
// tunnel it started and removes the certificates.

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "tests/support/support.hpp"

namespace tessalin::testing {

// A port of 127.0.0.1 that was free a moment ago.
unsigned short free_port();

class HttpsRig {
 public:
  HttpsRig();
  ~HttpsRig();
  HttpsRig(const HttpsRig&) = delete;
  HttpsRig& operator=(const HttpsRig&) = delete;

  // The authority's certificate, for SSL_CERT_FILE or NODE_EXTRA_CA_CERTS.
  std::filesystem::path authority() const { return folder_.path() / "ca.pem"; }
  // TLS on a new loopback port in front of 127.0.0.1:backend; returns that port once it accepts
  // connections. Throws std::runtime_error when stunnel cannot be started.
  int tunnel(int backend);
  // Stops the tunnels started so far.
  void stop();

 private:
  TempDir folder_;
  std::vector<pid_t> tunnels_;
};

}  // namespace tessalin::testing
