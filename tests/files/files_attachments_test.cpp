/*
 * Exercises attaching files to records through `Files`, against a real vault in a temporary
 * folder. An addition goes in by path or as base64 text, and the tests then look at three places:
 * the metadata JSON under `attachments`, the content under `attachments/blobs`, and the record's
 * own list of identifiers. Additions, removals and profile updates name the record's current
 * revision, so it has to be read again after each change. Other tests damage stored files, hand in
 * refused input, make single file operations fail or add in parallel, and check what is left on
 * disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace fault = platform::fs::fault;
using platform::crypto::base64_encode;
using std::filesystem::path;
using testing::entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string TOO_LARGE = "Attachment exceeds 20 MiB";
const std::string BAD_BASE64 = "Invalid base64 attachment";
const std::string CHANGED = "Attachment changed or failed integrity verification";
const std::string EXISTING_BROKEN = "Existing attachment failed integrity verification";
const std::string STALE_ADD = "Record changed; read it before attaching a file";
const std::string STALE_REMOVE = "Record changed; read it again before detaching";
const std::string NAME_REQUIRED = "A short attachment name is required";
const std::string BAD_METADATA = "Invalid attachment metadata";
// A revision that none of these records has.
const std::string STALE_REVISION(64, '0');
// The eight bytes that open a PNG file. Tests add a few letters after them, which is enough to be
// recorded as image/png but gives no image that renders.
const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

// ftruncate sets the length without writing data, and the bytes never written read back as zeros,
// so a file of 20 MiB costs next to no time or disk space. The ASSERT macros return from this
// helper alone; a caller carries on after a failure here.
void sparse_file(const path& file, off_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Keeps the list's order, so a comparison with the result also checks in which order sources or
// names were added.
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.get<std::string>());
  return out;
}

// The members are built in the order they stand, and each may use only those above it: the inputs
// path and the vault need `dir`, and `files` needs `store`. They are destroyed in reverse, so the
// temporary folder goes last. Every test starts with a new vault and two records without
// attachments.
class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(inputs);
    note = store.ingest("Note", "The note's body.", "test")["id"].get<std::string>();
    other = store.ingest("Other", "Another body.", "test")["id"].get<std::string>();
  }

  // Adds with the record's current revision.
  Json add(const std::string& record, const Json& file, const Json& data,
           const Json& name = nullptr, const Json& mode = "copy", const Json& source = "",
           const Json& license = "") {
    // The revision is fetched here, so tests of a stale revision or an unknown record call
    // `attachment_add` directly. Null stands for an argument not given: exactly one of `file` and
    // `data` must be non-null, and without a name the path supplies one.
    return files.attachment_add(record, store.read(record)["revision"], file, data, name, mode,
                                source, license);
  }
  Json add_file(const std::string& record, const path& file, const Json& mode = "copy") {
    return add(record, file.string(), nullptr, nullptr, mode);
  }
  // The bytes travel as base64 text, so they may hold NUL or any other value.
  Json add_bytes(const std::string& record, const std::string& bytes, const Json& name = nullptr) {
    return add(record, nullptr, base64_encode(bytes), name);
  }
  // A file under the inputs folder, whose path has no link in it.
  path input(const std::string& name, const std::string& bytes) {
    write_bytes(inputs / name, bytes);
    return inputs / name;
  }
  path attachments() const { return store.root() / "attachments"; }
  // Blobs are named by digest alone, which is why equal content shares one file. A reference makes
  // no copy, so for its metadata this path need not exist.
  path blob(const Json& metadata) const {
    return attachments() / "blobs" / metadata["sha256"].get<std::string>();
  }
  path metadata_file(const std::string& id) const { return attachments() / (id + ".json"); }

  TempDir dir;
  // Resolves links in the temporary folder's own path. A path with a link in any part is refused,
  // so without this the tests would fail wherever the system's temporary folder is itself reached
  // through a link.
  path inputs = std::filesystem::canonical(dir.path()) / "inputs";
  Store store{dir / "vault"};
  Files files{store};
  std::string note, other;
};

// Follows one copy into each place where it is written. Keys are compared as lists, so their order
// counts too. With no source or license given, the source becomes "local:" plus the path and the
// license "unspecified".
TEST_F(Attachments, CopyOfAFileIsStoredOnceAndDescribed) {
  const path file = input("report.txt", "quarterly numbers");
  const Json before = store.read(note);
  const Json result = add_file(note, file);
  const Json& metadata = result["attachment"];
  const std::string digest = _hash("quarterly numbers");

  EXPECT_EQ(testing::keys(result), (std::vector<std::string>{"attachment", "record"}));
  EXPECT_EQ(testing::keys(metadata),
            (std::vector<std::string>{"id", "name", "mime", "size", "sha256", "mode", "source",
                                      "license", "created_at"}));
  EXPECT_EQ(metadata["id"], "att-" + digest);
  EXPECT_EQ(metadata["name"], "report.txt");
  EXPECT_EQ(metadata["mime"], "text/plain");
  // "quarterly" has 9 characters, the space is 1 and "numbers" has 7, which makes 17 bytes.
  EXPECT_EQ(metadata["size"], 17);
  EXPECT_EQ(metadata["sha256"], digest);
  EXPECT_EQ(metadata["mode"], "copy");
  EXPECT_EQ(metadata["source"], "local:" + file.string());
  EXPECT_EQ(metadata["license"], "unspecified");

  EXPECT_EQ(read_bytes(blob(metadata)), "quarterly numbers");
  // The file on disk must be, byte for byte, what the vault's serializer makes of the returned
  // metadata, so the caller has been shown exactly what was stored.
  EXPECT_EQ(read_bytes(metadata_file("att-" + digest)), platform::json::vault(metadata));
  EXPECT_EQ(entries(attachments() / "blobs"), std::vector<std::string>{digest});

  const Json record = store.read(note);
  EXPECT_EQ(result["record"], record);
  EXPECT_EQ(record["attachments"], Json::array({"att-" + digest}));
  // Attaching counts as a change of the record, so a caller that still holds the earlier revision
  // has to read again before its next write.
  EXPECT_NE(record["revision"], before["revision"]);
  EXPECT_EQ(record["body"], before["body"]);
}

// A reference is identified by the digest of its path, not of its content, and no blob folder
// comes into being. Its metadata ends with a `path` member, and resolving gives back that path
// rather than one in the vault.
TEST_F(Attachments, ReferenceLeavesTheFileWhereItIs) {
  const path file = input("big.csv", "a,b\n1,2\n");
  const Json metadata = add_file(note, file, "reference")["attachment"];
  EXPECT_EQ(metadata["id"], "ref-" + _hash(file.string()));
  EXPECT_EQ(metadata["mode"], "reference");
  EXPECT_EQ(metadata["mime"], "text/csv");
  EXPECT_EQ(metadata["path"], file.string());
  EXPECT_EQ(testing::keys(metadata).back(), "path");
  EXPECT_FALSE(std::filesystem::exists(attachments() / "blobs"));
  EXPECT_EQ(files.resolve_attachment(metadata["id"]).first, file);
}

// The identifier depends on the bytes alone. The second addition comes from another record, under
// another name and as base64, and still finds the first one's metadata, where `sources` and
// `names` take on the new values in order of arrival.
TEST_F(Attachments, SameContentSharesOneIdentifierAndGrowsSourcesAndNames) {
  const path file = input("report.txt", "shared bytes");
  const std::string id = add_file(note, file)["attachment"]["id"];

  const Json second =
      add(other, nullptr, base64_encode("shared bytes"), "copy.txt", "copy", "mail")["attachment"];
  EXPECT_EQ(second["id"], id);
  EXPECT_EQ(strings(second["sources"]),
            (std::vector<std::string>{"local:" + file.string(), "mail"}));
  EXPECT_EQ(strings(second["names"]), (std::vector<std::string>{"report.txt", "copy.txt"}));
  EXPECT_EQ(second["name"], "report.txt");  // the first addition's members stay
  EXPECT_EQ(read_bytes(metadata_file(id)), platform::json::vault(second));
  EXPECT_EQ(entries(attachments() / "blobs").size(), 1u);
  EXPECT_EQ(store.read(other)["attachments"], Json::array({id}));

  // Nothing new to remember: the metadata file is not rewritten.
  const auto stamp = platform::fs::stamp(metadata_file(id));
  // The name "report.txt" is known from the first addition and the source "mail" from the second,
  // so this combination of old values adds to neither list.
  const Json third =
      add(other, nullptr, base64_encode("shared bytes"), "report.txt", "copy", "mail");
  EXPECT_EQ(third["attachment"], second);
  EXPECT_EQ(platform::fs::stamp(metadata_file(id)), stamp);
}

// A repeated addition must not count as an edit: a new revision would make the one that other
// callers hold stale, and a history entry would record no change. The history folder is therefore
// compared along with the record.
TEST_F(Attachments, AddingAnAttachedIdentifierAgainLeavesTheRecordUntouched) {
  add_bytes(note, "once");
  const Json before = store.read(note);
  const auto history = entries(store.root() / ".history");
  const Json result = add_bytes(note, "once");
  EXPECT_EQ(result["record"], before);
  EXPECT_EQ(store.read(note)["revision"], before["revision"]);
  EXPECT_EQ(entries(store.root() / ".history"), history);
}

// The usual identifier hashes only the path, so after an edit it would stand for two contents. The
// second addition therefore hashes the path, a colon and the new digest. The first metadata stays
// as it was, still attached but reported as changed.
TEST_F(Attachments, AChangedReferencedFileGetsASecondIdentifier) {
  const path file = input("draft.md", "first draft");
  const std::string first = add_file(note, file, "reference")["attachment"]["id"];
  const std::string first_metadata = read_bytes(metadata_file(first));

  write_bytes(file, "second draft");
  EXPECT_EQ(files.attachment_read(first)["health"], "missing-or-changed");
  EXPECT_THROW_KIND(files.resolve_attachment(first), RevisionConflict, CHANGED);

  const Json again = add_file(note, file, "reference")["attachment"];
  const std::string fallback = "ref-" + _hash(file.string() + ":" + _hash("second draft"));
  EXPECT_EQ(again["id"], fallback);
  EXPECT_EQ(again["sha256"], _hash("second draft"));
  EXPECT_EQ(read_bytes(metadata_file(first)), first_metadata);
  EXPECT_EQ(store.read(note)["attachments"], Json::array({first, fallback}));
  EXPECT_EQ(files.attachment_read(fallback)["health"], "available");

  // The same changed file once more finds the second identifier's own metadata.
  EXPECT_EQ(add_file(note, file, "reference")["attachment"]["id"], fallback);
  // Two metadata files and no blob folder, since references store no content.
  EXPECT_EQ(entries(attachments()).size(), 2u);
}

TEST_F(Attachments, MediaTypeComesFromTheNameUnlessTheContentDecides) {
  struct Case {
    std::string name;
    std::string content;
    std::string mime;
  };
  // The content is judged first, then the extension, and application/octet-stream is what remains.
  // An extension that promises an image or a PDF counts for nothing without matching bytes, so a
  // name alone cannot claim such a type. The strings with NUL bytes need explicit lengths: RIFF,
  // four NULs and WEBP make 12, and "VP8 " brings that to 16.
  const std::vector<Case> cases = {
      {"notes.txt", "plain words", "text/plain"},
      {"data.json", "{\"a\": 1}", "application/json"},
      {"table.csv", "a,b", "text/csv"},
      {"README.md", "# Title", "text/markdown"},
      {"PAGE.HTML", "<p>upper-case extension</p>", "text/html"},
      {"bundle.zip", "PK\x03\x04 zip", "application/zip"},
      {"no-extension", "just text", "application/octet-stream"},
      {"odd.xyz", "unknown extension", "application/octet-stream"},
      // Only content makes an image or a PDF.
      {"photo.png", "not really a picture", "application/octet-stream"},
      {"report.pdf", "plain text in disguise", "application/octet-stream"},
      {"drawing.svg", "<svg></svg>", "application/octet-stream"},
      {"short.webp", std::string("RIFF\0\0\0\0WEBP", 12), "application/octet-stream"},
      {"photo.txt", PNG_SIGNATURE + "rest", "image/png"},
      {"scan", "%PDF-1.7 body", "application/pdf"},
      {"picture.bin", "\xff\xd8\xff\xe0 jpeg", "image/jpeg"},
      {"anim.dat", "GIF89a frames", "image/gif"},
      {"old.gif", "GIF87a frames", "image/gif"},
      {"pic", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"upside.png", "%PDF-1.4 a pdf named like an image", "application/pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The contents all differ, because equal bytes would share an identifier and bring back the
    // metadata of the earlier case, type included.
    EXPECT_EQ(add_bytes(note, c.content, c.name)["attachment"]["mime"], c.mime);
  }
}

TEST_F(Attachments, Base64MustBeStrictAndBounded) {
  struct Case {
    std::string label;
    Json data;
    std::string message;
  };
  // Two bounds apply in turn. The length of the text comes first: 27,962,034 characters pass, but
  // that is not a multiple of four, so decoding then refuses them. The decoded size comes second:
  // 20,971,521 bytes, one over 20 MiB, encode to 20,971,521 / 3 * 4 = 27,962,028 characters, which
  // the first bound lets through, so only the second can refuse them. A value that is not text
  // gets the size message too.
  const std::vector<Case> cases = {
      {"line break", "aGVs\nbG8=", BAD_BASE64},
      {"trailing line break", "aGVsbG8=\n", BAD_BASE64},
      {"missing padding", "aGVsbG8", BAD_BASE64},
      {"extra padding", "aGVsbA===", BAD_BASE64},
      {"URL-safe alphabet", "a-_sbG8=", BAD_BASE64},
      {"space", "aGVs bG8=", BAD_BASE64},
      {"not text", 12, TOO_LARGE},
      {"one character over the bound", std::string(27962035, 'A'), TOO_LARGE},
      // At the bound the length passes and decoding judges it.
      {"at the bound", std::string(27962034, 'A'), BAD_BASE64},
      {"decodes one byte too many", base64_encode(std::string(MAX_ATTACHMENT + 1, 'x')), TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW_KIND(add(note, nullptr, c.data), InvalidRequest, c.message);
  }
  // A reference has to point at a file, and bytes sent as text have no path. The text itself is
  // valid base64, so the mode is what gets refused.
  EXPECT_THROW_KIND(add(note, nullptr, "aGVsbG8=", nullptr, "reference"), InvalidRequest,
                    "Reference mode requires a local path");
  // Has to stand before the next line, whose successful addition creates the folder.
  EXPECT_FALSE(std::filesystem::exists(attachments()));
  // With neither a name nor a path to take one from, the stored name falls back to "attachment".
  EXPECT_EQ(add_bytes(note, "hello")["attachment"]["name"], "attachment");
}

// Backslashes separate segments just as slashes do, so a Windows path shrinks to its file name on
// a POSIX system too.
TEST_F(Attachments, NamesKeepOnlyTheirLastSegment) {
  std::string longest;  // 255 characters, 510 bytes: the bound counts characters
  for (int i = 0; i < 255; ++i) longest += "é";
  struct Case {
    std::string name;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"a\\b/c.txt", "c.txt"},    {"C:\\Users\\me\\notes.md", "notes.md"},
      {"plain.txt", "plain.txt"}, {"ünïcödé.txt", "ünïcödé.txt"},
      {longest, longest},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each case its own content and so its own identifier. With equal
    // content the name stored first would come back each time.
    EXPECT_EQ(add_bytes(note, "content " + std::to_string(++n), c.name)["attachment"]["name"],
              c.stored);
  }
  // Empty, blank, one character over the bound of 255, and not text at all: the message is the
  // same for all four.
  for (const Json& bad : {Json(""), Json(" \t "), Json(std::string(256, 'n')), Json(7)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW_KIND(add_bytes(note, "refused", bad), InvalidRequest, NAME_REQUIRED);
  }
}

TEST_F(Attachments, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  const path file = input("a.txt", "a");
  const Json revision = store.read(note)["revision"];
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string message;
  };
  // The first call lacks any input as well as having a wrong mode, and its message shows that the
  // mode is judged before the inputs. All the calls share one `revision`, which stays current only
  // because none of them writes.
  const std::vector<Case> cases = {
      {"mode before everything",
       [&] { files.attachment_add(note, revision, nullptr, nullptr, nullptr, "move"); },
       "mode must be copy or reference"},
      {"neither input", [&] { files.attachment_add(note, revision, nullptr, nullptr); },
       "Provide exactly one of path or data_base64"},
      {"both inputs", [&] { files.attachment_add(note, revision, file.string(), "YQ=="); },
       "Provide exactly one of path or data_base64"},
      {"source not text",
       [&] { files.attachment_add(note, revision, file.string(), nullptr, nullptr, "copy", 5); },
       "Source and license must be text"},
      {"license not text",
       [&] {
         // Null does not mean "not given" here, as it does for the path, the data and the name.
         // The value to pass for no license is empty text.
         files.attachment_add(note, revision, file.string(), nullptr, nullptr, "copy", "", nullptr);
       },
       "Source and license must be text"},
      {"directory as file", [&] { files.attachment_add(note, revision, inputs.string(), nullptr); },
       "Expected a local file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW_KIND(c.call(), InvalidRequest, c.message);
  }
  // The arguments themselves are valid from here on, so the revision and the record are what can
  // fail. The two are told apart by the kind of failure.
  EXPECT_THROW_KIND(files.attachment_add(note, STALE_REVISION, file.string(), nullptr),
                    RevisionConflict, STALE_ADD);
  EXPECT_THROW_KIND(files.attachment_add("ghost", revision, file.string(), nullptr), NotFound,
                    testing::missing_file(store.path("records", "ghost")));
  EXPECT_FALSE(std::filesystem::exists(attachments()));
  EXPECT_EQ(store.read(note)["revision"], revision);
}

// Each refusal below happens on the path alone, before a byte of the file is read, and leaves
// the vault as it was.
class AttachmentPaths : public Attachments {
 protected:
  // Runs `check`, which holds the expected failure, between two looks at the vault. The test must
  // not have attached anything before, because the mere existence of the attachments folder is
  // taken as proof of a write.
  void expect_refused(const Json& file, const std::function<void(const Json&)>& check) {
    const Json revision = store.read(note)["revision"];
    check(file);
    EXPECT_FALSE(std::filesystem::exists(attachments()));
    EXPECT_EQ(store.read(note)["revision"], revision);
  }
};

TEST_F(AttachmentPaths, ALinkAnywhereInThePathIsRefused) {
  input("real.txt", "real");
  std::filesystem::create_directory_symlink(inputs, inputs.parent_path() / "linked");
  std::filesystem::create_symlink(inputs / "real.txt", inputs / "link.txt");
  // One link stands in the middle of the path and the other at its end. Both lead to a regular
  // file that would be accepted by its real path, so the link is the only ground for refusal.
  for (const path& file : {inputs.parent_path() / "linked" / "real.txt", inputs / "link.txt"}) {
    SCOPED_TRACE(file.string());
    expect_refused(file.string(), [&](const Json& p) {
      EXPECT_THROW_KIND(add(note, p, nullptr), InvalidRequest, "Symlink paths are not accepted");
    });
  }
}

TEST_F(AttachmentPaths, ANulCharacterInThePathIsRefusedNotCutShort) {
  input("real.txt", "real");
  // The system would stop reading the name at the NUL and attach real.txt under another name.
  for (const std::string& file : {(inputs / "real.txt").string() + std::string("\0.png", 5),
                                  std::string("\0", 1) + (inputs / "real.txt").string()}) {
    // PrintToString escapes the NUL, which makes it visible in the trace.
    SCOPED_TRACE(::testing::PrintToString(file));
    expect_refused(file, [&](const Json& p) {
      EXPECT_THROW_KIND(add(note, p, nullptr), InvalidRequest,
                        "Paths with NUL characters are not accepted");
      EXPECT_THROW_KIND(add(note, p, nullptr, nullptr, "reference"), InvalidRequest,
                        "Paths with NUL characters are not accepted");
    });
  }
  // The other calls that take a path follow the same rule. In the restore, real.txt is no ZIP
  // archive, yet the message names the NUL, so the destination's text is judged before the
  // archive's content.
  EXPECT_THROW_KIND(files.import_preview((inputs / "real.txt").string() + std::string("\0", 1)),
                    InvalidRequest, "Paths with NUL characters are not accepted");
  EXPECT_THROW_KIND(files.export_backup((inputs / "b.zip").string() + std::string("\0x", 2)),
                    InvalidRequest, "Paths with NUL characters are not accepted");
  EXPECT_THROW_KIND(files.restore_backup((inputs / "real.txt").string(),
                                         (inputs / "dest").string() + std::string("\0x", 2)),
                    InvalidRequest, "Paths with NUL characters are not accepted");
  // These are the names that would have been created had the paths ended at the NUL.
  EXPECT_FALSE(std::filesystem::exists(inputs / "b.zip"));
  EXPECT_FALSE(std::filesystem::exists(inputs / "dest"));
}

TEST_F(AttachmentPaths, APathOutsideTheScopeIsRefusedEvenWhenMissing) {
  const path home = inputs / "home";
  std::filesystem::create_directories(home);
  const path outside = input("outside.txt", "not yours");
  // Narrows the accepted paths to `home` until the guard is destroyed at the end of the test. The
  // vault lies outside `home` too, yet the store's own reads go on working.
  PathScopeGuard guard(home);
  // A file that exists and one that does not get the same answer, so a refusal tells nothing about
  // what lies outside. The third path begins with the allowed folder as text but leaves it through
  // "..", so comparing the unresolved text would let it in.
  for (const path& file : {outside, inputs / "missing.txt", home / ".." / "outside.txt"}) {
    SCOPED_TRACE(file.string());
    expect_refused(file.string(), [&](const Json& p) {
      EXPECT_THROW_KIND(add(note, p, nullptr), PermissionDenied,
                        "Path is outside this user workspace");
    });
  }
}

// Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
// does here. A regression would therefore show up as a test that hangs rather than one that fails.
TEST_F(AttachmentPaths, AFifoIsRefusedWithoutWaiting) {
  const path fifo = inputs / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expect_refused(fifo.string(), [&](const Json& p) {
    EXPECT_THROW_KIND(add(note, p, nullptr), InvalidRequest, "Expected a regular file");
  });
}

// Reading /dev/null gives end of file at once, so without a look at the file type it could pass
// for an empty attachment.
TEST_F(AttachmentPaths, ADeviceIsRefused) {
  expect_refused("/dev/null", [&](const Json& p) {
    EXPECT_THROW_KIND(add(note, p, nullptr), InvalidRequest, "Expected a regular file");
  });
}

TEST_F(AttachmentPaths, AnOversizeFileIsRefusedByItsSize) {
  // The reader's own refusal would say "File exceeds local size limit"; this message shows the
  // size was judged before reading.
  const path big = inputs / "big.bin";
  // One byte over the limit, the nearest size that must fail. Reference mode copies nothing, yet
  // the limit holds there too.
  sparse_file(big, static_cast<off_t>(MAX_ATTACHMENT) + 1);
  expect_refused(big.string(), [&](const Json& p) {
    EXPECT_THROW_KIND(add(note, p, nullptr, nullptr, "reference"), InvalidRequest, TOO_LARGE);
  });
}

TEST_F(AttachmentPaths, AFileOfExactlyTheLimitIsAccepted) {
  // As a reference, so that no 20 MiB copy is written.
  const path exact = inputs / "exact.bin";
  sparse_file(exact, static_cast<off_t>(MAX_ATTACHMENT));
  const Json metadata = add_file(note, exact, "reference")["attachment"];
  EXPECT_EQ(metadata["size"], MAX_ATTACHMENT);
  // A sparse file reads as zeros, so the expected digest is that of as many NUL bytes. A match
  // shows that the whole file was hashed, although it is only referenced.
  EXPECT_EQ(metadata["sha256"], _hash(std::string(MAX_ATTACHMENT, '\0')));
}

TEST_F(Attachments, ReadReportsHealthAndPreview) {
  const std::string text = add_bytes(note, "words", "a.txt")["attachment"]["id"];
  const std::string png = add_bytes(note, PNG_SIGNATURE + "pixels", "p.png")["attachment"]["id"];
  const std::string pdf = add_bytes(note, "%PDF-1.7", "d.pdf")["attachment"]["id"];
  const path file = input("ref.txt", "referenced");
  const std::string ref = add_file(note, file, "reference")["attachment"]["id"];

  struct Case {
    std::string id;
    bool previewable;
  };
  // Whether a preview is offered depends on the type: yes for the PNG and the PDF, no for text, be
  // it copied or referenced.
  for (const auto& c : std::vector<Case>{{text, false}, {png, true}, {pdf, true}, {ref, false}}) {
    SCOPED_TRACE(c.id);
    const Json read = files.attachment_read(c.id);
    EXPECT_EQ(read["health"], "available");
    EXPECT_EQ(read["previewable"], c.previewable);
    EXPECT_EQ(testing::keys(read).back(), "previewable");
    EXPECT_EQ(read["id"], c.id);
  }

  // One changed byte of a managed copy, a referenced file gone: both reported, never served.
  const path text_blob = attachments() / "blobs" / _hash("words");
  // Has the same length as "words", so comparing sizes would notice nothing and only the digest
  // differs.
  write_bytes(text_blob, "wordz");
  std::filesystem::remove(file);
  for (const std::string& id : {text, ref}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(files.attachment_read(id)["health"], "missing-or-changed");
  }
  // Resolving hands out a path to the bytes, so it throws where reading only reports. The altered
  // copy is still a file and fails on its digest; the removed reference fails because there is no
  // file to open.
  EXPECT_THROW_KIND(files.resolve_attachment(text), RevisionConflict, CHANGED);
  EXPECT_THROW_KIND(files.resolve_attachment(ref), InvalidRequest, "Expected a local file");

  // Outside the scope a reference is not reachable either.
  const path other_file = input("elsewhere.txt", "elsewhere");
  const std::string far = add_file(note, other_file, "reference")["attachment"]["id"];
  {
    // The scope applies when a reference is read, not just when it is attached. The copy lies in
    // the vault, which is the scope here, and so stays available.
    PathScopeGuard guard(store.root());
    EXPECT_EQ(files.attachment_read(far)["health"], "missing-or-changed");
    EXPECT_EQ(files.attachment_read(png)["health"], "available");
  }

  // The first identifier has the wrong shape and is refused for that. The second has the right
  // shape, with 64 hexadecimal digits, but no metadata file.
  EXPECT_THROW_KIND(files.attachment_read("att-123"), InvalidRequest, "Invalid attachment ID");
  EXPECT_THROW_KIND(files.attachment_read("att-" + std::string(64, 'e')), InvalidRequest,
                    "Expected a local file");
}

TEST_F(Attachments, ResolveRefusesMetadataThatCannotBeTrusted) {
  const Json copy = add_bytes(note, "trusted")["attachment"];
  const Json ref = add_file(note, input("r.txt", "r"), "reference")["attachment"];
  // The baseline: unaltered metadata resolves, so each refusal below comes from what was changed
  // in it.
  const auto [blob_path, resolved] = files.resolve_attachment(copy["id"]);
  EXPECT_EQ(blob_path, blob(copy));
  EXPECT_EQ(resolved, copy);

  struct Case {
    std::string label;
    Json metadata;
  };
  // All start as valid metadata and are altered below. The upper-case digest keeps its length, 63
  // characters as they were plus "A". `as_reference` names a blob that exists and matches its
  // digest, which leaves the clash between an "att-" identifier and reference mode as the ground
  // for refusal.
  Json upper = copy, link_mode = copy, other_digest = copy, as_reference = copy, no_path = ref;
  upper["sha256"] = _hash("trusted").substr(0, 63) + "A";
  link_mode["mode"] = "link";
  // A copy's metadata that names other (existing) bytes than its identifier says.
  other_digest["sha256"] = add_bytes(other, "other bytes")["attachment"]["sha256"];
  as_reference["mode"] = "reference";
  as_reference["path"] = blob(copy).string();
  no_path.erase("path");
  for (const auto& c : std::vector<Case>{{"upper-case digest", upper},
                                         {"unknown mode", link_mode},
                                         {"digest other than the identifier", other_digest},
                                         {"copy identifier as reference", as_reference},
                                         {"reference without path", no_path}}) {
    SCOPED_TRACE(c.label);
    const std::string id = c.metadata["id"];
    // Four of the five cases overwrite the same metadata file, so its bytes are kept here and put
    // back before the next case.
    const std::string saved = read_bytes(metadata_file(id));
    _atomic(metadata_file(id), c.metadata);
    EXPECT_THROW_KIND(files.resolve_attachment(id), InvalidRequest, BAD_METADATA);
    EXPECT_EQ(files.attachment_read(id)["health"], "missing-or-changed");
    write_bytes(metadata_file(id), saved);
  }
}

TEST_F(Attachments, AddingRefusesBrokenStoredFiles) {
  const Json first = add_bytes(note, "kept safe")["attachment"];
  const std::string id = first["id"];
  const Json revision = store.read(other)["revision"];

  write_bytes(blob(first), "kept unsafe");
  // The caller supplies the right bytes, yet the addition fails instead of reporting success over
  // a stored copy that no longer matches its name.
  EXPECT_THROW_KIND(add_bytes(other, "kept safe"), RevisionConflict, EXISTING_BROKEN);
  // Puts the blob right, so that the next refusal can come only from the metadata.
  write_bytes(blob(first), "kept safe");

  // Metadata edited to claim other content must not be reused.
  Json edited = first;
  edited["sha256"] = _hash("something else");
  _atomic(metadata_file(id), edited);
  EXPECT_THROW_KIND(add_bytes(other, "kept safe"), RevisionConflict, EXISTING_BROKEN);

  std::filesystem::remove(metadata_file(id));
  // The link leads to a file that exists, so the refusal is about the link and not about an absent
  // target.
  std::filesystem::create_symlink(blob(first), metadata_file(id));
  EXPECT_THROW_KIND(add_bytes(other, "kept safe"), InvalidRequest, "Unsafe attachment metadata");
  // `other` never got the identifier: all three refusals came before its record was written.
  EXPECT_EQ(store.read(other)["revision"], revision);
}

TEST_F(Attachments, ListFollowsTheRecordOrAllFilesByName) {
  EXPECT_EQ(files.attachment_list(), Json::array());
  const std::string b = add_bytes(note, "bbb")["attachment"]["id"];
  const std::string a = add_bytes(note, "aaa")["attachment"]["id"];
  const std::string c = add_bytes(other, "ccc")["attachment"]["id"];
  write_bytes(attachments() / "notes.json", "{}");  // not an attachment's name: left out

  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) {
      EXPECT_EQ(item["health"], "available");
      out.push_back(item["id"]);
    }
    return out;
  };
  // A record's list keeps the order of attaching, here `b` before `a`, while the list of all
  // attachments goes by identifier. Identifiers are made from digests, so the expected order is
  // found by sorting at run time.
  EXPECT_EQ(ids(files.attachment_list(note)), (std::vector<std::string>{b, a}));
  std::vector<std::string> all = {a, b, c};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(ids(files.attachment_list()), all);
  // Empty text means no particular record, the same as leaving the argument out.
  EXPECT_EQ(ids(files.attachment_list("")), all);
  EXPECT_THROW_KIND(files.attachment_list("ghost"), NotFound,
                    testing::missing_file(store.path("records", "ghost")));

  const path moved = store.root() / "moved";
  // The folder behind the link holds the same valid files as before, so the link itself is what
  // gets refused.
  std::filesystem::rename(attachments(), moved);
  std::filesystem::create_directory_symlink(moved, attachments());
  EXPECT_THROW_KIND(files.attachment_list(), InvalidRequest, "Unsafe attachment directory");
}

TEST_F(Attachments, RemoveDetachesButKeepsBytesAndMetadata) {
  const Json metadata = add_bytes(note, "keep me", "keep.txt")["attachment"];
  const std::string id = metadata["id"];
  const Json before = store.read(note);

  // The identifier is attached, so the old revision is the only ground for refusal.
  EXPECT_THROW_KIND(files.attachment_remove(note, STALE_REVISION, id), RevisionConflict,
                    STALE_REMOVE);
  // Not attached: the record comes back as it is, nothing written.
  EXPECT_EQ(files.attachment_remove(note, before["revision"], "att-" + std::string(64, '0')),
            before);
  EXPECT_EQ(store.read(note), before);

  // Detaching edits the record's list alone. Content and metadata are shared by every record with
  // the same identifier, so deleting them here could break another record.
  const Json after = files.attachment_remove(note, before["revision"], id);
  EXPECT_EQ(after, store.read(note));
  EXPECT_EQ(after["attachments"], Json::array());
  EXPECT_EQ(read_bytes(blob(metadata)), "keep me");
  EXPECT_EQ(files.attachment_read(id)["health"], "available");
  EXPECT_EQ(files.attachment_list().size(), 1u);

  // Detached files can always be attached again.
  EXPECT_EQ(add_bytes(note, "keep me")["record"]["attachments"], Json::array({id}));
}

TEST_F(Attachments, TheProfileImageMustBeARasterAttachment) {
  const std::string text = add_bytes(note, "text", "t.txt")["attachment"]["id"];
  const std::string png = add_bytes(note, PNG_SIGNATURE + "a", "a.png")["attachment"]["id"];
  const Json record = store.read(note);
  // Reads the revision anew at each call, because a successful change makes an earlier one stale.
  // Title and body are handed back as they were, which leaves the profile image as the only
  // change.
  auto set_profile = [&](const Json& value) {
    return store.update(note, store.read(note)["revision"], record["title"], record["body"],
                        Json{{"profile_image", value}});
  };
  EXPECT_THROW_KIND(set_profile(text), InvalidRequest, "Profile image must be a raster photo");
  std::filesystem::remove(metadata_file(png));
  // The record still lists the photo, but the update needs its metadata file and fails without it.
  EXPECT_THROW_KIND(set_profile(png), InvalidRequest, "Expected a local file");
  add_bytes(other, PNG_SIGNATURE + "a");  // writes the metadata again
  // A signature and one letter are enough here: choosing a profile image does not demand bytes
  // that render, unlike an addition with `as_photo`.
  EXPECT_EQ(set_profile(png)["profile_image"], png);
}

TEST_F(Attachments, RemovingTheProfileImageSkipsCandidatesThatCannotBeShown) {
  const std::string text = add_bytes(note, "text", "t.txt")["attachment"]["id"];
  const std::string profile = add_bytes(note, PNG_SIGNATURE + "1", "1.png")["attachment"]["id"];
  const Json tampered = add_bytes(note, PNG_SIGNATURE + "2", "2.png")["attachment"];
  const std::string undecodable = add_bytes(note, PNG_SIGNATURE + "3", "3.png")["attachment"]["id"];
  Json record = store.read(note);
  // The returned record carries the new revision, which the removal below has to name.
  record = store.update(note, record["revision"], record["title"], record["body"],
                        Json{{"profile_image", profile}});
  // Keeps the signature and the length, so the file still looks like the same PNG and only its
  // digest gives the change away.
  write_bytes(blob(tampered), PNG_SIGNATURE + "X");

  // The text is no photo, the second photo fails its integrity check, and the third's bytes do
  // not render, so no candidate qualifies and the profile is cleared.
  const Json after = files.attachment_remove(note, record["revision"], profile);
  // The profile must not go on naming an attachment that the record no longer lists. The
  // candidates that were passed over stay attached, in their order.
  EXPECT_EQ(after["profile_image"], nullptr);
  EXPECT_EQ(after["attachments"], Json::array({text, tampered["id"], undecodable}));
  EXPECT_EQ(after, store.read(note));
}

TEST_F(Attachments, APhotoThatDoesNotRenderIsRefused) {
  const Json revision = store.read(note)["revision"];
  // In a plain addition the signature alone would make these bytes image/png; `as_photo` demands
  // that they render as well. The absent folder shows that this is settled before any write.
  EXPECT_THROW_KIND(
      files.attachment_add(note, revision, nullptr, base64_encode(PNG_SIGNATURE + "photo"), nullptr,
                           "copy", "", "", /*as_photo=*/true),
      InvalidRequest, "Invalid or unsupported photo");
  EXPECT_FALSE(std::filesystem::exists(attachments()));
  EXPECT_EQ(store.read(note)["revision"], revision);
}

