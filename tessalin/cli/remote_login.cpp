// `remote-login`: sign in to a central server once, have it issue an MCP token, keep the token in
// a private file, and sign the sign-in session out again.

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tessalin/cli/cli.hpp"
#include "tessalin/desktop/remote.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/web/remote_auth.hpp"

namespace tessalin {

namespace {

const char* const SIGN_IN_FAILED = "Sign in failed.";

void _wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

void _wipe(Json& value) {
  if (value.is_string()) _wipe(value.get_ref<std::string&>());
}

// The session token of a sign-in answer: the first "Set-Cookie" value up to its first ";", and
// of that the part after the first "=".
std::string _session_token(const Remote::Answer& answer) {
  const auto cookie = answer.headers.find("Set-Cookie");
  if (cookie == answer.headers.end()) return {};
  const std::string pair = cookie->second.substr(0, cookie->second.find(';'));
  const std::size_t equals = pair.find('=');
  return equals == std::string::npos ? std::string() : pair.substr(equals + 1);
}

}  // namespace

int remote_login(const RemoteLoginOptions& options) {
  Json password = options.password_stdin ? read_password_json(STDIN_FILENO)
                                         : Json(prompt_password("Server password: "));
  Remote remote(options.server);

  Remote::Answer signed_in;
  try {
    signed_in = remote.request("/api/auth/login",
                               Json{{"username", options.username}, {"password", password}});
  } catch (...) {
    _wipe(password);
    throw;
  }
  _wipe(password);
  std::string session = signed_in.status == 200 ? _session_token(signed_in) : std::string();
  if (session.empty()) {
    std::fprintf(stderr, "%s\n", SIGN_IN_FAILED);
    return 1;
  }
  remote.token = session;
  _wipe(session);

  // From here on a 30-day session exists on the server: it is signed out whatever happens next.
  std::string failure;
  try {
    Json issued = remote.json("/api/auth/tokens", Json{{"label", "MCP CLI"}, {"readonly", options.readonly}});
    const auto token = issued.is_object() ? issued.find("token") : issued.end();
    if (token == issued.end() || !token->is_string())
      throw RemoteError(502, "Server did not issue a token");
    try {
      atomic_json(options.token_file, Json{{"server", remote.origin()}, {"token", *token}});
    } catch (...) {
      // Nobody will ever hold the token that was not saved: it is revoked rather than left to
      // live out its 90 days.
      try {
        remote.json("/api/auth/tokens", Json{{"revoke", digest(token->get<std::string>())}});
      } catch (const std::exception&) {
        // The file's failure is the one to report.
      }
      _wipe(issued["token"]);
      throw;
    }
    _wipe(issued["token"]);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  std::string sign_out_failure;
  try {
    remote.json("/api/auth/logout", Json::object());
  } catch (const std::exception& error) {
    sign_out_failure = error.what();
  }
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  if (!sign_out_failure.empty())
    std::fprintf(stderr, "Signing the session out failed: %s\n", sign_out_failure.c_str());
  if (!failure.empty() || !sign_out_failure.empty()) return 1;

  std::fputs("MCP credentials saved privately. Token value was not printed.\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace tessalin
