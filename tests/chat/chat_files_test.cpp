/*
 * Checks how an attachment becomes what chat may read: a page of text, a JPEG data URL, or a
 * refusal with a fixed message. Most tests store bytes through the fixture's attach() and hand the
 * ID it returns to attachment_content(); others call plain_text(), pdf_text() or docx_text()
 * directly on bytes. Documents come from builders in the testing namespace and pictures from
 * libvips, so that inputs can be made to fall on either side of a limit. Pictures are decoded
 * again from the returned URL to check their size and colour.
 */
#include "tessalin/chat/chat_files.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tessalin/api/api.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"
#include "tests/chat/test_documents.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::encode;
using testing::flat;
using testing::Picture;
using testing::TempDir;

const char* const VIEWER =
    "This attachment type requires the app viewer; chat supports text, PDF, DOCX and images";

// ---- Images made with libvips ----

std::string save(VipsImage* image, const char* format) {
  // Anything but "png" is encoded as JPEG, including the "jpeg" that the tests pass.
  return encode(image, std::string(format) == "png" ? ".png" : ".jpg");
}

// Facts read back from the encoded picture itself, since the JSON result of attachment_content()
// carries no dimensions.
struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::string loader;
  double centre = 0;  // the first band's value at the centre
};

// Strips the exact JPEG prefix, decodes the base64 and lets libvips open the bytes, so a wrong
// media type or an unreadable picture shows up here.
Decoded decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  const auto bytes = platform::crypto::base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(bytes.has_value());
  Decoded decoded;
  // libvips reads from this buffer without copying it, so `bytes` has to outlive `image`;
  // declaring it first ensures that.
  Picture image(vips_image_new_from_buffer(bytes->data(), bytes->size(), "", nullptr));
  decoded.width = vips_image_get_width(image.get());
  decoded.height = vips_image_get_height(image.get());
  decoded.bands = vips_image_get_bands(image.get());
  const char* loader = nullptr;
  // The string belongs to the image and must not be freed; it is copied into `decoded` while the
  // image is alive.
  vips_image_get_string(image.get(), "vips-loader", &loader);
  decoded.loader = loader ? loader : "";
  double* pixel = nullptr;
  int count = 0;
  // libvips allocates the array of band values, one per band, and the caller releases it with
  // g_free. A centre of -1 marks a failed read, as no 8-bit pixel has that value.
  vips_getpoint(image.get(), &pixel, &count, decoded.width / 2, decoded.height / 2, nullptr);
  decoded.centre = pixel ? pixel[0] : -1;
  g_free(pixel);
  return decoded;
}

// ---- Fixture ----

class ChatFilesTest : public ::testing::Test {
 protected:
  // The order of these members matters: the store opens in the directory, the API works on the
  // store, and the note is ingested into it. They are destroyed in reverse, so the directory goes
  // last.
  TempDir dir;
  Store store{dir.path()};
  API api{store};
  Json note = store.ingest("Holder", "Holds attachments", "test:holder");

  std::string attach(const std::string& bytes, const std::string& name) {
    // The note is read again for its present revision, because the `note` member keeps the one
    // from ingestion while a test may attach several files in turn.
    const Json current = store.read(note["id"]);
    return api.files->attachment_add(note["id"], current["revision"], nullptr,
                                     platform::crypto::base64_encode(bytes), name)["attachment"]["id"];
  }

  // For attachments that yield text: a data URL here would mean the bytes had been taken for a
  // picture. The offset is passed on as JSON, so its type is kept.
  Json read(const std::string& id, const Json& offset = 0) {
    const AttachmentContent content = attachment_content(api, id, offset);
    EXPECT_FALSE(content.data_url.has_value());
    return content.result;
  }

  std::string text_of(const std::string& bytes, const std::string& name) {
    return read(attach(bytes, name))["text"];
  }
};

