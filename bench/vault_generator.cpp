/*
 * Fills a folder with synthetic Markdown records, in English and Persian, for the benchmarks to
 * search. It works in two passes: the first draws a Head for each record, the second writes the
 * files, because a body may link to a record that comes later in the list. Each record draws from
 * its own random stream, seeded from the vault's seed and the record's index; the stream rests in
 * the Head between the passes. The temporary-folder wrapper runs both passes, reads the result
 * back through the real Store and ends the process if anything failed; its destructor deletes the
 * folder.
 */
#include "bench/vault_generator.hpp"

#include <fcntl.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <string>
#include <vector>

#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin::bench {
namespace {

namespace fs = platform::fs;
using std::string_view;

// splitmix64: tiny, fast and the same sequence on every machine, which the standard library's
// engines paired with its distributions do not promise.
class Rng {
 public:
  // Any seed will do, zero included, since next() adds a constant to the state before mixing it.
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  // The state only steps forward by an odd constant, so it visits all 2^64 values before
  // repeating; the shifts and multiplications scatter that count over the whole word. The sums and
  // products are meant to wrap.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n) for n > 0 (multiply-shift, no modulo bias worth the name).
  std::size_t below(std::size_t n) {
    // Reads the draw as a fraction of 2^64 and scales it by n: for n = 100 a draw of 2^63 gives
    // 50. The product needs up to 128 bits, hence the wide type.
    return static_cast<std::size_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }

  // Uniform in [lo, hi].
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }

  // Uniform in [0, 1): the top 53 bits, as many as a double holds exactly, times 2^-53. The
  // largest result is 1 - 2^-53, so 1.0 never comes out.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // The strict comparison makes p = 0 never true and p = 1 always true. One draw is used up even
  // then, so changing a probability does not by itself shift the draws that follow.
  bool chance(double p) { return unit() < p; }

  // Low indices far more often than high ones, roughly like word frequencies.
  std::size_t skewed(std::size_t n) {
    // Squaring pulls the draw towards 0: with n = 80, u = 0.5 gives index 20, so half of all draws
    // fall in the first quarter. The min holds the result to a valid index; n must be above 0, or
    // n - 1 wraps.
    const double u = unit();
    return std::min(n - 1, static_cast<std::size_t>(u * u * static_cast<double>(n)));
  }

  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  // Copying an Rng copies its position: both copies then produce the same draws independently.
  // make_record relies on this.
  std::uint64_t state_;
};

// Function words are drawn uniformly, content words by frequency rank (first most common).
constexpr string_view ENGLISH_FUNCTION[] = {
    "the", "a",     "of",   "and",   "to",     "in",      "for",  "with", "on", "from",
    "by",  "about", "is",   "was",   "are",    "should",  "will", "can",  "we", "they",
    "it",  "this",  "that", "after", "before", "because", "not",  "but",  "or", "also"};
// 80 words, so half of the skewed() draws land on the first 20. Titles draw from the same list
// uniformly.
constexpr string_view ENGLISH_CONTENT[] = {
    "memory",   "agent",    "vault",    "record",   "project",   "meeting",  "note",
    "decision", "research", "source",   "team",     "design",    "review",   "search",
    "index",    "link",     "document", "release",  "plan",      "question", "answer",
    "idea",     "draft",    "version",  "server",   "client",    "network",  "database",
    "cache",    "storage",  "backup",   "security", "token",     "session",  "policy",
    "model",    "schema",   "archive",  "proposal", "history",   "budget",   "contract",
    "customer", "report",   "result",   "schedule", "deadline",  "latency",  "import",
    "export",   "summary",  "evidence", "feedback", "interview", "travel",   "invoice",
    "family",   "health",   "garden",   "recipe",   "weekly",    "monthly",  "important",
    "small",    "large",    "quick",    "slow",     "open",      "shared",   "local",
    "remote",   "first",    "next",     "new",      "old",       "Tuesday",  "Friday",
    "Berlin",   "London",   "Tehran"};
// Persian as people type it: Farsi yeh and keheh, zero-width non-joiners inside words.
constexpr string_view PERSIAN_FUNCTION[] = {"و",  "در",  "به", "از",   "با",
                                            "که", "این", "را", "است",  "برای",
                                            "تا", "هم",  "یا", "باید", "می\u200cشود"};
