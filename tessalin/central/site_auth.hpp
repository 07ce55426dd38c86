#pragma once
// Browser-to-desktop sign-in, the server's side: POST "/api/auth/desktop/authorize" (a signed-in
// session asks for a code bound to the desktop's loopback callback) and POST
// "/api/auth/desktop/exchange" (the desktop trades the code and its verifier for a session token).

namespace tessalin {

class CentralHandler;

// POST "/api/auth/desktop/authorize", after `require_user` with a session token.
void desktop_authorize_route(CentralHandler& handler);

// POST "/api/auth/desktop/exchange", after the host check; no token.
void desktop_exchange_route(CentralHandler& handler);

}  // namespace tessalin
