/*
 * Tests how a store handles its model: the JSON file in the store's root that holds kinds with
 * their fields, relation types and collections, and the record checks that depend on it. Calls
 * that define something return the resulting state with a revision, a digest of the model's
 * content, which must be passed back to change an existing kind. The fixture gives each test its
 * own store, so a test begins with no model file and the built-in defaults. Tables of cases pin
 * exact messages, and many cases hold two mistakes to fix which is reported first. After refusals
 * the tests compare the file's bytes to show that nothing was written.
 */
#include "tessalin/store/model.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// These IDs are "att-" or "ref-" followed by 64 characters that are hex digits. MISSING_ID must be
// well formed as well: its case expects the read of the metadata to fail with "Expected a local
// file", while a malformed ID such as "photo" is refused earlier with "Invalid attachment ID".
const std::string PNG_ID = "att-" + std::string(64, 'a');
const std::string PDF_ID = "att-" + std::string(64, 'b');
const std::string MISSING_ID = "ref-" + std::string(64, 'c');
// As long as a SHA-256 digest in hex, the form revision_of gives, so it reads as a well-formed
// revision that the current model does not have.
const std::string STALE = std::string(64, '0');
// One message covers four mistakes in a definition: not an object, no type, an unknown type, and a
// member outside the supported set.
const std::string DEFINITIONS_MESSAGE =
    "Field definitions require type; optional required, description, enum";

// Repeats whole strings rather than single chars, so that a character of several bytes can be
// counted: repeat("ب", 200) is 200 characters but 400 bytes in UTF-8.
std::string repeat(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Holds no properties, relations or other optional model fields, so for a built-in kind it passes
// the metadata check as it stands. A test adds the one member it wants to examine by means of
// with().
Json make_record(const std::string& id, const std::string& kind) {
  Json record = Json::object();
  record["id"] = id;
  record["kind"] = kind;
  record["title"] = "Title of " + id;
  record["source"] = "test";
  record["created_at"] = "2024-01-01T00:00:00+00:00";
  record["certainty"] = "reported";
  return record;
}

// Takes the record by value, so the shared base records in the tests stay unchanged. A key that is
// already there is overwritten, which is how a case turns a person into the unknown kind "gadget".
// The merge is one level deep: a nested object such as properties is replaced whole.
Json with(Json record, const Json& members) {
  for (const auto& [key, value] : members.items()) record[key] = value;
  return record;
}

// The revision is computed over the model without this member, so it has to come off before the
// schema is digested again or compared with the saved file.
Json without_revision(Json schema) {
  schema.erase("revision");
  return schema;
}

// GoogleTest builds a new fixture object for each test, so no model file, record or revision
// carries over from one test to the next.
class ModelTest : public ::testing::Test {
 protected:
  // Members are constructed in the order of declaration and destroyed in reverse: the store needs
  // the directory's path and the files service needs the store, so this order must be kept.
  TempDir dir;
  Store store{dir.path()};
  // The files service reads the attachment metadata behind a profile image for the store.
  Files files{store};

  // The name is spelled out instead of taken from MODEL_FILE; the constants test holds the two
  // together.
  std::filesystem::path model_file() const { return store.root() / ".tsl-model.json"; }

  // Writes through write_new, which accepts records that the metadata check would refuse. The test
  // of schema changes relies on this when it stores a topic with a property that its kind does not
  // define. The body is set after the extra members are merged, so an extra "body" would be
  // overwritten.
  Json put(const std::string& folder, const std::string& id, const std::string& kind,
           const Json& extra = Json::object()) {
    Json record = with(make_record(id, kind), extra);
    record["body"] = "Body.";
    return store.write_new(folder, record);
  }

  // Writes just the metadata and no content, which is enough for the profile image check, since
  // that goes by the mime value. The directory call does nothing when the folder exists, so the
  // helper can be called repeatedly.
  void put_attachment(const std::string& id, const std::string& mime) {
    std::filesystem::create_directories(store.root() / "attachments");
    Json metadata = {{"id", id}, {"name", "file"}, {"mime", mime}};
    write_bytes(store.root() / "attachments" / (id + ".json"), platform::json::vault(metadata));
  }

  // Every kind, field type and collection the metadata checks below need.
  Json prepare_model() {
    // Because servings is required, a recipe without it is refused from here on; the "required
    // property" case depends on that.
    Json fields = {{"servings", {{"type", "integer"}, {"required", true}}},
                   {"course", {{"type", "string"}, {"enum", {"main", "dessert"}}}}};
    // A new kind and a new relation type need no revision, so these calls can follow one another
    // without handing on the revision that each one changes.
    store.schema_define("recipe", fields);
    store.relation_type_define("mentors");
    return store.collection_create("Kitchen");
  }
};

// Order matters beyond looks: the default model lists its kinds and relation types in the order of
// these constants, and schema_get returns them that way.
TEST(ModelConstants, VocabularyInItsDocumentedOrder) {
  EXPECT_EQ(KINDS.front(), "project");
  EXPECT_EQ(KINDS[6], "organization");
  EXPECT_EQ(KINDS.back(), "event");
  EXPECT_EQ(RELATIONS.front(), "related_to");
  EXPECT_EQ(RELATIONS.back(), "knows");
  EXPECT_EQ(STATUSES[1], "active");
  EXPECT_EQ(TYPES[1], "integer");
  EXPECT_EQ(MODEL_FILE, ".tsl-model.json");
}

TEST(ModelConstants, RevisionIsTheDigestOfTheSortedOneLineForm) {
  // Keys are out of order at both levels and one value is not ASCII. The expected text shows the
  // rules of the digest: keys sorted at every depth, a space after each comma and colon, and "é"
  // kept as UTF-8 instead of being escaped.
  Json value = {{"b", 1}, {"a", {{"z", "é"}, {"y", {true, nullptr}}}}};
  EXPECT_EQ(revision_of(value),
            platform::crypto::sha256_hex(R"({"a": {"y": [true, null], "z": "é"}, "b": 1})"));
  // Member order does not change the revision; a value does.
  Json reordered = {{"a", {{"y", {true, nullptr}}, {"z", "é"}}}, {"b", 1}};
  EXPECT_EQ(revision_of(reordered), revision_of(value));
  reordered["b"] = 2;
  EXPECT_NE(revision_of(reordered), revision_of(value));
}

// The value changes from call to call, so just its shape is checked: the fraction is either absent
// or exactly six digits, and the offset is written as +00:00, not Z. regex_match covers the whole
// string, so nothing may follow.
TEST(ModelConstants, TimestampHasTheSystemForm) {
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  EXPECT_TRUE(std::regex_match(timestamp(), form)) << timestamp();
}

TEST_F(ModelTest, DefaultModelWithoutAFile) {
  Json schema = store.schema_get();
  std::vector<std::string> members;
  // Collected into a vector because the order of the members is part of what is tested; comparing
  // two Json objects need not show a difference in order.
  for (const auto& [key, value] : schema.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"schema_version", "kinds", "collections",
                                               "relation_types", "revision"}));
  EXPECT_EQ(schema["schema_version"], 1);
  ASSERT_EQ(schema["kinds"].size(), KINDS.size());
  // Walks KINDS beside the object's members, so a kind in the wrong place fails as surely as a
  // missing one. The size assertion above keeps the index in range.
  std::size_t i = 0;
  for (const auto& [name, kind] : schema["kinds"].items()) {
    EXPECT_EQ(name, KINDS[i++]);
    EXPECT_EQ(kind, (Json{{"version", 1}, {"fields", Json::object()}}));
  }
  EXPECT_EQ(schema["collections"], Json::array());
  EXPECT_EQ(schema["relation_types"],
            Json(std::vector<std::string>(RELATIONS.begin(), RELATIONS.end())));
  // The defaults have a revision even though no file exists, so a caller can read the schema and
  // pass that revision to its first change.
  EXPECT_EQ(schema["revision"], revision_of(default_model()));
  EXPECT_EQ(without_revision(schema), default_model());
  EXPECT_EQ(store.collections_list(), Json::array());
  // Reading must not create the file: neither schema_get nor collections_list saves the defaults
  // it returns.
  EXPECT_FALSE(std::filesystem::exists(model_file()));
}

