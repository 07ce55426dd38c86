#include "tessalin/platform/json.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/json_placed_reader.hpp"

namespace tessalin::platform::json {
namespace {

// Deeper nesting than any record or request needs; the writers recurse, so text nested without
// bound is refused before it becomes a value.
constexpr int MAX_DEPTH = 1000;

const char* const NOT_UTF8 = "Invalid JSON: text is not valid UTF-8";

// Decodes the well-formed UTF-8 sequence at text[at]. Returns its length in bytes, or 0 when the
// bytes there are ill-formed (overlong forms, surrogates and values past U+10FFFF included).
std::size_t _decode(std::string_view text, std::size_t at, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  char32_t least;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, least = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, least = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, least = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// One pass over the raw text before the parser sees it: every byte must be well-formed UTF-8 (so
// the refusal is the same wherever a bad byte sits) and nesting must stay within MAX_DEPTH.
void _check_text(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code = static_cast<unsigned char>(text[at]);
    if (code < 0x80) {
      ++at;  // plain ASCII needs no decoding
    } else {
      const std::size_t length = _decode(text, at, code);
      if (length == 0) throw InvalidRequest(NOT_UTF8);
      at += length;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (code == '\\') {
        escaped = true;
      } else if (code == '"') {
        in_string = false;
      }
    } else if (code == '"') {
      in_string = true;
    } else if (code == '[' || code == '{') {
      if (++depth > MAX_DEPTH) throw InvalidRequest("Invalid JSON: nesting too deep");
    } else if (code == ']' || code == '}') {
      --depth;
    }
  }
}

// The parser's sentence without its "[json.exception...] " tag and without the echo of the text
// it last read, which can stop in the middle of a character.
std::string _reason(const std::exception& failure) {
  std::string_view reason = failure.what();
  if (const auto tag = reason.find("] ");
      reason.starts_with('[') && tag != std::string_view::npos) {
    reason.remove_prefix(tag + 2);
  }
  if (const auto echo = reason.find("; last read:"); echo != std::string_view::npos) {
    reason = reason.substr(0, echo);
  }
  return std::string(reason);
}

// ---- Parsing ----

// Where the value of a top-level "id" member lies in the text: from `start` to `end`.
struct IdSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Builds the value from the parser's events. Members are appended through an ObjectIndex per open
// object, so a repeated key costs a hash lookup instead of a search through the members before it
// (the parser's own builder searches them all, which makes an object of n members cost n*n/2
// comparisons). With `text` set it also finds the last top-level "id" member in the text.
class Builder {
 public:
  Builder(Json& root, std::string_view text = {}, const char** read = nullptr)
      : root_(root), text_(text), read_(read) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return scalar(Json(value)); }
  // The parser clears its buffer before the next token, so the text can be taken.
  bool string(std::string& value) { return scalar(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return scalar(Json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    open(Json::object());
    return true;
  }
  bool key(std::string& name) {
    Frame& frame = frames_.back();
    if (tracking() && frames_.size() == 1) {
      id_pending_ = name == "id";
      if (id_pending_) id_key_end_ = read_position();
    }
    frame.key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open(Json::array());
    return true;
  }
  bool end_array() { return close(); }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& failure) {
    throw failure;
  }

  // True while the parser is inside the value of a top-level "id" member.
  bool in_id() const { return id_pending_ || id_depth_ > 0; }
  // Where the value of the last top-level "id" begins: after the key, white space and the colon.
  std::size_t id_start() const { return _value_start(text_, id_key_end_); }
  const std::optional<IdSpan>& id() const { return id_; }

 private:
  struct Frame {
    Json* value;
    std::optional<ObjectIndex> members;  // for an object
    std::string key;                     // the key of the member being read
  };

  static constexpr std::string_view NUMBER_CHARACTERS = "+-.0123456789eE";

  bool tracking() const { return read_ != nullptr; }
  std::size_t read_position() const { return static_cast<std::size_t>(*read_ - text_.data()); }

  static std::size_t _value_start(std::string_view text, std::size_t after_key) {
    std::size_t at = after_key;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                                text[at] == '\r' || text[at] == ':'))
      ++at;
    return at;
  }

