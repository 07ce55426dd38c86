// Authorization codes for the desktop's browser sign-in: made for a signed-in session, spent once
// by the desktop that holds the verifier.

#include "tessalin/central/desktop_signin.hpp"

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/web/desktop_handoff.hpp"
#include "tessalin/web/remote_auth.hpp"

namespace tessalin {

namespace {

namespace crypto = platform::crypto;

// Turns a signed-in session into a one-time code, and that code into a session token. authorize
// stores a row under the code's digest with the challenge, callback and current epoch; exchange
// finds the row by the same digest and checks all three while taking it. Both pass the callback
// through callback_of, so the stored and the presented one are compared in the same form.
const char* const BAD_CODE = "Invalid authorization code";
const char* const EXPIRED_CODE = "Invalid or expired authorization code";

// A missing or non-string field becomes empty text, leaving the refusal to the caller's shape
// checks.
std::string text_of(const Json& fields, const char* name) {
  auto found = fields.find(name);
  if (found == fields.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::string callback_of(const Json& fields) {
  auto found = fields.find("redirect_uri");
  if (found == fields.end() || !found->is_string()) throw InvalidRequest("Invalid desktop callback");
  return redirect_uri(found->get_ref<const std::string&>());
}

// Accepts PKCE's verifier lengths and characters: 42 characters are refused, 43 pass.
bool verifier_shape(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
        c != '~')
      return false;
  return true;
}

std::string current_epoch(TenantContext& tenant) {
  return tenant.context().accounts._read().value("auth_epoch", std::string());
}

}  // namespace

Json authorize(Tenants& tenants, TenantContext& tenant, const Json& fields) {
  const std::string callback = callback_of(fields);
  const std::string state = text_of(fields, "state");
  const std::string code_challenge = text_of(fields, "code_challenge");
  if (!url_safe_text(state, TOKEN_CHARS) || !url_safe_text(code_challenge, TOKEN_CHARS))
    throw InvalidRequest("Invalid authorization request");
  // The plain code leaves only in the answer; the row gets its digest.
  const std::string code = crypto::token();
  const double now = tenants.wall_now();
  // The epoch is recorded now, so a later change of it makes exchange refuse the code. With now at
  // 1000, the row expires at 1120.
  DesktopCodeRow row{digest(code), tenant.uid, current_epoch(tenant), code_challenge, callback,
                     now + DESKTOP_CODE_SECONDS};
  if (!tenants.db().insert_code(row, now, MAX_PENDING_CODES))
    throw InvalidRequest("Too many pending requests; try again in two minutes");
  return Json{{"code", code}, {"state", state}, {"redirect_uri", callback}};
}

Json exchange(Tenants& tenants, const Json& fields) {
  const std::string callback = callback_of(fields);
  const std::string code = text_of(fields, "code");
  const std::string verifier = text_of(fields, "code_verifier");
  if (!url_safe_text(code, TOKEN_CHARS) || !verifier_shape(verifier))
    throw PermissionDenied(BAD_CODE);
  const std::string hash = digest(code);
  // The row names the tenant; its context is built before the transaction that spends the code.
  const std::optional<DesktopCodeRow> found = tenants.db().find_code(hash, tenants.wall_now());
  if (!found) throw PermissionDenied(EXPIRED_CODE);
  std::shared_ptr<TenantContext> tenant = tenants.context(found->user_id);
  const std::string expected = challenge(verifier);
  const std::optional<DesktopCodeRow> taken =
      tenants.db().take_code(hash, tenants.wall_now(), [&](const DesktopCodeRow& row) {
        if (row.user_id != tenant->uid || row.redirect != callback ||
            !crypto::equal_constant_time(row.challenge, expected))
          throw PermissionDenied(EXPIRED_CODE);
        if (!crypto::equal_constant_time(row.epoch, current_epoch(*tenant)))
          throw PermissionDenied("Authorization expired");
      });
  // Empty when the code expired or was taken by a parallel request after find_code saw it.
  if (!taken) throw PermissionDenied(EXPIRED_CODE);
  // Passes the epoch of the spent row, not a fresh read, so the token is tied to the epoch that
  // was just checked.
  const std::string token = tenants.issue(*tenant, "session", "Desktop browser sign-in", nullptr,
                                          Tenants::TOKEN_SECONDS, taken->epoch);
  return Json{{"token", token},
              {"user", Accounts::public_view(tenant->context().accounts._read())}};
}

}  // namespace tessalin
