/*
 * Answers a search over a snapshot of records, and a listing by the same path with an empty query.
 * The query is split into folded terms, a signature of byte pairs discards records that cannot
 * hold them, and the remaining records are scanned field by field and scored. Only the hits of the
 * requested page are put in order, read as full records and turned into results until a character
 * budget is used up. If a record of the page has changed since the snapshot, all of this starts
 * again from a new one. The cursor for the next page carries the arguments' fingerprint and the
 * snapshot's version.
 */
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace text = platform::text;
using namespace retrieval;

namespace {

constexpr const char* ARGUMENTS_REFUSED = "query must be <=2000 characters; limit must be 1–100";
constexpr const char* SORT_REFUSED = "sort must be relevance, title, updated, or created";
constexpr const char* UNCLOSED = "Unclosed quote: use matching double quotes for exact phrases";
constexpr const char* TOO_MANY_TERMS = "Use at most 64 terms or phrases";
constexpr const char* COMPACT_NOTICE =
    "Metadata exceeds compact-result budget; retrieve selected fields separately";
// The position in this array becomes `order`, which selects the snapshot's rank table. Relevance
// must stay at 0, because only order 0 puts the score into the sort key.
constexpr std::array<const char*, 4> SORTS = {"relevance", "title", "updated", "created"};
constexpr const char* ELLIPSIS = "\u2026";
constexpr int TITLE_BONUS = 24;
constexpr std::size_t PROVENANCE_SOURCE = 1000;
constexpr std::size_t COMPACT_TITLE = 500;
// A record that changes between the snapshot and the reading of its page makes the search start
// again from a new snapshot, this many times at most.
constexpr int ATTEMPTS = 3;

// An empty term list gives false, so callers that want "no terms" to count as a match test for
// that first.
bool contains_any(std::string_view folded, const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& term) { return _contains(folded, term); });
}

// The ellipsis comes on top of `size` and appears only when something was cut off.
std::string head(std::string_view body, std::size_t size) {
  const auto cut = _prefix(body, size);
  return std::string(cut) + (cut.size() < body.size() ? ELLIPSIS : "");
}

// A kept match: its key sorts the page (lower first), `index` points into the snapshot.
struct Hit {
  // The high 32 bits are the inverted score for relevance and zero for the other orders; the rank
  // sits below them. Score 30 gives 4294967265 on top and score 10 gives 4294967285, so the better
  // score sorts first.
  std::uint64_t key;
  std::uint32_t index;
  std::uint32_t score;
};

// For each search field, the bit set of the terms found in it.
std::array<std::uint64_t, 8> found_terms(const Folded& entry,
                                         const std::vector<std::string>& terms) {
  // Bit t of found[f] stands for terms[t] in field f. A word has 64 bits, so the list must not be
  // longer than that; search checks the count against MAX_TERMS before it calls this.
  std::array<std::uint64_t, 8> found{};
  for (std::size_t f = 0; f < found.size(); ++f) {
    const auto field = entry.field(f);
    for (std::size_t t = 0; t < terms.size(); ++t)
      if (_contains(field, terms[t])) found[f] |= std::uint64_t{1} << t;
  }
  return found;
}

Json matches_list(const std::array<std::uint64_t, 8>& found,
                  const std::vector<std::string>& terms) {
  Json list = Json::array();
  for (std::size_t f = 0; f < found.size(); ++f) {
    // Fields without a hit are left out, so an empty term list gives an empty array.
    if (!found[f]) continue;
    Json names = Json::array();
    for (std::size_t t = 0; t < terms.size(); ++t)
      if (found[f] & (std::uint64_t{1} << t)) names.push_back(terms[t]);
    list.push_back({{"field", WEIGHTS[f].field}, {"terms", std::move(names)}});
  }
  return list;
}