constexpr string_view PERSIAN_CONTENT[] = {
    "حافظه",  "پروژه",  "یادداشت", "جلسه",          "تصمیم",       "پژوهش",  "منبع",  "کتاب",
    "دانش",   "سامانه", "داده",    "پرونده",        "گزارش",       "برنامه", "طراحی", "کاربر",
    "نسخه",   "تیم",    "مدیر",    "سازمان",        "ایده",        "موضوع",  "سند",   "یافته",
    "رویداد", "تاریخ",  "امروز",   "فردا",          "هفته",        "ماه",    "سال",   "شهر",
    "تهران",  "شیراز",  "اصفهان",  "قرارداد",       "هزینه",       "بودجه",  "نتیجه", "پرسش",
    "پاسخ",   "بررسی",  "آزمایش",  "خطا",           "بهبود",       "سرعت",   "امنیت", "شبکه",
    "پیام",   "دوست",   "خانواده", "کار",           "زمان",        "مهم",    "جدید",  "قدیمی",
    "بزرگ",   "کوچک",   "خوب",     "نمی\u200cدانم", "کتاب\u200cها"};

constexpr string_view FIRST_NAMES_EN[] = {"Alice", "Bob",    "Sara", "David", "Maryam", "Reza",
                                          "John",  "Nasrin", "Emma", "Omid",  "Laura",  "Kian"};
constexpr string_view LAST_NAMES_EN[] = {"Karimi", "Smith",  "Ahmadi",  "Miller", "Hosseini",
                                         "Novak",  "Rahimi", "Fischer", "Moradi", "Jones"};
constexpr string_view ROLES_EN[] = {"product designer", "family lawyer",     "family doctor",
                                    "backend engineer", "landlord",          "tax accountant",
                                    "research lead",    "friendly neighbour"};
constexpr string_view FIRST_NAMES_FA[] = {"مریم",  "رضا",  "سارا", "علی",
                                          "نسرین", "امید", "کیان", "لیلا"};
constexpr string_view LAST_NAMES_FA[] = {"کریمی", "احمدی", "حسینی", "رحیمی", "مرادی", "محمدی"};
constexpr string_view ROLES_FA[] = {"طراح محصول", "وکیل خانواده", "پزشک خانواده",
                                    "مهندس نرم\u200cافزار", "حسابدار مالیاتی"};

// Order matters here: make_record draws these with skewed(), so the first tags are the common
// ones, while the Persian tags are picked uniformly.
constexpr string_view TAGS_EN[] = {"work",    "personal", "infra",    "meeting-notes", "planning",
                                   "reading", "security", "travel",   "family",        "health",
                                   "finance", "ml",       "customer", "urgent",        "later",
                                   "design",  "ops",      "hiring",   "legal",         "q3",
                                   "backlog", "ideas",    "home",     "research",      "agents"};
constexpr string_view TAGS_FA[] = {"کار", "خانواده", "سفر", "مطالعه", "سلامت", "مالی"};

struct Weighted {
  string_view value;
  unsigned weight;  // out of 100
};
// The weights of each table must add up to 100, because weighted() rolls a number below 100.
constexpr Weighted KINDS[] = {{"research", 30}, {"idea", 10},   {"project", 10},     {"person", 10},
                              {"decision", 8},  {"topic", 8},   {"organization", 5}, {"source", 6},
                              {"document", 6},  {"finding", 4}, {"event", 3}};
constexpr Weighted CERTAINTIES[] = {{"reported", 60}, {"verified", 30}, {"hypothesis", 10}};

// Walks the table, taking each weight off the roll until the roll falls inside one. With KINDS a
// roll of 45 becomes 15 after "research" and 5 after "idea", and 5 < 10 selects "project".
template <std::size_t N>
string_view weighted(Rng& rng, const Weighted (&items)[N]) {
  std::size_t roll = rng.below(100);
  for (const auto& item : items) {
    if (roll < item.weight) return item.value;
    roll -= item.weight;
  }
  // Reached only if the weights total less than 100; the missing share then goes to the first
  // entry.
  return items[0].value;
}

// What other records need to know of a record before its body is written: bodies link to other
// records by identifier and by title.
struct Head {
  std::string id;
  // Points into the KINDS table, whose strings live as long as the program, so copying a Head is
  // fine.
  string_view kind;
  std::string title;
  // Sets the language of title, source and body; tags of a Persian record are still a mixture.
  bool persian = false;
  Rng rng{0};  // the record's own stream, continued when the rest of the record is made
};

