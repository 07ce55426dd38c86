/*
 * Keeps the vault's model, meaning which kinds, property fields, collections and relation types
 * exist, and checks records against it. Operations load the model afresh through _model(), which
 * falls back to the defaults when there is no file. A change follows one path: check the input,
 * take the model lock, load, compare the caller's revision where one is accepted, edit the copy in
 * memory and save it whole. The revision is a hash of the loaded model and is added to the answer
 * after saving, so it is not part of what gets written. Record validation stops with an exception
 * at the first broken rule.
 */
#include "tessalin/store/model.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/dates.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/contact_checks.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace text = platform::text;

namespace {

// Starts as null, and until a reader is set a record with a non-null profile_image is refused.
// Atomic, so setting it on one thread while another validates a record is not a data race.
std::atomic<AttachmentMetadataReader> attachment_metadata_reader{nullptr};

// The limits on fields, actor, evidence and relations are also written out as numbers in the error
// messages below, so change both together. MAX_NAME counts bytes, while the actor and collection
// name limits count what text::length counts.
constexpr std::size_t MAX_FIELDS = 100;
constexpr std::size_t MAX_NAME = 64;
constexpr std::size_t MAX_ACTOR = 200;
constexpr std::size_t MAX_COLLECTION_NAME = 200;
constexpr std::size_t MAX_EVIDENCE = 200;
constexpr std::size_t MAX_RELATIONS = 1000;

// Unlisted members are refused rather than ignored, so a misspelt "requird" fails at once instead
// of leaving a field silently optional.
constexpr std::array<std::string_view, 4> DEFINITION_MEMBERS = {"enum", "type", "required",
                                                                "description"};
// Of these, source alone is mandatory, and check_evidence requires whatever is present to be text.
constexpr std::array<std::string_view, 8> EVIDENCE_MEMBERS = {
    "hash",        "title",        "source",       "locator",
    "observed_at", "availability", "published_at", "interpretation"};
constexpr std::array<std::string_view, 3> AVAILABILITY = {"available", "missing", "unknown"};
// id, type and target are mandatory; the other four are optional but must be text when present.
constexpr std::array<std::string_view, 7> RELATION_MEMBERS = {
    "id", "type", "actor", "source", "target", "created_at", "description"};
// A profile image whose metadata gives another type, for example image/svg+xml, is refused.
constexpr std::array<std::string_view, 4> RASTER_TYPES = {"image/gif", "image/png", "image/jpeg",
                                                          "image/webp"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A list that is not an array contains nothing, so callers can pass a member of a record without
// checking its shape first.
bool one_of(const Json& list, const Json& value) {
  return list.is_array() && std::find(list.begin(), list.end(), value) != list.end();
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// [a-z][a-z0-9_-]{0,63}, or [a-zA-Z][a-zA-Z0-9_-]{0,63} when mixed case is allowed.
bool name_rule(const Json& value, bool mixed_case) {
  // Counting bytes is enough here because the accepted characters are ASCII, one byte each. With
  // mixed case off, "works_with" passes, while "Works" and "9lives" fail on their first character.
  if (!value.is_string()) return false;
  const auto& name = value.get_ref<const std::string&>();
  if (name.empty() || name.size() > MAX_NAME) return false;
  auto letter = [&](char c) { return lower(c) || (mixed_case && upper(c)); };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || digit(c) || c == '_' || c == '-'; });
}

// A value that is not text counts as blank, which lets check_evidence treat a missing, a non-text
// and an empty source as one case.
bool blank_text(const Json& value) {
  return !value.is_string() || text::is_blank(value.get_ref<const std::string&>());
}

// Full case folding alone: the search folding also rewrites white space and Arabic letters, which
// would make distinct collection names collide.
std::string fold_case(std::string_view value) {
  // ICU folds its own UTF-16 string in place, hence the trip from UTF-8 and back. Full folding can
  // change the length: "Straße" and "STRASSE" both become "strasse" and so count as the same
  // collection name.
  auto folded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(value.data(), static_cast<std::int32_t>(value.size())));
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

// Matches by how the JSON number is held, not by its value: 3 is accepted as "integer" and as
// "number", 3.0 only as "number". An unknown type name accepts nothing, so a property with such a
// definition is refused.
bool accepts(const Json& type, const Json& value) {
  if (!type.is_string()) return false;
  const auto& name = type.get_ref<const std::string&>();
  if (name == "string") return value.is_string();
  if (name == "integer") return value.is_number_integer();
  if (name == "number") return value.is_number();
  if (name == "boolean") return value.is_boolean();
  if (name == "array") return value.is_array();
  if (name == "object") return value.is_object();
  return false;
}

// JSON text has no form for NaN or infinity, so such a value could not be written and read back.
// The search goes down through nested arrays and objects, since a field of type "array" or
// "object" may hide one at any depth.
bool has_non_finite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured())
    return std::any_of(value.begin(), value.end(),
                       [](const Json& item) { return has_non_finite(item); });
  return false;
}

