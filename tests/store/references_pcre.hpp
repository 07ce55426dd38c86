#pragma once
// The link index's former reference scan (PCRE2 over the cleaned body), the yardstick the hand
// scanner of `references` is compared with.

#include <string>
#include <string_view>
#include <vector>

namespace tessalin::testing {

// The same contract as `references`: each reference once, in order of first appearance.
std::vector<std::string> pcre_references(std::string_view body);

}  // namespace tessalin::testing
