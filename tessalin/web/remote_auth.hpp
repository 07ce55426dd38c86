#pragma once
// The small pieces that the central server and its clients (the desktop host, the remote bridge)
// share: the digest under which tokens are stored, the check of a server origin, the token a
// request presents and the name of the browser cookie that carries a session token.
//
// They live below both the central server and the desktop side, so the desktop never includes the
// server. Nothing here keeps state; every function may be called from any thread.

#include <string>
#include <string_view>

#include "tessalin/web/web.hpp"

namespace tessalin {

// The browser cookie of a central-server session.
inline constexpr const char* COOKIE = "tsl_remote_session";

// A token's length: 32 random bytes in URL-safe Base64 without padding.
inline constexpr std::size_t TOKEN_CHARS = 43;

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits.
std::string digest(std::string_view text);

// A server origin: a scheme and a host with an optional port, nothing else. Returns the text with
// trailing "/" removed (the port stays as written). Throws InvalidRequest "Use a server origin
// without credentials, paths or query strings" for a user name or password, a query, a fragment,
// a path other than "" or "/", or no host; "HTTPS is required except for loopback development"
// for any scheme but "https", where "http" passes only for 127.0.0.1, localhost and ::1.
std::string validate_url(std::string_view origin);

// The token a request presents: everything after "Bearer " (that exact case and one blank) of the
// "Authorization" header; otherwise the value of the one "tsl_remote_session" cookie of the
// "Cookie" header (pieces split at ";", trimmed, cut at the first "="; not unquoted). None or
// several such cookies give "". The text is not checked for shape here.
std::string request_token(const Headers& headers);

// True for exactly 43 characters from [A-Za-z0-9_-], the only shape a token can have.
bool well_formed_token(std::string_view text);

}  // namespace tessalin
