#pragma once
// The pieces of the browser-to-desktop sign-in that the central server and the desktop host both
// need: the PKCE challenge of a verifier (the S256 method) and the check of a desktop's loopback
// callback address. Nothing here keeps state; every function may be called from any thread.

#include <string>
#include <string_view>

namespace tessalin {

// SHA-256 of the verifier's bytes in URL-safe Base64 without padding (43 characters).
std::string challenge(std::string_view verifier);

// The value unchanged when it is a desktop callback: scheme "http", host exactly "127.0.0.1", a
// port other than 0, no user name or password, the path exactly "/auth/callback", neither query
// nor fragment. Anything else (also a value that is no text) throws InvalidRequest
// "Invalid desktop callback".
std::string redirect_uri(std::string_view value);

// True for text of exactly `size` characters from [A-Za-z0-9_-].
bool url_safe_text(std::string_view text, std::size_t size);

}  // namespace tessalin