TEST(ModelActor, ChecksAndTrims) {
  EXPECT_EQ(Store::_actor("local"), "local");
  EXPECT_EQ(Store::_actor("  Ana Lima\t"), "Ana Lima");
  // The limit counts characters, not bytes: 200 of these letters take 400 bytes in UTF-8 and pass,
  // while 201 are refused below.
  EXPECT_EQ(Store::_actor(repeat("ب", 200)), repeat("ب", 200));
  const std::string message = "actor must be nonempty text, at most 200 characters";
  // The last value is 1 + 199 + 1 = 201 characters. Trimmed, it would have 199 and pass, so its
  // refusal proves that the length is taken first. Values that are not text get the same message
  // as blank ones.
  const std::vector<Json> refused = {"", "  \n\t", nullptr, 5, Json::array({"local"}),
                                     repeat("ب", 201),
                                     // Counted before trimming.
                                     " " + repeat("a", 199) + " "};
  for (const auto& actor : refused) {
    SCOPED_TRACE(platform::json::line(actor).substr(0, 40));
    EXPECT_THROW_KIND(Store::_actor(actor), InvalidRequest, message);
  }
}

// The definitions are passed in directly, so this test needs no kind in the model and no model
// file.
TEST_F(ModelTest, ValidatePropertiesReportsTheFirstBrokenRule) {
  // Covers the six property types, with enums on a number, a string and an object. The enum of
  // rating mixes 1, 2.5 and 4, so integers and fractions are both allowed values of a number
  // field.
  const Json definitions = {
      {"servings", {{"type", "integer"}, {"required", true}}},
      {"rating", {{"type", "number"}, {"enum", {1, 2.5, 4}}}},
      {"course", {{"type", "string"}, {"enum", {"main", "dessert"}}}},
      {"vegan", {{"type", "boolean"}}},
      {"steps", {{"type", "array"}}},
      {"meta", {{"type", "object"}, {"enum", {{{"a", 1}, {"b", {1, 2}}}}}}},
      {"note", {{"type", "string"}, {"required", false}}},
  };
  // JSON has no way to write NaN or infinity, so these values can reach the check only when a
  // record is built in memory, as here.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    Json properties;
    std::string message;  // empty: accepted
  };
  // Required properties are checked first, then the given ones in the order they stand in the
  // object, each for being known, then type, then enum. So {"colour": "red", "servings": 1.5}
  // reports the unknown colour, while the same members swapped report the type of servings. Type
  // goes by how the number is held: 2.0 is no integer. Enum goes by value: 1.0 matches the allowed
  // 1.
  const std::vector<Case> cases = {
      {"minimal", {{"servings", 2}}, ""},
      {"every type",
       {{"servings", -3},
        {"rating", 2.5},
        {"course", "main"},
        {"vegan", false},
        {"steps", {"chop", 1}},
        {"note", ""}},
       ""},
      {"number accepts an integer", {{"servings", 2}, {"rating", 4}}, ""},
      {"enum compares numbers by value", {{"servings", 2}, {"rating", 1.0}}, ""},
      {"enum compares objects by members",
       {{"servings", 2}, {"meta", {{"b", {1, 2}}, {"a", 1}}}},
       ""},
      {"not an object", Json::array(), "properties must be an object"},
      {"null", nullptr, "properties must be an object"},
      {"required missing", Json::object(), "Required property: servings"},
      {"required before unknown", {{"colour", "red"}}, "Required property: servings"},
      {"integer given a fraction", {{"servings", 1.5}}, "Wrong property type: servings"},
      {"integer given 2.0", {{"servings", 2.0}}, "Wrong property type: servings"},
      {"integer given true", {{"servings", true}}, "Wrong property type: servings"},
      {"integer given text", {{"servings", "2"}}, "Wrong property type: servings"},
      {"number given false", {{"servings", 2}, {"rating", false}}, "Wrong property type: rating"},
      {"boolean given 0", {{"servings", 2}, {"vegan", 0}}, "Wrong property type: vegan"},
      {"array given object",
       {{"servings", 2}, {"steps", Json::object()}},
       "Wrong property type: steps"},
      {"object given array",
       {{"servings", 2}, {"meta", Json::array()}},
       "Wrong property type: meta"},
      {"unknown", {{"servings", 2}, {"colour", "red"}}, "Unknown property: colour"},
      {"properties in object order",
       {{"colour", "red"}, {"servings", 1.5}},
       "Unknown property: colour"},
      {"type before unknown",
       {{"servings", 1.5}, {"colour", "red"}},
       "Wrong property type: servings"},
      {"outside enum",
       {{"servings", 2}, {"course", "snack"}},
       "Property is not an allowed value: course"},
      {"number outside enum",
       {{"servings", 2}, {"rating", 3}},
       "Property is not an allowed value: rating"},
      {"object outside enum",
       {{"servings", 2}, {"meta", {{"a", 1}}}},
       "Property is not an allowed value: meta"},
      {"enum before type of a later one",
       {{"servings", 2}, {"course", "x"}, {"vegan", 1}},
       "Property is not an allowed value: course"},
      {"NaN", {{"servings", 2}, {"steps", {nan}}}, "Property values must be finite numbers"},
      {"infinity deep inside",
       {{"servings", 2}, {"steps", {{{"t", -infinity}}}}},
       "Property values must be finite numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty message marks a case that must pass; otherwise both the exception type and its text
    // are compared.
    if (c.message.empty())
      EXPECT_NO_THROW(store._validate_properties(c.properties, definitions));
    else
      EXPECT_THROW_KIND(store._validate_properties(c.properties, definitions), InvalidRequest,
                        c.message);
  }
  // Required properties are reported in definition order.
  Json two = {{"zeta", {{"type", "string"}, {"required", true}}},
              {"alpha", {{"type", "string"}, {"required", true}}}};
  // Expecting zeta shows that the order is that of the definitions and not alphabetical, which
  // would give alpha.
  EXPECT_THROW_KIND(store._validate_properties(Json::object(), two), InvalidRequest,
                    "Required property: zeta");
}

