// The request context of one vault and the ending of the owner's secrets.

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/contacts/contacts.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/index.hpp"
#include "tessalin/web/web.hpp"
#include "tessalin/web/web_chat.hpp"

namespace tessalin {

namespace {

// The credential vault's idle period: five minutes, or fewer when TSL_SECURE_IDLE_SECONDS names a
// whole number of seconds from 1 to 299. Tests shorten it this way; nothing can lengthen it.
SecureVaultOptions _secure_options() {
  SecureVaultOptions options;
  const char* text = std::getenv("TSL_SECURE_IDLE_SECONDS");
  if (text == nullptr) return options;
  int seconds = 0;
  const char* last = text + std::strlen(text);
  const auto [end, error] = std::from_chars(text, last, seconds);
  const bool whole = error == std::errc() && end == last;
  if (whole && seconds >= 1 && std::chrono::seconds(seconds) < options.idle)
    options.idle = std::chrono::seconds(seconds);
  return options;
}

}  // namespace

RequestContext::RequestContext(Store& store, std::shared_ptr<API> api)
    : store(store), api(std::move(api)), accounts(*this->api->accounts) {}

std::shared_ptr<RequestContext> create_context(Store& store, bool warm) {
  auto context = std::make_shared<RequestContext>(store, std::make_shared<API>(store, warm));
  context->contacts = std::make_shared<Contacts>(store);
  context->index = std::make_shared<Index>(store);
  add_chat(*context);
  context->secure = std::make_shared<SecureVault>(store, _secure_options());
  return context;
}

void end_secrets(RequestContext& context) {
  if (context.secure) context.secure->lock();
  if (context.chat_hooks.forget) context.chat_hooks.forget();
}

}  // namespace tessalin
