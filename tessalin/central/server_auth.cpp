// Sign-in, open registration and sign-out on the central server, and the token routes: the list
// of a tenant's tokens, issuing an MCP token (full or read-only scope) and revoking one by hash.

#include <openssl/crypto.h>

#include <boost/url/parse_query.hpp>
#include <set>

#include "tessalin/api/api.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/web/remote_auth.hpp"

namespace tessalin {

namespace {

constexpr unsigned long long MAX_SIGN_IN_BODY = 8192;
constexpr std::size_t MAX_FORM_FIELDS = 2;
const char* const SIGN_IN_REFUSED = "Unable to sign in or create account";

// The sign-in form: at most two fields (a third makes the request invalid), blank values kept, a
// field named more than once dropped, every name and value UTF-8.
Json form_fields(std::string_view form) {
  if (1 + static_cast<std::size_t>(std::count(form.begin(), form.end(), '&')) > MAX_FORM_FIELDS)
    throw InvalidRequest("Too many sign-in form fields");
  auto parsed = boost::urls::parse_query(form);
  if (!parsed) throw InvalidRequest("Invalid URL encoding");
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  Json fields = Json::object();
  std::set<std::string> repeated;
  for (auto param : *parsed) {
    std::string key = param.key.decode(options);
    std::string value = param.has_value ? param.value.decode(options) : std::string();
    if (!platform::text::valid_utf8(key) || !platform::text::valid_utf8(value)) {
      OPENSSL_cleanse(value.data(), value.size());
      throw InvalidRequest("Sign-in form is not UTF-8");
    }
    if (fields.contains(key)) {
      repeated.insert(key);
    } else {
      fields[key] = std::move(value);
    }
  }
  for (const std::string& key : repeated) fields.erase(key);
  return fields;
}

// Python's truth of a JSON value: false, null, zero, "", [] and {} are false.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Every registry tool in registry order, or only those annotated read-only.
Json token_scope(bool readonly) {
  Json scope = Json::array();
  for (const auto& [name, row] : TOOLS().items()) {
    if (readonly && !row["annotations"].value("readOnlyHint", false)) continue;
    scope.push_back(name);
  }
  return scope;
}

}  // namespace

void CentralHandler::_sign_in(std::string_view route) {
  try {
    auto length = content_length();
    if (!length || *length < 1 || *length > MAX_SIGN_IN_BODY)
      throw InvalidRequest("Invalid login request");
    Json fields;
    if (route == "/auth/login") {
      std::string form = read_body(static_cast<std::size_t>(*length));
      try {
        fields = form_fields(form);
      } catch (...) {
        OPENSSL_cleanse(form.data(), form.size());
        throw;
      }
      OPENSSL_cleanse(form.data(), form.size());
    } else {
      fields = read_json();
    }
    if (fields.size() != 2 || !fields.contains("username") || !fields.contains("password"))
      throw InvalidRequest("Username and password required");
    const Json& username = fields["username"];
    const Json& password = fields["password"];
    if (route == "/api/auth/register") {
      if (!central->registration)
        throw PermissionDenied("Ask the server administrator to create an account");
      central->tenants->register_user(username, password, request.client);
    }
    auto [token, user] = central->tenants->login(username, password, request.client);
    Headers headers{{"Set-Cookie", cookie(token)}};
    OPENSSL_cleanse(token.data(), token.size());
    if (route == "/auth/login") {
      headers.emplace_back("Location", "/");
      send(303, Json{{"user", std::move(user)}}, JSON_TYPE, false, headers);
    } else {
      send(200, Json{{"user", std::move(user)}}, JSON_TYPE, false, headers);
    }
  } catch (const PermissionDenied& refused) {
    send(401, Json{{"error", refused.message()}});
  } catch (const DatabaseUnavailable& away) {
    // Says nothing of the name either; the client may try again.
    send(503, Json{{"error", away.message()}});
  } catch (const std::exception&) {
    // Whatever else went wrong (a malformed request, the database), the answer says nothing of
    // it: sign-in never tells whether a name exists.
    send(400, Json{{"error", SIGN_IN_REFUSED}});
  }
}

void CentralHandler::_logout() {
  central->tenants->db().delete_token(tenant->uid, digest(presented_token()));
  send(200, Json{{"signed_out", true}}, JSON_TYPE, false, {{"Set-Cookie", cookie("", true)}});
}

void CentralHandler::_tokens_get() {
  Json tokens = Json::array();
  for (const TokenRow& row : central->tenants->db().list_tokens(tenant->uid)) {
    tokens.push_back(Json{{"hash", row.hash},
                          {"label", row.label},
                          {"expires", row.expires},
                          {"kind", row.kind},
                          {"tools", row.tools}});
  }
  send(200, Json{{"tokens", std::move(tokens)}});
}

void CentralHandler::_tokens_post() {
  try {
    Json body = read_json();
    if (auto revoke = body.find("revoke"); revoke != body.end()) {
      // Only the tenant's own rows can match; a value that is no hash matches none.
      if (revoke->is_string()) central->tenants->db().delete_token(tenant->uid, *revoke);
      send(200, Json{{"revoked", true}});
      return;
    }
    const bool readonly = truthy(body.value("readonly", Json(false)));
    Json scope = token_scope(readonly);
    std::string token = central->tenants->issue(*tenant, "mcp", body.value("label", Json("MCP")),
                                                scope, Tenants::MCP_TOKEN_SECONDS);
    send(201, Json{{"token", token},
                   {"expires_in", static_cast<long long>(Tenants::MCP_TOKEN_SECONDS)},
                   {"tools", std::move(scope)}});
    OPENSSL_cleanse(token.data(), token.size());
  } catch (const Failure& failure) {
    send(400, Json{{"error", failure.message()}});
  }
}

}  // namespace tessalin