// Equality as JSON means it: member order does not matter, 1 equals 1.0.
bool same_value(const Json& a, const Json& b) {
  return platform::json::sorted(a) == platform::json::sorted(b);
}

// Uses same_value rather than plain find so that an option which is an object matches whatever its
// member order. Array order still counts: [1,2] is not [2,1].
bool in_enum(const Json& options, const Json& value) {
  return std::any_of(options.begin(), options.end(),
                     [&](const Json& option) { return same_value(option, value); });
}

// True when every member name of the object is among `names`.
template <std::size_t N>
bool only_members(const Json& object, const std::array<std::string_view, N>& names) {
  for (const auto& [key, value] : object.items()) {
    if (!one_of(names, key)) return false;
  }
  return true;
}

// A member of an object, or nullptr; tolerates a model file whose entries are not objects.
const Json* member(const Json& object, const char* name) {
  // The result points into the object and goes stale once the object changes. A member that is
  // present with the value null gives a pointer to that null, not nullptr, so "required": null is
  // seen by check_definition and refused as not boolean.
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

void check_definition(const Json& definition) {
  // The presence and text tests must come first: indexing a const object by a missing key is
  // undefined, and the enum check further down relies on a valid type.
  if (!definition.is_object() || !definition.contains("type") || !definition["type"].is_string() ||
      !one_of(TYPES, definition["type"].get_ref<const std::string&>()) ||
      !only_members(definition, DEFINITION_MEMBERS))
    throw InvalidRequest("Field definitions require type; optional required, description, enum");
  if (auto required = member(definition, "required"); required && !required->is_boolean())
    throw InvalidRequest("required must be boolean");
  if (auto description = member(definition, "description");
      description && !description->is_string())
    throw InvalidRequest("Field description must be text");
  if (auto options = member(definition, "enum")) {
    if (!options->is_array() || options->empty())
      throw InvalidRequest("enum must be a nonempty list");
    // Each option must itself pass the type check; otherwise the list could hold a value that no
    // property could ever take. With type "integer", [1, 2] passes and [1, "2"] fails.
    for (const auto& option : *options) {
      if (!accepts(definition["type"], option))
        throw InvalidRequest("Enum values must match the property type");
    }
    if (has_non_finite(*options)) throw InvalidRequest("Enum values must be finite numbers");
  }
}

void check_fields(const Json& fields) {
  if (!fields.is_object() || fields.size() > MAX_FIELDS)
    throw InvalidRequest("fields must be an object with at most 100 definitions");
  for (const auto& [name, definition] : fields.items()) {
    if (!name_rule(name, /*mixed_case=*/true)) throw InvalidRequest("Invalid custom field name");
    check_definition(definition);
  }
}

void check_evidence(const Json& evidence) {
  if (!evidence.is_array() || evidence.size() > MAX_EVIDENCE)
    throw InvalidRequest("evidence must be a list with at most 200 items");
  for (const auto& item : evidence) {
    // value() turns a missing source into null, which blank_text counts as blank.
    if (!item.is_object() || blank_text(item.value("source", Json())) ||
        !only_members(item, EVIDENCE_MEMBERS))
      throw InvalidRequest("Evidence requires a source and supported metadata fields");
    // This has to run before the date and availability checks, because they take string
    // references, and get_ref throws a JSON library error on another type instead of
    // InvalidRequest.
    if (std::any_of(item.begin(), item.end(), [](const Json& value) { return !value.is_string(); }))
      throw InvalidRequest("Evidence metadata must be text");
    for (const char* name : {"published_at", "observed_at"}) {
      auto date = item.find(name);
      if (date != item.end() &&
          !platform::dates::parse_instant(date->get_ref<const std::string&>()))
        throw InvalidRequest(std::string("Evidence ") + name + " must be an ISO date or timestamp");
    }
    auto availability = item.find("availability");
    if (availability != item.end() &&
        !one_of(AVAILABILITY, availability->get_ref<const std::string&>()))
      throw InvalidRequest("Invalid evidence availability");
  }
}

}  // namespace

