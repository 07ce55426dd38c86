#pragma once
// Fixture documents made in the tests: small PDFs from a tiny writer, DOCX archives built with
// libzip, and an encrypted copy of a PDF made by the qpdf program.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessalin::testing {

// A PDF with one page per entry: a page with text shows it in Helvetica (ASCII only, one line per
// "\n"); an empty entry gives a page that only draws a shape, as a scan without a text layer does.
std::string make_pdf(const std::vector<std::string>& pages);

// The same with each page's content stream as given (font /F1 is Helvetica), deflated or not.
std::string make_pdf_from_streams(const std::vector<std::string>& streams, bool deflate = false);

// A page content stream of `lines` lines of 145 letters each, drawn over one another: once
// deflated a few kilobytes, whose layout-preserving text is megabytes of padding.
std::string overlapping_lines(int lines);

// word/document.xml of `depth` runs nested one in the other, each text element holding a letter
// and the next run (`letter_each`), or only the innermost one holding a letter.
std::string nested_runs(int depth, bool letter_each);

// The same PDF encrypted (AES-256) with the user password `password`, by `qpdf`.
std::string encrypt_pdf(const std::string& pdf, const std::string& password,
                        const std::filesystem::path& scratch);

// A ZIP archive of the named members, deflated.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members);

// A DOCX (ZIP) archive with "[Content_Types].xml" and "word/document.xml" holding `document_xml`.
std::string make_docx(const std::string& document_xml);

// word/document.xml with one paragraph per entry, each a run of one text element.
std::string document_xml(const std::vector<std::string>& paragraphs);

}  // namespace tessalin::testing