TEST_F(ChatFilesTest, LongTextIsReadInPagesOfTwentyThousandCharacters) {
  std::string text;
  // Each round adds 3 characters in 4 bytes, so the text has 45,000 characters but 60,000 bytes.
  // Counting pages in bytes would therefore fail the lengths below. The first page ends between a
  // letter and its line feed: 20,000 is 6,666 rounds and 2 characters.
  for (int i = 0; i < 15000; ++i) text += "aب\n";  // 45,000 characters, some of two bytes
  const std::string id = attach(text, "notes.txt");
  const Json first = read(id, 0);
  EXPECT_EQ(testing::keys(first),
            (std::vector<std::string>{"attachment_id", "name", "source", "offset", "text",
                                      "next_offset", "total_characters", "empty_text"}));
  EXPECT_EQ(first["attachment_id"], id);
  EXPECT_EQ(first["name"], "notes.txt");
  EXPECT_EQ(first["source"], "local:upload");
  EXPECT_EQ(first["next_offset"], 20000);
  EXPECT_EQ(first["total_characters"], 45000);
  EXPECT_EQ(first["empty_text"], false);
  const Json second = read(id, 20000);
  const Json third = read(id, 40000);
  EXPECT_EQ(second["next_offset"], 40000);
  EXPECT_TRUE(third["next_offset"].is_null());
  EXPECT_EQ(platform::text::length(first["text"].get<std::string>()), 20000u);
  EXPECT_EQ(platform::text::length(second["text"].get<std::string>()), 20000u);
  EXPECT_EQ(platform::text::length(third["text"].get<std::string>()), 5000u);
  EXPECT_EQ(first["text"].get<std::string>() + second["text"].get<std::string>() +
                third["text"].get<std::string>(),
            text);
  // An offset equal to the length is valid and gives an empty last page, not an error.
  const Json beyond = read(id, 45000);
  EXPECT_EQ(beyond["text"], "");
  EXPECT_TRUE(beyond["next_offset"].is_null());
  // The value does not fit in 32 bits; it must come back unchanged, neither wrapped nor clamped to
  // the length.
  EXPECT_EQ(read(id, 99999999999)["offset"], 99999999999);
}

TEST_F(ChatFilesTest, OffsetsMustBeWholeAndNotNegative) {
  const std::string id = attach("hello", "a.txt");
  // The JSON type counts as well as the value: 20000.0 is whole, yet it is refused because it is a
  // floating-point number. Null is refused too, not read as zero.
  for (const Json& offset : {Json(-1), Json(1.5), Json(20000.0), Json(true), Json("0"), Json()}) {
    SCOPED_TRACE(platform::json::line(offset));
    EXPECT_THROW_KIND(attachment_content(api, id, offset), InvalidRequest, "Invalid offset");
  }
  EXPECT_THROW_KIND(attachment_content(api, "att-nope", 0), InvalidRequest, "Invalid attachment ID");
}

