// The request context of one vault and the ending of the owner's secrets.

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/contacts/contacts.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/index.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_chat.hpp"

namespace tessalin {

RequestContext::RequestContext(Store& store, std::shared_ptr<API> api)
    : store(store), api(std::move(api)), accounts(*this->api->accounts) {}

std::shared_ptr<RequestContext> create_context(Store& store, bool warm) {
  auto context = std::make_shared<RequestContext>(store, std::make_shared<API>(store, warm));
  context->contacts = std::make_shared<Contacts>(store);
  context->index = std::make_shared<Index>(store);
  add_chat(*context);
  context->secure = std::make_shared<SecureVault>(store);
  return context;
}

void end_secrets(RequestContext& context) {
  if (context.secure) context.secure->lock();
  if (context.chat_hooks.forget) context.chat_hooks.forget();
}

}  // namespace tessalin