  // Places a new value in the open container (or as the root) and returns where it lives.
  Json& place(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Frame& frame = frames_.back();
    if (frame.members) return frame.members->set(std::move(frame.key), std::move(value));
    auto& elements = frame.value->get_ref<Json::array_t&>();
    elements.push_back(std::move(value));
    return elements.back();
  }

  bool scalar(Json value) {
    const bool is_id = id_pending_ && frames_.size() == 1;
    const bool number = value.is_number();
    place(std::move(value));
    if (is_id) {
      const std::size_t start = id_start();
      std::size_t end = read_position();
      // The parser knows that a number has ended only once it has read the character after it.
      if (number) {
        end = start;
        while (end < text_.size() && NUMBER_CHARACTERS.find(text_[end]) != std::string_view::npos)
          ++end;
      }
      id_ = IdSpan{start, end};
      id_pending_ = false;
    }
    return true;
  }

  void open(Json empty) {
    const bool is_id = id_pending_ && frames_.size() == 1;
    const bool object = empty.is_object();
    Json& slot = place(std::move(empty));
    frames_.push_back(Frame{&slot, std::nullopt, {}});
    if (object) frames_.back().members.emplace(slot);
    if (is_id) {
      id_pending_ = false;
      id_depth_ = frames_.size();
      id_open_start_ = id_start();
    }
  }

  bool close() {
    if (id_depth_ > 0 && frames_.size() == id_depth_) {
      id_ = IdSpan{id_open_start_, read_position()};
      id_depth_ = 0;
    }
    frames_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> frames_;
  std::string_view text_;
  const char** read_;
  bool id_pending_ = false;
  std::size_t id_key_end_ = 0;
  std::size_t id_depth_ = 0;
  std::size_t id_open_start_ = 0;
  std::optional<IdSpan> id_;
};

// A JSON number or string by the grammar alone: a number of any size, a string with any \u escape.
// Possessive, so that matching never backtracks.
constexpr std::string_view _ID_TOKEN =
    R"((?:"(?:[^"\\\x00-\x1f]++|\\["\\/bfnrt]|\\u[0-9A-Fa-f]{4})*+")"
    R"(|-?(?:0|[1-9][0-9]*+)(?:\.[0-9]++)?(?:[eE][+-]?[0-9]++)?))";

class IdToken {
 public:
  IdToken() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(_ID_TOKEN.data()), _ID_TOKEN.size(),
                          PCRE2_ANCHORED, &error, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("The id token pattern does not compile");
  }
  ~IdToken() { pcre2_code_free(code_); }
  IdToken(const IdToken&) = delete;
  IdToken& operator=(const IdToken&) = delete;

  // The length of the number or string token at text[at], or 0 when there is none.
  std::size_t match(std::string_view text, std::size_t at) const {
    const std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
        pcre2_match_data_create(1, nullptr), pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    const int matched = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                    at, PCRE2_ANCHORED, data.get(), nullptr);
    if (matched < 0) return 0;
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
    return span[1] - span[0];
  }

 private:
  pcre2_code* code_ = nullptr;
};

const IdToken& _id_token() {
  static const IdToken token;
  return token;
}

// A line with this many ids that the value parser cannot hold is refused rather than parsed again
// for each.
constexpr int MAX_ID_REPAIRS = 8;

struct Style {
  bool indent;       // each member and element on its own line, two spaces per level
  const char* item;  // after each member or element but the last
  const char* key;   // between a key and its value
  bool sorted;       // object keys in code-point order
  bool ascii_only;   // non-ASCII written as \u escapes
  bool finite_only;  // NaN and infinities refused
};

constexpr Style VAULT{true, ",", ": ", false, false, false};
constexpr Style LINE{false, ", ", ": ", false, false, false};
constexpr Style LINE_ASCII{false, ", ", ": ", false, true, false};
constexpr Style CANONICAL{false, ",", ":", true, false, true};

class Writer {
 public:
  explicit Writer(const Style& style) : style_(style) {}

  std::string take(const Json& value) {
    write(value, 0);
    return std::move(out_);
  }

 private:
  template <typename Integer>
  void integer(Integer value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }

