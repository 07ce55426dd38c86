#include "tessalin/contacts/contacts.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace text = platform::text;


namespace {

void _photo_renders(std::string_view content) { photo_thumbnail(content, 128, "cover"); }

// A photo attached through the file layer must render as a thumbnail. Registered as the program
// starts, so that every file service of a program built with the people service has it.
const bool PHOTO_CHECK_REGISTERED = (set_photo_check(&_photo_renders), true);

}  // namespace

Contacts::Contacts(Store& store) : store(store), files(store), retrieval(store) {}

Json Contacts::contact_create(const Json& title, const Json& contact, const Json& body,
                              const Json& source, const Json& collection, const Json& tags,
                              const Json& actor) {
  validate_contact(contact);
  if (!body.is_string()) throw InvalidRequest("Contact notes must be text");
  return store.ingest(title, body, source, "person", tags, nullptr, "reported", collection, nullptr,
                      "active", nullptr, nullptr, actor, contact);
}

Json Contacts::contact_update(const Json& identifier, const Json& revision, const Json& contact,
                              const Json& title, const Json& actor) {
  const Json record = store.read(identifier);
  if (record.value("kind", Json()) != "person")
    throw InvalidRequest("Contact details belong to person nodes");
  const Json details = contact.is_null() ? record.value("contact", Json::object()) : contact;
  validate_contact(details.is_null() ? Json::object() : details);
  const Json name = title.is_null() ? record["title"] : title;
  // Notes that only repeat the name stay in step with it; anything else is the owner's text.
  const Json body = record["body"] == record["title"] ? name : record["body"];
  Json change = Json::object();
  change["contact"] = details.is_null() ? Json::object() : details;
  change["updated_by"] = Store::_actor(actor);
  return store.update(identifier, revision, name, body, change);
}

Json Contacts::contacts_list(const Json& query, const Json& limit, const Json& cursor,
                             const Json& collection) {
  Json filters = Json::object();
  filters["kind"] = "person";
  if (!collection.is_null()) filters["collection"] = collection;
  const Json fields = Json::array(
      {"id", "title", "kind", "contact", "profile_image", "collection", "tags", "revision"});
  return retrieval.search(query, limit, cursor, filters, "title", fields);
}

}  // namespace tessalin
