/*
 * Checks contact and profile JSON, throwing at the first broken rule and returning nothing when
 * the data passes. Both validators refuse unknown keys before looking at a value, so the later
 * steps meet known members only. Contact lists go through two stages, first the type and size of
 * all entries and then the form of each; the single texts follow, and the website's URL form comes
 * last. The e-mail and phone forms are judged on decoded code points, not bytes, and no state is
 * kept between calls.
 */
#include "tessalin/store/contact_checks.hpp"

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

namespace tessalin {

namespace text = platform::text;

namespace {

constexpr std::array<std::string_view, 6> CONTACT_MEMBERS = {"role",    "emails",  "phones",
                                                             "address", "company", "website"};
// The message in check_list spells this number out, so the two must change together.
constexpr std::size_t MAX_ENTRIES = 20;
constexpr std::size_t MAX_ENTRY = 254;
constexpr std::size_t MIN_PHONE = 3;
constexpr std::size_t MAX_PHONE = 64;
constexpr std::size_t MAX_CONTACT_TEXT = 1000;

std::vector<char32_t> code_points(std::string_view value) {
  std::vector<char32_t> out;
  // The decoder moves pos past each code point it returns, which is what ends the loop.
  std::size_t pos = 0;
  while (pos < value.size()) out.push_back(text::next_code_point(value, pos));
  return out;
}

// With the default empty `allowed`, tab and line feed are refused too.
bool has_control(std::string_view value, std::u32string_view allowed = {}) {
  for (char32_t c : code_points(value)) {
    if (c < 0x20 && allowed.find(c) == std::u32string_view::npos) return true;
  }
  return false;
}

// An entry of `emails` or `phones` before its form is looked at.
bool short_entry(const Json& entry) {
  // The type test comes first because get_ref needs a string.
  if (!entry.is_string()) return false;
  const auto& value = entry.get_ref<const std::string&>();
  return !text::is_blank(value) && text::length(value) <= MAX_ENTRY && !has_control(value);
}

// local@domain.ending: no white space, exactly one "@" with something before it, and after it a
// "." with at least one character on each side.
bool email_form(std::string_view value) {
  auto points = code_points(value);
  if (std::any_of(points.begin(), points.end(), text::is_space) ||
      std::count(points.begin(), points.end(), U'@') != 1)
    return false;
  auto at = std::find(points.begin(), points.end(), U'@');
  // Four code points from the "@" on are the least that fit, as in "@b.c"; this also keeps at + 2
  // within range below.
  if (at == points.begin() || points.end() - at < 4) return false;
  return std::find(at + 2, points.end() - 1, U'.') != points.end() - 1;
}

// Accepts ASCII, Arabic-Indic and extended Arabic-Indic digits; the letters allow extensions such
// as "ext 12" or "x12". Order is not checked.
bool phone_character(char32_t c) {
  static constexpr std::u32string_view OTHERS = U"+ ()-.#etxETX";
  return (c >= U'0' && c <= U'9') || (c >= 0x06F0 && c <= 0x06F9) || (c >= 0x0660 && c <= 0x0669) ||
         OTHERS.find(c) != std::u32string_view::npos;
}

bool phone_form(std::string_view value) {
  auto points = code_points(value);
  // Tighter than the list's own limit: a 100-character entry gets past short_entry and is refused
  // here with the form message.
  return points.size() >= MIN_PHONE && points.size() <= MAX_PHONE &&
         std::all_of(points.begin(), points.end(), phone_character);
}

void check_list(const Json& contact, const char* name, bool (*form)(std::string_view),
                const char* form_message) {
  auto found = contact.find(name);
  if (found == contact.end()) return;
  const Json& list = *found;
  // Every entry is proved to be a string before `form` reads any, so a wrong type anywhere in the
  // list is reported ahead of a malformed entry.
  if (!list.is_array() || list.size() > MAX_ENTRIES ||
      !std::all_of(list.begin(), list.end(), short_entry))
    throw InvalidRequest(std::string(name) + " must contain at most 20 nonempty text values");
  for (const auto& entry : list) {
    if (!form(entry.get_ref<const std::string&>())) throw InvalidRequest(form_message);
  }
}

bool http_url(std::string_view website) {
  auto parsed = boost::urls::parse_uri(website);
  if (!parsed) return false;
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The authority test refuses "http:path", which parses as a URI but names no host.
  return (scheme == "http" || scheme == "https") && parsed->has_authority() &&
         !parsed->encoded_host().empty() && !parsed->has_userinfo();
}

constexpr std::size_t MAX_LIST_ITEMS = 40;
constexpr std::size_t MAX_LIST_ITEM = 500;
constexpr std::size_t MAX_PROFILE_TEXT = 8000;

bool profile_field(const std::string& key) {
  return std::find(PROFILE_FIELDS.begin(), PROFILE_FIELDS.end(), key) != PROFILE_FIELDS.end();
}

// Sets no minimum, so empty text passes.
bool bounded_text(const Json& value, std::size_t limit) {
  return value.is_string() && text::length(value.get_ref<const std::string&>()) <= limit;
}

}  // namespace

void validate_contact(const Json& contact) {
  if (!contact.is_object())
    throw InvalidRequest("Contact supports emails, phones, company, role, website and address");
  for (const auto& [key, value] : contact.items()) {
    if (std::find(CONTACT_MEMBERS.begin(), CONTACT_MEMBERS.end(), key) == CONTACT_MEMBERS.end())
      throw InvalidRequest("Contact supports emails, phones, company, role, website and address");
  }
  check_list(contact, "emails", email_form, "Use valid email addresses");
  check_list(contact, "phones", phone_form, "Use a phone number, optionally with an extension");
  for (const char* name : {"company", "role", "website", "address"}) {
    auto found = contact.find(name);
    if (found == contact.end()) continue;
    // Line feed and tab are allowed here, unlike in list entries, so an address can span lines; a
    // carriage return is still refused.
    if (!found->is_string() ||
        text::length(found->get_ref<const std::string&>()) > MAX_CONTACT_TEXT ||
        has_control(found->get_ref<const std::string&>(), U"\n\t"))
      throw InvalidRequest(std::string("Invalid contact ") + name);
  }
  auto website = contact.find("website");
  // The loop above has already proved the website to be a string. An empty one skips the URL
  // check.
  if (website != contact.end() && !website->get_ref<const std::string&>().empty() &&
      !http_url(website->get_ref<const std::string&>()))
    throw InvalidRequest("Website must be an HTTP(S) URL without embedded credentials");
}

void validate_profile(const Json& value) {
  if (!value.is_object()) throw InvalidRequest("Unsupported profile fields");
  // A separate pass, so {"goals": 5, "other": 1} is refused for the unknown key, whatever the
  // member order.
  for (const auto& [key, member] : value.items()) {
    if (!profile_field(key)) throw InvalidRequest("Unsupported profile fields");
  }
  for (const auto& [key, member] : value.items()) {
    if (key == "interests" || key == "goals") {
      bool bounded = member.is_array() && member.size() <= MAX_LIST_ITEMS &&
                     std::all_of(member.begin(), member.end(), [](const Json& item) {
                       return bounded_text(item, MAX_LIST_ITEM);
                     });
      if (!bounded) throw InvalidRequest("Interests and goals must be bounded text lists");
    } else if (!bounded_text(member, MAX_PROFILE_TEXT)) {
      throw InvalidRequest("Profile fields must be bounded text");
    }
  }
}

}  // namespace tessalin
