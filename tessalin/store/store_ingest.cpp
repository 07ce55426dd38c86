#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace json = platform::json;
namespace text = platform::text;

namespace {

constexpr const char* CERTAINTIES[] = {"reported", "verified", "hypothesis"};
constexpr std::size_t FINGERPRINT_PREFIX = 48;
constexpr std::size_t RANDOM_SUFFIX = 12;

bool nonblank_text(const Json& value) {
  return value.is_string() && !text::is_blank(value.get_ref<const std::string&>());
}

bool is_string_list(const Json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
}

std::string trimmed(const Json& value) { return text::trim(value.get_ref<const std::string&>()); }

// A string list in code-point order (byte order of UTF-8).
Json sorted_strings(const Json& list) {
  std::vector<std::string> items;
  for (const auto& item : list) items.push_back(item.get<std::string>());
  std::sort(items.begin(), items.end());
  return Json(items);
}

// Deep equality of JSON values in which the order of object members does not count.
bool same_value(const Json& a, const Json& b) { return json::sorted(a) == json::sorted(b); }

Json member_or(const Json& record, const char* name, Json fallback) {
  auto found = record.find(name);
  return found == record.end() ? fallback : *found;
}

// A stored text member, trimmed; nothing when it is missing or not text.
std::optional<std::string> stored_text(const Json& record, const char* name) {
  auto found = record.find(name);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return trimmed(*found);
}

// What the request asks to store, with every default filled in.
struct Content {
  std::string title, body, source;
  Json kind, tags, links, certainty;
  Json collection, properties, status, evidence, relations;
  std::optional<Json> contact;

  // Only a record that departs from the default model metadata carries it in its fingerprint, so
  // records made before that metadata existed keep their identifiers.
  bool has_model_metadata() const {
    bool collection_set =
        !collection.is_null() &&
        !(collection.is_string() && collection.get_ref<const std::string&>().empty());
    return collection_set || !properties.empty() || status != "active" || !evidence.empty() ||
           !relations.empty() || contact.has_value();
  }

  // The texts are moved into the digested array and back, so that a large body is not copied
  // for it; only the metadata object has members to sort.
  std::string fingerprint() {
    Json parts = Json::array();
    parts.push_back(std::move(title));
    parts.push_back(std::move(body));
    parts.push_back(std::move(source));
    parts.push_back(kind);
    parts.push_back(sorted_strings(tags));
    parts.push_back(sorted_strings(links));
    parts.push_back(certainty);
    if (has_model_metadata()) {
      Json metadata = Json::object();
      metadata["collection"] = collection;
      metadata["properties"] = properties;
      metadata["status"] = status;
      metadata["evidence"] = evidence;
      metadata["relations"] = relations;
      if (contact) metadata["contact"] = *contact;
      parts.push_back(json::sorted(metadata));
    }
    const std::string digest = platform::crypto::sha256_hex(json::line(parts));
    title = std::move(parts[0].get_ref<std::string&>());
    body = std::move(parts[1].get_ref<std::string&>());
    source = std::move(parts[2].get_ref<std::string&>());
    return digest;
  }

  bool held_by(const Json& record) const {
    return stored_text(record, "title") == title && stored_text(record, "body") == body &&
           stored_text(record, "source") == source && member_or(record, "kind", nullptr) == kind &&
           sorted_strings(member_or(record, "tags", Json::array())) == sorted_strings(tags) &&
           sorted_strings(member_or(record, "links", Json::array())) == sorted_strings(links) &&
           member_or(record, "certainty", nullptr) == certainty &&
           same_value(member_or(record, "collection", nullptr), collection) &&
           same_value(member_or(record, "properties", Json::object()), properties) &&
           same_value(member_or(record, "status", "active"), status) &&
           same_value(member_or(record, "evidence", Json::array()), evidence) &&
           same_value(member_or(record, "relations", Json::array()), relations) &&
           same_value(member_or(record, "contact", Json::object()),
                      contact.value_or(Json::object()));
  }
};

// The size of the record's file, measured without a second copy of its body: the body is the
// file's last part.
std::size_t file_size(const Json& record) {
  Json head = Json::object();
  for (const auto& [key, value] : record.items())
    if (key != "body") head[key] = value;
  head["body"] = "";
  return record_text(head).size() + record.at("body").get_ref<const std::string&>().size();
}

}  // namespace