TEST_F(ModelTest, ValidateModelMetadataReportsTheFirstBrokenRule) {
  // Must come first: the cases use the kind recipe, the relation type "mentors" and the ID of this
  // collection. A record refers to a collection by that ID; the name "Kitchen" in its place is
  // refused as unknown.
  Json kitchen = prepare_model();
  // One relation target lives in records and one in the archive, since a target may be found in
  // either. The ID "ghost", used at the end, is in neither.
  put("records", "other", "idea");
  put("archive", "retired", "idea");
  // Both attachments have metadata, so the PDF is refused for its mime type and not for being
  // absent. MISSING_ID gets none.
  put_attachment(PNG_ID, "image/png");
  put_attachment(PDF_ID, "application/pdf");

  // The base records share the ID "subject", which is why a relation whose target is "subject"
  // counts as a relation to itself.
  const Json person = make_record("subject", "person");
  // An idea shows the limits of fields meant for people: an empty contact passes on it, a filled
  // one does not, and even an empty user profile is refused. The kind also has no fields defined,
  // so any property on it is unknown.
  const Json idea = make_record("subject", "idea");
  const Json recipe = with(make_record("subject", "recipe"), {{"properties", {{"servings", 4}}}});
  // Takes the ID as Json so that a case can pass a number. The ID must also stand in the
  // attachments: with PNG_ID as image and just PDF_ID attached, the record is refused although the
  // image's metadata exists.
  auto image = [&](const Json& id, const Json& attachments) {
    return with(person, {{"profile_image", id}, {"attachments", attachments}});
  };
  // The count of braces decides what is built: evidence({{"source", "s"}}) passes an object and is
  // refused as no list, while evidence({{{"title", "t"}}}) passes a list with one object and fails
  // for its missing source.
  auto evidence = [&](const Json& items) { return with(idea, {{"evidence", items}}); };
  auto relation = [](const std::string& id, const std::string& target) {
    return Json{{"id", id}, {"type", "related_to"}, {"target", target}};
  };
  // Cases with a single relation wrap it in Json::array, because braces around one Json value may
  // be taken as a copy of that value instead of a list holding it.
  auto relations = [&](const Json& items) { return with(idea, {{"relations", items}}); };
  // One item over the limit of 200. The items are valid in themselves, so the count is the sole
  // reason for the refusal.
  Json many_evidence = Json::array();
  for (int i = 0; i < 201; ++i) many_evidence.push_back({{"source", "s"}});
  // One over the limit of 1000. The IDs run from r0 to r1000 without repeats, so the refusal
  // cannot come from the rule that IDs are unique.
  Json many_relations = Json::array();
  for (int i = 0; i < 1001; ++i)
    many_relations.push_back(relation("r" + std::to_string(i), "other"));

  struct Case {
    std::string name;
    Json record;
    std::string message;  // empty: accepted
  };
  // Cases with two mistakes fix the order: profile before contact, image before kind, properties
  // before collection, status before evidence, evidence before relations. Within one evidence item
  // published_at is checked before observed_at, although the case lists observed_at first. Within
  // one relation the target comes before the metadata, so "ghost!" with a numeric source gives
  // "Invalid ID". Moving a check changes which message a caller sees.
  const std::vector<Case> cases = {
      {"plain idea", idea, ""},
      {"every model field",
       with(recipe, {{"collection", kitchen["id"]},
                     {"status", "accepted"},
                     {"evidence",
                      {{{"source", "lab book"},
                        {"hash", "abc"},
                        {"title", "t"},
                        {"locator", "p. 4"},
                        {"observed_at", "2024-05-01"},
                        {"published_at", "2024-05-01T10:00:00Z"},
                        {"availability", "missing"},
                        {"interpretation", "i"}}}},
                     {"relations",
                      {{{"id", "rel-1"},
                        {"type", "mentors"},
                        {"target", "other"},
                        {"actor", "local"},
                        {"source", "s"},
                        {"created_at", "c"},
                        {"description", "d"}}}}}),
       ""},
      {"user profile on a person", with(person, {{"user_profile", {{"language", "en"}}}}), ""},
      {"empty contact on any kind", with(idea, {{"contact", Json::object()}}), ""},
      {"contact on a person", with(person, {{"contact", {{"role", "chef"}}}}), ""},
      {"null profile image", with(person, {{"profile_image", nullptr}}), ""},
      {"raster profile image", image(PNG_ID, {PDF_ID, PNG_ID}), ""},
      {"empty collection", with(idea, {{"collection", ""}}), ""},
      {"null collection", with(idea, {{"collection", nullptr}}), ""},
      {"relation to an archived record", relations(Json::array({relation("r1", "retired")})), ""},

      {"bad profile", with(person, {{"user_profile", {{"age", 40}}}}),
       "Unsupported profile fields"},
      {"profile on an idea", with(idea, {{"user_profile", Json::object()}}),
       "A user profile must be a person"},
      {"profile before contact",
       with(idea, {{"contact", {{"fax", "1"}}}, {"user_profile", Json::object()}}),
       "A user profile must be a person"},
      {"bad contact", with(person, {{"contact", {{"fax", "1"}}}}),
       "Contact supports emails, phones, company, role, website and address"},
      {"contact on an idea", with(idea, {{"contact", {{"role", "chef"}}}}),
       "Contact details belong to person nodes"},
      {"image not attached", image(PNG_ID, {PDF_ID}), "Profile image must be an attached photo"},
      {"image without attachments", with(person, {{"profile_image", PNG_ID}}),
       "Profile image must be an attached photo"},
      {"image not text", image(5, {5}), "Profile image must be an attached photo"},
      {"image is a PDF", image(PDF_ID, {PDF_ID}), "Profile image must be a raster photo"},
      {"image metadata missing", image(MISSING_ID, {MISSING_ID}), "Expected a local file"},
      {"image identifier malformed", image("photo", {"photo"}), "Invalid attachment ID"},
      {"image before kind", with(image(PDF_ID, {PDF_ID}), {{"kind", "gadget"}}),
       "Profile image must be a raster photo"},
      {"unknown kind", make_record("subject", "gadget"), "Unknown kind; define its schema first"},
      {"kind not text", with(idea, {{"kind", 3}}), "Unknown kind; define its schema first"},
      {"property of a kind without fields", with(idea, {{"properties", {{"x", 1}}}}),
       "Unknown property: x"},
      {"properties not an object", with(idea, {{"properties", "x"}}),
       "properties must be an object"},
      {"required property", make_record("subject", "recipe"), "Required property: servings"},
      {"properties before collection", with(idea, {{"properties", {{"x", 1}}}, {"collection", 5}}),
       "Unknown property: x"},
      {"collection not text", with(idea, {{"collection", 5}}),
       "collection must be a stable collection ID or null"},
      {"unknown collection", with(idea, {{"collection", "collection-" + std::string(32, '0')}}),
       "Unknown collection"},
      {"collection given by name", with(idea, {{"collection", "Kitchen"}}), "Unknown collection"},
      {"bad status", with(idea, {{"status", "done"}}), "Invalid status"},
      {"null status", with(idea, {{"status", nullptr}}), "Invalid status"},
      {"status before evidence", with(idea, {{"status", "done"}, {"evidence", 1}}),
       "Invalid status"},
      {"evidence not a list", evidence({{"source", "s"}}),
       "evidence must be a list with at most 200 items"},
      {"201 evidence items", evidence(many_evidence),
       "evidence must be a list with at most 200 items"},
      {"evidence without source", evidence({{{"title", "t"}}}),
       "Evidence requires a source and supported metadata fields"},
      {"evidence with blank source", evidence({{{"source", " "}}}),
       "Evidence requires a source and supported metadata fields"},
      {"evidence with a url", evidence({{{"source", "s"}, {"url", "https://x.org"}}}),
       "Evidence requires a source and supported metadata fields"},
      {"evidence item not an object", evidence({"s"}),
       "Evidence requires a source and supported metadata fields"},
      {"evidence value not text", evidence({{{"source", "s"}, {"title", 3}}}),
       "Evidence metadata must be text"},
      {"observed yesterday", evidence({{{"source", "s"}, {"observed_at", "yesterday"}}}),
       "Evidence observed_at must be an ISO date or timestamp"},
      {"published before observed",
       evidence({{{"source", "s"}, {"observed_at", "soon"}, {"published_at", "2024-13-01"}}}),
       "Evidence published_at must be an ISO date or timestamp"},
      {"bad availability", evidence({{{"source", "s"}, {"availability", "gone"}}}),
       "Invalid evidence availability"},
      {"second evidence item", evidence({{{"source", "s"}}, {{"source", "s"}, {"hash", 1}}}),
       "Evidence metadata must be text"},
      {"evidence before relations", with(evidence({{{"source", ""}}}), {{"relations", 1}}),
       "Evidence requires a source and supported metadata fields"},
      {"relations not a list", relations(relation("r1", "other")),
       "relations must be a list with at most 1000 items"},
      {"1001 relations", relations(many_relations),
       "relations must be a list with at most 1000 items"},
      {"relation not an object", relations({"other"}), "Unknown relationship type"},
      {"unknown relation type",
       relations(Json::array({with(relation("r1", "other"), {{"type", "likes"}})})),
       "Unknown relationship type"},
      {"relation without id", relations({{{"type", "knows"}, {"target", "other"}}}),
       "Relationship IDs must be unique"},
      {"relation id breaks the rule", relations(Json::array({relation("r 1", "other")})),
       "Relationship IDs must be unique"},
      {"repeated relation id", relations({relation("r1", "other"), relation("r1", "retired")}),
       "Relationship IDs must be unique"},
      {"unknown relation member",
       relations(Json::array({with(relation("r1", "other"), {{"weight", "1"}})})),
       "Unknown relationship metadata"},
      {"relation to itself", relations(Json::array({relation("r1", "subject")})),
       "Relationship target must be another record"},
      {"relation without target", relations({{{"id", "r1"}, {"type", "knows"}}}),
       "Relationship target must be another record"},
      {"relation metadata not text",
       relations(Json::array({with(relation("r1", "other"), {{"description", Json::array()}})})),
       "Relationship metadata must be text"},
      {"target checked before metadata",
       relations(Json::array({with(relation("r1", "ghost!"), {{"source", 1}})})), "Invalid ID"},
  };
  // The refusals in the table raise InvalidRequest. The missing target after the loop is tested
  // apart because it raises NotFound and its message holds a path that depends on the temporary
  // directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty())
      EXPECT_NO_THROW(store._validate_model_metadata(c.record));
    else
      EXPECT_THROW_KIND(store._validate_model_metadata(c.record), InvalidRequest, c.message);
  }
  // A target in neither records/ nor archive/ fails as the archive read does.
  EXPECT_THROW_KIND(
      store._validate_model_metadata(relations(Json::array({relation("r1", "ghost")}))), NotFound,
      "No such file or directory: '" + store.path("archive", "ghost").string() + "'");
}

