// Filters and projection: the field and filter names, the store's folding rule, checking and
// compiling a filter object and matching an entry against it, and the projection of a record.

#include <algorithm>
#include <optional>

#include "tessalin/errors.hpp"
#include "tessalin/platform/dates.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/retrieval/retrieval.hpp"

namespace tessalin {

namespace text = platform::text;

namespace retrieval {

// Turns a JSON filter object into a test on indexed entries, and cuts records down to requested
// fields. A filter object goes through _validate_filters, which checks names, types and sizes,
// then through _compile, which folds the text filters and parses the dates, so that _passes can
// test many entries without redoing that work. _compile relies on the shapes checked before it and
// repeats only the date check. Separately, _fields turns a requested list into a projection that
// _project applies to a record. The constant tables here fix which names are accepted, and no
// state is kept between calls.
const std::array<const char*, 25> FIELDS = {
    "id",         "title",       "kind",       "collection",    "tags",
    "source",     "sources",     "certainty",  "status",        "created_at",
    "updated_at", "revision",    "aliases",    "properties",    "evidence",
    "relations",  "body",        "contact",    "profile_image", "user_profile",
    "event_at",   "observed_at", "valid_from", "valid_until",   "schema_version"};

const std::vector<std::string> DEFAULT_FIELDS = {"id",         "title",   "kind",      "collection",
                                                 "tags",       "source",  "certainty", "status",
                                                 "updated_at", "revision"};

const std::vector<std::string> READ_FIELDS = {"id",     "title", "revision",   "body",
                                              "source", "kind",  "collection", "status"};

// A new name needs its own branch in _compile: without one it would be accepted and set
// Filter::any, yet restrict nothing. In _validate_filters a name without a branch is held to the
// rule for plain text.
const std::array<const char*, 12> FILTERS = {
    "collection", "kind",          "tags",           "source",        "status",         "certainty",
    "properties", "created_after", "created_before", "updated_after", "updated_before", "archived"};

// The order matters as well as the weights: _passes reads the source text as field(6), which is
// the place of "source" in this list counting from zero.
const std::array<Weight, 8> WEIGHTS = {{{"title", 12},
                                        {"aliases", 8},
                                        {"tags", 6},
                                        {"properties", 3},
                                        {"contact", 5},
                                        {"user_profile", 4},
                                        {"source", 2},
                                        {"body", 1}}};

// Null folds to the empty string, and a string is folded without JSON quotes. Fractions take their
// text from json::number, while integers, booleans, lists and objects are folded from their
// canonical JSON.
std::string normalize(const Json& value) {
  if (value.is_string()) return text::normalize(value.get_ref<const std::string&>());
  if (value.is_null()) return "";
  if (value.is_number_float()) return text::normalize(platform::json::number(value.get<double>()));
  return text::normalize(platform::json::canonical(value));
}

std::int64_t _date(const Json& value, std::string_view label) {
  const auto refuse = [&]() {
    return InvalidRequest(std::string(label) + " must be an ISO date or timestamp");
  };
  if (!value.is_string()) throw refuse();
  const auto& given = value.get_ref<const std::string&>();
  // The length is checked before parsing, so an overlong string never reaches the date parser.
  if (text::length(given) > MAX_DATE) throw refuse();
  const auto instant = platform::dates::parse_instant(given);
  if (!instant) throw refuse();
  return *instant;
}

// _snapshot hashes this form of each issue into its version, so a change here also changes the
// version of a snapshot that has issues.
std::string _json(const Json& value) { return platform::json::canonical(value); }

// Null selects the fallback, which is returned unchecked. An empty list is refused rather than
// treated as a request for the defaults.
std::vector<std::string> _fields(const Json& fields, const std::vector<std::string>& fallback) {
  if (fields.is_null()) return fallback;
  const auto refuse = []() {
    return InvalidRequest("fields must be a nonempty list of supported field names");
  };
  // The size is tested before duplicates are dropped, so a list of 26 names is refused even if it
  // repeats a single one.
  if (!fields.is_array() || fields.empty() || fields.size() > FIELDS.size()) throw refuse();
  std::vector<std::string> projection;
  for (const auto& name : fields) {
    if (!name.is_string()) throw refuse();
    const auto& given = name.get_ref<const std::string&>();
    if (std::none_of(FIELDS.begin(), FIELDS.end(), [&](const char* f) { return given == f; }))
      throw refuse();
    // A repeated name keeps its first place: ["title", "id", "title"] becomes title, id.
    if (std::find(projection.begin(), projection.end(), given) == projection.end())
      projection.push_back(given);
  }
  return projection;
}

// A requested field the record lacks is left out, not set to null.
Json _project(const Json& record, const std::vector<std::string>& projection) {
  Json projected = Json::object();
  for (const auto& name : projection) {
    auto found = record.find(name);
    if (found != record.end()) projected[name] = *found;
  }
  return projected;
}

// Counts code points, not bytes, so the cut never splits a character: one character of "éa" in
// UTF-8 is two bytes. The result is a view into the argument and must not outlive its text.
std::string_view _prefix(std::string_view value, std::size_t characters) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < characters && pos < value.size(); ++n)
    text::next_code_point(value, pos);
  return value.substr(0, pos);
}

}  // namespace retrieval

