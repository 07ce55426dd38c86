/*
 * Connects the people and photo tools to one Contacts service by unpacking each arguments object
 * into positional parameters. API::call has already validated the object, so the handlers check
 * nothing themselves and pass the service's result or failure straight on. The defaults given here
 * apply only to absent arguments: one present as null reaches the service as null.
 */
#include <memory>

#include "tessalin/api/api_internal.hpp"
#include "tessalin/contacts/contacts.hpp"

namespace tessalin {

// People and photos. The service is made once per API and shared by its handlers, so that a
// contacts_list cursor goes on in the same service that issued it.
void add_contacts_tools(API& api, Handlers& handlers) {
  // Each handler captures its own shared pointer, so the service lives as long as the last
  // handler, after this function has returned.
  auto contacts = std::make_shared<Contacts>(api.store);
  handlers["contact_create"] = [contacts](const Json& arguments) {
    return contacts->contact_create(
        arg(arguments, "title"), arg(arguments, "contact", Json::object()),
        arg(arguments, "body", ""), arg(arguments, "source", "local:contacts"),
        arg(arguments, "collection"), arg(arguments, "tags"), arg(arguments, "actor", "local"));
  };
  handlers["contact_update"] = [contacts](const Json& arguments) {
    return contacts->contact_update(arg(arguments, "identifier"), arg(arguments, "revision"),
                                    arg(arguments, "contact"), arg(arguments, "title"),
                                    arg(arguments, "actor", "local"));
  };
  // Without arguments this asks for up to 20 entries with an empty query.
  handlers["contacts_list"] = [contacts](const Json& arguments) {
    return contacts->contacts_list(arg(arguments, "query", ""), arg(arguments, "limit", 20),
                                   arg(arguments, "cursor"), arg(arguments, "collection"));
  };
  // In a tenant request a relative path has already been placed under the tenant's exchange folder
  // by API::call before it arrives here.
  handlers["photo_add"] = [contacts](const Json& arguments) {
    return contacts->photo_add(arg(arguments, "identifier"), arg(arguments, "revision"),
                               arg(arguments, "path"), arg(arguments, "data_base64"),
                               arg(arguments, "name"), arg(arguments, "source", ""),
                               arg(arguments, "license", ""));
  };
  handlers["photos_list"] = [contacts](const Json& arguments) {
    return contacts->photos_list(arg(arguments, "identifier"));
  };
  handlers["photo_set_profile"] = [contacts](const Json& arguments) {
    return contacts->photo_set_profile(arg(arguments, "identifier"), arg(arguments, "revision"),
                                       arg(arguments, "attachment_id"),
                                       arg(arguments, "actor", "local"));
  };
  // Unlike photo_set_profile, this passes on no actor.
  handlers["photo_remove"] = [contacts](const Json& arguments) {
    return contacts->photo_remove(arg(arguments, "identifier"), arg(arguments, "revision"),
                                  arg(arguments, "attachment_id"));
  };
}

}  // namespace tessalin
