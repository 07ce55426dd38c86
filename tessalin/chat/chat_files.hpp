#pragma once
// What the chat-only tool read_attachment_content reads: the contents of a managed attachment, as
// extracted text in pages of 20,000 characters (plain text, PDF, DOCX) or as a downscaled JPEG for
// the model's vision input. Attachments are reached only through the files service's verified
// resolution, never through a path the model names; references to files outside the vault are
// refused.
//
// Images go through the photo renderer module (contacts.hpp photo_jpeg), so libvips is loaded only
// by a process that prepares one. Takes no lock of its own; the files service takes none for reads.
// Failures: InvalidRequest with the fixed messages below, and the files service's failures (its
// integrity message for changed bytes).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class API;

inline constexpr std::size_t CHAT_PAGE_CHARS = 20000;
inline constexpr std::size_t MAX_CHAT_ATTACHMENT = 20971520;  // bytes
inline constexpr std::size_t MAX_PDF_PAGES = 300;
inline constexpr std::size_t MAX_DOCX_TEXT = 5000000;  // declared bytes of word/document.xml
// Bytes of text extracted from one document (PDF or DOCX), counted as the text is made: past them
// the document is refused with "Document exceeds text limit".
inline constexpr std::size_t MAX_DOCUMENT_TEXT = 5000000;
inline constexpr int CHAT_IMAGE_SIDE = 1280;
inline constexpr int CHAT_IMAGE_QUALITY = 85;

struct AttachmentContent {
  Json result;                          // the text result or the image result
  std::optional<std::string> data_url;  // "data:image/jpeg;base64,..." for an image only
};

// The content of one attachment from character `offset` (an integer of at least 0; a boolean or a
// fraction is refused with "Invalid offset").
AttachmentContent attachment_content(API& api, const Json& identifier, const Json& offset = 0);

// The extractions, for tests and benchmarks. Each throws InvalidRequest for refused or damaged
// input.
std::string plain_text(std::string_view bytes);  // UTF-8 with replacement, BOM dropped, LF ends
std::string pdf_text(std::string_view bytes);
std::string docx_text(std::string_view bytes);

}  // namespace tessalin
