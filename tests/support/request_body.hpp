#pragma once
// An in-process request given the headers a client would send and a body the handler reads from
// memory in the pieces it asks for.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tessalin/errors.hpp"
#include "tessalin/web/web.hpp"

namespace tessalin::testing {

// Appends `extra` to the request's headers. With a body, also adds "Content-Type:
// application/json" and the body's "Content-Length" unless `extra` names them, and reads the body
// from memory; a read past its end fails as a client that ended early does. The answer counts the
// body bytes the handler has taken.
inline std::shared_ptr<std::size_t> give_body(Request& request, const Headers& extra,
                                              const std::optional<std::string>& body) {
  bool typed = false, sized = false;
  for (const auto& header : extra) {
    request.headers.push_back(header);
    typed = typed || header.first == "Content-Type";
    sized = sized || header.first == "Content-Length";
  }
  auto taken = std::make_shared<std::size_t>(0);
  if (!body) return taken;
  if (!typed) request.headers.emplace_back("Content-Type", "application/json");
  if (!sized) request.headers.emplace_back("Content-Length", std::to_string(body->size()));
  auto bytes = std::make_shared<std::string>(*body);
  request.read_body = [bytes, taken](std::size_t size) {
    if (*taken + size > bytes->size()) throw IoFailure("short body");
    std::string part = bytes->substr(*taken, size);
    *taken += size;
    return part;
  };
  return taken;
}

}  // namespace tessalin::testing
