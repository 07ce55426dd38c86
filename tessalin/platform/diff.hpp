#pragma once
// The longest-block sequence matcher (Ratcliff/Obershelp) behind text similarity and the unified
// diff of record versions.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessalin::platform::diff {

// a[a_begin, a_begin + size) equals b[b_begin, b_begin + size).
struct Match {
  std::size_t a_begin = 0;
  std::size_t b_begin = 0;
  std::size_t size = 0;
  bool operator==(const Match&) const = default;
};

enum class Tag { equal, replace, remove, insert };

// How to turn a[a_begin, a_end) into b[b_begin, b_end).
struct Opcode {
  Tag tag = Tag::equal;
  std::size_t a_begin = 0;
  std::size_t a_end = 0;
  std::size_t b_begin = 0;
  std::size_t b_end = 0;
  bool operator==(const Opcode&) const = default;
};

// Matches two sequences of elements. When b has 200 elements or more, an element that occurs in b
// more than len(b) / 100 + 1 times is popular: no block is anchored on it, though a block found
// elsewhere is extended over equal neighbours of any kind. Defined for std::vector<std::string>
// (lines) and std::u32string (code points).
template <typename Sequence>
class SequenceMatcher {
 public:
  SequenceMatcher(Sequence a, Sequence b);

  // The longest block within a[a_low, a_high) and b[b_low, b_high): the earliest in a among equally
  // long ones, then the earliest in b. Its size is 0 when nothing matches.
  Match find_longest_match(std::size_t a_low, std::size_t a_high, std::size_t b_low,
                           std::size_t b_high) const;

  // The blocks found left and right of each longest block, recursively, in order, adjacent blocks
  // merged, ending with the empty block {len(a), len(b), 0}.
  const std::vector<Match>& matching_blocks() const { return blocks_; }

  std::vector<Opcode> opcodes() const;

  // The opcodes cut into hunks with at most `context` equal elements around each change; no hunks
  // when the sequences are equal.
  std::vector<std::vector<Opcode>> grouped_opcodes(std::size_t context = 3) const;

  // 2 * matched / (len(a) + len(b)); 1 when both are empty.
  double ratio() const;

 private:
  using Element = typename Sequence::value_type;

  Sequence a_;
  Sequence b_;
  std::unordered_map<Element, std::vector<std::size_t>> b_positions_;  // popular ones left out
  std::vector<Match> blocks_;
};

extern template class SequenceMatcher<std::vector<std::string>>;
extern template class SequenceMatcher<std::u32string>;

// Similarity of two UTF-8 texts compared code point by code point (ratio()).
double similarity(std::string_view a_utf8, std::string_view b_utf8);

// The unified diff of a against b: "--- " from_label, "+++ " to_label, then hunks
// "@@ -start,length +start,length @@" (a range of one line is its start alone, an empty range
// starts one line lower with length 0) of lines prefixed " ", "-" or "+", with `context` lines of
// context. Lines are joined with "\n", none at the end; equal sequences give "".
std::string unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                         std::string_view from_label, std::string_view to_label, int context = 3);

}  // namespace tessalin::platform::diff
