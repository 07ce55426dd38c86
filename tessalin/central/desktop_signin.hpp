#pragma once
// The server's side of the browser-to-desktop sign-in: a signed-in website session asks for a
// short-lived, single-use code bound to the desktop's loopback callback and to a PKCE challenge
// (`authorize`); the desktop trades the code and its verifier for a session token (`exchange`).
// Only the code's SHA-256 is stored (the desktop_codes table of the registry).
//
// Threads: any; the registry storage makes the purge-count-insert of `authorize` one write
// transaction and the find-check-delete of `exchange` one immediate transaction, so a code is
// exchanged at most once even by parallel requests. The tenant context is built before that
// transaction begins (the registry's lock order).
// Failures: InvalidRequest and PermissionDenied with the sentences below; DatabaseError passes.

#include "tessalin/central/tenants.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

inline constexpr double DESKTOP_CODE_SECONDS = 120;
inline constexpr std::size_t MAX_PENDING_CODES = 10;

// {"code", "state", "redirect_uri"} for the tenant's request {"redirect_uri", "state",
// "code_challenge"}. InvalidRequest "Invalid desktop callback", "Invalid authorization request"
// (state or challenge not 43 characters of [A-Za-z0-9_-]), "Too many pending requests; try again
// in two minutes" (10 unexpired codes of this tenant).
Json authorize(Tenants& tenants, TenantContext& tenant, const Json& fields);

// {"token", "user"} for {"code", "code_verifier", "redirect_uri"}: a session token labelled
// "Desktop browser sign-in" for 30 days with the code's epoch. InvalidRequest "Invalid desktop
// callback"; PermissionDenied "Invalid authorization code" (malformed), "Invalid or expired
// authorization code" (unknown, expired, spent, another callback, a wrong verifier),
// "Authorization expired" (the password changed since the code was made). A failed check leaves
// the code; a code whose token issue then fails is spent all the same.
Json exchange(Tenants& tenants, const Json& fields);

}  // namespace tessalin