TEST_F(Attachments, AFailedFileOperationLeavesNoPartialAttachment) {
  const path file = input("sweep.txt", "sweep content");
  const std::string id = "att-" + _hash("sweep content");
  bool completed = false;
  // Lets the first file operation fail, then the second, and so on, until an addition meets no
  // fault and completes. The bound of 200 only keeps the loop finite; reaching it without success
  // fails the assertion after the loop.
  for (std::uint64_t n = 1; n < 200 && !completed; ++n) {
    SCOPED_TRACE(n);
    // Read before the fault is armed, so that counting starts with the addition itself. It is read
    // in each round because a late failure may already have changed the record.
    const Json current = store.read(note);
    fault::fail_at(n);
    try {
      files.attachment_add(note, current["revision"], file.string(), nullptr);
      completed = true;
    } catch (const Failure&) {
    }
    // The fault has to be off before the checks below, which use the store and its files
    // themselves.
    fault::reset();
    // A failure leaves the record as it was, unless only the folder sync after the record's own
    // rename failed; the blob and metadata written before stay as reusable files.
    const Json seen = store.read(note);
    if (!completed) {
      EXPECT_TRUE(seen["revision"] == current["revision"] ||
                  seen["attachments"] == Json::array({id}));
    }
    for (const path& folder : {attachments(), attachments() / "blobs", store.root() / "records"}) {
      // A fault in an early step can strike before the folders have been made.
      if (!std::filesystem::exists(folder)) continue;
      for (const std::string& name : entries(folder))
        EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    }
  }
  ASSERT_TRUE(completed);
  EXPECT_EQ(store.read(note)["attachments"], Json::array({id}));
  EXPECT_EQ(files.attachment_read(id)["health"], "available");
}