Json Store::ingest(const Json& title, const Json& body, const Json& source, const Json& kind,
                   const Json& tags, const Json& links, const Json& certainty,
                   const Json& collection, const Json& properties, const Json& status,
                   const Json& evidence, const Json& relations, const Json& actor,
                   const Json& contact) {
  // A body that alone is too large is refused before the lock and any other check; the whole file
  // is measured once it is built.
  if (body.is_string() && body.get_ref<const std::string&>().size() > MAX_RECORD_FILE)
    check_record_size(text::trim(body.get_ref<const std::string&>()).size());

  auto guard = _write_guard();

  bool body_ok = body.is_string() && (kind == "person" || nonblank_text(body));
  if (!nonblank_text(title) || !body_ok || !nonblank_text(source))
    throw InvalidRequest("Title and source must be nonempty; body is required except for people");

  const Json model = _model();
  const Json& kinds = model.at("kinds");
  if (!kind.is_string() || !kinds.contains(kind.get_ref<const std::string&>()))
    throw InvalidRequest("Invalid kind");
  if (!certainty.is_string() ||
      std::find(std::begin(CERTAINTIES), std::end(CERTAINTIES),
                certainty.get_ref<const std::string&>()) == std::end(CERTAINTIES))
    throw InvalidRequest("Invalid certainty");

  Content content;
  content.tags = tags.is_null() ? Json::array() : tags;
  content.links = links.is_null() ? Json::array() : links;
  if (!is_string_list(content.tags) || !is_string_list(content.links))
    throw InvalidRequest("tags and links must be lists of strings");
  for (const auto& link : content.links) read(link);

  const std::string created_by = _actor(actor);

  content.title = trimmed(title);
  content.body = trimmed(body);
  content.source = trimmed(source);
  content.kind = kind;
  content.certainty = certainty;
  content.collection = collection;
  content.properties = properties.is_null() ? Json::object() : properties;
  content.status = status.is_null() ? Json("active") : status;
  content.evidence = evidence.is_null() ? Json::array() : evidence;
  content.relations = relations.is_null() ? Json::array() : relations;
  if (!contact.is_null()) content.contact = contact;

  Json checked = Json::object();
  checked["kind"] = content.kind;
  checked["collection"] = content.collection;
  checked["properties"] = content.properties;
  checked["status"] = content.status;
  checked["evidence"] = content.evidence;
  checked["relations"] = content.relations;
  if (content.contact) checked["contact"] = *content.contact;
  _validate_model_metadata(checked);

  const std::string fingerprint = content.fingerprint();
  std::string identifier = "entry-" + fingerprint;
  if (platform::fs::stamp(path("records", identifier))) {
    for (const auto& record : all_records())
      if (content.held_by(record)) return record;
    // The fingerprint's name holds other content now (it was edited), so this content gets a
    // name of its own.
    identifier = "entry-" + fingerprint.substr(0, FINGERPRINT_PREFIX) + "-" +
                 platform::crypto::hex(platform::crypto::random_bytes(16)).substr(0, RANDOM_SUFFIX);
  }

  Json record = Json::object();
  record["id"] = identifier;
  record["kind"] = content.kind;
  record["title"] = content.title;
  record["source"] = content.source;
  record["created_at"] = now();
  record["certainty"] = content.certainty;
  record["tags"] = content.tags;
  record["links"] = content.links;
  record["collection"] = content.collection;
  record["properties"] = content.properties;
  record["status"] = content.status;
  record["evidence"] = content.evidence;
  record["relations"] = content.relations;
  if (content.contact) record["contact"] = *content.contact;
  record["created_by"] = created_by;
  record["schema_version"] = kinds.at(kind.get_ref<const std::string&>()).at("version");
  // The last use of the request's body: moved, not copied, so the largest ingest holds fewer
  // copies of it at once.
  record["body"] = std::move(content.body);
  check_record_size(file_size(record));
  try {
    return write_new("records", record);
  } catch (const AlreadyExists&) {
    // Made meanwhile by a writer that does not take the lock.
    return read(identifier);
  }
}

}  // namespace tessalin
