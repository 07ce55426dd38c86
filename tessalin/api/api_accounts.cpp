/*
 * Connects the two profile tools to the API's Accounts. The handlers hold the API by reference, so
 * it must outlive them; an update without source or actor is recorded as "user:profile-editor" and
 * "local".
 */
#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api_internal.hpp"

namespace tessalin {

void add_accounts_tools(API& api, Handlers& handlers) {
  handlers["user_profile_get"] = [&api](const Json&) { return api.accounts->user_profile_get(); };
  handlers["user_profile_update"] = [&api](const Json& arguments) {
    return api.accounts->user_profile_update(
        arg(arguments, "revision"), arg(arguments, "display_name"), arg(arguments, "contact"),
        arg(arguments, "details"), arg(arguments, "notes"),
        arg(arguments, "source", "user:profile-editor"), arg(arguments, "actor", "local"));
  };
}

}  // namespace tessalin
