#include "tessalin/platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessalin/errors.hpp"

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
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& failure) {
    throw InvalidRequest("Invalid JSON: " + _reason(failure));
  }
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
  for (const auto* member : order) out[member->first] = sorted(member->second);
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
