#pragma once
// The chat's own steps that tests and fuzz targets reach without a provider; nothing outside the
// chat module and its tests includes this.

#include <string_view>

#include "tessalin/platform/json.hpp"

namespace tessalin {

// A provider's response body as the tool loop reads it: a JSON object whose "choices" is a
// non-empty array whose first member holds a "message" object. Anything else throws
// InvalidRequest "Provider returned an invalid response".
Json _provider_response(std::string_view body);

}  // namespace tessalin
