#include "tessalin/contacts/contacts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

const std::string UNSUPPORTED =
    "Contact supports emails, phones, company, role, website and address";
const std::string EMAILS = "emails must contain at most 20 nonempty text values";
const std::string PHONES = "phones must contain at most 20 nonempty text values";
const std::string BAD_EMAIL = "Use valid email addresses";
const std::string BAD_PHONE = "Use a phone number, optionally with an extension";
const std::string BAD_WEBSITE = "Website must be an HTTP(S) URL without embedded credentials";

std::string repeat(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

Json list(std::size_t count, const std::string& value) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back(value);
  return out;
}

Json one(const std::string& key, const Json& value) {
  Json contact = Json::object();
  contact[key] = value;
  return contact;
}

TEST(ValidateContact, AcceptsWellFormedContacts) {
  std::vector<std::pair<std::string, Json>> cases = {
      {"empty", Json::object()},
      {"empty lists and texts",
       Json{{"emails", Json::array()}, {"phones", Json::array()}, {"website", ""}, {"role", ""}}},
      {"twenty emails", one("emails", list(20, "a@b.co"))},
      {"email of 254", one("emails", Json::array({repeat("a", 248) + "@b.com"}))},
      {"unicode email", one("emails", Json::array({"مریم@مثال.ایران"}))},
      {"dotted domain", one("emails", Json::array({"first.last@mail.example.org"}))},
      {"persian digits with ext", one("phones", Json::array({"+۹۸ ۹۱۲ ۳۴۵ ۶۷۸۹ ext 12"}))},
      {"arabic-indic digits", one("phones", Json::array({"٠١٢٣٤٥٦٧٨٩"}))},
      {"punctuation and x", one("phones", Json::array({"(030) 123-45.67 #8 X9"}))},
      {"three characters", one("phones", Json::array({"112"}))},
      {"sixty-four characters", one("phones", Json::array({repeat("1", 64)}))},
      {"company with line feed and tab", one("company", "Acme\n\tLabs")},
      {"address of 1000", one("address", repeat("ö", 1000))},
      {"https in capitals", one("website", "HTTPS://Example.COM/about")},
      {"http with port and query", one("website", "http://example.com:8080/a?b=c#d")},
      {"ip literal", one("website", "http://[::1]/")},
  };
  for (const auto& [name, contact] : cases) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(validate_contact(contact));
  }
}

