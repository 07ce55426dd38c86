// The desktop's side of the browser sign-in: the built-in sign-in page, its script, the success
// page, and the four routes of the flow (start, callback, status, the script).

#include <boost/url/encode.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <ctime>

#include "tessalin/desktop/client.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/web/desktop_handoff.hpp"

namespace tessalin {

namespace {

namespace crypto = platform::crypto;

// Shared by the sign-in and success pages. Both insert it after the link to /style.css, so these
// rules win over equally specific ones from the stylesheet.
const char* const DARK_STYLE = R"(<style>
body.desktop-signin { margin: 0; min-height: 100vh; display: grid; place-items: center;
  background: #0b0c0e; color: #f2f3f5; font-family: system-ui, sans-serif; }
.signin-card { width: min(26rem, calc(100% - 3rem)); padding: 2.25rem 2rem; border-radius: 16px;
  background: #16181c; border: 1px solid #2a2d33; text-align: center; }
.signin-mark { font-weight: 700; letter-spacing: 0.2em; color: #c8ccd4; margin: 0 0 1.25rem; }
.signin-card h1 { font-size: 1.9rem; line-height: 1.2; margin: 0 0 1rem; }
.signin-card p { color: #c8ccd4; line-height: 1.5; }
.signin-button { display: block; width: 100%; margin: 1.5rem 0 0.75rem; padding: 0.85rem 1rem;
  border: 0; border-radius: 999px; background: #f2f3f5; color: #0b0c0e; font-size: 1rem;
  font-weight: 600; cursor: pointer; }
.signin-button:disabled { opacity: 0.6; cursor: progress; }
.signin-button:focus-visible { outline: 3px solid #7fb2ff; outline-offset: 3px; }
#signin-error { min-height: 1.5em; }
#signin-error a { color: #9cc4ff; }
.signin-small { font-size: 0.85rem; color: #aab0ba; margin-top: 1.5rem; }
</style>)";

double now() { return static_cast<double>(std::time(nullptr)); }

// The argument counts random bytes, not characters. Base64url turns each 3 bytes into 4
// characters, so 48 bytes become 64.
std::string random_text(std::size_t bytes) {
  return crypto::base64url_encode(crypto::random_bytes(bytes));
}

// Escapes everything outside the unreserved set, so a value cannot end its own parameter: ":"
// becomes "%3A" and "&" becomes "%26".
std::string query_encode(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

// The value of the one cookie of that name in the request ("" when none or several).
std::string one_cookie(const Request& request, std::string_view name) {
  // Counts matches over all Cookie headers and does not stop at the first, so an ambiguous cookie
  // is treated as absent. For "a=1; b=2; a=3" the name "a" gives count 2 and an empty result,
  // while "b" gives "2".
  std::string found;
  int count = 0;
  for (const auto& [key, value] : request.headers) {
    if (key.size() != 6 || strncasecmp(key.c_str(), "cookie", 6) != 0) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t end = rest.find(';');
      std::string_view piece = rest.substr(0, end);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      // Splits at the first "=" only, so a value may contain more of them: "x=a=b" gives "a=b".
      // The cookie name is compared with case, unlike the header name above.
      std::size_t equal = piece.find('=');
      if (equal != std::string_view::npos && piece.substr(0, equal) == name) {
        ++count;
        found = std::string(piece.substr(equal + 1));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return count == 1 ? found : std::string();
}

void start(ClientHandler& handler) {
  ClientHost& host = *handler.host;
  // The lock is held for the whole function, and drop_expired_flows takes it again on the same
  // thread, so it has to be a lock that its owner may re-enter.
  std::lock_guard guard(host.lock);
  // Expired flows go first, so that they do not count towards MAX_FLOWS and block a new sign-in.
  host.drop_expired_flows();
  if (host.flows.size() >= MAX_FLOWS) throw InvalidRequest("Too many pending sign-in requests");
  (void)handler.read_json();  // its content is ignored
  // The key and the state are separate secrets for separate places. The key goes into the app
  // window's cookie and is used for polling; the state travels through the website and comes back
  // in the callback. Seeing one does not reveal the other.
  const std::string key = random_text(32);
  DesktopFlow flow;
  flow.state = random_text(32);
  flow.verifier = random_text(48);
  // Kept in the flow because the exchange later sends the same redirect address again, along with
  // the verifier.
  flow.redirect = "http://127.0.0.1:" + std::to_string(host.port) + "/auth/callback";
  flow.expires = now() + FLOW_SECONDS;
  // Only the challenge computed from the verifier leaves in the address; the verifier itself stays
  // here until the exchange. The text must be complete before the flow is moved into the map
  // below.
  const std::string url = host.origin + "/auth/desktop?redirect_uri=" +
                          query_encode(flow.redirect) + "&state=" + query_encode(flow.state) +
                          "&code_challenge=" + query_encode(challenge(flow.verifier));
  host.flows[key] = std::move(flow);
  // SameSite=Strict and HttpOnly keep the key from cross-site requests and from page scripts.
  // Max-Age only limits the browser's copy; the flow's own expiry is checked separately on this
  // side.
  handler.send(200, Json{{"url", url}}, JSON_TYPE, false,
               {{"Set-Cookie", std::string(FLOW_COOKIE) + "=" + key +
                                   "; Path=/; HttpOnly; SameSite=Strict; Max-Age=300"}});
}

void callback(ClientHandler& handler) {
  ClientHost& host = *handler.host;
  const char* const gone = "Login expired or already completed. Start again in the app.";
  std::string code, state;
  {
    const std::string_view target = handler.request.target;
    const std::size_t mark = target.find('?');
    const std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
    std::size_t fields = 0;
    auto parsed = boost::urls::parse_query(query);
    if (!parsed) throw InvalidRequest("Invalid sign-in callback");
    for (auto param : *parsed) {
      // Unknown parameters are ignored but still counted, so "code=a&state=b&x=1" is refused at
      // the third. If a name comes twice, the later value wins.
      if (++fields > 2) throw InvalidRequest("Invalid sign-in callback");
      std::string value = param.has_value ? param.value.decode() : std::string();
      if (param.key.decode() == "code") code = std::move(value);
      else if (param.key.decode() == "state") state = std::move(value);
    }
  }
  // Claim the flow under the lock; the exchange runs outside it, so one slow server answer holds
  // up no other sign-in.
  std::string key, verifier, redirect;
  {
    std::lock_guard guard(host.lock);
    host.drop_expired_flows();
    for (auto& [flow_key, flow] : host.flows) {
      // A flow that is used or being exchanged is passed over, so a reloaded callback cannot start
      // a second exchange and gets the expired message. An empty state matches nothing, and the
      // constant-time comparison does not show how many characters were right.
      if (!state.empty() && !flow.used && !flow.exchanging &&
          crypto::equal_constant_time(flow.state, state)) {
        flow.exchanging = true;
        // Copies are taken because the lock is released before the exchange, and another request
        // may remove the flow in the meantime.
        key = flow_key;
        verifier = flow.verifier;
        redirect = flow.redirect;
        break;
      }
    }
    if (key.empty()) throw InvalidRequest(gone);
  }
  Json answer;
  try {
    Remote anonymous(host.origin);
    anonymous.limits = host.limits;
    answer = anonymous.json("/api/auth/desktop/exchange",
                            Json{{"code", code}, {"code_verifier", verifier},
                                 {"redirect_uri", redirect}});
  } catch (...) {
    // Releases the claim, so the callback may be tried again until the flow expires. The flow is
    // looked up by key because it may have been dropped during the exchange.
    std::lock_guard guard(host.lock);
    if (auto flow = host.flows.find(key); flow != host.flows.end()) flow->second.exchanging = false;
    throw;
  }
  const auto token = answer.is_object() ? answer.find("token") : answer.end();
  {
    std::lock_guard guard(host.lock);
    // Searched again for the same reason: a flow that expired while the server was answering is
    // gone, and its token is then not stored.
    auto flow = host.flows.find(key);
    if (flow == host.flows.end()) throw InvalidRequest(gone);
    // Cleared before the token is checked, so an answer without a token leaves the flow open for
    // another try and not stuck as being exchanged.
    flow->second.exchanging = false;
    if (token == answer.end() || !token->is_string())
      throw RemoteError(502, "Server did not issue a session");
    // The token waits in the flow for the app window to collect it through status(). The browser
    // tab that made this request gets only the success page, without a cookie.
    flow->second.token = token->get<std::string>();
    flow->second.used = true;
  }
  handler.send(200, Bytes{desktop_success_page()}, HTML_TYPE);
}

void status(ClientHandler& handler) {
  ClientHost& host = *handler.host;
  std::lock_guard guard(host.lock);
  host.drop_expired_flows();
  // The cookie alone decides which flow is asked about. A missing or repeated cookie looks up an
  // empty key, which matches no randomly generated one, so the answer is the same 410 as for an
  // expired flow.
  auto flow = host.flows.find(one_cookie(handler.request, FLOW_COOKIE));
  if (flow == host.flows.end()) {
    handler.send(410, Json{{"error", "Sign-in request expired"}});
    return;
  }
  // An empty token means the callback has not finished yet. The page's script takes this as a sign
  // to keep polling.
  if (flow->second.token.empty()) {
    handler.send(200, Json{{"connected", false}});
    return;
  }
  // Order matters: the previous identity ends before the new session is stored, and the flow is
  // erased only after its token has been read. Erasing it lets the token be collected once; a
  // later poll gets 410.
  host.reset_identity();
  const std::string handle = host.remember(flow->second.token);
  host.flows.erase(flow);
  // Max-Age=2592000 is 30 days in seconds, so the browser keeps the handle across restarts of the
  // app.
  handler.send(200, Json{{"connected", true}}, JSON_TYPE, false,
               {{"Set-Cookie", host.cookie_name + "=" + handle +
                                   "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000"}});
}

}  // namespace

std::string request_cookie(const Request& request, std::string_view name) {
  return one_cookie(request, name);
}

void ClientHost::drop_expired_flows() {
  // Takes the lock itself even though start, callback and status already hold it.
  std::lock_guard guard(lock);
  const double t = now();
  // A flow is dropped in the very second it expires, since the test is "<=": with expires at 1300
  // it survives at 1299 and is gone at 1300. erase returns the next element, so the loop continues
  // validly after a removal.
  for (auto flow = flows.begin(); flow != flows.end();)
    flow = flow->second.expires <= t ? flows.erase(flow) : std::next(flow);
}

// Tells the caller's route table whether the request was answered here; false means the caller
// should go on matching. A flow route with the wrong method, such as POST on "/auth/callback",
// throws with status 400 and does not fall through to the proxy.
bool handle(ClientHandler& handler, std::string_view method) {
  const std::string_view path = handler.request.path();
  if (path == "/desktop-signin.js") {
    handler.send(200, Bytes{desktop_signin_script()}, "text/javascript");
    return true;
  }
  const bool flow_route = path == "/api/desktop/login-start" || path == "/auth/callback" ||
                          path == "/api/desktop/login-status";
  if (!flow_route) return false;
  if (path == "/api/desktop/login-start" && method == "POST") {
    start(handler);
  } else if (path == "/auth/callback" && method == "GET") {
    callback(handler);
  } else if (path == "/api/desktop/login-status" && method == "GET") {
    status(handler);
  } else {
    throw RemoteError(400, "Unsupported sign-in request");
  }
  return true;
}

// Sent for "/" and "/login" while the server does not report the user as signed in. The ids
// browser-signin and signin-error are looked up by the script, so they have to be renamed in both
// places.
std::string desktop_signin_page() {
  return std::string(R"(<!doctype html>
<html lang="en" dir="ltr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Log in — TSL</title>
<link rel="stylesheet" href="/style.css">
)") + DARK_STYLE + R"(
</head>
<body class="desktop-signin">
<main class="signin-card">
<p class="signin-mark" aria-hidden="true">TSL</p>
<h1>Your knowledge,<br>connected.</h1>
<p>Log in securely on the TSL website.<br>Your workspace will open here when you’re done.</p>
<button type="button" id="browser-signin" class="signin-button">Sign in with your browser ↗</button>
<p id="signin-error" role="status"></p>
<p class="signin-small">Your password stays on the website.<br>You approve which account connects to this app.</p>
</main>
<script src="/desktop-signin.js"></script>
</body>
</html>
)";
}

// Shown in the browser that finished the website sign-in, which may not be the app window. It has
// no script, because the app window notices the connection through its own polling.
std::string desktop_success_page() {
  return std::string(R"(<!doctype html>
<html lang="en" dir="ltr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Connected — TSL</title>
<link rel="stylesheet" href="/style.css">
)") + DARK_STYLE + R"(
</head>
<body class="desktop-signin">
<main class="signin-card">
<p class="signin-mark" aria-hidden="true">TSL</p>
<h1>Your desktop is connected.</h1>
<p>Return to Tessalin. You can close this tab.</p>
</main>
</body>
</html>
)";
}

// A click posts to login-start, opens the returned address in a new tab and then polls
// login-status every 1500 milliseconds. A refused poll, such as 410, stops the timer and enables
// the button again, while a network error lets polling continue. Once connected, the page is
// replaced by "/", which now loads with the new session cookie.
std::string desktop_signin_script() {
  return R"JS((function () {
  'use strict';
  var button = document.getElementById('browser-signin');
  var message = document.getElementById('signin-error');
  var poll = null;
  function stop() { if (poll !== null) { clearInterval(poll); poll = null; } }
  function expired() {
    stop();
    message.textContent = 'This sign-in request expired. Please try again.';
    button.disabled = false;
  }
  function check() {
    fetch('/api/desktop/login-status', { credentials: 'same-origin', cache: 'no-store' })
      .then(function (answer) {
        if (!answer.ok) { expired(); return null; }
        return answer.json().then(function (body) {
          if (body && body.connected === true) { stop(); window.location.replace('/'); }
        });
      })
      .catch(function () { /* the host may be busy; keep polling */ });
  }
  button.addEventListener('click', function () {
    button.disabled = true;
    message.textContent = 'Opening your browser…';
    fetch('/api/desktop/login-start', {
      method: 'POST', credentials: 'same-origin', cache: 'no-store',
      headers: { 'Content-Type': 'application/json' }, body: '{}'
    }).then(function (answer) {
      return answer.json().catch(function () { return {}; }).then(function (body) {
        if (!answer.ok || !body || typeof body.url !== 'string') {
          message.textContent = (body && typeof body.error === 'string' && body.error) ||
            'The sign-in could not start.';
          button.disabled = false;
          return;
        }
        window.open(body.url, '_blank', 'noopener');
        message.textContent = 'Finish signing in in your browser. ';
        var again = document.createElement('a');
        again.href = body.url;
        again.target = '_blank';
        again.rel = 'noopener noreferrer';
        again.textContent = 'Open the website again';
        message.appendChild(again);
        stop();
        poll = setInterval(check, 1500);
      });
    }).catch(function (failure) {
      message.textContent = String((failure && failure.message) || failure);
      button.disabled = false;
    });
  });
})();
)JS";
}

}  // namespace tessalin