Json provenance(const Json& record) {
  auto source = record.find("source");
  auto evidence = record.find("evidence");
  auto sources = record.find("sources");
  Json out = Json::object();
  out["source"] =
      source != record.end() && source->is_string()
          ? std::string(_prefix(source->get_ref<const std::string&>(), PROVENANCE_SOURCE))
          : std::string();
  out["evidence_count"] =
      evidence != record.end() && evidence->is_array() ? evidence->size() : std::size_t{0};
  // A record without "sources" counts as one source, an array counts its entries, and any other
  // type counts as zero.
  out["sources_count"] = sources == record.end()
                             ? std::size_t{1}
                             : (sources->is_array() ? sources->size() : std::size_t{0});
  return out;
}

}  // namespace

namespace retrieval {

namespace {

#if defined(__x86_64__)
// Substring search for folded texts, the hot loop of every search: a block of the haystack is
// compared with the needle's first and last bytes at once, and only positions where both agree
// are compared in full. The tail shorter than a block goes to memmem. Needles have 2 bytes or
// more.
#define TSL_FIND_BLOCKS(Vector, set1, load, equal, both, movemask)                      \
  const std::size_t n = haystack.size();                                                \
  const std::size_t k = needle.size();                                                  \
  const char* data = haystack.data();                                                   \
  const Vector first = set1(needle.front());                                            \
  const Vector last = set1(needle.back());                                              \
  std::size_t i = 0;                                                                    \
  for (; i + k - 1 + sizeof(Vector) <= n; i += sizeof(Vector)) {                        \
    const Vector a = load(reinterpret_cast<const Vector*>(data + i));                   \
    const Vector b = load(reinterpret_cast<const Vector*>(data + i + k - 1));           \
    auto mask = static_cast<unsigned>(movemask(both(equal(a, first), equal(b, last)))); \
    while (mask) {                                                                      \
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));                  \
      if (std::memcmp(data + i + bit + 1, needle.data() + 1, k - 2) == 0) return true;  \
      mask &= mask - 1;                                                                 \
    }                                                                                   \
  }                                                                                     \
  return ::memmem(data + i, n - i, needle.data(), k) != nullptr;

// Compares 16 starting positions per step. With 100 bytes and a 5-byte needle the blocks begin at
// 0, 16, up to 80 and cover the starts 0 to 95; the 4 bytes left from 96 cannot hold the needle,
// and memmem finds nothing there.
bool _find_sse2(std::string_view haystack, std::string_view needle) {
  TSL_FIND_BLOCKS(__m128i, _mm_set1_epi8, _mm_loadu_si128, _mm_cmpeq_epi8, _mm_and_si128,
                  _mm_movemask_epi8)
}

// The target attribute allows AVX2 instructions in this one function while the rest of the file
// keeps its baseline. It may run only after the processor check in _contains.
__attribute__((target("avx2"))) bool _find_avx2(std::string_view haystack,
                                                std::string_view needle) {
  TSL_FIND_BLOCKS(__m256i, _mm256_set1_epi8, _mm256_loadu_si256, _mm256_cmpeq_epi8,
                  _mm256_and_si256, _mm256_movemask_epi8)
}
#undef TSL_FIND_BLOCKS
#endif

}  // namespace

// The needle must have at least one byte, because the short path reads its first byte; _terms
// drops pieces that fold to nothing. Both texts must already be folded, as the comparison is byte
// for byte.
bool _contains(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  if (haystack.size() < 64) {
    // Short fields (titles, tags, sources) are the common case: a plain scan beats a call.
    const char first = needle.front();
    // The size check at the top keeps this subtraction from wrapping. A 60-byte text and an 8-byte
    // needle give the starts 0 to 52.
    const std::size_t last = haystack.size() - needle.size();
    for (std::size_t i = 0; i <= last; ++i)
      if (haystack[i] == first &&
          std::memcmp(haystack.data() + i + 1, needle.data() + 1, needle.size() - 1) == 0)
        return true;
    return false;
  }
  // The block search compares k - 2 inner bytes, a length that would wrap around for a one-byte
  // needle.
  if (needle.size() < 2)
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
#if defined(__x86_64__)
  // The processor is asked once, on the first call that gets here, and the answer is kept for
  // later calls.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? _find_avx2(haystack, needle) : _find_sse2(haystack, needle);
#else
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
#endif
}