// Fills the digits from the right, so the result is 16 characters with leading zeros: 255 gives
// 00000000000000ff. identifier() counts on the fixed width.
std::string hex(std::uint64_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[i] = DIGITS[value & 15];
  return out;
}

// Ingest's two identifier forms: "entry-" + fingerprint, or, after a collision, "entry-" + 48 hex
// digits + "-" + 12 hex digits.
std::string identifier(Rng& rng) {
  std::string digits;
  // Four draws of 16 digits make the 64-digit form. Nothing checks for repeats here;
  // generate_vault would fail to create the second file.
  for (int i = 0; i < 4; ++i) digits += hex(rng.next());
  if (rng.chance(0.03))
    return "entry-" + digits.substr(0, 48) + "-" + hex(rng.next()).substr(0, 12);
  return "entry-" + digits;
}

void capitalise(std::string& text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
}

// Each Persian digit is two bytes in UTF-8, so digits are looked up as strings instead of being
// shifted as single characters: 2030 gives "۲۰۳۰".
std::string persian_digits(std::size_t number) {
  static constexpr string_view DIGITS[] = {"۰", "۱", "۲", "۳", "۴", "۵", "۶", "۷", "۸", "۹"};
  const std::string ascii = std::to_string(number);
  std::string out;
  for (char c : ascii) out += DIGITS[c - '0'];
  return out;
}

string_view content_word(Rng& rng, bool persian) {
  return persian ? PERSIAN_CONTENT[rng.skewed(std::size(PERSIAN_CONTENT))]
                 : ENGLISH_CONTENT[rng.skewed(std::size(ENGLISH_CONTENT))];
}

string_view function_word(Rng& rng, bool persian) {
  return persian ? rng.pick(PERSIAN_FUNCTION) : rng.pick(ENGLISH_FUNCTION);
}

std::string person_name(Rng& rng, bool persian) {
  if (persian)
    return std::string(rng.pick(FIRST_NAMES_FA)) + " " + std::string(rng.pick(LAST_NAMES_FA));
  return std::string(rng.pick(FIRST_NAMES_EN)) + " " + std::string(rng.pick(LAST_NAMES_EN));
}

// 3 to 8 words; people are "name, role".
std::string make_title(Rng& rng, string_view kind, bool persian) {
  if (kind == "person") {
    return person_name(rng, persian) + (persian ? "، " : ", ") +
           std::string(persian ? rng.pick(ROLES_FA) : rng.pick(ROLES_EN));
  }
  std::vector<string_view> words;
  const std::size_t count = rng.between(3, 8);
  // Uniform rather than by frequency, so that titles tell records apart as real ones do.
  for (std::size_t i = 0; i < count; ++i)
    words.push_back(persian ? rng.pick(PERSIAN_CONTENT) : rng.pick(ENGLISH_CONTENT));
  // Inserting only below 8 words keeps the limit. The position runs from 1 to count - 1, so the
  // function word is never first or last; count is at least 3, which keeps that range valid.
  if (count < 8 && rng.chance(0.3))
    words.insert(words.begin() + static_cast<long>(rng.between(1, count - 1)),
                 function_word(rng, persian));
  std::string title;
  for (const auto& word : words) {
    if (!title.empty()) title += ' ';
    title += word;
  }
  if (!persian) capitalise(title);
  return title;
}

std::string make_source(Rng& rng, bool persian) {
  switch (rng.below(6)) {
    case 0:
      return (persian ? "گفتگو با " : "conversation with ") + person_name(rng, persian);
    case 1:
      return (persian ? "ایمیل از " : "email from ") + person_name(rng, persian);
    case 2:
      return "https://example.org/" + std::string(rng.pick(ENGLISH_CONTENT)) + "/" +
             std::to_string(rng.between(1, 9999));
    case 3:
      return persian ? "یادداشت جلسه" : "meeting notes";
    case 4:
      return "agent session " + hex(rng.next()).substr(0, 8);
    default:
      // The kind passed for a book only has to differ from "person", which would give a name and a
      // role instead of a title.
      return persian ? "کتاب " + std::string(content_word(rng, true))
                     : "book: " + make_title(rng, "document", false);
  }
}

