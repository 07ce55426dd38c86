/*
 * Builds the health report and the near-duplicate suggestions, both from a snapshot that _snapshot
 * brings up to date first. For suggestions the target record is read once, then scored against
 * every other active entry by shared body words or by title likeness, whichever is higher. The
 * best entries are turned back into records through _record. If a file no longer holds the
 * compared revision, the comparison starts over on a fresh snapshot; the third attempt makes do
 * with what it finds.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "tessalin/errors.hpp"
#include "tessalin/platform/diff.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace text = platform::text;
using namespace retrieval;

namespace {

constexpr const char* LIMIT_REFUSED = "limit must be 1–20";
constexpr std::int64_t MAX_SIMILAR = 20;
// Applied to both folded bodies, so that neither is judged on a longer stretch than the other.
constexpr std::size_t COMPARED_CHARS = 8000;
// Compared with the unrounded score: 0.5496 is left out although it would round to 0.55.
constexpr double THRESHOLD = 0.55;
constexpr int ATTEMPTS = 3;

using Words = std::unordered_set<std::string_view>;

// Splits at each space into a set, so repeats count once. The words are views into `folded`, which
// must outlive the set. For the last word `space` is npos, and substr cuts the huge count to what
// remains.
Words words(std::string_view folded) {
  Words out;
  if (folded.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = folded.find(' ', start);
    out.insert(folded.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

// Shared words over distinct words of both sets: {a, b, c} and {b, c, d} share 2 of 4, giving 0.5.
// Two empty sets divide 0 by 1 and score 0.
double jaccard(const Words& a, const Words& b) {
  const Words& small = a.size() <= b.size() ? a : b;
  const Words& large = a.size() <= b.size() ? b : a;
  std::size_t common = 0;
  for (const auto& word : small) common += large.count(word);
  const std::size_t all = a.size() + b.size() - common;
  return static_cast<double>(common) / static_cast<double>(std::max<std::size_t>(1, all));
}

// Rounds to three decimals as the nearest decimal text does (ties to even on the exact binary
// value), so 0.5555 — really 0.55549999… — stays 0.555.
double round3(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return std::strtod(buffer, nullptr);
}

}  // namespace

Json Retrieval::health() {
  const auto snapshot = _snapshot("all");
  std::size_t active = 0;
  for (const auto& item : snapshot->items) active += item->archived ? 0 : 1;
  Json limits = Json::object();
  limits["page_size"] = MAX_PAGE;
  limits["batch_size"] = MAX_BATCH;
  limits["read_chars"] = MAX_READ_CHARS;
  limits["query_chars"] = MAX_QUERY;

  Json response = Json::object();
  // One file that could not be indexed is enough for "degraded"; the counts then cover only the
  // others.
  response["status"] = snapshot->issues.empty() ? "ok" : "degraded";
  response["active_records"] = active;
  response["archived_records"] = snapshot->items.size() - active;
  response["index"] = "incremental-memory";
  response["version"] = snapshot->version;
  response["checked_at"] = _last_checked();
  response["unreadable_records"] = snapshot->issues.size();
  response["semantic_search"] = false;
  response["automatic_capture"] = false;
  response["limits"] = std::move(limits);
  return response;
}

Json Retrieval::similar(const Json& identifier, const Json& limit) {
  if (!limit.is_number_integer() ||
      (limit.is_number_unsigned() && limit.get<std::uint64_t>() > MAX_SIMILAR) ||
      limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > MAX_SIMILAR)
    throw InvalidRequest(LIMIT_REFUSED);
  const auto wanted = static_cast<std::size_t>(limit.get<std::int64_t>());
  // Looks in records/ only, so an archived identifier throws here, before any comparison.
  const Json target = _read(identifier);
  const std::string& target_id = target["id"].get_ref<const std::string&>();
  const std::string title = normalize(target["title"]);
  const std::string& raw_body = target["body"].get_ref<const std::string&>();
  const std::string folded_body = text::normalize(raw_body);
  const std::string_view body = _prefix(folded_body, COMPARED_CHARS);
  const Words target_words = words(body);
  const Json target_source = target.contains("source") ? target["source"] : Json();

  for (int attempt = 1;; ++attempt) {
    const auto snapshot = _snapshot(false);
    struct Candidate {
      double score;
      bool alike;  // folded and raw sizes agree: the raw bodies may be identical
      // Borrowed from `snapshot`, so valid only within this attempt.
      const Indexed* entry;
    };
    std::vector<Candidate> candidates;
    bool again = false;
    for (const auto& item : snapshot->items) {
      if (item->id == target_id) continue;
      const auto other = _prefix(item->field(7), COMPARED_CHARS);
      const double overlap = jaccard(target_words, words(other));
      const double title_score = platform::diff::similarity(title, item->field(0));
      // Either measure suffices: body overlap 0.2 with title likeness 0.7 scores 0.7.
      const double score = std::max(overlap, title_score);
      const bool alike = other == body && item->body_size == raw_body.size();
      if (score >= THRESHOLD) {
        candidates.push_back({round3(score), alike, &*item});
      } else if (alike) {
        // Below the threshold only when both bodies fold to nothing: a candidate if the raw
        // bodies are the same, which an empty one settles without reading the other.
        bool same = raw_body.empty();
        if (!same) {
          const auto record = _record(*item);
          if (!record && attempt < ATTEMPTS) {
            again = true;
            break;
          }
          same = record && record->at("body") == raw_body;
        }
        if (same) candidates.push_back({round3(score), true, &*item});
      }
    }
    if (again) continue;
    // Rounded scores are compared, so 0.8001 and 0.8004 tie and the identifier decides.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.entry->id < b.entry->id;
    });
    // Cut before the loop below, so that at most `wanted` records are fetched there.
    if (candidates.size() > wanted) candidates.resize(wanted);

    Json list = Json::array();
    for (const auto& candidate : candidates) {
      // Titles and sources are not kept in the snapshot; the file must still hold the revision
      // that was compared.
      auto record = _record(*candidate.entry);
      if (!record) {
        if (attempt < ATTEMPTS) {
          again = true;
          break;
        }
        // On the last attempt the file is taken as it stands now, with the score of the older
        // revision. One that cannot be read is dropped, so fewer than `wanted` may come back.
        try {
          record = std::make_shared<const Json>(store.read(candidate.entry->id, "records"));
        } catch (const Failure&) {
          continue;
        }
      }
      const Json source = record->contains("source") ? record->at("source") : Json();
      Json out = Json::object();
      out["id"] = record->at("id");
      out["title"] = record->at("title");
      out["source"] = source;
      out["score"] = candidate.score;
      // The record is the revision compared (or, after repeated changes, the file as it is now).
      const bool same_body = candidate.alike && record->at("body") == raw_body;
      out["reason"] = same_body ? "same_body" : "similar_text";
      // A missing source counts as null, so two records without one do not differ.
      out["different_source"] = source != target_source;
      list.push_back(std::move(out));
    }
    if (again) continue;
    Json response = Json::object();
    response["id"] = identifier;
    response["candidates"] = std::move(list);
    response["action"] = "suggest_only";
    return response;
  }
}

}  // namespace tessalin
