#include "tessalin/platform/diff.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "tessalin/platform/text.hpp"

namespace tessalin::platform::diff {

namespace {

// Below this length of b no element is popular.
constexpr std::size_t POPULAR_MIN_LENGTH = 200;

// A unified diff range: 1-based start and length; a single line is its start alone and an empty
// range names the line before it.
std::string _range(std::size_t begin, std::size_t end) {
  const std::size_t length = end - begin;
  if (length == 1) return std::to_string(begin + 1);
  const std::size_t start = length == 0 ? begin : begin + 1;
  return std::to_string(start) + "," + std::to_string(length);
}

}  // namespace

template <typename Sequence>
SequenceMatcher<Sequence>::SequenceMatcher(Sequence a, Sequence b)
    : a_(std::move(a)), b_(std::move(b)) {
  for (std::size_t j = 0; j < b_.size(); ++j) b_positions_[b_[j]].push_back(j);
  // Elements that fill a long b (white space in text, blank lines) would anchor many short,
  // meaningless blocks and make the search slow, so they are left out of the index.
  if (b_.size() >= POPULAR_MIN_LENGTH) {
    const std::size_t limit = b_.size() / 100 + 1;
    std::erase_if(b_positions_, [&](const auto& entry) { return entry.second.size() > limit; });
  }

  std::vector<Match> found;
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> pending = {
      {0, a_.size(), 0, b_.size()}};
  while (!pending.empty()) {
    const auto [a_low, a_high, b_low, b_high] = pending.back();
    pending.pop_back();
    const Match match = find_longest_match(a_low, a_high, b_low, b_high);
    if (match.size == 0) continue;
    found.push_back(match);
    if (a_low < match.a_begin && b_low < match.b_begin) {
      pending.emplace_back(a_low, match.a_begin, b_low, match.b_begin);
    }
    const std::size_t a_after = match.a_begin + match.size;
    const std::size_t b_after = match.b_begin + match.size;
    if (a_after < a_high && b_after < b_high)
      pending.emplace_back(a_after, a_high, b_after, b_high);
  }
  std::sort(found.begin(), found.end(), [](const Match& x, const Match& y) {
    return std::tie(x.a_begin, x.b_begin, x.size) < std::tie(y.a_begin, y.b_begin, y.size);
  });
  for (const Match& match : found) {
    if (!blocks_.empty()) {
      Match& last = blocks_.back();
      if (last.a_begin + last.size == match.a_begin && last.b_begin + last.size == match.b_begin) {
        last.size += match.size;
        continue;
      }
    }
    blocks_.push_back(match);
  }
  blocks_.push_back({a_.size(), b_.size(), 0});
}

template <typename Sequence>
Match SequenceMatcher<Sequence>::find_longest_match(std::size_t a_low, std::size_t a_high,
                                                    std::size_t b_low, std::size_t b_high) const {
  Match best{a_low, b_low, 0};
  // run[j - b_low + 1] is the length of the block ending at a[i], b[j]; only the previous row of a
  // is kept, and only the entries that row touched are non-zero.
  const std::size_t width = b_high > b_low ? b_high - b_low : 0;
  std::vector<std::size_t> previous(width + 1, 0);
  std::vector<std::size_t> current(width + 1, 0);
  std::vector<std::size_t> previous_touched;
  std::vector<std::size_t> current_touched;
  for (std::size_t i = a_low; i < a_high; ++i) {
    const auto found = b_positions_.find(a_[i]);
    if (found != b_positions_.end()) {
      const auto& positions = found->second;
      for (auto it = std::lower_bound(positions.begin(), positions.end(), b_low);
           it != positions.end() && *it < b_high; ++it) {
        const std::size_t slot = *it - b_low + 1;
        const std::size_t length = previous[slot - 1] + 1;
        current[slot] = length;
        current_touched.push_back(slot);
        if (length > best.size) best = {i + 1 - length, *it + 1 - length, length};
      }
    }
    for (std::size_t slot : previous_touched) previous[slot] = 0;
    previous.swap(current);
    previous_touched.swap(current_touched);
    current_touched.clear();
  }
  // The block holds no popular element yet; grow it over equal neighbours of any kind, backwards
  // first. Even an empty block grows from (a_low, b_low).
  while (best.a_begin > a_low && best.b_begin > b_low &&
         a_[best.a_begin - 1] == b_[best.b_begin - 1]) {
    --best.a_begin;
    --best.b_begin;
    ++best.size;
  }
  while (best.a_begin + best.size < a_high && best.b_begin + best.size < b_high &&
         a_[best.a_begin + best.size] == b_[best.b_begin + best.size]) {
    ++best.size;
  }
  return best;
}

template <typename Sequence>
std::vector<Opcode> SequenceMatcher<Sequence>::opcodes() const {
  std::vector<Opcode> codes;
  std::size_t i = 0;
  std::size_t j = 0;
  for (const Match& block : blocks_) {
    if (i < block.a_begin && j < block.b_begin) {
      codes.push_back({Tag::replace, i, block.a_begin, j, block.b_begin});
    } else if (i < block.a_begin) {
      codes.push_back({Tag::remove, i, block.a_begin, j, block.b_begin});
    } else if (j < block.b_begin) {
      codes.push_back({Tag::insert, i, block.a_begin, j, block.b_begin});
    }
    i = block.a_begin + block.size;
    j = block.b_begin + block.size;
    if (block.size > 0) codes.push_back({Tag::equal, block.a_begin, i, block.b_begin, j});
  }
  return codes;
}

template <typename Sequence>
std::vector<std::vector<Opcode>> SequenceMatcher<Sequence>::grouped_opcodes(
    std::size_t context) const {
  std::vector<Opcode> codes = opcodes();
  std::vector<std::vector<Opcode>> groups;
  if (codes.empty()) return groups;
  // Only the last `context` elements of a leading equal run and the first of a trailing one show.
  if (Opcode& first = codes.front(); first.tag == Tag::equal) {
    first.a_begin = std::max(first.a_begin, first.a_end - std::min(first.a_end, context));
    first.b_begin = std::max(first.b_begin, first.b_end - std::min(first.b_end, context));
  }
  if (Opcode& last = codes.back(); last.tag == Tag::equal) {
    last.a_end = std::min(last.a_end, last.a_begin + context);
    last.b_end = std::min(last.b_end, last.b_begin + context);
  }
  std::vector<Opcode> group;
  for (Opcode code : codes) {
    // An equal run longer than twice the context closes the hunk and opens the next one.
    if (code.tag == Tag::equal && code.a_end - code.a_begin > 2 * context) {
      group.push_back({Tag::equal, code.a_begin, std::min(code.a_end, code.a_begin + context),
                       code.b_begin, std::min(code.b_end, code.b_begin + context)});
      groups.push_back(std::move(group));
      group.clear();
      code.a_begin = std::max(code.a_begin, code.a_end - context);
      code.b_begin = std::max(code.b_begin, code.b_end - context);
    }
    group.push_back(code);
  }
  // A lone equal opcode is what equal sequences give: no hunk.
  if (!group.empty() && !(group.size() == 1 && group.front().tag == Tag::equal)) {
    groups.push_back(std::move(group));
  }
  return groups;
}

template <typename Sequence>
double SequenceMatcher<Sequence>::ratio() const {
  const std::size_t total = a_.size() + b_.size();
  if (total == 0) return 1.0;
  std::size_t matched = 0;
  for (const Match& block : blocks_) matched += block.size;
  return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

template class SequenceMatcher<std::vector<std::string>>;
template class SequenceMatcher<std::u32string>;

double similarity(std::string_view a_utf8, std::string_view b_utf8) {
  const auto decode = [](std::string_view utf8) {
    std::u32string code_points;
    for (std::size_t pos = 0; pos < utf8.size();) code_points += text::next_code_point(utf8, pos);
    return code_points;
  };
  return SequenceMatcher<std::u32string>(decode(a_utf8), decode(b_utf8)).ratio();
}

std::string unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                         std::string_view from_label, std::string_view to_label, int context) {
  const SequenceMatcher<std::vector<std::string>> matcher(a, b);
  const auto groups = matcher.grouped_opcodes(static_cast<std::size_t>(std::max(context, 0)));
  if (groups.empty()) return "";
  std::string out;
  out.append("--- ").append(from_label).append("\n+++ ").append(to_label);
  for (const auto& group : groups) {
    out.append("\n@@ -")
        .append(_range(group.front().a_begin, group.back().a_end))
        .append(" +")
        .append(_range(group.front().b_begin, group.back().b_end))
        .append(" @@");
    for (const Opcode& code : group) {
      if (code.tag == Tag::equal) {
        for (std::size_t i = code.a_begin; i < code.a_end; ++i) out.append("\n ").append(a[i]);
        continue;
      }
      for (std::size_t i = code.a_begin; i < code.a_end; ++i) out.append("\n-").append(a[i]);
      for (std::size_t j = code.b_begin; j < code.b_end; ++j) out.append("\n+").append(b[j]);
    }
  }
  return out;
}

}  // namespace tessalin::platform::diff