// A creation time between 2021 and 2025, in the store's timestamp form.
std::string make_timestamp(Rng& rng) {
  using namespace std::chrono;
  // The base is the start of 2021 in UTC as Unix time. The 1,825 days that follow include the leap
  // day of 2024, so the latest possible date is 30 December 2025.
  const std::int64_t seconds = 1609459200 + static_cast<std::int64_t>(rng.below(5 * 365 * 86400));
  const auto micros = static_cast<unsigned>(rng.below(1000000));
  const year_month_day date{sys_days{days{seconds / 86400}}};
  const auto in_day = static_cast<int>(seconds % 86400);
  char text[48];
  int used = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d",
                           static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                           static_cast<unsigned>(date.day()), in_day / 3600, in_day / 60 % 60,
                           in_day % 60);
  // A zero fraction is left out altogether; any other is padded to six digits, so 42 becomes
  // ".000042".
  if (micros != 0) std::snprintf(text + used, sizeof text - used, ".%06u", micros);
  return std::string(text) + "+00:00";
}

// Up to `count` distinct draws.
template <class Draw>
Json distinct(std::size_t count, Draw draw) {
  Json out = Json::array();
  // The cap on attempts stops the loop when the pool has too few different values: a request for 3
  // makes at most 12 draws and may return fewer. A count of 0 draws nothing.
  for (std::size_t attempt = 0; out.size() < count && attempt < count * 4; ++attempt) {
    std::string value = draw();
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  }
  return out;
}

// Any record but `self`, of `count` > 1.
std::size_t other_record(Rng& rng, std::size_t count, std::size_t self) {
  // Draws from one record fewer and steps over `self`: with count 5 and self 2, the draws 0, 1, 2,
  // 3 become 0, 1, 3, 4. A count of 1 would give an index past the end, so callers test for two
  // records first.
  const std::size_t other = rng.below(count - 1);
  return other >= self ? other + 1 : other;
}

// Writes one Markdown body: paragraphs, headings, lists, links to other records and, in English
// notes, the odd code block.
class BodyWriter {
 public:
  // Keeps references to the generator and the heads, so both must outlive the writer. Its draws
  // advance the caller's generator.
  BodyWriter(Rng& rng, const std::vector<Head>& heads, std::size_t self)
      : rng_(rng), heads_(heads), self_(self), persian_(heads[self].persian) {}

  // Adds whole blocks until the text has at least `target_chars` characters, so a body usually
  // runs somewhat over. Use a writer for one body only, since the text is moved out at the end.
  std::string write(std::size_t target_chars) {
    if (target_chars == 0) return {};
    // Persian letters take two bytes each in UTF-8; the extra 256 bytes allow for the last block
    // running over.
    out_.reserve(target_chars * (persian_ ? 2 : 1) + 256);
    if (rng_.chance(0.25)) {
      put("# ");
      put(heads_[self_].title);
    }
    // `counted` marks the bytes already examined, so each pass of the loop scans only the block
    // just added and not the whole body again.
    std::size_t chars = 0, counted = 0;
    do {
      if (!out_.empty()) put("\n\n");
      // Of the blocks, 12% are a heading with a paragraph, 15% a list and 4% code; the rest are
      // plain paragraphs, which also take the code share in Persian.
      const double roll = rng_.unit();
      if (roll < 0.12) {
        heading(rng_.chance(0.7) ? 2 : 3);
        put("\n\n");
        paragraph();
      } else if (roll < 0.27) {
        list();
      } else if (roll < 0.31 && !persian_) {
        code();
      } else {
        paragraph();
      }
      // Counts characters, not bytes, by skipping UTF-8 continuation bytes (binary 10xxxxxx): "و"
      // is D9 88, and only D9 counts.
      for (; counted < out_.size(); ++counted)
        chars += (static_cast<unsigned char>(out_[counted]) & 0xC0) != 0x80;
    } while (chars < target_chars);
    return std::move(out_);
  }

 private:
  // Text is appended in place: building a 100,000-record vault is mostly this.
  void put(string_view text) { out_ += text; }

  // Upper-cases the ASCII letter at `at`, for English sentence starts.
  void capitalise_at(std::size_t at) {
    if (!persian_ && at < out_.size() && out_[at] >= 'a' && out_[at] <= 'z')
      out_[at] = static_cast<char>(out_[at] - 32);
  }

  void word() {
    // 3% of words are numbers; of the remainder 40% are function words, which leaves about 58%
    // content words.
    if (rng_.chance(0.03)) {
      const std::size_t number = rng_.between(2, 2030);
      put(persian_ ? persian_digits(number) : std::to_string(number));
      return;
    }
    put(rng_.chance(0.4) ? function_word(rng_, persian_) : content_word(rng_, persian_));
  }

