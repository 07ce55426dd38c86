#pragma once
// An input iterator for Json::sax_parse that tells how far the parser has read, for readers that
// place the parser's events in the text (the JSON reader's duplicate-key index, the credential
// vault's one-pass item outline).

#include <cstddef>
#include <iterator>

namespace tessalin::platform::json {

// An input iterator over text for Json::sax_parse that writes through `read` how far the parser
// has read, so that the parser's events can be placed in the text.
class PlacedReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PlacedReader(const char* at, const char** read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  PlacedReader& operator++() {
    *read_ = ++at_;
    return *this;
  }
  PlacedReader operator++(int) {
    PlacedReader before = *this;
    ++*this;
    return before;
  }
  bool operator==(const PlacedReader& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** read_;
};

}  // namespace tessalin::platform::json