using namespace retrieval;

namespace {

constexpr const char* FILTERS_REFUSED =
    "Unsupported filters; inspect capabilities for supported names";
// The refusal message in _validate_filters spells this number out, so the two have to change
// together.
constexpr std::size_t MAX_FILTER_TAGS = 50;
constexpr std::size_t MAX_FILTER_TAG = 200;
constexpr std::size_t MAX_FILTER_PROPERTIES = 32;
constexpr std::size_t MAX_FILTER_PROPERTIES_TEXT = 8000;
constexpr std::size_t MAX_FILTER_TEXT = 2000;

constexpr std::array<const char*, 4> DATE_FILTERS = {"created_after", "created_before",
                                                     "updated_after", "updated_before"};
constexpr std::array<const char*, 5> TEXT_FILTERS = {"collection", "kind", "source", "status",
                                                     "certainty"};

template <std::size_t N>
bool one_of(const std::array<const char*, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// Deep equality as JSON values: numbers by value, object members regardless of order.
bool same_value(const Json& a, const Json& b) {
  // Numbers come before the type check because signed, unsigned and fractional numbers have
  // different JSON types; 1 and 1.0 are equal here.
  if (a.is_number() && b.is_number()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Integers (whatever their sign) are one type, fractions another, booleans a third.
int json_type(const Json& value) {
  // 100 lies outside the library's type values, so integers cannot collide with another type.
  if (value.is_number_integer()) return 100;
  return static_cast<int>(value.type());
}

// Folding and the split between integers and fractions apply to the outermost value only. Property
// 1 does not match a filter of 1.0, but [1] matches [1.0], and strings inside a list must be equal
// exactly.
bool property_matches(const Json& actual, const Json& expected) {
  if (actual.is_string() && expected.is_string()) return normalize(actual) == normalize(expected);
  if (json_type(actual) != json_type(expected)) return false;
  return same_value(actual, expected);
}

}  // namespace

// ---- Filters ----

Json Retrieval::_validate_filters(const Json& filters) const {
  if (filters.is_null()) return Json::object();
  if (!filters.is_object()) throw InvalidRequest(FILTERS_REFUSED);
  // All names are checked before any value, so an unknown name is reported first wherever it
  // stands in the object.
  for (const auto& [name, value] : filters.items()) {
    if (!one_of(FILTERS, name)) throw InvalidRequest(FILTERS_REFUSED);
  }
  for (const auto& [name, value] : filters.items()) {
    if (name == "archived") {
      if (!(value.is_boolean() || value == "all"))
        throw InvalidRequest("archived must be true, false, or all");
    } else if (name == "tags") {
      bool ok = value.is_array() && value.size() <= MAX_FILTER_TAGS;
      // The loop stops at the first bad tag, and ok already being false keeps it from indexing a
      // value that is not a list.
      for (std::size_t i = 0; ok && i < value.size(); ++i)
        ok = value[i].is_string() &&
             text::length(value[i].get_ref<const std::string&>()) <= MAX_FILTER_TAG;
      if (!ok) throw InvalidRequest("tags must be a list of up to 50 strings");
    } else if (name == "properties") {
      bool ok = value.is_object() && value.size() <= MAX_FILTER_PROPERTIES;
      if (ok) {
        try {
          ok = text::length(_json(value)) <= MAX_FILTER_PROPERTIES_TEXT;
        } catch (const InvalidRequest&) {
          ok = false;  // NaN or an infinity has no canonical form
        }
      }
      if (!ok) throw InvalidRequest("properties filter must be a bounded object");
    } else if (one_of(DATE_FILTERS, name)) {
      // Called only for its exception; _compile parses the date again to keep the instant.
      _date(value, name);
    } else if (!value.is_string() ||
               text::length(value.get_ref<const std::string&>()) > MAX_FILTER_TEXT) {
      throw InvalidRequest(name + " must be text");
    }
  }
  return filters;
}

Retrieval::Filter Retrieval::_compile(const Json& filters) {
  Filter compiled;
  for (const auto& [name, value] : filters.items()) {
    // Archived never tests an entry: {"archived": true} alone leaves any false, and _passes then
    // accepts everything.
    if (name == "archived") continue;
    compiled.any = true;
    if (name == "tags") {
      // The list is engaged even when empty, in which case it excludes no entry.
      compiled.tags.emplace();
      for (const auto& tag : value) compiled.tags->push_back(normalize(tag));
    } else if (name == "properties") {
      for (const auto& [key, expected] : value.items())
        compiled.properties.emplace_back(key, expected);
    } else if (name == "created_after") {
      compiled.created_after = _date(value, name);
    } else if (name == "created_before") {
      compiled.created_before = _date(value, name);
    } else if (name == "updated_after") {
      compiled.updated_after = _date(value, name);
    } else if (name == "updated_before") {
      compiled.updated_before = _date(value, name);
    } else if (name == "source") {
      compiled.source = normalize(value);
    } else if (name == "collection") {
      compiled.collection = normalize(value);
    } else if (name == "kind") {
      compiled.kind = normalize(value);
    } else if (name == "status") {
      compiled.status = normalize(value);
    } else if (name == "certainty") {
      compiled.certainty = normalize(value);
    }
  }
  return compiled;
}

bool Retrieval::_passes(const Indexed& entry, const Filter& filters) {
  // Without a filter that tests entries, the checks below are skipped.
  if (!filters.any) return true;
  // An empty text filter is still engaged, so it demands an entry whose value is empty too.
  if (filters.collection && *filters.collection != entry.collection) return false;
  if (filters.kind && *filters.kind != entry.kind) return false;
  if (filters.status && *filters.status != entry.status) return false;
  if (filters.certainty && *filters.certainty != entry.certainty) return false;
  // Tags combine with "and": the entry must carry each one listed.
  if (filters.tags) {
    for (const auto& tag : *filters.tags)
      if (!entry.has_tag(tag)) return false;
  }
  if (filters.source && !_contains(entry.field(6), *filters.source)) return false;
  for (const auto& [name, expected] : filters.properties) {
    // A missing property counts as null, so a filter of null matches entries that lack the
    // property as well as those holding null.
    Json actual = nullptr;
    if (entry.properties.is_object()) {
      auto found = entry.properties.find(name);
      if (found != entry.properties.end()) actual = *found;
    }
    if (!property_matches(actual, expected)) return false;
  }
  // Both bounds are inclusive: with after 100 and before 200, instants 100 and 200 pass and 201
  // fails. An entry without a date passes only when neither bound is set.
  const auto within = [](const std::optional<std::int64_t>& at,
                         const std::optional<std::int64_t>& after,
                         const std::optional<std::int64_t>& before) {
    if (!after && !before) return true;
    if (!at) return false;
    return (!after || *at >= *after) && (!before || *at <= *before);
  };
  return within(entry.created, filters.created_after, filters.created_before) &&
         within(entry.updated, filters.updated_after, filters.updated_before);
}

// Indexes the record and compiles the filters on each call, so for many entries compile once and
// call _passes. The temporary entry lives until the whole expression has been evaluated, which
// keeps the reference valid.
bool Retrieval::_matches(const Json& record, const Json& filters) const {
  return _passes(*_index(record, false), _compile(filters));
}

}  // namespace tessalin
