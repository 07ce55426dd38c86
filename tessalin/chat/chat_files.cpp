// Attachment contents for the chat: text, PDF, DOCX and images.
#include "tessalin/chat/chat_files.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <pugixml.hpp>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tessalin/api/api.hpp"
#include "tessalin/contacts/contacts.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"

namespace tessalin {

namespace {

namespace fs = platform::fs;
namespace text = platform::text;

const char* const REPLACEMENT = "\xEF\xBF\xBD";
const char* const TOO_LARGE = "Attachment exceeds 20 MiB chat limit";
const char* const UNREADABLE_PDF = "PDF could not be read";
const char* const UNREADABLE_DOCX = "DOCX document could not be read";
const char* const TEXT_TOO_LONG = "Document exceeds text limit";
const char* const CHANGED = "Attachment changed or failed integrity verification";

constexpr std::string_view TEXT_EXTENSIONS[] = {".txt", ".md", ".csv", ".json", ".tsv", ".log"};

// UTF-8 with every invalid sequence replaced by U+FFFD: a sequence cut short or broken after a
// valid start gives one replacement for its valid prefix, any other bad byte one of its own.
std::string _repaired(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      std::size_t end = i + 1;
      while (end < size && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    int needed = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead == 0xE0) {
      needed = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      needed = 2;
    } else if (lead == 0xED) {
      needed = 2, high = 0x9F;
    } else if (lead == 0xF0) {
      needed = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      needed = 3;
    } else if (lead == 0xF4) {
      needed = 3, high = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    int found = 0;
    while (found < needed && end < size) {
      const auto next = static_cast<unsigned char>(bytes[end]);
      if (next < (found == 0 ? low : 0x80) || next > (found == 0 ? high : 0xBF)) break;
      ++end;
      ++found;
    }
    if (found == needed)
      out.append(bytes.substr(i, end - i));
    else
      out += REPLACEMENT;
    i = end;
  }
  return out;
}

// The lower-cased extension of a file name with its dot, or empty.
std::string _extension(const std::string& name) {
  const auto slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return "";
  std::string extension = base.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// Byte position of the code point at `characters` (the end when the text is shorter).
std::size_t _byte_at(std::string_view value, std::size_t characters) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < characters && pos < value.size(); ++n)
    text::next_code_point(value, pos);
  return pos;
}

Json _text_result(const Json& identifier, const Json& metadata, std::size_t offset,
                  const std::string& extracted) {
  const std::size_t total = text::length(extracted);
  const std::size_t start = _byte_at(extracted, offset);
  const std::size_t end = start + _byte_at(std::string_view(extracted).substr(start), CHAT_PAGE_CHARS);
  Json result = Json::object();
  result["attachment_id"] = identifier;
  result["name"] = metadata.value("name", Json());
  result["source"] = metadata.value("source", Json());
  result["offset"] = offset;
  result["text"] = extracted.substr(start, end - start);
  const bool more = total > offset && total - offset > CHAT_PAGE_CHARS;
  result["next_offset"] = more ? Json(offset + CHAT_PAGE_CHARS) : Json();
  result["total_characters"] = total;
  result["empty_text"] = extracted.empty();
  return result;
}

// Poppler reports problems of a document on standard error; the caller learns of them from the
// result instead.
void _quiet_poppler() {
  static std::once_flag quieted;
  std::call_once(quieted,
                 [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string _document_xml(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    throw InvalidRequest(UNREADABLE_DOCX);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    throw InvalidRequest(UNREADABLE_DOCX);
  }
  const zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (index < 0 || zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      !(stat.valid & ZIP_STAT_SIZE))
    throw InvalidRequest(UNREADABLE_DOCX);
  // The declared size refuses a large document before anything is inflated; the bounded read
  // below still stops one whose data holds more than it declares.
  if (stat.size > MAX_DOCX_TEXT) throw InvalidRequest(TEXT_TOO_LONG);

  std::unique_ptr<zip_file_t, ZipFileCloser> file(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) throw InvalidRequest(UNREADABLE_DOCX);
  std::string xml;
  xml.resize(static_cast<std::size_t>(stat.size) + 1);
  std::size_t filled = 0;
  while (filled < xml.size()) {
    const zip_int64_t got = zip_fread(file.get(), xml.data() + filled, xml.size() - filled);
    if (got < 0) throw InvalidRequest(UNREADABLE_DOCX);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > stat.size) throw InvalidRequest(TEXT_TOO_LONG);
  xml.resize(filled);
  return xml;
}

bool _is_run(const pugi::xml_node& node) {
  if (node.type() != pugi::node_element) return false;
  const std::string_view name = node.name();
  const auto colon = name.rfind(':');
  return (colon == std::string_view::npos ? name : name.substr(colon + 1)) == "t";
}

// The text of every element named "t" within its namespace (Word's text runs), in document order,
// each the text of its whole subtree, joined with line feeds. One walk over the tree, without
// recursion (a small DOCX can nest elements hundreds of thousands deep): a text node goes to every
// run open around it, so each byte of the answer is made once, and it is counted before it is
// made: past MAX_DOCUMENT_TEXT the document is refused. Runs nested in runs ask for a text that
// grows with the square of the depth; the count stops that, and the walk costs no more than the
// tree and the text.
std::string _runs_text(const pugi::xml_document& document) {
  std::string out;
  std::vector<std::string> pending;  // the outermost open run and the runs in it, each after its
                                     // line feed (all but the document's first run have one)
  std::vector<std::size_t> open;     // which of them are open around the walk
  std::size_t made = 0;              // bytes of the answer so far, line feeds included
  bool first = true;
  const auto count = [&](std::size_t more) {
    if (more > MAX_DOCUMENT_TEXT - made) throw InvalidRequest(TEXT_TOO_LONG);
    made += more;
  };
  const auto enter = [&](const pugi::xml_node& node) {
    if (_is_run(node)) {
      count(first ? 0 : 1);
      open.push_back(pending.size());
      pending.emplace_back(first ? "" : "\n");
      first = false;
    } else if (!open.empty() &&
               (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)) {
      const std::string_view value = node.value();
      if (value.empty()) return;
      if (value.size() > MAX_DOCUMENT_TEXT) throw InvalidRequest(TEXT_TOO_LONG);
      count(value.size() * open.size());
      for (const std::size_t run : open) pending[run].append(value);
    }
  };
  const auto leave = [&](const pugi::xml_node& node) {
    if (!_is_run(node)) return;
    open.pop_back();
    if (!open.empty()) return;
    for (const std::string& text : pending) out += text;
    pending.clear();
  };
  for (pugi::xml_node at = document.first_child(); at;) {
    enter(at);
    if (at.first_child()) {
      at = at.first_child();
      continue;
    }
    for (;;) {
      leave(at);
      if (at.next_sibling()) {
        at = at.next_sibling();
        break;
      }
      at = at.parent();
      if (!at || at == document) {
        at = pugi::xml_node();
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string plain_text(std::string_view bytes) {
  std::string decoded = _repaired(bytes);
  if (decoded.starts_with("\xEF\xBB\xBF")) decoded.erase(0, 3);
  return text::to_lf(decoded);
}

std::string pdf_text(std::string_view bytes) {
  _quiet_poppler();
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw InvalidRequest(TOO_LARGE);
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) throw InvalidRequest(UNREADABLE_PDF);
  if (document->is_encrypted() || document->is_locked())
    throw InvalidRequest("Encrypted PDF cannot be read by chat");
  const int pages = document->pages();
  if (pages < 0) throw InvalidRequest(UNREADABLE_PDF);
  if (static_cast<std::size_t>(pages) > MAX_PDF_PAGES)
    throw InvalidRequest("PDF exceeds 300-page chat limit");
  std::string out;
  for (int number = 0; number < pages; ++number) {
    if (number > 0) out += '\n';
    const std::unique_ptr<poppler::page> page(document->create_page(number));
    if (!page) throw InvalidRequest(UNREADABLE_PDF);
    // In the order of the content: the layout-preserving order costs far more than the text it
    // gives when lines overlap (a few kilobytes of them held a call for minutes).
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    // The library ends a page with a line feed and a form feed; a page without text is empty.
    std::size_t length = utf8.size();
    while (length > 0 && (utf8[length - 1] == '\f' || utf8[length - 1] == '\n')) --length;
    out.append(utf8.data(), length);
    // No page after one that passes the limit is read.
    if (out.size() > MAX_DOCUMENT_TEXT) throw InvalidRequest(TEXT_TOO_LONG);
  }
  // The library's UTF-16 may hold a lone surrogate; the result must be text.
  return text::valid_utf8(out) ? out : _repaired(out);
}

std::string docx_text(std::string_view bytes) {
  const std::string xml = _document_xml(bytes);
  pugi::xml_document document;
  // Runs of white space are text too (xml:space="preserve").
  if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata))
    throw InvalidRequest(UNREADABLE_DOCX);
  std::string out = _runs_text(document);
  return text::valid_utf8(out) ? out : _repaired(out);
}

AttachmentContent attachment_content(API& api, const Json& identifier, const Json& offset) {
  // A boolean is no integer here; a negative one parses as signed, every other as unsigned.
  if (!offset.is_number_integer() ||
      (!offset.is_number_unsigned() && offset.get<std::int64_t>() < 0))
    throw InvalidRequest("Invalid offset");
  const std::size_t from = offset.is_number_unsigned()
                               ? offset.get<std::size_t>()
                               : static_cast<std::size_t>(offset.get<std::int64_t>());

  const auto [path, metadata] = api.files->resolve_attachment(identifier);
  if (metadata.value("mode", Json()) == "reference")
    throw InvalidRequest("External references must be copied into TSL before chat can read them");
  const auto stamp = fs::stamp(path);
  if (stamp && static_cast<std::size_t>(stamp->size) > MAX_CHAT_ATTACHMENT)
    throw InvalidRequest(TOO_LARGE);
  std::string bytes;
  try {
    bytes = _bytes(path, MAX_CHAT_ATTACHMENT);
  } catch (const InvalidRequest& failure) {
    if (std::string_view(failure.what()) == "File exceeds local size limit")
      throw InvalidRequest(TOO_LARGE);
    throw;
  }
  // The bytes read here are the ones verified, whatever happened to the file since resolving.
  if (_hash(bytes) != metadata.value("sha256", Json("")).get<std::string>())
    throw RevisionConflict(CHANGED);

  const Json mime_value = metadata.value("mime", Json(""));
  const std::string mime = mime_value.is_string() ? mime_value.get<std::string>() : "";
  const Json name_value = metadata.value("name", Json(""));
  const std::string extension = _extension(name_value.is_string() ? name_value.get<std::string>() : "");

  AttachmentContent content;
  if (mime.starts_with("image/")) {
    const std::string jpeg = photo_jpeg(bytes, CHAT_IMAGE_SIDE, CHAT_IMAGE_QUALITY);
    Json result = Json::object();
    result["attachment_id"] = identifier;
    result["image"] = true;
    result["source"] = metadata.value("source", Json());
    result["name"] = metadata.value("name", Json());
    content.result = std::move(result);
    content.data_url = "data:image/jpeg;base64," + platform::crypto::base64_encode(jpeg);
    return content;
  }
  std::string extracted;
  if (mime == "application/pdf" || extension == ".pdf") {
    extracted = pdf_text(bytes);
  } else if (extension == ".docx") {
    extracted = docx_text(bytes);
  } else if (mime.starts_with("text/") ||
             std::find(std::begin(TEXT_EXTENSIONS), std::end(TEXT_EXTENSIONS), extension) !=
                 std::end(TEXT_EXTENSIONS)) {
    extracted = plain_text(bytes);
  } else {
    throw InvalidRequest(
        "This attachment type requires the app viewer; chat supports text, PDF, DOCX and images");
  }
  content.result = _text_result(identifier, metadata, from, extracted);
  return content;
}

}  // namespace tessalin
