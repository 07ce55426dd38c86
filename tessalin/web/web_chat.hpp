#pragma once
// The chat's part of the web interface: a Chat for the context, the routes GET "/api/chat/threads"
// and "/api/chat/status", POST "/api/chat/threads", "/api/chat/complete" and "/api/chat/action",
// and the forgetting of the chat's provider keys and pending actions when the owner's secrets end
// (sign-out, password change, closing the server).

namespace tessalin {

struct RequestContext;

// Gives the context its Chat (over the context's own Accounts) and installs the chat hooks.
void add_chat(RequestContext& context);

}  // namespace tessalin