TEST(ValidateContact, RefusesWithTheFirstBrokenRule) {
  struct Case {
    std::string name;
    Json contact;
    std::string message;
  };
  std::vector<Case> cases = {
      {"not an object", Json::array(), UNSUPPORTED},
      {"fax number", Json{{"emails", Json::array()}, {"fax", "+1 555"}}, UNSUPPORTED},
      // Members are all checked before any value.
      {"unknown after a bad email", Json{{"emails", 5}, {"fax", "1"}}, UNSUPPORTED},

      {"21 emails", one("emails", list(21, "a@b.co")), EMAILS},
      {"emails as text", one("emails", "a@b.co"), EMAILS},
      {"blank email", one("emails", Json::array({"a@b.co", "  "})), EMAILS},
      {"email not text", one("emails", Json::array({7})), EMAILS},
      {"email of 255", one("emails", Json::array({repeat("a", 249) + "@b.com"})), EMAILS},
      {"email with a tab", one("emails", Json::array({"a\t@b.co"})), EMAILS},
      {"email without a dot after @", one("emails", Json::array({"me@localhost"})), BAD_EMAIL},
      {"email with a space", one("emails", Json::array({"my name@example.com"})), BAD_EMAIL},
      {"email with no-break space", one("emails", Json::array({"me@exa\u00a0mple.com"})),
       BAD_EMAIL},
      {"email with two @", one("emails", Json::array({"a@b@example.com"})), BAD_EMAIL},
      {"email without local part", one("emails", Json::array({"@example.com"})), BAD_EMAIL},
      {"dot right after @", one("emails", Json::array({"me@.com"})), BAD_EMAIL},
      {"dot at the end", one("emails", Json::array({"me@example."})), BAD_EMAIL},
      // Every email entry's shape is checked before the form of any of them.
      {"shape before form", one("emails", Json::array({"bad", 1})), EMAILS},
      // The whole of emails goes before phones.
      {"bad email and bad phone",
       Json{{"phones", Json::array({"12"})}, {"emails", Json::array({"nobody"})}}, BAD_EMAIL},

      {"21 phones", one("phones", list(21, "123")), PHONES},
      {"phone with line feed", one("phones", Json::array({"123\n4"})), PHONES},
      {"phone of two", one("phones", Json::array({"12"})), BAD_PHONE},
      {"phone of 65", one("phones", Json::array({repeat("1", 65)})), BAD_PHONE},
      {"phone with letters", one("phones", Json::array({"call 123"})), BAD_PHONE},
      {"phone with slash", one("phones", Json::array({"030/1234"})), BAD_PHONE},

      {"company with carriage return", one("company", "Acme\rLabs"), "Invalid contact company"},
      {"role not text", one("role", 3), "Invalid contact role"},
      {"address of 1001", one("address", repeat("a", 1001)), "Invalid contact address"},
      {"website null", one("website", nullptr), "Invalid contact website"},
      // company, role, website, address: in that order, whatever the object's order.
      {"text order", Json{{"address", 1}, {"role", 1}}, "Invalid contact role"},
      {"text check before url", Json{{"website", "ftp://x"}, {"company", 1}},
       "Invalid contact company"},

      {"ftp website", one("website", "ftp://example.com"), BAD_WEBSITE},
      {"user and password", one("website", "https://user:secret@example.com/"), BAD_WEBSITE},
      {"user only", one("website", "https://user@example.com/"), BAD_WEBSITE},
      {"no scheme", one("website", "example.com"), BAD_WEBSITE},
      {"no host", one("website", "http:///path"), BAD_WEBSITE},
      {"no authority", one("website", "https:example.com"), BAD_WEBSITE},
      {"javascript", one("website", "javascript:alert(1)"), BAD_WEBSITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(validate_contact(c.contact), InvalidRequest, c.message);
  }
}

const std::string CHANGED_ON_DISK = "This note changed on disk. Your draft has been kept.";

class People : public ::testing::Test {
 protected:
  Json ada_contact() {
    return {{"emails", {"ada.lovelace@analytical.example"}}, {"company", "Engines Ltd"}};
  }

  testing::TempDir dir;
  Store store{dir / "vault"};
  Contacts contacts{store};
};

TEST_F(People, CreatingAPerson) {
  const Json ada = contacts.contact_create("Ada Lovelace", ada_contact());
  EXPECT_EQ(ada["kind"], "person");
  EXPECT_EQ(ada["contact"], ada_contact());
  EXPECT_EQ(ada["source"], "local:contacts");
  EXPECT_EQ(ada["body"], "");
  // The same submission again is the same person.
  EXPECT_EQ(contacts.contact_create("Ada Lovelace", ada_contact())["id"], ada["id"]);

  EXPECT_THROW_KIND(contacts.contact_create("Bob", Json::object(), 42), InvalidRequest,
                    "Contact notes must be text");
  EXPECT_THROW_KIND(contacts.contact_create("Bob", one("website", "ftp://example.com")),
                    InvalidRequest, BAD_WEBSITE);
  EXPECT_THROW_KIND(contacts.contact_create("Bob", one("fax", "1")), InvalidRequest, UNSUPPORTED);
}

TEST_F(People, NotesThatRepeatTheNameFollowIt) {
  const Json plain = contacts.contact_create("Ada", Json::object(), "Ada");
  const Json noted = contacts.contact_create("Grace", ada_contact(), "Met at the conference.");

  Json renamed = contacts.contact_update(plain["id"], plain["revision"], nullptr, "Ada King");
  EXPECT_EQ(renamed["title"], "Ada King");
  EXPECT_EQ(renamed["body"], "Ada King");

  renamed = contacts.contact_update(noted["id"], noted["revision"], nullptr, "Grace Hopper", "bot");
  EXPECT_EQ(renamed["title"], "Grace Hopper");
  EXPECT_EQ(renamed["body"], "Met at the conference.");
  // Details not given are kept.
  EXPECT_EQ(renamed["contact"], ada_contact());
  EXPECT_EQ(renamed["updated_by"], "bot");

  const Json phones = {{"phones", {"+44 20 7946 0000"}}};
  const Json changed = contacts.contact_update(renamed["id"], renamed["revision"], phones);
  EXPECT_EQ(changed["contact"], phones);
  EXPECT_EQ(changed["title"], "Grace Hopper");
}

TEST_F(People, UpdateRefusals) {
  const Json ada = contacts.contact_create("Ada", ada_contact());
  const Json note = store.ingest("Engines", "About engines.", "test");
  EXPECT_THROW_KIND(contacts.contact_update(note["id"], note["revision"], ada_contact()),
                    InvalidRequest, "Contact details belong to person nodes");
  EXPECT_THROW_KIND(contacts.contact_update(ada["id"], ada["revision"], one("emails", "a@b.c")),
                    InvalidRequest, EMAILS);
  contacts.contact_update(ada["id"], ada["revision"], nullptr, "Ada King");
  EXPECT_THROW_KIND(contacts.contact_update(ada["id"], ada["revision"], nullptr, "Ada L."),
                    RevisionConflict, CHANGED_ON_DISK);
}

TEST_F(People, ListingFindsPeopleByTheirDetails) {
  contacts.contact_create("Ada Lovelace", ada_contact());
  contacts.contact_create("Charles Babbage", {{"emails", {"charles@engines.example"}}});
  store.ingest("Analytical engine notes", "analytical.example is the site.", "test");

  Json found = contacts.contacts_list("analytical");
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["title"], "Ada Lovelace");
  // People come with their details, never their notes.
  const std::vector<std::string> members = testing::keys(found["results"][0]);
  ASSERT_GE(members.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + 4),
            (std::vector<std::string>{"id", "title", "kind", "contact"}));
  EXPECT_FALSE(found["results"][0].contains("body"));

  found = contacts.contacts_list();
  std::vector<std::string> titles;
  for (const Json& person : found["results"]) titles.push_back(person["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Ada Lovelace", "Charles Babbage"}));
}

}  // namespace
}  // namespace tessalin