// Adds one of 1024 bits for each pair of neighbouring bytes. A text that contains a term contains
// all its pairs, so a missing bit proves the term absent, while a set bit proves nothing, since
// different pairs can share one. Bits are only added, so several texts can be signed into the same
// signature. A one-byte term adds nothing and therefore rules out no record.
void _sign(std::string_view text, Signature& signature) {
  if (text.size() < 2) return;
  // A byte per bit first, packed at the end: setting the bits one by one made every pair wait
  // for the previous store to the same word.
  alignas(16) std::array<unsigned char, 1024> marks{};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const std::uint32_t pair =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(text[i - 1])) << 8) |
        static_cast<unsigned char>(text[i]);
    // The product wraps at 32 bits and its top 10 bits are the index. For "ab" the pair is 0x6162
    // and the index 601, which is bit 25 of word 9. The mark is 0x80 because the packing below
    // reads only the top bit of each byte.
    marks[(pair * 0x9E3779B1u) >> 22] = 0x80;  // 10 bits
  }
  for (std::size_t word = 0; word < signature.size(); ++word) {
    std::uint64_t bits = 0;
#if defined(__x86_64__)
    // Each movemask gathers the top bits of 16 bytes, so four parts fill one 64-bit word. The
    // aligned load relies on the alignas(16) of `marks`.
    for (std::size_t part = 0; part < 4; ++part) {
      const __m128i marked =
          _mm_load_si128(reinterpret_cast<const __m128i*>(marks.data() + 64 * word + 16 * part));
      bits |= static_cast<std::uint64_t>(_mm_movemask_epi8(marked)) << (16 * part);
    }
#else
    // Gives the same layout as the vector path: byte 0 of the group goes to bit 0.
    for (std::size_t bit = 0; bit < 64; ++bit)
      bits |= static_cast<std::uint64_t>(marks[64 * word + bit] >> 7) << bit;
#endif
    signature[word] |= bits;
  }
}

// Splits a query at spaces, keeping text between double quotes together as one phrase. The query
// `alpha "beta gamma" alpha` gives two terms, in the order of their first appearance.
std::vector<std::string> _terms(std::string_view query) {
  std::vector<std::string> terms;
  // Duplicates are compared after folding, so spellings that fold to the same text make one term
  // and use one bit in the search masks.
  const auto add = [&](std::string_view piece) {
    std::string folded = text::normalize(piece);
    if (!folded.empty() && std::find(terms.begin(), terms.end(), folded) == terms.end())
      terms.push_back(std::move(folded));
  };
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t next = pos;
    const char32_t c = text::next_code_point(query, next);
    if (text::is_space(c)) {
      pos = next;
      continue;
    }
    // A quote opens a phrase only at the start of a piece. Inside a word it is an ordinary
    // character: `a"b c"` gives the pieces `a"b` and `c"`. A quote with no partner after it is
    // read as part of a word as well.
    if (c == '"') {
      const std::size_t close = query.find('"', next);
      if (close != std::string_view::npos) {
        add(query.substr(next, close - next));
        pos = close + 1;
        continue;
      }
    }
    // The character at `pos` is known not to be a space, so the inner loop moves at least one step
    // and the outer loop cannot stall.
    std::size_t end = pos;
    while (end < query.size()) {
      std::size_t after = end;
      if (text::is_space(text::next_code_point(query, after))) break;
      end = after;
    }
    add(query.substr(pos, end - pos));
    pos = end;
  }
  return terms;
}