TEST_F(ChatFilesTest, PlainTextIsRepairedNotRefused) {
  struct Case {
    std::string label, bytes, text;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that starts well but stops early costs one replacement: E2 82 is a proper
  // beginning. ED A0 is not, because A0 may not follow ED, so each byte of the surrogate is
  // replaced by itself. Literals such as "a\xFF" "b" are split because a hex escape would
  // otherwise take the "b" as another digit.
  const std::vector<Case> cases = {
      {"byte-order mark dropped", "\xEF\xBB\xBFhello", "hello"},
      {"only the leading mark", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
      {"line ends", "a\r\nb\rc\n\rd", "a\nb\nc\n\nd"},
      {"stray byte", "a\xFF" "b", "a" + r + "b"},
      {"cut sequence is one replacement", "a\xE2\x82" "c", "a" + r + "c"},
      {"lone continuation bytes", "\x80\x81", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"overlong", "\xC0\xAF", r + r},
      {"cut at the end", "ok\xF0\x9F\x98", "ok" + r},
      {"valid four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(plain_text(c.bytes), c.text);
  }
  // The same repair through the whole path. E9 opens a three-byte sequence in UTF-8, but a space
  // follows, so that byte alone is replaced and the space survives.
  EXPECT_EQ(text_of("caf\xE9 au lait", "menu.txt"), "caf" + r + " au lait");
}

TEST_F(ChatFilesTest, TheTypeDecidesTheExtraction) {
  struct Case {
    std::string name;
    bool text;  // false: refused for the viewer
  };
  // The bytes are plain text in each case, so only the name can make the difference. "data.JSON"
  // shows that the case of the extension does not matter.
  const std::vector<Case> cases = {
      {"notes.md", true},     {"table.csv", true},     {"data.JSON", true},
      {"rows.tsv", true},     {"server.log", true},    {"page.html", true},
      {"archive.zip", false}, {"binary.bin", false},   {"no-extension", false},
      {"slides.pptx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Equal bytes would be one attachment under its first name.
    const std::string id = attach("plain text of " + c.name, c.name);
    if (c.text)
      EXPECT_EQ(read(id)["text"], "plain text of " + c.name);
    else
      EXPECT_THROW_KIND(attachment_content(api, id, 0), InvalidRequest, VIEWER);
  }
}

TEST_F(ChatFilesTest, PdfPagesAreJoinedWithLineFeeds) {
  const Json one = read(attach(testing::make_pdf({""}), "scan.pdf"));
  EXPECT_EQ(one["text"], "");
  EXPECT_EQ(one["total_characters"], 0);
  EXPECT_EQ(one["empty_text"], true);

  // The two joining line feeds count as text, so empty_text is false here although no page has any
  // words; with a single page nothing is joined and it is true.
  const Json three = read(attach(testing::make_pdf({"", "", ""}), "scan3.pdf"));
  EXPECT_EQ(three["text"], "\n\n");
  EXPECT_EQ(three["total_characters"], 2);
  EXPECT_EQ(three["empty_text"], false);

  const std::string text = text_of(testing::make_pdf({"First page", "", "Third page"}), "mixed.pdf");
  EXPECT_EQ(text, "First page\n\nThird page");
  // The content decides: a PDF under another name is still read as one.
  EXPECT_EQ(text_of(testing::make_pdf({"Hidden"}), "report.bin"), "Hidden");
}

// Lines drawn over one another: a layout-preserving extraction pads each line out to the columns
// of every line before it, megabytes of spaces from a few kilobytes; in the order of the content
// each line is read as it was drawn.
TEST_F(ChatFilesTest, OverlappingPdfLinesAreReadInContentOrder) {
  for (const int pages : {1, 3}) {
    for (const int lines : {400, 600}) {
      SCOPED_TRACE(std::to_string(pages) + " pages of " + std::to_string(lines) + " lines");
      const std::string pdf = testing::make_pdf_from_streams(
          std::vector<std::string>(pages, testing::overlapping_lines(lines)), true);
      // Guards the fixture: the PDF has to stay small for the size of its text to mean anything.
      EXPECT_LT(pdf.size(), static_cast<std::size_t>(pages) * 4000) << pdf.size();
      const std::string text = pdf_text(pdf);
      EXPECT_EQ(text.find_first_not_of("w\n"), std::string::npos);
      // 400 lines of 145 letters make 58,000 a page, so this lower bound leaves room for some
      // letters to be missing.
      EXPECT_GE(std::count(text.begin(), text.end(), 'w'), pages * 40000);
      // 146 is the 145 letters of a line and one line feed; padding with spaces would break this
      // bound as well as the check on characters above.
      EXPECT_LE(text.size(), static_cast<std::size_t>(pages * lines * 146));
    }
  }
}

TEST_F(ChatFilesTest, APdfWhoseTextPassesTheLimitIsRefused) {
  // Pages of 425 lines of 40 letters drawn at one place (so that none falls off the page): as many
  // pages as fit in 5,000,000 bytes are read, one more is refused.
  std::string stream = "BT /F1 12 Tf 72 720 Td\n";
  // "0 0 Td" moves by nothing, so the lines stay in one place. 425 lines of 40 letters are 17,000
  // letters, the least that the ASSERT_GE below accepts for a page.
  for (int line = 0; line < 425; ++line) stream += "0 0 Td(" + std::string(40, 'w') + ")Tj\n";
  stream += "ET\n";
  const std::size_t page = pdf_text(testing::make_pdf_from_streams({stream})).size();
  ASSERT_GE(page, 17000u);
  // n pages take n * page bytes plus n - 1 joining line feeds, so n * (page + 1) may be at most
  // the limit plus one. With a page of 17,000 bytes that is 5,000,001 / 17,001, rounded down to
  // 294.
  const std::size_t fit = (MAX_DOCUMENT_TEXT + 1) / (page + 1);
  // Strictly less, so that even fit + 1 pages stay within the page limit and the refusal below can
  // only come from the text limit.
  ASSERT_LT(fit, MAX_PDF_PAGES);
  EXPECT_EQ(pdf_text(testing::make_pdf_from_streams(std::vector<std::string>(fit, stream))).size(),
            fit * page + fit - 1);
  EXPECT_THROW_KIND(
      pdf_text(testing::make_pdf_from_streams(std::vector<std::string>(fit + 1, stream))),
      InvalidRequest, "Document exceeds text limit");
}

TEST_F(ChatFilesTest, LongEncryptedAndDamagedPdfsAreRefused) {
  // 300 pages without text are still accepted and give just their 299 joining line feeds; the page
  // pushed afterwards is the first one too many.
  std::vector<std::string> pages(300, "");
  EXPECT_EQ(read(attach(testing::make_pdf(pages), "three-hundred.pdf"))["total_characters"], 299);
  pages.push_back("");
  EXPECT_THROW_KIND(attachment_content(api, attach(testing::make_pdf(pages), "long.pdf"), 0),
                    InvalidRequest, "PDF exceeds 300-page chat limit");

  const std::string plain = testing::make_pdf({"Secret"});
  // A PDF with an empty user password opens in ordinary readers without a prompt, but it is
  // encrypted all the same and gets the same refusal.
  for (const std::string& password : {std::string("secret"), std::string()}) {
    SCOPED_TRACE(password.empty() ? "empty user password" : "user password");
    // encrypt_pdf() writes under fixed file names, so each password gets a directory of its own.
    TempDir scratch;
    const std::string locked = testing::encrypt_pdf(plain, password, scratch.path());
    EXPECT_THROW_KIND(attachment_content(api, attach(locked, "locked.pdf"), 0), InvalidRequest,
                      "Encrypted PDF cannot be read by chat");
  }
  // The header alone marks these bytes as a PDF; with no objects behind it the failure must
  // surface as a refusal with this message.
  EXPECT_THROW_KIND(attachment_content(api, attach("%PDF-1.4\nnot really", "broken.pdf"), 0),
                    InvalidRequest, "PDF could not be read");
}

TEST_F(ChatFilesTest, DocxTextRunsComeInDocumentOrder) {
  const std::string two = testing::make_docx(
      testing::document_xml({"First paragraph", "Second &amp; last paragraph"}));
  // The builder does not escape its paragraphs, so the entity reaches the XML parser and comes
  // back as a plain "&".
  EXPECT_EQ(text_of(two, "letter.docx"), "First paragraph\nSecond & last paragraph");
  EXPECT_EQ(text_of(testing::make_docx(testing::document_xml({"A", "", "  spaced  "})), "gaps.docx"),
            "A\n\n  spaced  ");
  // Any namespace prefix; elements of other names are not text runs.
  const std::string other =
      "<d xmlns:x=\"urn:x\"><x:t>one</x:t><t>two<b>bold</b></t><tab/><x:text>no</x:text></d>";
  // Text inside a child element belongs to the surrounding run, hence "twobold" without a break; a
  // line feed comes only between runs.
  EXPECT_EQ(text_of(testing::make_docx(other), "other.docx"), "one\ntwobold");
}

TEST_F(ChatFilesTest, ATextRunNestedDeeperThanAnyStackIsRead) {
  // 4 MB of markup, a few KB once compressed: a recursive walk of the run overflowed the stack.
  const std::size_t depth = 600000;
  // The letters around the nested part show that the walk finds its way back: "z" is met only
  // after all 600,000 elements have been closed.
  std::string xml = "<d><t>a";
  for (std::size_t i = 0; i < depth; ++i) xml += "<b>";
  xml += "deep";
  for (std::size_t i = 0; i < depth; ++i) xml += "</b>";
  xml += "z</t><t>next</t></d>";
  EXPECT_EQ(docx_text(testing::make_docx(xml)), "adeepz\nnext");
}

// Runs nested in runs: each text element's text is that of its whole run, so a few hundred bytes
// of DOCX ask for a text that grows with the square of the depth. It is counted as it is made and
// refused once it passes 5,000,000 bytes; a deep run with little text is read in one walk.
TEST_F(ChatFilesTest, NestedRunsAreCountedAsTheirTextGrows) {
  // The expected text for one letter a level: the outermost run contains all the letters, the next
  // one fewer, and so on. Depth 3 gives "aaa", "aa", "a"; the last line feed is removed because it
  // only separates.
  const auto lines = [](int depth) {
    std::string expected;
    for (int i = depth; i > 0; --i) expected += std::string(static_cast<std::size_t>(i), 'a') + "\n";
    expected.pop_back();
    return expected;
  };
  EXPECT_EQ(docx_text(testing::make_docx(testing::nested_runs(3, true))), "aaa\naa\na");
  // 3,000 deep: 4,501,500 letters and 2,999 line feeds.
  EXPECT_EQ(docx_text(testing::make_docx(testing::nested_runs(3000, true))), lines(3000));
  // 3,163 levels make 3,163 * 3,164 / 2 = 5,003,866 letters, just past the limit, while 30,000
  // would make some 450 million from under 2,000 bytes.
  for (const int depth : {3163, 10000, 30000}) {
    SCOPED_TRACE(depth);
    const std::string docx = testing::make_docx(testing::nested_runs(depth, true));
    EXPECT_LT(docx.size(), 2000u);
    EXPECT_THROW_KIND(docx_text(docx), InvalidRequest, "Document exceeds text limit");
  }
  // Only the innermost run holds a letter, so each of the 100,000 runs yields the same "a":
  // 199,999 bytes with the line feeds, far below the limit despite the depth.
  std::string letters;
  for (int i = 0; i < 100000; ++i) letters += i ? "\na" : "a";
  EXPECT_EQ(docx_text(testing::make_docx(testing::nested_runs(100000, false))), letters);
}

TEST_F(ChatFilesTest, TheDeclaredDocumentSizeIsCheckedBeforeInflating) {
  const std::string base = testing::document_xml({"x"});
  // Pads the XML to exactly `size` bytes with spaces outside any text run, so the extracted text
  // stays "x" and only the size of the document part changes.
  const auto padded = [&](std::size_t size) {
    std::string xml = base;
    xml.insert(xml.find("</w:body>"), std::string(size - base.size(), ' '));
    return xml;
  };
  // The limit itself is still allowed; one byte more is refused.
  EXPECT_EQ(text_of(testing::make_docx(padded(MAX_DOCX_TEXT)), "fits.docx"), "x");
  EXPECT_THROW_KIND(docx_text(testing::make_docx(padded(MAX_DOCX_TEXT + 1))), InvalidRequest,
                    "Document exceeds text limit");
}

TEST_F(ChatFilesTest, DamagedDocxFilesFailOnlyThisRead) {
  struct Case {
    std::string label, bytes;
  };
  // Three stages fail in turn: opening the archive, finding word/document.xml, and parsing it. All
  // end in the same message.
  const std::vector<Case> cases = {
      {"not a ZIP archive", "hello"},
      {"no document part", testing::make_zip({{"word/other.xml", testing::document_xml({"x"})}})},
      {"malformed XML", testing::make_docx("<w:document><w:t>open")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW_KIND(docx_text(c.bytes), InvalidRequest, "DOCX document could not be read");
  }
}

TEST_F(ChatFilesTest, APhotoIsFittedInto1280AsJpeg) {
  struct Case {
    std::string label;
    int width, height;
    std::vector<double> colour;
    const char* format;
    int out_width, out_height;
    double centre;
  };
  // The longer side is brought down to 1280 and the other follows: 4000 x 3000 becomes 1280 x 960,
  // and 900 x 3000 becomes 384 x 1280. Smaller pictures are not enlarged. Fully transparent black
  // must come out as white, and one grey band as three.
  const std::vector<Case> cases = {
      {"4000 x 3000 photo", 4000, 3000, {200, 40, 40}, "jpeg", 1280, 960, 200},
      {"tall PNG", 900, 3000, {10, 10, 10}, "png", 384, 1280, 10},
      {"small image keeps its size", 100, 50, {0, 0, 255}, "png", 100, 50, 0},
      {"transparent PNG on white", 300, 200, {0, 0, 0, 0}, "png", 300, 200, 255},
      {"grey", 64, 64, {128}, "png", 64, 64, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Picture image(flat(c.width, c.height, c.colour));
    const std::string id = attach(save(image.get(), c.format), "picture." + std::string(c.format));
    const AttachmentContent content = attachment_content(api, id, 0);
    // The whole object is compared, so an extra field, such as the offset or text of a document,
    // would fail.
    EXPECT_EQ(content.result, Json::object({{"attachment_id", id},
                                            {"image", true},
                                            {"source", "local:upload"},
                                            {"name", "picture." + std::string(c.format)}}));
    ASSERT_TRUE(content.data_url.has_value());
    const Decoded decoded = decode_data_url(*content.data_url);
    // libvips records which loader opened the bytes, which proves the JPEG format independently of
    // the media type in the URL.
    EXPECT_EQ(decoded.loader, "jpegload_buffer");
    EXPECT_EQ(decoded.width, c.out_width);
    EXPECT_EQ(decoded.height, c.out_height);
    EXPECT_EQ(decoded.bands, 3);
    // JPEG is lossy, so the colour may move by a few levels.
    EXPECT_NEAR(decoded.centre, c.centre, 6);
  }
}

TEST_F(ChatFilesTest, APhotoStandsUprightByItsOrientation) {
  Picture image(flat(300, 200, {90, 90, 90}));
  VipsImage* copy = nullptr;
  // Metadata is set on a copy, because libvips images may be shared and are not meant to be
  // changed in place.
  vips_copy(image.get(), &copy, nullptr);
  // Orientation 6 asks the viewer to turn the picture a quarter clockwise, so 300 x 200 has to
  // come out as 200 x 300.
  vips_image_set_int(copy, "orientation", 6);
  const std::string jpeg = save(copy, "jpeg");
  g_object_unref(copy);
  const Decoded decoded =
      decode_data_url(*attachment_content(api, attach(jpeg, "turned.jpg"), 0).data_url);
  EXPECT_EQ(decoded.width, 200);
  EXPECT_EQ(decoded.height, 300);
}

TEST_F(ChatFilesTest, TooManyPixelsAreRefusedFromTheHeader) {
  Picture image(flat(4001, 4000, {0, 0, 0}));
  const std::string id = attach(save(image.get(), "png"), "huge.png");
  EXPECT_THROW_KIND(attachment_content(api, id, 0), InvalidRequest, "Image exceeds pixel limit");
  Picture damaged(flat(10, 10, {1, 2, 3}));
  std::string bytes = save(damaged.get(), "png");
  // The first half keeps the PNG signature, so the bytes still look like a picture but cannot be
  // read to the end.
  bytes.resize(bytes.size() / 2);
  EXPECT_THROW_KIND(attachment_content(api, attach(bytes, "cut.png"), 0), InvalidRequest,
                    "Invalid or unsupported photo");
}

TEST_F(ChatFilesTest, ReferencesAndChangedBytesAreRefused) {
  testing::write_bytes(dir / "outside.txt", "outside text");
  const Json current = store.read(note["id"]);
  // This call gives a path and the "reference" mode in place of encoded bytes, so the attachment
  // points at a file outside the store.
  const std::string reference = api.files->attachment_add(
      note["id"], current["revision"], (dir / "outside.txt").string(), nullptr, nullptr,
      "reference")["attachment"]["id"];
  EXPECT_THROW_KIND(attachment_content(api, reference, 0), InvalidRequest,
                    "External references must be copied into TSL before chat can read them");

  const std::string id = attach("original words", "changing.txt");
  // The blob's file name is the attachment ID without its first four characters.
  const std::string digest = id.substr(4);
  const std::filesystem::path blob = dir / "attachments" / "blobs" / digest;
  // The stored blob may be read-only, so write permission is added before it is overwritten.
  std::filesystem::permissions(blob, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  // Both texts are 14 bytes long, so comparing sizes would not reveal the change; the content
  // itself has to be checked.
  testing::write_bytes(blob, "changed words!");
  EXPECT_THROW_KIND(attachment_content(api, id, 0), RevisionConflict,
                    "Attachment changed or failed integrity verification");
}

}  // namespace
}  // namespace tessalin