TEST_F(ModelTest, SchemaDefineRefusesBadArgumentsBeforeAnything) {
  // The names f0 to f100 make 101 valid definitions, one more than allowed, so that just the count
  // is wrong.
  Json many = Json::object();
  for (int i = 0; i < 101; ++i) many["f" + std::to_string(i)] = {{"type", "string"}};
  const Json text = {{"type", "string"}};
  // Kind and fields are Json because schema_define takes them so: a wrong type such as 7 or null
  // gets as far as its checks and must be refused there with a message.
  struct Case {
    std::string name;
    Json kind;
    Json fields;
    std::string message;
  };
  // The kind is checked first, then that fields is an object of allowed size, then each field. In
  // a field the name comes before the definition, so {"a b": 5} reports the name, and required
  // comes before description. A NaN in an enum counts as a number, so it passes the type rule and
  // is caught by the separate rule on finite values.
  const std::vector<Case> cases = {
      {"capital kind", "Recipe", Json::object(), "kind must be a lowercase identifier"},
      {"empty kind", "", Json::object(), "kind must be a lowercase identifier"},
      {"kind starting with a digit", "1st", Json::object(), "kind must be a lowercase identifier"},
      {"kind of 65", repeat("k", 65), Json::object(), "kind must be a lowercase identifier"},
      {"kind with a dot", "a.b", Json::object(), "kind must be a lowercase identifier"},
      {"kind not text", 7, Json::object(), "kind must be a lowercase identifier"},
      {"kind before fields", "Recipe", nullptr, "kind must be a lowercase identifier"},
      {"fields a list", "recipe", Json::array(),
       "fields must be an object with at most 100 definitions"},
      {"101 fields", "recipe", many, "fields must be an object with at most 100 definitions"},
      {"field name with a digit first", "recipe", {{"1x", text}}, "Invalid custom field name"},
      {"field name with a space", "recipe", {{"a b", text}}, "Invalid custom field name"},
      {"field name of 65", "recipe", {{repeat("f", 65), text}}, "Invalid custom field name"},
      {"later field name", "recipe", {{"ok", text}, {"no way", text}}, "Invalid custom field name"},
      {"definition not an object", "recipe", {{"a", "string"}}, DEFINITIONS_MESSAGE},
      {"definition without type", "recipe", {{"a", {{"required", true}}}}, DEFINITIONS_MESSAGE},
      {"unknown type", "recipe", {{"a", {{"type", "date"}}}}, DEFINITIONS_MESSAGE},
      {"extra member",
       "recipe",
       {{"a", {{"type", "string"}, {"default", ""}}}},
       DEFINITIONS_MESSAGE},
      {"name before definition", "recipe", {{"a b", 5}}, "Invalid custom field name"},
      {"required not boolean",
       "recipe",
       {{"a", {{"type", "string"}, {"required", "yes"}}}},
       "required must be boolean"},
      {"description not text",
       "recipe",
       {{"a", {{"type", "string"}, {"description", 5}}}},
       "Field description must be text"},
      {"required before description",
       "recipe",
       {{"a", {{"type", "string"}, {"description", 5}, {"required", 1}}}},
       "required must be boolean"},
      {"empty enum",
       "recipe",
       {{"a", {{"type", "string"}, {"enum", Json::array()}}}},
       "enum must be a nonempty list"},
      {"enum not a list",
       "recipe",
       {{"a", {{"type", "string"}, {"enum", "a"}}}},
       "enum must be a nonempty list"},
      {"enum mixing types",
       "recipe",
       {{"a", {{"type", "integer"}, {"enum", {1, "2"}}}}},
       "Enum values must match the property type"},
      {"integer enum with a fraction",
       "recipe",
       {{"a", {{"type", "integer"}, {"enum", {1.5}}}}},
       "Enum values must match the property type"},
      {"number enum with a boolean",
       "recipe",
       {{"a", {{"type", "number"}, {"enum", {true}}}}},
       "Enum values must match the property type"},
      {"number enum with NaN",
       "recipe",
       {{"a", {{"type", "number"}, {"enum", {1, std::nan("")}}}}},
       "Enum values must be finite numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(store.schema_define(c.kind, c.fields), InvalidRequest, c.message);
  }
  // Kind and fields are valid here, so the blank actor alone causes the refusal; the null stands
  // for no revision.
  EXPECT_THROW_KIND(store.schema_define("recipe", Json::object(), nullptr, "  "), InvalidRequest,
                    "actor must be nonempty text, at most 200 characters");
  // Argument checks come before the revision check.
  EXPECT_THROW_KIND(store.schema_define("Recipe", Json::object(), STALE), InvalidRequest,
                    "kind must be a lowercase identifier");
  // None of the refused calls may leave a model file behind, not even one holding the defaults.
  EXPECT_FALSE(std::filesystem::exists(model_file()));
}

TEST_F(ModelTest, SchemaDefineCreatesAndChangesKinds) {
  const Json fields = {{"servings", {{"type", "integer"}, {"required", true}}},
                       {"course", {{"type", "string"}, {"enum", {"main", "dessert"}}}}};
  // A new kind needs no revision and starts at version 1, after the built-ins.
  Json schema = store.schema_define("recipe", fields, nullptr, " Ana ");
  // Copied out of the returned schema, which is the whole model and not just the new kind.
  Json recipe = schema["kinds"]["recipe"];
  EXPECT_EQ(schema["kinds"].begin().key(), "project");
  // The end iterator points past the last member, so std::prev gives the kind that was added last.
  EXPECT_EQ(std::prev(schema["kinds"].end()).key(), "recipe");
  std::vector<std::string> members;
  for (const auto& [key, value] : recipe.items()) members.push_back(key);
  // A kind that was defined by a call also records when and by whom; untouched built-in kinds have
  // just version and fields.
  EXPECT_EQ(members, (std::vector<std::string>{"version", "fields", "updated_at", "actor"}));
  EXPECT_EQ(recipe["version"], 1);
  EXPECT_EQ(recipe["fields"], fields);
  EXPECT_EQ(recipe["actor"], "Ana");
  EXPECT_EQ(schema, store.schema_get());
  EXPECT_EQ(schema["revision"], revision_of(without_revision(schema)));

  // The saved file is the model in the vault layout, private to the owner.
  EXPECT_EQ(read_bytes(model_file()), platform::json::vault(without_revision(schema)));
  struct stat info {};
  ASSERT_EQ(::stat(model_file().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: 0600 is read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A record of the new kind passes the metadata check.
  EXPECT_NO_THROW(store._validate_model_metadata(
      with(make_record("dinner", "recipe"), {{"properties", {{"servings", 4}}}})));

  // The same definitions, in any member order, change nothing and need no revision.
  const std::string bytes = read_bytes(model_file());
  // Members are swapped both among the fields and inside each definition, while the enum keeps its
  // order, since the order of a list is part of its value.
  const Json reordered = {{"course", {{"enum", {"main", "dessert"}}, {"type", "string"}}},
                          {"servings", {{"required", true}, {"type", "integer"}}}};
  // Equality with the earlier schema also covers version, updated_at and actor, so repeating a
  // definition does not even refresh the time or replace "Ana" by the default actor.
  EXPECT_EQ(store.schema_define("recipe", reordered), schema);
  EXPECT_EQ(store.schema_define("recipe", fields, schema["revision"]), schema);
  EXPECT_EQ(read_bytes(model_file()), bytes);

  // A change needs the current revision.
  Json changed = fields;
  // Adds an optional field, so the new definitions differ from the stored ones and the call counts
  // as a change.
  changed["notes"] = {{"type", "string"}, {"description", "free text"}};
  // Leaving the revision out and giving a wrong one raise the same exception with different
  // messages. A revision that is not text, such as 12, is treated as one that does not match, not
  // as a bad argument.
  EXPECT_THROW_KIND(store.schema_define("recipe", changed), RevisionConflict,
                    "Schema revision required when changing an existing kind");
  EXPECT_THROW_KIND(store.schema_define("recipe", changed, STALE), RevisionConflict,
                    "Schema changed; retrieve the current schema first");
  EXPECT_THROW_KIND(store.schema_define("recipe", changed, 12), RevisionConflict,
                    "Schema changed; retrieve the current schema first");
  EXPECT_EQ(read_bytes(model_file()), bytes);

  // With the current revision the change goes through: the version rises from 1 to 2, and the
  // actor becomes "local" because none was passed.
  Json next = store.schema_define("recipe", changed, schema["revision"]);
  EXPECT_EQ(next["kinds"]["recipe"]["version"], 2);
  EXPECT_EQ(next["kinds"]["recipe"]["fields"], changed);
  EXPECT_EQ(next["kinds"]["recipe"]["actor"], "local");
  EXPECT_NE(next["revision"], schema["revision"]);

  // A stale revision is refused even for a new kind.
  EXPECT_THROW_KIND(store.schema_define("drink", Json::object(), schema["revision"]),
                    RevisionConflict, "Schema changed; retrieve the current schema first");
}

TEST_F(ModelTest, UnchangedBuiltInKindWritesNothing) {
  // The definitions equal the built-in ones, so this is no change: no revision is needed, and the
  // kind gains neither a time nor an actor.
  Json schema = store.schema_define("person", Json::object());
  EXPECT_EQ(schema["kinds"]["person"], (Json{{"version", 1}, {"fields", Json::object()}}));
  EXPECT_EQ(schema, store.schema_get());
  EXPECT_FALSE(std::filesystem::exists(model_file()));

  // An actual change to a built-in kind follows the same rule as for a custom kind and needs a
  // revision. The one passed here belongs to the defaults, which were never saved; this call
  // writes the file for the first time.
  Json changed =
      store.schema_define("person", {{"nickname", {{"type", "string"}}}}, schema["revision"]);
  EXPECT_EQ(changed["kinds"]["person"]["version"], 2);
  EXPECT_TRUE(std::filesystem::exists(model_file()));
}

TEST_F(ModelTest, SchemaChangeMustHoldForExistingRecords) {
  store.collection_create("Anything");  // so that the model file exists
  // This record has an empty properties object and the archived one below has no such member. Both
  // are refused for the missing owner, so absent properties count as empty.
  put("records", "live", "idea", {{"properties", Json::object()}});
  put("archive", "old", "project");
  // The kind topic defines no fields at this point, so the record already breaks its schema; it
  // serves to test definitions that do not fit what is stored.
  put("records", "typed", "topic", {{"properties", {{"size", "large"}}}});
  // Records of other kinds are not looked at.
  put("records", "unrelated", "event");

  const std::string bytes = read_bytes(model_file());
  // Read once and used for the whole loop: a refused change leaves the model as it was, so the
  // revision stays current until the first call that succeeds.
  const Json revision = store.schema_get()["revision"];
  const Json required = {{"owner", {{"type", "string"}, {"required", true}}}};
  struct Case {
    std::string kind;
    Json fields;
    std::string message;
  };
  // The two topic cases fail differently on the same stored value "large": the first defines size
  // as an integer, the second defines just weight and so leaves size unknown.
  const std::vector<Case> cases = {
      {"idea", required, "Required property: owner"},     // live record
      {"project", required, "Required property: owner"},  // archived record
      {"topic", {{"size", {{"type", "integer"}}}}, "Wrong property type: size"},
      {"topic", {{"weight", {{"type", "number"}}}}, "Unknown property: size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.message);
    EXPECT_THROW_KIND(store.schema_define(c.kind, c.fields, revision), InvalidRequest, c.message);
    EXPECT_EQ(read_bytes(model_file()), bytes);
  }
  // An optional property passes, and so does the same requirement on a kind without records.
  EXPECT_NO_THROW(store.schema_define("idea", {{"owner", {{"type", "string"}}}}, revision));
  // The accepted change to idea has replaced the revision, so the current one is fetched again;
  // the earlier value would raise a conflict.
  EXPECT_NO_THROW(store.schema_define("decision", required, store.schema_get()["revision"]));
}

TEST_F(ModelTest, CollectionsAreFoundByFoldedName) {
  // The three arguments are treated differently: name and actor are trimmed, the description keeps
  // its spaces.
  Json kitchen = store.collection_create("  Straße Notes ", "  kept as given ", " Ana ");
  std::vector<std::string> members;
  for (const auto& [key, value] : kitchen.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"id", "name", "description", "created_at", "actor"}));
  EXPECT_TRUE(
      std::regex_match(kitchen["id"].get<std::string>(), std::regex("collection-[0-9a-f]{32}")));
  EXPECT_EQ(kitchen["name"], "Straße Notes");
  EXPECT_EQ(kitchen["description"], "  kept as given ");
  EXPECT_EQ(kitchen["actor"], "Ana");
  EXPECT_EQ(store.collections_list(), Json::array({kitchen}));

  // Full case folding and surrounding spaces find the existing collection; nothing is written.
  const std::string bytes = read_bytes(model_file());
  // Under full case folding "ß" becomes "ss", so "Straße Notes" and "STRASSE NOTES" both fold to
  // "strasse notes". Plain lowercasing would keep them apart and create a second collection.
  for (const char* name : {"STRASSE NOTES", "straße notes", "\tstrasse notes  "}) {
    SCOPED_TRACE(name);
    // The stored collection comes back whole: the other description passed here is ignored and
    // does not update it.
    EXPECT_EQ(store.collection_create(name, "other description"), kitchen);
  }
  EXPECT_EQ(read_bytes(model_file()), bytes);

  // Folding is case folding only: inner spaces still tell names apart.
  Json spaced = store.collection_create("Straße  Notes");
  // The new name has two spaces between its words, so it counts as different and gets its own ID.
  // The list keeps the order of creation.
  EXPECT_NE(spaced["id"], kitchen["id"]);
  EXPECT_EQ(store.collections_list(), Json::array({kitchen, spaced}));
  EXPECT_EQ(store.schema_get()["collections"], store.collections_list());

  const std::string message = "Collection name required; description must be text";
  // As with actors, length is measured before trimming: a space and 200 letters make 201
  // characters and are refused, while the 200 letters alone pass below. A null description is
  // refused; leaving it out is not.
  const std::vector<std::pair<Json, Json>> refused = {
      {"", ""},      {" \n ", ""},           {5, ""},
      {nullptr, ""}, {repeat("n", 201), ""}, {" " + repeat("n", 200), ""},
      {"Name", 5},   {"Name", nullptr},
  };
  for (const auto& [name, description] : refused) {
    SCOPED_TRACE(platform::json::line(name).substr(0, 30));
    EXPECT_THROW_KIND(store.collection_create(name, description), InvalidRequest, message);
  }
  EXPECT_NO_THROW(store.collection_create(repeat("n", 200)));
  // The name is valid and new, so the refusal comes from the empty actor. Leaving the argument out
  // would use the default instead.
  EXPECT_THROW_KIND(store.collection_create("Garden", "", ""), InvalidRequest,
                    "actor must be nonempty text, at most 200 characters");
}

TEST_F(ModelTest, AFailedSaveLeavesTheModelFileWhole) {
  Json first = store.collection_create("First");
  const std::string bytes = read_bytes(model_file());
  // Make each file operation of the save fail in turn, until one save gets through.
  bool saved = false;
  int failures = 0;
  // Fails the first operation, then the second, and so on, until n exceeds the number of
  // operations in a call and it completes. The bound of 50 keeps the loop finite if that never
  // happens; the assertion after it then fails.
  for (std::uint64_t n = 1; n <= 50 && !saved; ++n) {
    SCOPED_TRACE(n);
    // Armed just before the call, so that the count starts with the operations of this save.
    platform::fs::fault::fail_at(n);
    try {
      // If a failure came after the rename, "Second" is already in the file, and the next call
      // finds it by name instead of adding it again. The final count is therefore two on either
      // path.
      store.collection_create("Second");
      saved = true;
    } catch (const Failure&) {
      ++failures;
      // Old or new, never a mixture: a failure after the rename (syncing the folder) leaves the
      // complete new file.
      std::string now_bytes = read_bytes(model_file());
      // The saved bytes hold just "First". Different bytes must therefore parse as a complete
      // model with both collections; a file cut short would fail here.
      if (now_bytes != bytes) {
        EXPECT_EQ(platform::json::parse(now_bytes)["collections"].size(), 2u) << now_bytes;
      }
    }
    // Clears the fault before the directory is listed and the next round begins, so that a fault
    // left over from this round cannot fail a later step.
    platform::fs::fault::reset();
    // A save goes through a temporary file, and a failed one has to remove it again, whichever
    // operation failed.
    for (const auto& name : testing::entries(store.root())) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
  ASSERT_TRUE(saved);
  EXPECT_GE(failures, 3);  // at least the temporary's open, write and rename
  Json collections = store.collections_list();
  ASSERT_EQ(collections.size(), 2u);
  // The collection from before the failures must be unchanged, with the same ID and creation time.
  EXPECT_EQ(collections[0], first);
  EXPECT_EQ(collections[1]["name"], "Second");
}

TEST_F(ModelTest, RelationTypes) {
  // A built-in name is already there: nothing is written.
  Json schema = store.relation_type_define("knows");
  EXPECT_EQ(schema, store.schema_get());
  EXPECT_FALSE(std::filesystem::exists(model_file()));

  // The revision is optional when a relation type is added, but it is checked when given; here it
  // is the revision of the defaults.
  Json added = store.relation_type_define("mentors", schema["revision"]);
  EXPECT_EQ(added["relation_types"].size(), RELATIONS.size() + 1);
  EXPECT_EQ(added["relation_types"].back(), "mentors");
  EXPECT_EQ(added, store.schema_get());
  const std::string bytes = read_bytes(model_file());
  // Needs no revision although the model has changed since, because a name that is already there
  // is not a change.
  EXPECT_EQ(store.relation_type_define("mentors"), added);
  EXPECT_EQ(read_bytes(model_file()), bytes);

  // The revision from before "mentors" was added is stale by now, so even a new name is refused.
  // The message is shorter than the one schema_define gives.
  EXPECT_THROW_KIND(store.relation_type_define("advises", schema["revision"]), RevisionConflict,
                    "Schema changed");
  for (const Json& name :
       {Json("Mentors"), Json(""), Json("a b"), Json(repeat("r", 65)), Json(3)}) {
    SCOPED_TRACE(platform::json::line(name));
    EXPECT_THROW_KIND(store.relation_type_define(name), InvalidRequest,
                      "Invalid relationship type");
  }
  EXPECT_EQ(read_bytes(model_file()), bytes);
}

TEST_F(ModelTest, ModelFileWithOnlyCustomRelationTypes) {
  Json file = default_model();
  // Leaves out most built-in names, repeats "mentors" and includes the built-in "knows". The list
  // read back starts with the built-ins, then adds each custom name at its first appearance,
  // giving "mentors" and "advises" once each.
  file["relation_types"] = {"mentors", "knows", "mentors", "advises"};
  write_bytes(model_file(), platform::json::vault(file));
  std::vector<std::string> expected(RELATIONS.begin(), RELATIONS.end());
  expected.push_back("mentors");
  expected.push_back("advises");
  EXPECT_EQ(store.schema_get()["relation_types"], Json(expected));
  // The relations below need an existing target, or they would be refused for that and not for
  // their type.
  put("records", "b", "idea");
  // One type comes from the built-ins although the file does not name it, the other from the file;
  // the metadata check must use the merged list, just as schema_get does.
  for (const std::string type : {"part_of", "advises"}) {
    SCOPED_TRACE(type);
    Json relation = {{"id", "r1"}, {"type", type}, {"target", "b"}};
    EXPECT_NO_THROW(store._validate_model_metadata(
        with(make_record("a", "idea"), {{"relations", Json::array({relation})}})));
  }
}

TEST_F(ModelTest, ModelFileKindsAreTakenAsTheyStand) {
  Json file = default_model();
  // Unlike relation types, kinds are not merged with the built-ins: a file without "person" makes
  // that kind unknown, and records of it are refused.
  file["kinds"].erase("person");
  write_bytes(model_file(), platform::json::vault(file));
  EXPECT_FALSE(store.schema_get()["kinds"].contains("person"));
  EXPECT_THROW_KIND(store._validate_model_metadata(make_record("p", "person")), InvalidRequest,
                    "Unknown kind; define its schema first");
}

TEST_F(ModelTest, RefusesAnUnreadableModelFile) {
  Json version_two = default_model();
  version_two["schema_version"] = 2;
  Json no_version = default_model();
  no_version.erase("schema_version");
  Json no_relations = default_model();
  no_relations.erase("relation_types");
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Anything that parses but has no schema_version of 1 gets the version message, even a plain
  // list. The byte 0xFF cannot occur in UTF-8, so that text is refused as invalid JSON although
  // its structure is right.
  const std::vector<Case> cases = {
      {"version 2", platform::json::vault(version_two),
       "Unsupported model version; explicit migration required"},
      {"no version", platform::json::vault(no_version),
       "Unsupported model version; explicit migration required"},
      {"a list", "[]", "Unsupported model version; explicit migration required"},
      {"not JSON", "{\"schema_version\": 1,", "Model configuration is not valid JSON"},
      {"not UTF-8", "{\"schema_version\": 1, \"x\": \"\xff\"}",
       "Model configuration is not valid JSON"},
      {"no relation types", platform::json::vault(no_relations),
       "Model configuration requires a list of relation types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(model_file(), c.text);
    EXPECT_THROW_KIND(store.schema_get(), InvalidRequest, c.message);
    // A call that would write has to refuse as well. Falling back to the defaults here would
    // replace a file that the store could not read, and its content would be lost; the byte
    // comparison below guards against this.
    EXPECT_THROW_KIND(store.collection_create("Kitchen"), InvalidRequest, c.message);
    EXPECT_THROW_KIND(store._validate_model_metadata(make_record("a", "idea")), InvalidRequest,
                      c.message);
    EXPECT_EQ(read_bytes(model_file()), c.text);
  }
}

TEST_F(ModelTest, RefusesALinkedModelFile) {
  TempDir elsewhere;
  // The target holds a valid model, so the refusal can only come from the file being a link and
  // not from its content.
  const std::string text = platform::json::vault(default_model());
  write_bytes(elsewhere / "model.json", text);
  std::filesystem::create_symlink(elsewhere / "model.json", model_file());
  const std::string message = "Unsafe model configuration";
  // Reading, defining and validating are each tried, since each needs the model and must reject
  // the link in the same way.
  EXPECT_THROW_KIND(store.schema_get(), InvalidRequest, message);
  EXPECT_THROW_KIND(store.collections_list(), InvalidRequest, message);
  EXPECT_THROW_KIND(store.schema_define("recipe", Json::object()), InvalidRequest, message);
  EXPECT_THROW_KIND(store.relation_type_define("mentors"), InvalidRequest, message);
  EXPECT_THROW_KIND(store._validate_model_metadata(make_record("a", "idea")), InvalidRequest,
                    message);
  // The link must still be a link and its target unchanged: a save could otherwise replace the one
  // or write through it into a folder outside the store.
  EXPECT_TRUE(std::filesystem::is_symlink(model_file()));
  EXPECT_EQ(read_bytes(elsewhere / "model.json"), text);
}

TEST_F(ModelTest, EvidenceDates) {
  // Dates are checked against the calendar and the clock: February 2024 has 29 days, so the 30th
  // is refused, as is hour 25. Seconds and offset may be left out, and a space may stand for the
  // T. The whole text must parse, so "Zjunk" fails, and an empty string is refused rather than
  // treated as absent.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024-05-01", true},
      {"2024-05-01T10:00:00Z", true},
      {"2024-05-01T10:00:00+03:30", true},
      {"2024-05-01 10:00", true},
      {"2024-05-01T10:00:00.123456Z", true},
      {"yesterday", false},
      {"", false},
      {"2024-02-30", false},
      {"2024-05-01T25:00:00", false},
      {"2024-05-01T10:00:00Zjunk", false},
  };
  for (const auto& [date, accepted] : cases) {
    // Both fields follow the same rule, and the message has to name the one that was wrong.
    for (const std::string field : {"observed_at", "published_at"}) {
      SCOPED_TRACE(field + " " + date);
      // The source is required in every item; without it the check would stop there and never
      // reach the date.
      Json item = {{"source", "s"}};
      item[field] = date;
      Json record = with(make_record("a", "idea"), {{"evidence", Json::array({item})}});
      if (accepted)
        EXPECT_NO_THROW(store._validate_model_metadata(record));
      else
        EXPECT_THROW_KIND(store._validate_model_metadata(record), InvalidRequest,
                          "Evidence " + field + " must be an ISO date or timestamp");
    }
  }
}

}  // namespace
}  // namespace tessalin