  void words(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i) put(" ");
      word();
    }
  }

  // A note reference as people write them: mostly wiki links by title, some Markdown links to
  // the file, a few to notes that do not exist.
  void reference() {
    // With fewer than two records there is nothing to link to, so the title is always invented;
    // otherwise this happens for one reference in ten.
    if (heads_.size() < 2 || rng_.chance(0.1)) {
      put("[[");
      put(make_title(rng_, "topic", persian_));
      put("]]");
      return;
    }
    const Head& other = heads_[other_record(rng_, heads_.size(), self_)];
    // Titles are not checked for uniqueness, so a link by title may fit several records; the link
    // by file below names exactly one.
    if (rng_.chance(0.75)) {
      put("[[");
      put(other.title);
      put("]]");
      return;
    }
    put("[");
    word();
    put("](");
    // Must match the file name generate_vault gives the record, its identifier plus ".md".
    put(other.id);
    put(".md)");
  }

  void sentence() {
    // Remembered now because the first letter can only be raised once the words are in place. A
    // sentence starting with a number stays as it is.
    const std::size_t start = out_.size();
    const std::size_t count = rng_.between(5, 18);
    for (std::size_t i = 0; i < count; ++i) {
      if (i) put(" ");
      word();
      // No comma after the last word, where the end mark follows.
      if (i + 1 < count && rng_.chance(0.08)) put(persian_ ? "،" : ",");
      if (rng_.chance(0.012)) {
        put(" ");
        reference();
      }
      if (!persian_ && rng_.chance(0.004)) {
        put(" `");
        put(rng_.pick(ENGLISH_CONTENT));
        put("()`");
      }
    }
    capitalise_at(start);
    if (rng_.chance(0.08))
      put(persian_ ? "؟" : "?");
    else
      put(".");
  }

  void paragraph() {
    const std::size_t count = rng_.between(2, 6);
    for (std::size_t i = 0; i < count; ++i) {
      if (i) put(" ");
      sentence();
    }
  }

  void heading(int level) {
    put(level == 2 ? "## " : "### ");
    // Taken after the hash marks, so that the capital falls on the first word.
    const std::size_t start = out_.size();
    words(rng_.between(2, 5));
    capitalise_at(start);
  }

  // Ends without a newline, like the other blocks: write() puts the blank line between them.
  void list() {
    const bool numbered = rng_.chance(0.3);
    const std::size_t count = rng_.between(2, 6);
    for (std::size_t i = 0; i < count; ++i) {
      if (i) put("\n");
      if (numbered) {
        put(std::to_string(i + 1));
        put(". ");
      } else {
        put("- ");
      }
      words(rng_.between(2, 9));
      if (rng_.chance(0.1)) {
        put(" ");
        reference();
      }
    }
  }

  // Fenced code, whose wiki-link look-alike is not a reference.
  void code() {
    // A fence must start its line; write() ensures that, as a block begins either the body or a
    // new paragraph.
    put("```\nsearch(\"");
    put(rng_.pick(ENGLISH_CONTENT));
    put("\", limit=");
    put(std::to_string(rng_.between(1, 50)));
    put(")\n[[not a link]]\n```");
  }

  Rng& rng_;
  const std::vector<Head>& heads_;
  std::size_t self_;
  bool persian_;
  std::string out_;
};

// Lengths are in characters. One person in five has no body; for other kinds the three ranges
// average about 1,955 characters (0.85 × 1,100 + 0.12 × 5,000 + 0.03 × 14,000).
std::size_t body_length(Rng& rng, string_view kind) {
  if (kind == "person") return rng.chance(0.2) ? 0 : rng.between(80, 600);
  const double roll = rng.unit();
  if (roll < 0.85) return rng.between(200, 2000);
  if (roll < 0.97) return rng.between(2000, 8000);
  return rng.between(8000, 20000);
}

// Some Persian text is typed on Arabic keyboards: Arabic yeh and kaf instead of the Farsi letters.
void arabic_letters(std::string& text) {
  static constexpr std::pair<string_view, string_view> SWAPS[] = {{"ی", "ي"}, {"ک", "ك"}};
  for (const auto& [from, to] : SWAPS) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      // Continues behind the replacement. Old and new letters are both two bytes long, so the text
      // keeps its length.
      at += to.size();
    }
  }
}

