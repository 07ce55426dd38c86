// The POST routes: sign-in and sign-out, the owner's account, the tool call, the store's review
// operations and record creation; the bot family's answer in a build without bot runtimes.

#include <algorithm>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_internal.hpp"

namespace tessalin {

namespace {

// Answers the POST routes. do_POST runs the host and origin checks, offers the two sign-in routes
// to anyone, and requires a signed-in owner for everything after them. Each route reads its JSON
// body, checks the member names, calls the accounts, the store or the API, and sends the result.
// Failures of the program's own kinds become a status and a sentence inside the route; others are
// rethrown to the handler's last resort. Signing out and changing the password also end the
// secrets held open in the request's context.
constexpr std::size_t MAX_LOGIN_BODY = 4096;
constexpr std::size_t MAX_FORM_FIELDS = 3;
constexpr unsigned long long MAX_ACCOUNT_BODY = 100000;

// Must match the empty paragraph in login.html byte for byte; _form_login searches for this text
// to place its message.
const char* const LOGIN_ERROR = "<p id=\"login-error\" role=\"alert\"></p>";
const char* const LOGIN_FAILED =
    "Sign in failed. Check your details or wait 30 seconds after repeated attempts.";
const char* const JSON_LOGIN_FAILED =
    "Unable to sign in. Check the request and local account setup.";

}  // namespace

std::pair<Json, Json> _login_fields(std::string_view form) {
  if (!platform::text::valid_utf8(form)) throw InvalidRequest("Sign-in form is not UTF-8");
  // Counted as the separators give them, before anything is decoded.
  if (1 + static_cast<std::size_t>(std::count(form.begin(), form.end(), '&')) > MAX_FORM_FIELDS)
    throw InvalidRequest("Too many sign-in form fields");
  std::optional<std::string> username, password;
  for (auto& [key, value] : _url_fields(form)) {
    std::optional<std::string>* slot = key == "username"   ? &username
                                       : key == "password" ? &password
                                                           : nullptr;
    // slot is null for an unknown name, and *slot is already filled for a repeated one, so
    // "username=a&username=b" is refused rather than letting the last value win.
    if (!slot || *slot) throw InvalidRequest("Unexpected sign-in form field");
    std::string text = value.value_or("");
    // The check on the raw form cannot see this case: "%FF" is plain ASCII there and becomes an
    // invalid byte only once decoded.
    if (!platform::text::valid_utf8(text)) throw InvalidRequest("Sign-in form is not UTF-8");
    *slot = std::move(text);
  }
  if (!username || !password) throw InvalidRequest("Missing sign-in form field");
  return {Json(*username), Json(*password)};
}

void Handler::do_POST() {
  // trusted has already sent the 403 when it returns false.
  if (!trusted()) return;
  const std::string_view target = request.target;
  // The sign-in routes have to come before signed_in, since a caller without a session would
  // otherwise get 401 and could never obtain one. Targets are compared whole, so a query string
  // after the path makes these comparisons fail.
  if (target == "/auth/login") {
    _form_login();
    return;
  }
  if (target == "/api/auth/login") {
    _json_login();
    return;
  }
  auto owner = signed_in();
  if (!owner) return;
  const Json& user = *owner;

  if (target == "/api/auth/logout") {
    _logout();
    return;
  }
  if (target == "/api/account/onboarding" || target == "/api/account/profile" ||
      target == "/api/account/chat-context" || target == "/api/account/password") {
    _account_route(user);
    return;
  }
  // True means the bot family has taken the request; false lets the matching go on.
  if (bot_route("POST")) return;
  if (target == "/api/chat/threads" || target == "/api/chat/complete" ||
      target == "/api/chat/action") {
    const auto& hook = ctx().chat_hooks.post;
    if (!hook) {
      send(503, Json{{"error", "Chat is not available in this build"}});
      return;
    }
    // A hook that returns false has not handled the request, which then matches nothing below and
    // ends as 404.
    if (hook(*this, user)) return;
  }
  if (target.starts_with("/api/secure/")) {
    secure_route();
    return;
  }
  if (target.starts_with("/api/tools/")) {
    _tool_route();
    return;
  }
  if (target == "/api/archive" || target == "/api/restore" || target == "/api/organize" ||
      target == "/api/review-proposal") {
    _store_route(target);
    return;
  }
  if (target == "/api/records") {
    _create_record();
    return;
  }
  send(404, Json{{"error", "Not found"}});
}

// The login page's plain form. Whatever goes wrong, the answer is the same page with the same
// sentence, so the reason (a wrong name, a wrong password, the block) is never revealed.
void Handler::_form_login() {
  try {
    auto given_origin = request.header("Origin");
    // Stricter than trusted, which lets a request without an Origin through: here the header must
    // be present and equal to the app's own origin.
    if (!given_origin || *given_origin != origin())
      throw PermissionDenied("Sign-in requires the local app origin");
    std::string_view type = request.header("Content-Type").value_or(std::string_view());
    if (type.substr(0, type.find(';')) != "application/x-www-form-urlencoded")
      throw InvalidRequest("Sign-in form required");
    auto length = content_length();
    if (!length || *length < 1 || *length > MAX_LOGIN_BODY)
      throw InvalidRequest("Invalid payload size");
    // The body string is a temporary that lives until the end of this statement; _login_fields
    // returns its own copies, so nothing refers to it afterwards.
    auto [username, password] = _login_fields(read_body(static_cast<std::size_t>(*length)));
    auto [token, view] = accounts().login(username, password);
    // 303 makes the browser follow with a GET of "/", so reloading the page does not post the form
    // again.
    send(303, Json::object(), JSON_TYPE, false,
         {{"Set-Cookie", cookie(token)}, {"Location", "/"}});
  } catch (const std::exception& failure) {
    // Only a foreign exception leaves the route, for the handler to log and answer with 500.
    if (_kind_of(failure) == FailureKind::Other) throw;
    std::string page;
    try {
      page = static_file("login.html");
    } catch (const Failure&) {
      // Without the page the refusal still carries its sentence.
      send(401, Json{{"error", LOGIN_FAILED}});
      return;
    }
    const std::string filled =
        std::string("<p id=\"login-error\" role=\"alert\">") + LOGIN_FAILED + "</p>";
    auto at = page.find(LOGIN_ERROR);
    // If the page has no marker it is sent as it stands, still with 401.
    if (at != std::string::npos) page.replace(at, std::string_view(LOGIN_ERROR).size(), filled);
    send(401, Bytes{std::move(page)}, HTML_TYPE);
  }
}

void Handler::_json_login() {
  try {
    auto length = content_length();
    // A malformed length passes this test as nullopt and is refused inside read_json instead.
    if (length && *length > MAX_LOGIN_BODY) throw InvalidRequest("Sign-in request is too large");
    Json body = read_json();
    // Two members with both names present leaves no room for a third, so no separate check for
    // unknown names is needed.
    if (body.size() != 2 || !body.contains("username") || !body.contains("password"))
      throw InvalidRequest("Sign-in takes exactly username and password");
    auto [token, view] = accounts().login(body["username"], body["password"]);
    send(200, Json{{"user", std::move(view)}}, JSON_TYPE, false,
         {{"Set-Cookie", cookie(token)}});
  } catch (const std::exception& failure) {
    auto answer = _failure_answer(failure, {.permission_denied = 401});
    if (!answer) throw;
    if (answer->first == 401) {
      // The status depends on the wording: a permission failure whose sentence begins with "Too
      // many" becomes 429 instead of 401. Changing that sentence where it is thrown changes the
      // status here.
      if (std::string_view(failure.what()).starts_with("Too many")) answer->first = 429;
      send(answer->first, answer->second);
    } else {
      // Any other failure gets the one sentence, which says nothing of the account.
      send(400, Json{{"error", JSON_LOGIN_FAILED}});
    }
  }
}

void Handler::_logout() {
  struct EndSecrets {
    RequestContext& context;
    // Even when the sessions file cannot be written, the credential vault is locked.
    ~EndSecrets() { end_secrets(context); }
  };
  {
    // The inner block ends the guard's life before the answer is sent, and its destructor also
    // runs when logout throws.
    EndSecrets guard{ctx()};
    accounts().logout(request.header("Cookie").value_or(std::string_view()));
  }
  // The empty token with clear set asks for the cookie that removes the session from the browser.
  send(200, Json{{"signed_out", true}}, JSON_TYPE, false,
       {{"Set-Cookie", cookie("", true)}});
}

void Handler::_account_route(const Json& user) {
  const std::string_view target = request.target;
  try {
    // Handled before the length check and read_json because it takes no body; the routes below all
    // need a JSON object.
    if (target == "/api/account/onboarding") {
      send(200, accounts().dismiss_onboarding());
      return;
    }
    auto length = content_length();
    if (length && *length > MAX_ACCOUNT_BODY) throw InvalidRequest("Account request is too large");
    Json body = read_json();
    // Refuses unknown members with InvalidRequest, where the store routes use _only and its
    // TypeFailure.
    auto allow = [&](std::initializer_list<std::string_view> keys) {
      for (const auto& item : body.items()) {
        if (std::find(keys.begin(), keys.end(), item.key()) == keys.end())
          throw InvalidRequest("Unsupported account fields");
      }
    };
    if (target == "/api/account/profile") {
      allow({"notes", "source", "contact", "details", "revision", "display_name"});
      _needs(body, {"revision"});
      // With id "u1" the actor is "human:u1"; without an id it is just "human:".
      const std::string actor = "human:" + user.value("id", std::string());
      // Optional members left out arrive as null, except source, which has its own default. The
      // revision goes along so that a stale edit can be refused, which the catch below answers
      // with 409.
      send(200, accounts().user_profile_update(
                    _need(body, "revision"), _take(body, "display_name"), _take(body, "contact"),
                    _take(body, "details"), _take(body, "notes"),
                    _take(body, "source", "user:profile-editor"), actor));
    } else if (target == "/api/account/chat-context") {
      allow({"revision", "enabled"});
      _needs(body, {"revision", "enabled"});
      send(200, accounts().profile_chat_setting(_need(body, "revision"), _need(body, "enabled")));
    } else {
      allow({"current_password", "new_password"});
      _needs(body, {"current_password", "new_password"});
      Json result =
          accounts().change_password(_need(body, "current_password"), _need(body, "new_password"));
      // Every browser is signed out; the secrets opened in this one end with it.
      end_secrets(ctx());
      send(200, result, JSON_TYPE, false, {{"Set-Cookie", cookie("", true)}});
    }
  } catch (const std::exception& failure) {
    auto answer = _failure_answer(failure, {.revision_conflict = 409, .permission_denied = 403});
    if (!answer) throw;
    send(answer->first, answer->second);
  }
}

void Handler::_tool_route() {
  // Whatever follows the prefix is the tool's name, so "/api/tools/x" calls "x" and a bare prefix
  // passes an empty name.
  const std::string name(request.target.substr(std::string_view("/api/tools/").size()));
  try {
    Json body = read_json();
    send(200, api().call(name, body));
  } catch (const std::exception& failure) {
    if (_kind_of(failure) == FailureKind::Other) throw;
    Json detail = error_info(failure);
    // A reference into detail, so it has to be used before detail is moved into the answer below.
    const std::string& code = detail["code"].get_ref<const std::string&>();
    int status = 400;
    if (code == "revision_conflict" || code == "already_exists" || code == "stale_cursor") {
      status = 409;
    } else if (code == "not_found") {
      status = 404;
    }
    // Copied, not moved, because the sentence is sent twice: as "error" and again inside "detail".
    Json message = detail["message"];
    send(status, Json{{"error", std::move(message)}, {"detail", std::move(detail)}});
  }
}

void Handler::_store_route(std::string_view target) {
  try {
    Json body = read_json();
    Json result;
    if (target == "/api/archive" || target == "/api/restore") {
      // _only runs before _needs, so a body with both faults is answered for the unknown member.
      _only(body, {"identifier", "revision"});
      _needs(body, {"identifier", "revision"});
      result = target == "/api/archive"
                   ? store().archive(_need(body, "identifier"), _need(body, "revision"))
                   : store().restore(_need(body, "identifier"), _need(body, "revision"));
    } else if (target == "/api/organize") {
      _only(body, {"identifier", "revision", "tags", "kind", "collection", "properties", "status",
                   "evidence", "relations", "actor", "contact"});
      _needs(body, {"identifier", "revision"});
      result = store().organize(_need(body, "identifier"), _need(body, "revision"),
                                _take(body, "tags"), _take(body, "kind"), _take(body, "collection"),
                                _take(body, "properties"), _take(body, "status"),
                                _take(body, "evidence"), _take(body, "relations"),
                                _take(body, "actor", "local"), _take(body, "contact"));
    } else {
      // Reached for "/api/review-proposal" alone, since do_POST passes just the four store
      // targets; a new target there would need its own branch here.
      _only(body, {"identifier", "revision", "decision", "actor"});
      _needs(body, {"identifier", "revision", "decision"});
      result = store().review_proposal(_need(body, "identifier"), _need(body, "revision"),
                                       _need(body, "decision"), _take(body, "actor", "local"));
    }
    send(200, result);
  } catch (const std::exception& failure) {
    auto answer = _failure_answer(failure, {.revision_conflict = 409});
    if (!answer) throw;
    send(answer->first, answer->second);
  }
}

void Handler::_create_record() {
  std::string_view type = request.header("Content-Type").value_or(std::string_view());
  // Checked ahead of read_json so that a wrong type gets 415; read_json would throw
  // InvalidRequest, which is answered with 400 here.
  if (type.substr(0, type.find(';')) != "application/json") {
    send(415, Json{{"error", "JSON required"}});
    return;
  }
  try {
    Json body = read_json();
    _only(body, {"title", "body", "source", "kind", "tags", "links", "certainty", "collection",
                 "properties", "status", "evidence", "relations", "actor", "contact"});
    _needs(body, {"title", "body", "source"});
    // 201 where the other store routes answer 200, because a record is created. Omitted members
    // take the defaults written here, or null where none is given.
    send(201,
         store().ingest(_need(body, "title"), _need(body, "body"), _need(body, "source"),
                        _take(body, "kind", "research"), _take(body, "tags"), _take(body, "links"),
                        _take(body, "certainty", "reported"), _take(body, "collection"),
                        _take(body, "properties"), _take(body, "status", "active"),
                        _take(body, "evidence"), _take(body, "relations"),
                        _take(body, "actor", "local"), _take(body, "contact")));
  } catch (const std::exception& failure) {
    // No kind is given a status of its own here, so the defaults of FailureStatuses apply, a
    // revision conflict included.
    auto answer = _failure_answer(failure, {});
    if (!answer) throw;
    send(answer->first, answer->second);
  }
}

}  // namespace tessalin
