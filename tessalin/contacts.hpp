#pragma once
// People: the contact details a person node carries in its `contact` field.
//
// validate_contact is a pure check of the shape of a contact object; it touches no vault. The store
// runs it on every record it writes, and the people operations run it on their own input.

#include "tessalin/platform/json.hpp"

namespace tessalin {

// Accepts an object holding any of `emails`, `phones` (lists of at most 20 short texts in e-mail
// or phone form) and `company`, `role`, `website`, `address` (texts of at most 1000 characters; a
// non-empty website must be an http(s) URL with a host and no user name or password). An empty
// object is valid. Throws InvalidRequest with the first broken rule's message.
void validate_contact(const Json& contact);

}  // namespace tessalin