std::string revision_of(const Json& value) {
  // Sorting the keys first makes the hash depend on content alone: the same model with its members
  // in another order has the same revision, so rewriting the file in a new order does not make a
  // caller's revision stale.
  return platform::crypto::sha256_hex(platform::json::line(platform::json::sorted(value)));
}

std::string timestamp() { return now(); }

Json default_model() {
  Json kinds = Json::object();
  for (auto kind : KINDS)
    kinds[std::string(kind)] = Json{{"version", 1}, {"fields", Json::object()}};
  Json relation_types = Json::array();
  for (auto relation : RELATIONS) relation_types.push_back(std::string(relation));
  return Json{{"schema_version", 1},
              {"kinds", std::move(kinds)},
              {"collections", Json::array()},
              {"relation_types", std::move(relation_types)}};
}

std::string Store::_actor(const Json& actor) {
  // The length is measured before trimming, so surrounding white space counts towards the 200. The
  // returned name is trimmed, so "  Ann " is stored as "Ann".
  if (!actor.is_string() || text::is_blank(actor.get_ref<const std::string&>()) ||
      text::length(actor.get_ref<const std::string&>()) > MAX_ACTOR)
    throw InvalidRequest("actor must be nonempty text, at most 200 characters");
  return text::trim(actor.get_ref<const std::string&>());
}

Json Store::_model() const {
  auto file = root_ / MODEL_FILE;
  // A link is refused here with a clear message; no_follow on the read covers a link put in place
  // between this check and the open.
  if (fs::is_symlink(file)) throw InvalidRequest("Unsafe model configuration");
  std::string bytes;
  try {
    bytes = fs::read_file(file, /*no_follow=*/true);
  } catch (const NotFound&) {
    // Only a missing file means the default model. Other read failures go on to the caller, since
    // answering with defaults would let the next save replace the real model.
    return default_model();
  }
  Json model;
  try {
    model = platform::json::parse(bytes);
  } catch (const InvalidRequest&) {
    throw InvalidRequest("Model configuration is not valid JSON");
  }
  // member() gives nullptr when the parsed value is not an object, so a file holding a bare list
  // or number ends up here as an unsupported version.
  auto version = member(model, "schema_version");
  if (!version || !version->is_number_integer() || *version != 1)
    throw InvalidRequest("Unsupported model version; explicit migration required");
  auto kinds = member(model, "kinds");
  auto collections = member(model, "collections");
  if (!kinds || !kinds->is_object() || !collections || !collections->is_array())
    throw InvalidRequest("Model configuration requires kinds and collections");
  auto stored = member(model, "relation_types");
  if (!stored || !stored->is_array() ||
      !std::all_of(stored->begin(), stored->end(), [](const Json& t) { return t.is_string(); }))
    throw InvalidRequest("Model configuration requires a list of relation types");
  // The built-ins always come first, whatever an older or hand-edited file lists.
  Json relation_types = Json::array();
  std::set<std::string> seen;
  // insert() reports whether the name is new, which drops repeats while keeping first-seen order.
  // A stored list of ["cites", "knows"] yields the ten built-ins followed by "cites", as "knows"
  // is already among them. Revisions are computed over this merged list, not over the bytes of the
  // file.
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) relation_types.push_back(name);
  };
  for (auto relation : RELATIONS) add(std::string(relation));
  for (const auto& relation : *stored) add(relation.get<std::string>());
  model["relation_types"] = std::move(relation_types);
  return model;
}