Json make_record(const std::vector<Head>& heads, std::size_t self) {
  const Head& head = heads[self];
  // A copy, so the heads stay unchanged and every record can be made in any order. The draws below
  // depend on their sequence: a new one alters everything after it in the same record.
  Rng rng = head.rng;
  Json record = Json::object();
  record["id"] = head.id;
  record["kind"] = head.kind;
  record["title"] = head.title;
  record["source"] = make_source(rng, head.persian);
  record["created_at"] = make_timestamp(rng);
  record["certainty"] = weighted(rng, CERTAINTIES);
  // 0 to 5 tags, few more often than many: about 41% of the records have none.
  record["tags"] = distinct(rng.skewed(6), [&] {
    return std::string(head.persian && rng.chance(0.5) ? rng.pick(TAGS_FA)
                                                       : TAGS_EN[rng.skewed(std::size(TAGS_EN))]);
  });
  // 0 to 3 links, with none for half of the records. The cap matters in tiny vaults, where there
  // are fewer other records than links wanted.
  const std::size_t link_count =
      heads.size() < 2 ? 0 : std::min<std::size_t>(rng.skewed(4), heads.size() - 1);
  record["links"] =
      distinct(link_count, [&] { return heads[other_record(rng, heads.size(), self)].id; });
  record["collection"] = nullptr;
  record["properties"] = Json::object();
  record["status"] = "active";
  record["evidence"] = Json::array();
  record["relations"] = Json::array();
  record["created_by"] = "local";
  record["schema_version"] = 1;
  std::string body = BodyWriter(rng, heads, self).write(body_length(rng, head.kind));
  // Titles quoted in the body's wiki links are changed too, and then differ in these letters from
  // the titles of the records they name. Identifiers are ASCII and stay intact.
  if (head.persian && rng.chance(0.1)) arabic_letters(body);
  record["body"] = std::move(body);
  return record;
}

// The odd multiplier spreads neighbouring stream numbers far apart, and one step of the generator
// mixes the result. Each operation is reversible, so under one seed two streams never get the same
// starting value.
std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t stream) {
  return Rng(seed ^ (stream * 0xd1b54a32d192ed03ULL)).next();
}

}  // namespace

void generate_vault(const std::filesystem::path& root, const VaultShape& shape) {
  for (const char* folder : {"records", "proposals", "archive"}) fs::make_dirs(root / folder);

  // Identifiers come from a stream of their own so that they do not shift when the record
  // generator changes.
  Rng ids(stream_seed(shape.seed, 0));
  std::vector<Head> heads(shape.records);
  // This pass must finish before any record is made, since make_record reads the heads of other
  // records.
  for (std::size_t i = 0; i < shape.records; ++i) {
    Head& head = heads[i];
    head.id = identifier(ids);
    // Numbered from 1, because stream 0 belongs to the identifiers.
    head.rng = Rng(stream_seed(shape.seed, i + 1));
    head.persian = head.rng.chance(shape.persian_share);
    head.kind = weighted(head.rng, KINDS);
    head.title = make_title(head.rng, head.kind, head.persian);
  }

  const fs::Path records = root / "records";
  for (std::size_t i = 0; i < shape.records; ++i) {
    const std::string text = record_text(make_record(heads, i));
    const fs::Path path = records / (heads[i].id + ".md");
    // O_EXCL makes the open fail on an existing name, so neither a repeated identifier nor a
    // second run over the same folder overwrites a record.
    const fs::Fd file = fs::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    fs::write_all(file.get(), text, path);
  }
}

TempVault::TempVault(std::size_t records, const char* program) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tessalin-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
  // folder's real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "%s: cannot make a temporary folder\n", program);
    std::exit(1);
  }
  root_ = pattern;
  try {
    VaultShape shape;
    shape.records = records;
    generate_vault(root_, shape);
    Store store(root_);
    // Counts what the Store accepts, so that a benchmark never reports figures for a vault with
    // fewer usable records than it claims.
    const std::size_t readable = store.all_records().size();
    if (readable != records) {
      std::fprintf(stderr, "%s: %zu of %zu generated records read back\n", program, readable,
                   records);
      std::exit(1);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: generating the vault failed: %s\n", program, error.what());
    std::exit(1);
  }
}

TempVault::~TempVault() {
  // The overload with an error code does not throw on a failed removal; an exception leaving a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace tessalin::bench
