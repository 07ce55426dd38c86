/*
 * Builds the PDF, DOCX and ZIP bytes that the chat tests read, in memory except for encryption,
 * which runs the qpdf program on files. make_pdf() turns page texts into content streams and
 * passes them to make_pdf_from_streams(), which numbers the objects and writes the cross-reference
 * table. overlapping_lines() supplies a ready stream for the same function. document_xml() and
 * nested_runs() supply markup that make_docx() packs through make_zip(). Failures in compression,
 * archiving or encryption are thrown as std::runtime_error.
 */
#include "tests/chat/test_documents.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include "tests/support/support.hpp"

namespace tessalin::testing {

namespace {

// Escapes the three characters a PDF literal string gives meaning to.
std::string _literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// An empty text gives a page with only a grey rectangle, like a scan without words. Otherwise each
// line is shown with Tj, and T* moves down by the 14 points set with TL: "a\nb" becomes (a) Tj T*
// and (b) Tj T*.
std::string _content(const std::string& text) {
  if (text.empty()) return "0.5 g 72 72 468 648 re f\n";
  std::string stream = "BT /F1 12 Tf 72 720 Td 14 TL\n";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    stream.append("(").append(_literal(line)).append(") Tj T*\n");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return stream + "ET\n";
}

}  // namespace

std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> streams;
  for (const std::string& page : pages) streams.push_back(_content(page));
  return make_pdf_from_streams(streams);
}

std::string make_pdf_from_streams(const std::vector<std::string>& streams, bool deflate) {
  const std::vector<std::string>& pages = streams;
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page.
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 4 + 2i and its content 5 + 2i, so two pages are objects 4 and 6. The pushes
  // below must keep this order, because the references are written as fixed numbers.
  for (std::size_t i = 0; i < pages.size(); ++i)
    kids.append(i ? " " : "").append(std::to_string(4 + 2 * i)).append(" 0 R");
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
        ">> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    std::string stream = streams[i];
    std::string filter;
    if (deflate) {
      // compressBound gives the worst case; compress2 then sets `size` to the bytes really used,
      // and the resize drops the rest.
      uLongf size = compressBound(static_cast<uLong>(stream.size()));
      std::string packed(size, '\0');
      if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                    reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()),
                    9) != Z_OK)
        throw std::runtime_error("compress2");
      packed.resize(size);
      // The line feed puts "endstream" on its own line. It counts in /Length but does no harm,
      // since zlib data marks its own end.
      stream = std::move(packed) + "\n";
      filter = " /Filter /FlateDecode";
    }
    objects.push_back("<< /Length " + std::to_string(stream.size()) + filter + " >>\nstream\n" +
                      stream + "endstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, because the table must point at its first
    // byte.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count includes entry 0, the head of the free list, which PDF requires.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    // An entry is exactly 20 bytes, including the space before the line feed, so that readers can
    // index the table; the 21st byte is the terminator.
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string overlapping_lines(int lines) {
  // Each line is narrow (a tiny font) but long in characters, a little to the right of the one
  // before and over it: a layout-preserving extraction pads every line out to the columns of all
  // the lines before it.
  std::string stream = "BT /F1 0.01 Tf\n";
  const std::string text(145, 'w');
  char place[64];
  for (int i = 0; i < lines; ++i) {
    std::snprintf(place, sizeof place, "1 0 0 1 %.2f %.3f Tm(", 72 + 0.75 * i, 700 - 0.004 * i);
    stream.append(place).append(text).append(")Tj\n");
  }
  return stream + "ET\n";
}

// Opens all the runs before closing any, so each w:t contains the deeper ones. With letter_each
// each level adds an "a"; without it only the innermost has one.
std::string nested_runs(int depth, bool letter_each) {
  std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p>";
  // A level takes at most 23 bytes of tags and letter, so 25 avoids reallocation at large depths.
  xml.reserve(xml.size() + static_cast<std::size_t>(depth) * 25);
  for (int i = 0; i < depth; ++i) xml += letter_each ? "<w:r><w:t>a" : "<w:r><w:t>";
  if (!letter_each) xml += "a";
  for (int i = 0; i < depth; ++i) xml += "</w:t></w:r>";
  return xml + "</w:p></w:body></w:document>";
}

std::string encrypt_pdf(const std::string& pdf, const std::string& password,
                        const std::filesystem::path& scratch) {
  const std::filesystem::path plain = scratch / "plain.pdf";
  const std::filesystem::path locked = scratch / "locked.pdf";
  write_bytes(plain, pdf);
  // The child becomes qpdf. _exit is reached only if that fails, and it skips the exit handlers
  // and buffers inherited from the test process; status 127 then ends in the exception below.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("qpdf", "qpdf", "--encrypt", password.c_str(), "owner-password", "256", "--",
             plain.c_str(), locked.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("qpdf could not encrypt the fixture (scripts/install-deps installs it)");
  return read_bytes(locked);
}

// Paragraphs are inserted as markup, so callers must escape them; xml:space keeps leading and
// trailing spaces.
std::string document_xml(const std::vector<std::string>& paragraphs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>";
  for (const std::string& paragraph : paragraphs)
    xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + paragraph + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source");
  // zip_close gives up the archive's hold on the source, so another reference is needed to read
  // the finished bytes afterwards.
  zip_source_keep(target);
  for (const auto& [name, data] : members) {
    // The data is not copied and is read only when the archive is closed, so `members` must stay
    // alive until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip_file_add");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  // The size is known only after zip_close has written the archive.
  zip_stat_t stat;
  zip_source_stat(target, &stat);
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  zip_source_open(target);
  zip_source_read(target, bytes.data(), bytes.size());
  zip_source_close(target);
  zip_source_free(target);
  zip_error_fini(&error);
  return bytes;
}

// A minimal package: the content types and the document part, without relationships or styles.
std::string make_docx(const std::string& document) {
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  return make_zip({{"[Content_Types].xml", types}, {"word/document.xml", document}});
}

}  // namespace tessalin::testing
