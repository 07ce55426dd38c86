// The link index's reference scan as it was before the hand scanner: the whole body cleaned the
// same way and then matched with PCRE2 against the pattern the scanner follows. Kept only to
// compare the two (tests/store/index_test.cpp, fuzz/link_references_compare.cpp); each attempt of
// the pattern may scan to the end of its line, so it is quadratic on unclosed link syntax.
#include "tests/store/references_pcre.hpp"


#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/store/reference_text.hpp"

namespace tessalin::testing {

namespace {

// The wiki form is tried first at each position; group 1 is a wiki link's inner text, group 2 a
// Markdown link's destination.
constexpr std::string_view LINK_PATTERN =
    R"((?<!\\)\[\[([^\]\n]+)\]\]|(?<!\\)\[[^\]\n]*\]\(\s*(<[^>]+>|[^\s)]+)(?:\s+["'][^\n]*?["'])?\s*\))";

// The compiled pattern, shared read-only by every thread.
class LinkPattern {
 public:
  LinkPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(LINK_PATTERN.data()), LINK_PATTERN.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_ == nullptr) throw IoFailure("Link pattern does not compile");
    // Without the JIT the interpreter matches the same, only slower.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~LinkPattern() { pcre2_code_free(code_); }
  LinkPattern(const LinkPattern&) = delete;
  LinkPattern& operator=(const LinkPattern&) = delete;
  const pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_ = nullptr;
};

const LinkPattern& link_pattern() {
  static const LinkPattern pattern;
  return pattern;
}

}  // namespace

std::vector<std::string> pcre_references(std::string_view body) {
  const std::string cleaned = reference_text::cleaned(body);

  std::vector<std::string> found;
  std::set<std::string> seen;
  const pcre2_code* code = link_pattern().code();
  const std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  pcre2_match_data* match = data.get();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(cleaned.data());
  PCRE2_SIZE start = 0;
  while (start <= cleaned.size()) {
    // The text is valid UTF-8 (checked above), so the matcher need not check it on every call.
    const int matched = pcre2_match(code, subject, cleaned.size(), start, PCRE2_NO_UTF_CHECK,
                                    match, nullptr);
    // No match, or a match limit hit on a pathological line: nothing more is a reference.
    if (matched < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    const bool wiki = matched >= 2 && ovector[2] != PCRE2_UNSET;
    const std::size_t group = wiki ? 1 : 2;
    const std::string_view inner(cleaned.data() + ovector[2 * group],
                                 ovector[2 * group + 1] - ovector[2 * group]);
    std::string target = reference_text::target_of(inner, wiki);
    if (!target.empty() && seen.insert(target).second) found.push_back(std::move(target));
    // Every match is at least four characters long, so the scan always moves on.
    start = ovector[1];
  }
  return found;
}

}  // namespace tessalin::testing