  void escape_unit(char32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out_ += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out_ += HEX[(unit >> shift) & 0xF];
  }

  void string(std::string_view text) {
    out_ += '"';
    std::size_t at = 0;
    while (at < text.size()) {
      char32_t code;
      const std::size_t length = _decode(text, at, code);
      if (length == 0) throw InvalidRequest(NOT_UTF8);
      switch (code) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (code < 0x20) {
            escape_unit(code);
          } else if (code >= 0x7F && style_.ascii_only) {
            // DEL is not printable ASCII either, so the escaped form writes it as \u007f.
            if (code > 0xFFFF) {
              const char32_t offset = code - 0x10000;
              escape_unit(0xD800 + (offset >> 10));
              escape_unit(0xDC00 + (offset & 0x3FF));
            } else {
              escape_unit(code);
            }
          } else {
            out_.append(text.substr(at, length));
          }
      }
      at += length;
    }
    out_ += '"';
  }

  void line_break(int depth) {
    if (!style_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  void array(const Json::array_t& elements, int depth) {
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out_ += style_.item;
      line_break(depth + 1);
      write(elements[i], depth + 1);
    }
    line_break(depth);
    out_ += ']';
  }

  void object(const Json::object_t& members, int depth) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<const Json::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& member : members) order.push_back(&member);
    if (style_.sorted) {
      // std::string compares bytes as unsigned, which on UTF-8 is code-point order.
      std::sort(order.begin(), order.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out_ += style_.item;
      line_break(depth + 1);
      string(order[i]->first);
      out_ += style_.key;
      write(order[i]->second, depth + 1);
    }
    line_break(depth);
    out_ += '}';
  }

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        integer(value.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        integer(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_float: {
        const double number_value = value.get<double>();
        if (style_.finite_only && !std::isfinite(number_value)) {
          throw InvalidRequest("Out of range float values are not JSON compliant");
        }
        out_ += number(number_value);
        break;
      }
      case Json::value_t::string:
        string(value.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        array(value.get_ref<const Json::array_t&>(), depth);
        break;
      case Json::value_t::object:
        object(value.get_ref<const Json::object_t&>(), depth);
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw InvalidRequest("Invalid JSON: value has no text form");
    }
  }

  const Style& style_;
  std::string out_;
};

}  // namespace

Json parse(std::string_view text) {
  _check_text(text);
  Json root;
  Builder builder(root);
  try {
    Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const Json::exception& failure) {
    throw InvalidRequest("Invalid JSON: " + _reason(failure));
  }
  return root;
}

Json parse_message(std::string_view original, std::string& id_text) {
  _check_text(original);
  // An id token the value parser refuses is replaced by null and the text parsed again; each such
  // token is remembered by where its null stands in the text parsed last.
  std::string repaired;
  std::string_view text = original;
  std::vector<std::pair<std::size_t, std::string>> replaced;
  for (;;) {
    Json root;
    const char* read = text.data();
    Builder builder(root, text, &read);
    try {
      Json::sax_parse(PlacedReader(text.data(), &read),
                      PlacedReader(text.data() + text.size(), &read),
                      &builder);
    } catch (const Json::exception& failure) {
      // Only the two refusals of a token the grammar allows: a number out of a double's range
      // and an unpaired surrogate escape.
      const bool held_back =
          failure.id == 406 ||
          (failure.id == 101 && std::string_view(failure.what()).find("surrogate") !=
                                    std::string_view::npos);
      std::size_t length = 0;
      if (held_back && builder.in_id() && replaced.size() < MAX_ID_REPAIRS)
        length = _id_token().match(text, builder.id_start());
      if (length == 0) throw InvalidRequest("Invalid JSON: " + _reason(failure));
      const std::size_t start = builder.id_start();
      std::string next(text.substr(0, start));
      next += "null";
      next += text.substr(start + length);
      replaced.emplace_back(start, std::string(text.substr(start, length)));
      // Earlier replacements lie before this one, so their places stay as they are.
      repaired = std::move(next);
      text = repaired;
      continue;
    }
    id_text.clear();
    if (const auto& id = builder.id()) {
      id_text = text.substr(id->start, id->end - id->start);
      for (const auto& [at, token] : replaced)
        if (at == id->start && id_text == "null") id_text = token;
    }
    return root;
  }
}

