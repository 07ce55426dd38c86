#pragma once
// The bounded WebSocket tunnel: a route that has authenticated its caller hands the caller's
// upgrade request here; the tunnel completes the WebSocket opening handshake with the next hop on
// the caller's behalf (over http, or https with verified certificates), answers the caller's
// upgrade with the same accept value, and then relays raw bytes both ways, frames untouched, until
// either side closes, a blocked operation stalls for 10 seconds, the caller's permission check
// fails, or 30 minutes have passed. Nothing in here knows what flows through it.
//
// Threads: a tunnel runs on its caller's connection thread for its whole life, each permission
// check on a thread of its own for as long as the check runs. At most 8 tunnels are open per
// process (connecting ones included); a ninth caller is answered 429 at once.
// Failures: a request that is no valid upgrade throws InvalidRequest ("WebSocket upgrade
// required", "Invalid WebSocket key") for the caller to answer; every other outcome is answered
// here: 429 {"error": "Screen viewer limit"}, 502 {"error": "Screen connection unavailable"} for
// any failure before the switch, and after the switch the connection simply closes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessalin {

class Handler;

// Tunnels the handler's upgrade request to `origin` ("http://host[:port]" or
// "https://host[:port]") at `path` (the request target, query included), sending `bearer` as
// "Authorization: Bearer <bearer>". `still_allowed` is asked at once and every 5 seconds while the
// tunnel relays; a false answer, a failure inside it, or no answer within 5 seconds ends the
// tunnel. It runs on a short-lived thread of its own beside the relay, so a slow check never holds
// the stream up: it must not rely on the caller's thread-local state, and it must end by itself
// (the tunnel waits for a running check before it returns). Returns when the tunnel is over; the
// upstream connection is closed and the slot released on every way out.
void tunnel(Handler& handler, std::string_view origin, std::string_view path,
            std::string_view bearer, const std::function<bool()>& still_allowed);

// Tunnels open in this process right now (connecting ones included).
int open_tunnels();

// Test seam: the longest a tunnel lives (1800 seconds unless set) and the period of its
// permission re-check (5 seconds unless set). A zero duration restores the default.
void _set_tunnel_lifetime(std::chrono::milliseconds lifetime);
void _set_tunnel_recheck(std::chrono::milliseconds period);

// Test seam (a fuzz target): the next hop's answer to the opening handshake, `data` being the bytes
// read so far, judged as the tunnel judges it. `more` while the head has not ended within its
// bound (the tunnel reads on); otherwise `switched` with the bytes behind the head when the answer
// is a 101 whose last "Sec-WebSocket-Accept" is `accept`, or `refused` (a head over 20,000 bytes,
// or any other answer).
struct UpstreamHead {
  enum Outcome { more, switched, refused } outcome = more;
  std::string tail;
};
UpstreamHead _judge_upstream_head(std::string_view data, std::string_view accept);

}  // namespace tessalin