TEST_F(Attachments, ConcurrentAdditionsOfOneContentLoseNoSource) {
  std::vector<std::string> records;
  for (int i = 0; i < 4; ++i)
    records.push_back(
        store.ingest("Record " + std::to_string(i), "Body " + std::to_string(i), "test")["id"]);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(records.size());
  // Each thread edits its own record, so their revisions do not collide. What they share is one
  // metadata file, where overlapping updates could drop a source. `i` is captured by value because
  // the loop changes it; the captures by reference hold because the threads are joined below.
  for (std::size_t i = 0; i < records.size(); ++i)
    threads.emplace_back([&, i] {
      // An exception that leaves a thread's function ends the whole process, so it is kept as text
      // and judged after the join. Each thread writes only its own element, which needs no lock.
      try {
        add(records[i], nullptr, base64_encode("shared by four"), nullptr, "copy",
            "source " + std::to_string(i));
      } catch (const std::exception& failure) {
        failures[i] = failure.what();
      }
    });
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  const std::string id = "att-" + _hash("shared by four");
  std::vector<std::string> sources = strings(files._metadata(id)["sources"]);
  // The threads run in no set order, so the sources are compared without regard to it.
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"source 0", "source 1", "source 2", "source 3"}));
  for (const auto& record : records)
    EXPECT_EQ(store.read(record)["attachments"], Json::array({id}));
}

}  // namespace
}  // namespace tessalin
