// The host's built-in pages: the connection guide and the "Server unavailable" page.

#include "tessalin/desktop/client.hpp"
#include "tessalin/web/connection.hpp"

namespace tessalin {

// The page is one fixed raw string with nothing filled in, and the HTTP status is left to the
// caller. Its stylesheet and image paths start at the root, so the browser asks the host that
// served the page for them. "Try again" is a plain link to "/", so a retry needs no script. The
// literal ends at the first closing parenthesis followed by a double quote, so an attribute such
// as onclick="go()" would cut it short.
std::string server_unavailable_page() {
  return R"(<!doctype html>
<html lang="en" dir="ltr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Server unavailable · TSL</title>
<link rel="stylesheet" href="/style.css">
</head>
<body class="login-page">
<div class="login-titlebar" aria-hidden="true"></div>
<main class="login-card">
<img class="login-mark brand-logo" src="/brand-mono.png" alt="Tessalin" width="56" height="56">
<h1>Server unavailable</h1>
<p>Check your connection or change the server in Workspace → Server settings.</p>
<p><a class="primary" href="/">Try again</a></p>
</main>
</body>
</html>
)";
}

// The origin is the only value put into the page, escaped because it lands between the pre tags as
// markup: an "&" in it has to arrive as "&amp;". The policy's script-src 'self' blocks inline
// scripts and onclick attributes, so the button, which has no form or handler here, can get its
// behaviour only from a script file of this host. That script is loaded last, when the elements
// above it already exist.
std::string connection_page(std::string_view origin) {
  return std::string(R"(<!doctype html>
<html lang="en" dir="ltr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'">
<title>Connections · TSL</title>
<link rel="stylesheet" href="/style.css">
</head>
<body class="connection-page">
<div class="login-titlebar" aria-hidden="true"></div>
<main class="connection-guide">
<header class="connection-header">
<a class="connection-brand" href="/"><img src="/brand-mono.png" alt="" width="32" height="32"> Tessalin</a>
<a href="/">Back to workspace</a>
</header>
<section class="connection-intro">
<p class="connection-eyebrow">CONNECTIONS</p>
<h1>Your workspace, connected.</h1>
<p>The interface runs on your desktop. Account data stays on your server.</p>
</section>
<section aria-labelledby="connection-server">
<h2 id="connection-server">Server</h2>
<div class="connection-code"><pre>)") +
         html_escape(origin) + R"(</pre></div>
</section>
<section aria-labelledby="connection-agent">
<h2 id="connection-agent">Connect your agent</h2>
<p>Sign in with your account, then create an MCP token for that account. The token stays in a private file on this device and is not included in copied settings.</p>
<button type="button" id="remote-mcp-create" class="primary">Create or replace MCP connection</button>
<p id="remote-mcp-status" role="status"></p>
<p>Then choose <em>Workspace → Copy MCP configuration</em> in the desktop menu. Ordinary MCP access does not require the app to stay open. Secure vault operations require unlocking and granting access in this app.</p>
<p class="connection-note">Each token can access only its owner's data. Revoke unused tokens below.</p>
<div id="remote-connect-details"></div>
</section>
</main>
<script src="/remote-connect.js"></script>
</body>
</html>
)";
}

}  // namespace tessalin