namespace {

// The hash is taken before the member is added, so the revision never covers itself. Call this
// after save_model, never before, or the revision would be written into the file and change the
// next hash.
Json with_revision(Json model) {
  auto revision = revision_of(model);
  model["revision"] = std::move(revision);
  return model;
}

void save_model(const std::filesystem::path& root, const Json& model) {
  fs::replace_atomic(root / MODEL_FILE, platform::json::vault(model), 0600);
}

// Null means the caller gave no revision and is not stale by itself; schema_define decides
// separately whether one was needed. A revision that is not text can match nothing and is stale.
bool stale(const Json& revision, const Json& model) {
  return !revision.is_null() &&
         (!revision.is_string() || revision.get_ref<const std::string&>() != revision_of(model));
}

}  // namespace

Json Store::schema_get() const { return with_revision(_model()); }

Json Store::schema_define(const Json& kind, const Json& fields, const Json& revision,
                          const Json& actor) {
  // Input is checked before any lock is taken, so a bad request neither waits for nor blocks other
  // writers.
  if (!name_rule(kind, /*mixed_case=*/false))
    throw InvalidRequest("kind must be a lowercase identifier");
  check_fields(fields);
  std::string who = _actor(actor);

  // Both locks are held from loading the model to saving it. Otherwise two callers could pass the
  // revision check on the same model and the second save would lose the first change.
  // relation_type_define takes them in this same order; reversing it in one place could leave two
  // callers waiting for each other.
  auto model_lock = _model_lock();
  auto write_lock = _write_guard();
  Json model = _model();
  if (stale(revision, model))
    throw RevisionConflict("Schema changed; retrieve the current schema first");
  const auto& name = kind.get_ref<const std::string&>();
  Json& kinds = model["kinds"];
  const Json* existing = member(kinds, name.c_str());
  // Sending the fields a kind already has succeeds without a write or a new version, even with no
  // revision. Different fields need one. This covers the built-in kinds too, since the default
  // model lists them with empty fields: the first fields for "person" need a revision and raise
  // its version from 1 to 2.
  if (existing) {
    const Json* current = member(*existing, "fields");
    if (current && same_value(*current, fields)) return with_revision(std::move(model));
    if (revision.is_null())
      throw RevisionConflict("Schema revision required when changing an existing kind");
  }

  // Records are never migrated, so a change must already hold for every record of the kind.
  auto check = [&](const Json& record) {
    // Validates against the new fields, not the stored ones, and a record without properties
    // counts as having none. Making a field required therefore fails if one record of the kind
    // lacks it, and the exception leaves before anything is saved.
    if (record.value("kind", Json()) != kind) return;
    _validate_properties(record.contains("properties") ? record["properties"] : Json::object(),
                         fields);
  };
  for (const auto& record : all_records()) check(record);
  std::vector<std::string> archived;
  // all_records() covers the records folder, so archived files are listed here by hand. "note.md"
  // gives "note"; dot files and a bare ".md" are skipped.
  for (auto& entry : fs::list_dir(root_ / "archive")) {
    if (entry.size() > 3 && entry[0] != '.' && entry.compare(entry.size() - 3, 3, ".md") == 0)
      archived.push_back(entry.substr(0, entry.size() - 3));
  }
  // Sorting makes the first failing record, and so the error reported, independent of the
  // directory's own order.
  std::sort(archived.begin(), archived.end());
  for (const auto& identifier : archived) check(read(identifier, "archive"));

  // The old version must be read before kinds[name] is assigned, because `existing` points into
  // the entry being replaced. A new kind, or one whose version is not an integer, starts at 1.
  std::int64_t version = 1;
  if (const Json* old = existing ? member(*existing, "version") : nullptr;
      old && old->is_number_integer())
    version = old->get<std::int64_t>() + 1;
  kinds[name] = Json{{"version", version},
                     {"fields", fields},
                     {"updated_at", timestamp()},
                     {"actor", std::move(who)}};
  save_model(root_, model);
  return with_revision(std::move(model));
}

