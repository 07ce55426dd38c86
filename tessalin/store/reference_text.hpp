#pragma once
// The text the link index scans for references, shared by its scanner and the test that compares
// the scanner with a regular expression.

#include <string>
#include <string_view>

namespace tessalin::reference_text {

// The body as the scan reads it: invalid UTF-8 read as U+FFFD per bad part, then fenced code
// blocks, inline code and HTML comments removed.
std::string cleaned(std::string_view body);

// The target a wiki link's inner text or a Markdown link's destination refers to, or nothing when
// it is skipped (empty, a URL with a scheme or "//", a Markdown link not ending in ".md").
std::string target_of(std::string_view inner, bool wiki);

}  // namespace tessalin::reference_text