ObjectIndex::ObjectIndex(Json& object) : members_(&object.get_ref<Json::object_t&>()) {
  if (members_->size() < HASHED_FROM) return;
  slots_.resize(std::bit_ceil(4 * members_->size()));
  for (std::size_t at = 0; at < members_->size(); ++at) index(at, _hash(key_at(at)));
}

std::uint32_t ObjectIndex::_hash(std::string_view key) {
  const std::size_t hash = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::string_view ObjectIndex::key_at(std::size_t position) const {
  return (members_->begin() + static_cast<std::ptrdiff_t>(position))->first;
}

// The slot that holds the key, or the free slot where it would go.
ObjectIndex::Slot* ObjectIndex::lookup(std::string_view key, std::uint32_t hash) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.position == 0 || (slot.hash == hash && key_at(slot.position - 1) == key)) return &slot;
  }
}

// Records the member at `position`, whose key is not in the table yet.
void ObjectIndex::index(std::size_t position, std::uint32_t hash) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].position != 0) at = (at + 1) & mask;
  slots_[at] = Slot{static_cast<std::uint32_t>(position + 1), hash};
}

// Doubles the table, keeping at most one member per two slots so that probes stay short.
void ObjectIndex::grow() {
  std::vector<Slot> old(2 * slots_.size());
  old.swap(slots_);
  for (const Slot& slot : old)
    if (slot.position != 0) index(slot.position - 1, slot.hash);
}

Json* ObjectIndex::find(std::string_view key) {
  if (slots_.empty()) {
    for (auto& member : *members_)
      if (member.first == key) return &member.second;
    return nullptr;
  }
  const Slot* slot = lookup(key, _hash(key));
  if (slot->position == 0) return nullptr;
  return &(members_->begin() + static_cast<std::ptrdiff_t>(slot->position - 1))->second;
}

Json& ObjectIndex::set(std::string key, Json value) {
  const std::uint32_t hash = slots_.empty() ? 0 : _hash(key);
  Json* existing = nullptr;
  if (slots_.empty()) {
    existing = find(key);
  } else if (const Slot* slot = lookup(key, hash); slot->position != 0) {
    existing = &(members_->begin() + static_cast<std::ptrdiff_t>(slot->position - 1))->second;
  }
  if (existing != nullptr) {
    *existing = std::move(value);
    return *existing;
  }
  // Appended past the ordered map's own search, which the index has just made.
  auto& list = static_cast<Json::object_t::Container&>(*members_);
  list.emplace_back(std::move(key), std::move(value));
  const std::size_t count = list.size();
  if (count == HASHED_FROM) {
    slots_.resize(4 * HASHED_FROM);
    for (std::size_t at = 0; at < count; ++at) index(at, _hash(key_at(at)));
  } else if (count > HASHED_FROM) {
    if (2 * count > slots_.size()) grow();
    index(count - 1, hash);
  }
  return list.back().second;
}

std::string vault(const Json& value) { return Writer(VAULT).take(value); }

std::string line(const Json& value, bool ascii_only) {
  return Writer(ascii_only ? LINE_ASCII : LINE).take(value);
}

std::string canonical(const Json& value) { return Writer(CANONICAL).take(value); }

Json sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  if (!value.is_object()) return value;
  const auto& members = value.get_ref<const Json::object_t&>();
  std::vector<const Json::object_t::value_type*> order;
  order.reserve(members.size());
  for (const auto& member : members) order.push_back(&member);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  Json out = Json::object();
  // The keys are distinct already: each is appended without a search through those before it.
  auto& list = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  list.reserve(order.size());
  for (const auto* member : order) list.emplace_back(member->first, sorted(member->second));
  return out;
}

std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";

  // The shortest round-trip digits come in scientific form ("-1.5e+300"); the layout is ours.
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (scientific.starts_with('-')) {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t mark = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, mark)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(scientific.substr(mark + 1)).c_str());
  const int count = static_cast<int>(digits.size());

  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

}  // namespace tessalin::platform::json