// Takes the first line holding a term and returns the first window of it that still holds one.
// Matching uses normalized text, but the returned text is the original. `size` counts code points
// and must be at least 2, or the step would be zero.
std::string _snippet(std::string_view body, const std::vector<std::string>& terms,
                     std::size_t size) {
  if (terms.empty()) return head(body, size);
  const std::size_t step = size / 2;
  for (const auto line : text::lines(body)) {
    if (!contains_any(text::normalize(line), terms)) continue;
    // Byte offset of every code point of the line, and its end.
    std::vector<std::size_t> at;
    for (std::size_t pos = 0; pos < line.size();) {
      at.push_back(pos);
      text::next_code_point(line, pos);
    }
    const std::size_t count = at.size();
    // The extra entry lets at[stop] be read when the window ends with the line.
    at.push_back(line.size());
    // Windows overlap by half so that a term cut by the edge of one can lie whole in the next.
    // With size 200 they start at 0, 100, 200 and so on.
    for (std::size_t start = 0; start < count; start += step) {
      const std::size_t stop = std::min(count, start + size);
      const auto window = line.substr(at[start], at[stop] - at[start]);
      if (!contains_any(text::normalize(window), terms)) continue;
      return (start > 0 ? ELLIPSIS : "") + std::string(window) + (stop < count ? ELLIPSIS : "");
    }
    // A term that straddles every window.
    return std::string(_prefix(line, size));
  }
  // No single line holds a term on its own, so the opening of the body is shown.
  return head(body, size);
}

}  // namespace retrieval

// An empty query yields no terms, so each record that passes the filters is a hit with score 0 and
// even relevance falls back to the snapshot's rank.
Json Retrieval::list_records(const Json& limit, const Json& cursor, const Json& filters,
                             const Json& sort, const Json& fields) {
  return search("", limit, cursor, filters, sort, fields);
}

