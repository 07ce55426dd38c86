// The chat's text extraction of DOCX and PDF attachments on any bytes: each extractor gives UTF-8
// text or refuses with one of its own messages, and never anything else. Both run on every input,
// so a mutation that turns one kind into the other is read by the right one.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/chat/chat_files.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"

using namespace tessalin;

namespace {

const std::set<std::string> PDF_REFUSALS = {
    "Attachment exceeds 20 MiB chat limit", "PDF could not be read",
    "Encrypted PDF cannot be read by chat", "PDF exceeds 300-page chat limit"};
const std::set<std::string> DOCX_REFUSALS = {"DOCX document could not be read",
                                             "Document exceeds text limit"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const std::string text = pdf_text(bytes);
    fuzz::require(platform::text::valid_utf8(text), "PDF text is UTF-8");
  } catch (const InvalidRequest& failure) {
    fuzz::require(PDF_REFUSALS.count(failure.what()) == 1, "a PDF refusal is one of its own");
  }
  try {
    const std::string text = docx_text(bytes);
    fuzz::require(platform::text::valid_utf8(text), "DOCX text is UTF-8");
    fuzz::require(text.size() <= MAX_DOCX_TEXT, "DOCX text is no longer than its document");
  } catch (const InvalidRequest& failure) {
    fuzz::require(DOCX_REFUSALS.count(failure.what()) == 1, "a DOCX refusal is one of its own");
  }
  return 0;
}