Json Store::collections_list() const { return _model()["collections"]; }

Json Store::collection_create(const Json& name, const Json& description, const Json& actor) {
  if (!name.is_string() || text::is_blank(name.get_ref<const std::string&>()) ||
      text::length(name.get_ref<const std::string&>()) > MAX_COLLECTION_NAME ||
      !description.is_string())
    throw InvalidRequest("Collection name required; description must be text");
  std::string who = _actor(actor);
  std::string trimmed = text::trim(name.get_ref<const std::string&>());
  std::string folded = fold_case(trimmed);

  auto model_lock = _model_lock();
  Json model = _model();
  // A name that differs only in case returns the collection already there, unchanged: the new
  // description and actor are dropped and nothing is saved. Repeating a create call is therefore
  // harmless.
  for (const auto& collection : model["collections"]) {
    const Json* existing = member(collection, "name");
    if (existing && existing->is_string() &&
        fold_case(existing->get_ref<const std::string&>()) == folded)
      return collection;
  }
  auto uuid = platform::crypto::uuid4();
  // Removing the hyphens leaves the 32 hex digits, so the ID has a single hyphen after
  // "collection".
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  Json collection{{"id", "collection-" + uuid},
                  {"name", trimmed},
                  {"description", description},
                  {"created_at", timestamp()},
                  {"actor", std::move(who)}};
  model["collections"].push_back(collection);
  save_model(root_, model);
  return collection;
}

Json Store::relation_type_define(const Json& name, const Json& revision) {
  if (!name_rule(name, /*mixed_case=*/false)) throw InvalidRequest("Invalid relationship type");
  auto model_lock = _model_lock();
  auto write_lock = _write_guard();
  Json model = _model();
  if (stale(revision, model)) throw RevisionConflict("Schema changed");
  // A type already listed, built-in or not, is no error and causes no write; the caller gets the
  // current model and revision. A new one goes at the end, where _model() keeps it on the next
  // load.
  if (!one_of(model["relation_types"], name)) {
    model["relation_types"].push_back(name);
    save_model(root_, model);
  }
  return with_revision(std::move(model));
}

void Store::_validate_properties(const Json& properties, const Json& definitions) const {
  if (!properties.is_object()) throw InvalidRequest("properties must be an object");
  // A named local, because `defined` is a reference and needs something that lives as long as the
  // function. Definitions that are not an object act as no definitions, so any property at all is
  // then unknown.
  const Json none = Json::object();
  const Json& defined = definitions.is_object() ? definitions : none;
  // Two passes are needed: this one finds required names the record lacks, and the next finds
  // names or values the definitions do not allow.
  for (const auto& [name, definition] : defined.items()) {
    const Json* required = member(definition, "required");
    if (required && *required == true && !properties.contains(name))
      throw InvalidRequest("Required property: " + name);
  }
  for (const auto& [name, value] : properties.items()) {
    auto found = defined.find(name);
    if (found == defined.end()) throw InvalidRequest("Unknown property: " + name);
    // A definition without a usable type, as a hand-edited file may have, refuses the value
    // instead of letting it through unchecked.
    const Json* type = member(*found, "type");
    if (!type || !accepts(*type, value)) throw InvalidRequest("Wrong property type: " + name);
    const Json* options = member(*found, "enum");
    if (options && options->is_array() && !in_enum(*options, value))
      throw InvalidRequest("Property is not an allowed value: " + name);
  }
  if (has_non_finite(properties)) throw InvalidRequest("Property values must be finite numbers");
}

void set_attachment_metadata_reader(AttachmentMetadataReader reader) {
  attachment_metadata_reader.store(reader);
}