// Arguments are checked before the first snapshot is taken, and bad ones throw InvalidRequest. The
// cursor has to wait for the loop, because it is checked against the snapshot's version.
Json Retrieval::search(const Json& query, const Json& limit, const Json& cursor,
                       const Json& filters, const Json& sort, const Json& fields) {
  // The type tests must come before the reads that depend on them. An unsigned limit is compared
  // in its own type before it is read as a signed number.
  if (!query.is_string() ||
      text::length(query.get_ref<const std::string&>()) > static_cast<std::size_t>(MAX_QUERY) ||
      !limit.is_number_integer() ||
      (limit.is_number_unsigned() && limit.get<std::uint64_t>() > MAX_PAGE) ||
      limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > MAX_PAGE)
    throw InvalidRequest(ARGUMENTS_REFUSED);
  // This compares JSON with text, so a sort that is not a string matches no name and is refused
  // below.
  const auto sort_at =
      std::find_if(SORTS.begin(), SORTS.end(), [&](const char* name) { return sort == name; });
  if (sort_at == SORTS.end()) throw InvalidRequest(SORT_REFUSED);
  const int order = static_cast<int>(sort_at - SORTS.begin());
  const Json valid_filters = _validate_filters(filters);
  const std::vector<std::string> projection = _fields(fields);
  const std::string& query_text = query.get_ref<const std::string&>();
  if (std::count(query_text.begin(), query_text.end(), '"') % 2 != 0)
    throw InvalidRequest(UNCLOSED);
  const std::vector<std::string> terms = _terms(query_text);
  if (terms.size() > MAX_TERMS) throw InvalidRequest(TOO_MANY_TERMS);

  const auto page_size = static_cast<std::size_t>(limit.get<std::int64_t>());
  const Filter filter = _compile(valid_filters);
  std::string folded_query = text::normalize(query_text);
  // Outer quotes are stripped so that a title searched as an exact phrase can still earn the title
  // bonus. A query of quotes alone leaves an empty text.
  const auto first = folded_query.find_first_not_of('"');
  folded_query = first == std::string::npos
                     ? std::string()
                     : folded_query.substr(first, folded_query.find_last_not_of('"') - first + 1);
  const bool with_body =
      std::find(projection.begin(), projection.end(), "body") != projection.end();
  // The fingerprint covers the arguments that shape the pages, the limit included, so a changed
  // argument gives a different one.
  const std::string fingerprint = platform::crypto::sha256_hex(
      _json(Json::array({query, valid_filters, sort, projection, limit})));
  // Every term's byte pairs must be in a record's signature for the record to hold the term.
  Signature wanted{};
  for (const auto& term : terms) _sign(term, wanted);
  // Shifting a 64-bit value by 64 is undefined, so a full set of terms is written out directly.
  // Three terms give binary 111, and none gives 0.
  const std::uint64_t every_term =
      terms.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << terms.size()) - 1;
  const Json scope = valid_filters.contains("archived") ? valid_filters["archived"] : Json(false);

  // The loop ends by return or by exception. A restart is requested only while attempts remain, so
  // the last attempt runs to its end.
  for (int attempt = 1;; ++attempt) {
    const auto snapshot = _snapshot(scope);
    const std::int64_t offset = _offset(cursor, fingerprint, snapshot->version);
    const auto& items = snapshot->items;

    std::vector<Hit> hits;
    const auto& rank = snapshot->rank(order);
    // First the signatures, side by side in memory; then the records that may match, in the
    // order their texts lie in memory, fetched a few records ahead of their use. The order of
    // visits does not matter: every hit carries its place in the order of the page.
    std::vector<std::uint32_t> candidates;
    candidates.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      const Signature& signature = snapshot->signatures[k];
      bool possible = true;
      for (std::size_t w = 0; w < wanted.size(); ++w)
        possible &= (signature[w] & wanted[w]) == wanted[w];
      if (possible) candidates.push_back(static_cast<std::uint32_t>(k));
    }
    hits.reserve(candidates.size());
    constexpr std::size_t AHEAD = 12;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (c + AHEAD < candidates.size()) {
        const Folded next = snapshot->scanned[candidates[c + AHEAD]]->texts();
        // The short fields, and the start of the body, where a common term is usually found.
        __builtin_prefetch(next.text);
        const std::size_t body = next.bounds[7];
        // At most 384 bytes of the body are fetched, in 64-byte steps. These are hints to the
        // processor and have no effect on the result.
        const std::size_t reach = std::min<std::size_t>(next.bounds[8], body + 384);
        for (std::size_t at = body; at < reach; at += 64) __builtin_prefetch(next.text + at);
      }
      const Indexed& entry = *snapshot->scanned[candidates[c]];
      // Two numberings meet here: candidates index `signatures`, `scanned` and `scan`, while `i`
      // indexes `items` and the rank table.
      const std::size_t i = snapshot->scan[candidates[c]];
      const Folded texts = entry.texts();
      if (filter.any && !_passes(entry, filter)) continue;
      std::uint32_t score = 0;
      if (!terms.empty()) {
        const auto found = found_terms(texts, terms);
        std::uint64_t seen = 0;
        for (std::size_t f = 0; f < found.size(); ++f) {
          // Terms may be spread over fields: one in the title (01) and another in the body (10)
          // together give 11. The score counts distinct terms per field, not how often they occur.
          seen |= found[f];
          score += static_cast<std::uint32_t>(WEIGHTS[f].weight * std::popcount(found[f]));
        }
        if (seen != every_term) continue;  // some term is in none of the fields
        if (folded_query == texts.field(0)) score += TITLE_BONUS;
      }
      // Relevance puts the score first; every order ends in the snapshot's rank for it.
      const std::uint64_t key =
          (order == 0 ? (std::uint64_t{UINT32_MAX - score} << 32) : 0) | rank[i];
      hits.push_back({key, static_cast<std::uint32_t>(i), score});
    }

    const std::size_t total = hits.size();
    // An offset past the last hit becomes `total`, which gives an empty page and no next cursor.
    const std::size_t start =
        static_cast<std::uint64_t>(offset) < total ? static_cast<std::size_t>(offset) : total;
    const std::size_t stop = std::min(total, start + page_size);
    const auto by_key = [](const Hit& a, const Hit& b) { return a.key < b.key; };
    if (start < total) {
      // This moves the hits of earlier pages in front of `start` without ordering them, so only
      // the page itself is sorted. With start 40 and a page of 20, the sort places just positions
      // 40 to 59.
      std::nth_element(hits.begin(), hits.begin() + static_cast<long>(start), hits.end(), by_key);
      std::partial_sort(hits.begin() + static_cast<long>(start),
                        hits.begin() + static_cast<long>(stop), hits.end(), by_key);
    }

    Json results = Json::array();
    std::size_t used = 0;
    // `end` is the position of the first hit not yet dealt with, and it becomes the next cursor.
    std::size_t end = start;
    bool again = false;
    for (std::size_t h = start; h < stop; ++h) {
      const Indexed& entry = *items[hits[h].index];
      auto record = _record(entry);
      if (!record) {
        if (attempt < ATTEMPTS) {
          again = true;
          break;
        }
        // Still changing after several tries: show the record as it is now, or leave it out
        // when it cannot be read at all.
        try {
          record = std::make_shared<const Json>(
              store.read(entry.id, entry.archived ? "archive" : "records"));
        } catch (const Failure&) {
          // The unreadable hit is stepped over so that the next page does not begin with it;
          // `total` still counts it.
          ++end;
          continue;
        }
      }
      const auto& body = record->at("body").get_ref<const std::string&>();
      Json result = _project(*record, projection);
      if (with_body) {
        const auto cut = _prefix(body, BODY_CHARS);
        result["body_truncated"] = cut.size() < body.size();
        if (cut.size() < body.size()) result["body"] = std::string(cut);
      }
      // Field 7 is the folded body. When the terms match only in other fields, the search through
      // its lines is skipped and its opening is shown.
      const bool in_body = terms.empty() || contains_any(entry.field(7), terms);
      result["snippet"] = in_body ? _snippet(body, terms) : head(body, SNIPPET_CHARS);
      // A hit keeps only its score, so the fields are matched again, but just for the records of
      // this page.
      const auto found = found_terms(entry.texts(), terms);
      result["matches"] = matches_list(found, terms);
      result["score"] = hits[h].score;
      result["archived"] = entry.archived;
      result["provenance"] = provenance(*record);
      std::size_t size = text::length(_json(result));
      if (size > COMPACT_ABOVE) {
        Json compact = Json::object();
        compact["id"] = record->at("id");
        const auto& title = record->at("title");
        compact["title"] =
            title.is_string()
                ? Json(std::string(_prefix(title.get_ref<const std::string&>(), COMPACT_TITLE)))
                : title;
        compact["revision"] = record->at("revision");
        // The larger parts are moved out of `result`, which is replaced as a whole further down.
        compact["snippet"] = std::move(result["snippet"]);
        compact["matches"] = std::move(result["matches"]);
        compact["score"] = hits[h].score;
        compact["archived"] = entry.archived;
        compact["provenance"] = std::move(result["provenance"]);
        Json omitted = Json::array();
        // Names only the fields the full result held, so a requested field that the record lacks
        // is not listed as omitted.
        for (const auto& name : projection)
          if (name != "id" && name != "title" && name != "revision" && result.contains(name))
            omitted.push_back(name);
        compact["omitted_fields"] = std::move(omitted);
        compact["notice"] = COMPACT_NOTICE;
        result = std::move(compact);
        size = text::length(_json(result));
      }
      // The first result is taken whatever its size, so every page with a readable record makes
      // progress. A result that does not fit leaves `end` alone and opens the next page.
      if (!results.empty() && used + size > PAGE_CHARS) break;
      used += size;
      results.push_back(std::move(result));
      ++end;
    }
    // Hits, results and offset belong to this attempt and are built anew from the next snapshot.
    if (again) continue;

    Json response = Json::object();
    response["results"] = std::move(results);
    response["total"] = total;
    response["version"] = snapshot->version;
    response["next_cursor"] =
        end < total ? Json(_cursor(static_cast<std::int64_t>(end), fingerprint, snapshot->version))
                    : Json();
    Json issues = Json::array();
    // The list is capped at LISTED_ISSUES, while issues_count gives the full number.
    for (std::size_t i = 0; i < snapshot->issues.size() && i < LISTED_ISSUES; ++i)
      issues.push_back(snapshot->issues[i]);
    response["issues"] = std::move(issues);
    response["issues_count"] = snapshot->issues.size();
    return response;
  }
}

}  // namespace tessalin
