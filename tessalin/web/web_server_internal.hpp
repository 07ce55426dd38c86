#pragma once
// The server's check of a request head and the request it makes, for tests and fuzz targets that feed heads without a
// socket; nothing outside the web module and its tests includes this.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "tessalin/web/web.hpp"

namespace tessalin {

enum class HeadProblem { None, Malformed };

// The checks Beast's parser leaves to the server, on a parsed head: one Content-Length and one
// Host at most, no Transfer-Encoding, a target that is an absolute path with sound
// percent-encoding and no NUL once decoded. Malformed heads are answered 400 before any route.
HeadProblem _check_head(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>& parser);

// The request a checked head makes for the routes: method, raw target, version and header fields
// in the order sent, with the peer's address; the body reader is left to the caller.
Request _request_from_head(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>& parser,
    std::string client);

}  // namespace tessalin