void Store::_validate_model_metadata(const Json& record) const {
  if (!record.is_object()) throw TypeFailure("Record must be an object");
  const Json kind = record.value("kind", Json());

  if (auto profile = member(record, "user_profile")) {
    validate_profile(*profile);
    if (kind != "person") throw InvalidRequest("A user profile must be a person");
  }
  if (auto contact = member(record, "contact")) {
    // The contact is checked for any kind, but an empty one is allowed on records that are not
    // persons.
    validate_contact(*contact);
    if (!contact->empty() && kind != "person")
      throw InvalidRequest("Contact details belong to person nodes");
  }
  if (auto image = member(record, "profile_image"); image && !image->is_null()) {
    const Json* attachments = member(record, "attachments");
    if (!image->is_string() || !attachments || !one_of(*attachments, *image))
      throw InvalidRequest("Profile image must be an attached photo");
    // Loaded once into a local, so the null test and the call use the same reader even if it is
    // replaced in between. The local hides Store::read inside this block; the relation checks
    // below call the member function.
    AttachmentMetadataReader read = attachment_metadata_reader.load();
    if (!read) throw InvalidRequest("Profile image must be an attached photo");
    Json metadata = read(root_, *image);
    const Json* mime = member(metadata, "mime");
    if (!mime || !mime->is_string() || !one_of(RASTER_TYPES, mime->get_ref<const std::string&>()))
      throw InvalidRequest("Profile image must be a raster photo");
  }

  Json model = _model();
  // A missing or non-text kind gives null here and ends in the same error as a kind that is not in
  // the model.
  const Json* definition = kind.is_string()
                               ? member(model["kinds"], kind.get_ref<const std::string&>().c_str())
                               : nullptr;
  if (!definition) throw InvalidRequest("Unknown kind; define its schema first");
  const Json* fields = member(*definition, "fields");
  _validate_properties(record.contains("properties") ? record["properties"] : Json::object(),
                       fields ? *fields : Json::object());

  // Null, an absent member and an empty string all mean no collection. Anything else must equal
  // the ID of a known collection; its name is not accepted.
  if (auto collection = member(record, "collection"); collection && !collection->is_null()) {
    if (!collection->is_string())
      throw InvalidRequest("collection must be a stable collection ID or null");
    if (!collection->get_ref<const std::string&>().empty() &&
        std::none_of(model["collections"].begin(), model["collections"].end(),
                     [&](const Json& known) {
                       const Json* id = member(known, "id");
                       return id && *id == *collection;
                     }))
      throw InvalidRequest("Unknown collection");
  }

  // A record without a status is judged as "active"; the default is used for the check and not
  // written into the record.
  const Json status = record.value("status", Json("active"));
  if (!status.is_string() || !one_of(STATUSES, status.get_ref<const std::string&>()))
    throw InvalidRequest("Invalid status");

  check_evidence(record.value("evidence", Json::array()));

  const Json relations = record.value("relations", Json::array());
  if (!relations.is_array() || relations.size() > MAX_RELATIONS)
    throw InvalidRequest("relations must be a list with at most 1000 items");
  std::set<std::string> identifiers;
  for (const auto& relation : relations) {
    // This test also refuses a relation that is not an object, as member() then gives nullptr. It
    // has to precede only_members, which expects an object.
    const Json* type = member(relation, "type");
    if (!type || !one_of(model["relation_types"], *type))
      throw InvalidRequest("Unknown relationship type");
    const Json* id = member(relation, "id");
    // insert() comes last in the chain, so only valid IDs enter the set. Uniqueness holds within
    // this record: a second relation with ID "r1" makes insert() report false and is refused.
    if (!id || !id->is_string() || !valid_identifier(id->get_ref<const std::string&>()) ||
        !identifiers.insert(id->get<std::string>()).second)
      throw InvalidRequest("Relationship IDs must be unique");
    if (!only_members(relation, RELATION_MEMBERS))
      throw InvalidRequest("Unknown relationship metadata");
    const Json* target = member(relation, "target");
    if (!target || !target->is_string() || *target == record.value("id", Json()))
      throw InvalidRequest("Relationship target must be another record");
    try {
      // Reading the target proves that it exists and parses. An archived record is still a valid
      // target, so a miss is tried again there; if that misses too, its NotFound reaches the
      // caller.
      read(*target);
    } catch (const NotFound&) {
      read(*target, "archive");
    }
    for (const char* name : {"source", "description", "actor", "created_at"}) {
      const Json* value = member(relation, name);
      if (value && !value->is_string()) throw InvalidRequest("Relationship metadata must be text");
    }
  }
}

}  // namespace tessalin
