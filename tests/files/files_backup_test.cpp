/*
 * Tests the export of a vault to a ZIP archive and the restore of an archive into a new folder.
 * The tests use libzip directly, both to take exported archives apart and to build well-formed or
 * deliberately wrong ones, so neither direction is judged by its counterpart alone. Folder
 * contents are compared as maps from relative path to bytes. `set_backup_hook` lets a test act
 * between the checks and the writing, and `fault::fail_at` makes the nth file operation fail; both
 * are reset after use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace json = platform::json;
namespace fault = platform::fs::fault;
using Path = std::filesystem::path;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// One message covers two refusals: a path where something already exists, and any place inside the
// vault.
const char* const MUST_BE_NEW = "Backup must be a new file outside the vault";
const char* const INCOMPLETE = "Restore incomplete; inspect new destination before retrying";

std::string sha256(const std::string& bytes) { return platform::crypto::sha256_hex(bytes); }

// lstat looks at a link itself and not at its target. The mask drops the bits for the file type
// and keeps the permissions with setuid, setgid and sticky. If the call fails, the zeroed struct
// gives 0, so a comparison with real permissions fails as well.
mode_t mode_of(const Path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One member of a hand-made archive.
struct Entry {
  std::string name;
  std::string bytes = "";
  std::optional<zip_uint32_t> unix_mode = std::nullopt;  // S_IFLNK | 0777 for a link entry
  // Such a member is added by name alone, and `bytes` is ignored.
  bool folder = false;
};

// Writes an archive with libzip: members stored uncompressed, so that tests can find and change
// their bytes in the file.
void make_zip(const Path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    zip_int64_t index;
    if (entry.folder) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The source borrows the bytes instead of copying them, and libzip reads them as late as
      // zip_close, so `entries` has to stay alive and unchanged until then. The final 0 leaves
      // their ownership with the caller.
      zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    }
    ASSERT_GE(index, 0) << zip_strerror(archive);
    // The Unix mode takes the upper 16 bits of the external attributes: S_IFLNK | 0777 is 0xA1FF
    // and becomes 0xA1FF0000.
    if (entry.unix_mode)
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
  }
  // The archive is written to disk here; the calls before only collected its members.
  ASSERT_EQ(zip_close(archive), 0);
}

// The manifest text listing `files` with their true sizes and digests.
std::string manifest_of(const std::vector<Entry>& files, const Json& version = 1,
                        const Json& format = "tessalin-backup") {
  // Sizes and digests are those of the entries at this moment. A test that alters an entry
  // afterwards gets an archive whose member contradicts its manifest.
  Json listed = Json::object();
  for (const auto& file : files)
    listed[file.name] = Json{{"sha256", sha256(file.bytes)}, {"size", file.bytes.size()}};
  return json::line(
      Json{{"format", format}, {"version", version}, {"created_at", now()}, {"files", listed}});
}

// A well-formed archive of `files` plus their manifest, then `extra` members.
void make_backup(const Path& path, std::vector<Entry> files, const std::vector<Entry>& extra = {}) {
  // Computed before the manifest joins the list, because it must not list itself. The `extra`
  // members are added later and so stay unlisted.
  const std::string manifest = manifest_of(files);
  files.push_back(Entry{"manifest.json", manifest});
  files.insert(files.end(), extra.begin(), extra.end());
  make_zip(path, files);
}

// The search goes on behind the text just written, so the loop ends even when `to` contains
// `from`. Used on an archive, both must have the same length, or the offsets stored in it no
// longer fit.
void replace_all(std::string& bytes, const std::string& from, const std::string& to) {
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
    bytes.replace(at, from.size(), to);
}

// Sets the uncompressed size that the central directory declares for every member to `size`.
void declare_sizes(const Path& path, std::uint32_t size) {
  // In a central directory header the uncompressed size is the four bytes at offset 24 from the
  // signature, lowest byte first: 300, or 0x12C, is written as 2C 01 00 00. Local headers and data
  // stay as they are, so just the declared size becomes untrue.
  std::string bytes = read_bytes(path);
  for (auto at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4))
    for (int i = 0; i < 4; ++i) bytes[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  write_bytes(path, bytes);
}

// Returns the names in archive order and on the way checks each member: made for Unix, a regular
// file with mode 0600, deflated. That suits exported archives only, since make_zip stores its
// members uncompressed.
std::vector<std::string> member_names(const Path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  std::vector<std::string> names;
  if (archive == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    names.push_back(zip_get_name(archive, i, 0));
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, i, 0, &system, &attributes);
    EXPECT_EQ(system, ZIP_OPSYS_UNIX);
    // The shift brings the mode down from the upper half of the attributes; the expected value is
    // 0100600 in octal.
    EXPECT_EQ(attributes >> 16, static_cast<zip_uint32_t>(S_IFREG | 0600)) << names.back();
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << names.back();
  }
  // Closes the archive without writing anything back to the file, unlike zip_close.
  zip_discard(archive);
  return names;
}

// Reads in pieces until zip_fread returns 0 at the end or a negative value on an error. The
// archive and the member must exist.
std::string member_text(const Path& path, const std::string& name) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
  std::string text;
  char buffer[4096];
  for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  zip_fclose(file);
  zip_discard(archive);
  return text;
}

// Every regular file below a folder, by "/" relative path.
std::map<std::string, std::string> tree(const Path& folder) {
  // Folders show up only through the files in them, so an empty folder makes no difference in a
  // comparison.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(folder).generic_string()] = read_bytes(entry.path());
  return files;
}

// The store and the files object are held by pointer, so that a test can point `vault` elsewhere
// and build both anew. The files object works on the store, so the store is made first and, being
// declared first, destroyed last.
class BackupTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Path vault = tmp / "vault";
  std::unique_ptr<Store> store;
  std::unique_ptr<Files> files;

  void SetUp() override {
    store = std::make_unique<Store>(vault);
    files = std::make_unique<Files>(*store);
  }

  // Writes straight into the vault folder, past the store, so a test can place any name and
  // content there, hidden files and lock files included.
  void put(const std::string& relative, const std::string& bytes) {
    const Path path = vault / relative;
    std::filesystem::create_directories(path.parent_path());
    write_bytes(path, bytes);
  }

  // The caller picks the identifier, which also becomes the file name: `record("note")` gives
  // records/note.md.
  Json record(const std::string& id) {
    return store->write_new("records", Json{{"id", id},
                                            {"title", "Title " + id},
                                            {"body", "Body of " + id},
                                            {"source", "test"},
                                            {"kind", "research"},
                                            {"certainty", "reported"},
                                            {"created_at", now()}});
  }
};

TEST_F(BackupTest, RoundTripReproducesEveryFile) {
  // With all 256 byte values, NUL and line ends among them, a cut at NUL or a text conversion
  // anywhere on the way would show.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  record("note");
  put("attachments/blobs/" + sha256(every_byte), every_byte);
  put(".secure-vault.enc", platform::crypto::random_bytes(200));
  put(".auth/account.json", "{\"owner\": true}");
  put(".auth/sessions.json", "{}");
  put(".imports/mapping.json", "{}");
  put(".imports/plans/plan-1.json", "{}");
  put(".thumbnails/x-128-cover.png", "png");
  put(".imports.lock", "");
  put("records/.hidden.lock", "");
  put("a/b", "folder a, file b");
  put("a-c", "file a-c");
  put("empty.txt", "");
  // Only a manifest.json at the top of the vault is reserved; one in a folder is an ordinary file
  // and has to survive.
  put("sub/manifest.json", "not the real manifest");
  put("z/\xC3\xBCn\xC3\xAF.md", "accented name");

  const Path archive = tmp / "backup.zip";
  const Json exported = files->export_backup(archive.string());
  // The order goes by path components, not by the characters of the whole path. As plain text
  // "a-c" would come before "a/b", because '-' is 0x2D and '/' is 0x2F, but the component "a"
  // sorts before "a-c". The manifest comes last. Sessions, import plans, thumbnails and lock files
  // are left out.
  const std::vector<std::string> expected = {".auth/account.json",
                                             ".imports/mapping.json",
                                             ".secure-vault.enc",
                                             "a/b",
                                             "a-c",
                                             "attachments/blobs/" + sha256(every_byte),
                                             "empty.txt",
                                             "records/note.md",
                                             "sub/manifest.json",
                                             "z/\xC3\xBCn\xC3\xAF.md",
                                             "manifest.json"};
  EXPECT_EQ(member_names(archive), expected);

  const auto original = tree(vault);
  std::size_t total = 0;
  // Stops one short, because the last of the 11 names is the manifest, which is not a vault file.
  // It counts neither in the bytes nor in the reported number of files, 10.
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) total += original.at(expected[i]).size();
  EXPECT_EQ(testing::keys(exported),
            (std::vector<std::string>{"path", "sha256", "files", "bytes", "external_references"}));
  EXPECT_EQ(exported["path"], archive.string());
  EXPECT_EQ(exported["sha256"], sha256(read_bytes(archive)));
  EXPECT_EQ(exported["files"], expected.size() - 1);
  EXPECT_EQ(exported["bytes"], total);
  EXPECT_EQ(exported["external_references"],
            "Referenced external files are metadata only; their bytes are not copied.");
  // The archive carries files that a restore makes with mode 0600, such as .auth/account.json, so
  // it must not be open to other users either.
  EXPECT_EQ(mode_of(archive), 0600u);

  const Json manifest = json::parse(member_text(archive, "manifest.json"));
  EXPECT_EQ(testing::keys(manifest),
            (std::vector<std::string>{"format", "version", "created_at", "files"}));
  EXPECT_EQ(manifest["format"], "tessalin-backup");
  EXPECT_EQ(manifest["version"], 1);
  std::vector<std::string> listed = testing::keys(manifest["files"]);
  listed.push_back("manifest.json");
  EXPECT_EQ(listed, expected);
  // "folder a," has 9 bytes, the space is 1 and "file b" has 6, which makes 16.
  EXPECT_EQ(manifest["files"]["a/b"], (Json{{"sha256", sha256("folder a, file b")}, {"size", 16}}));
  // The stored text must equal what the serializer makes of the parsed manifest, so key order and
  // spacing are covered as well.
  EXPECT_EQ(member_text(archive, "manifest.json"), json::line(manifest));

  const Path restored = tmp / "restored";
  const Json result = files->restore_backup(archive.string(), restored.string());
  EXPECT_EQ(result, (Json{{"destination", restored.string()},
                          {"files", expected.size() - 1},
                          {"verified", true},
                          {"external_references",
                           "External attachment paths may need relinking on another machine."}}));
  // The expected result is the vault's own tree minus what an export leaves out. `.write.lock` is
  // in the list although the test never put it there; erasing a name that is absent does nothing.
  auto wanted = original;
  for (const char* left_out :
       {".auth/sessions.json", ".imports/plans/plan-1.json", ".thumbnails/x-128-cover.png",
        ".imports.lock", "records/.hidden.lock", ".write.lock"})
    wanted.erase(left_out);
  EXPECT_EQ(tree(restored), wanted);
  EXPECT_EQ(mode_of(restored / ".secure-vault.enc"), 0600u);
  EXPECT_EQ(mode_of(restored / ".auth/account.json"), 0600u);
  EXPECT_EQ(mode_of(restored / ".auth"), 0700u);

  // Equal bytes are not enough: the restored folder also has to open as a vault whose records can
  // be read.
  Store reopened(restored);
  EXPECT_EQ(reopened.read("note")["body"], "Body of note");
}

TEST_F(BackupTest, ExportRefusesPlacesItMustNotWrite) {
  write_bytes(tmp / "existing.zip", "keep");
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "linked");
  struct Case {
    Path path;
    std::string message;
  };
  // The fourth path goes into `records` and out again through "..", which still ends inside the
  // vault. The linked folder is a real, writable one, so the link in the path is what gets
  // refused.
  const std::vector<Case> cases = {
      {tmp / "existing.zip", MUST_BE_NEW},
      {vault, MUST_BE_NEW},
      {vault / "backup.zip", MUST_BE_NEW},
      {vault / "records" / ".." / "backup.zip", MUST_BE_NEW},
      {tmp / "missing" / "backup.zip", "Expected a local directory"},
      {tmp / "linked" / "backup.zip", "Symlink paths are not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_THROW_KIND(files->export_backup(c.path.string()), InvalidRequest, c.message);
  }
  // The refusal has to come before the file is opened for writing, or its content would be gone.
  EXPECT_EQ(read_bytes(tmp / "existing.zip"), "keep");
  EXPECT_FALSE(std::filesystem::exists(vault / "backup.zip"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "real"));
  {
    // The scope folder is never created here, and the limit holds all the same.
    PathScopeGuard scope(tmp / "home");
    EXPECT_THROW_KIND(files->export_backup((tmp / "b.zip").string()), PermissionDenied,
                      "Path is outside this user workspace");
  }
  // Null is a wrong type and not a request for a default place, so the failure is of another kind
  // than for a bad path.
  EXPECT_THROW_KIND(files->export_backup(nullptr), TypeFailure, "path must be text");
}

TEST_F(BackupTest, ExportRefusesVaultsItCannotCopyWhole) {
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string message;
  };
  // Links are refused wherever they stand, even among files an export leaves out and even when
  // they lead nowhere, as `elsewhere` is never made here. For the budget, "a" has 10 bytes and "b"
  // has MAX_BACKUP - 5: each fits alone, but together they are 5 bytes over. The last case makes
  // MAX_FILES + 1 empty files.
  const std::vector<Case> cases = {
      {"linked record",
       [&] { std::filesystem::create_symlink(tmp / "elsewhere", vault / "records" / "x.md"); },
       "Vault contains a symlink; backup aborted"},
      {"linked lock file",
       [&] { std::filesystem::create_symlink(tmp / "elsewhere", vault / ".imports.lock"); },
       "Vault contains a symlink; backup aborted"},
      {"link in a left-out folder",
       [&] {
         std::filesystem::create_directories(vault / ".thumbnails");
         std::filesystem::create_symlink(tmp.path(), vault / ".thumbnails" / "up");
       },
       "Vault contains a symlink; backup aborted"},
      {"reserved name", [&] { put("manifest.json", "{}"); },
       "Vault has reserved backup manifest name"},
      {"file over the budget",
       [&] {
         put("a", "0123456789");
         put("b", "");
         std::filesystem::resize_file(vault / "b", MAX_BACKUP - 5);  // sparse
       },
       "File exceeds local size limit"},
      {"too many files",
       [&] {
         std::filesystem::create_directories(vault / "many");
         for (std::size_t i = 0; i <= MAX_FILES; ++i)
           write_bytes(vault / "many" / std::to_string(i), "");
       },
       "Backup exceeds local limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a vault of its own, so that what one case planted cannot cause the refusal of
    // the next. The lambdas reach `vault` through the fixture, so `prepare` has to run after it
    // was replaced.
    TempDir scratch;
    vault = scratch / "vault";
    store = std::make_unique<Store>(vault);
    files = std::make_unique<Files>(*store);
    c.prepare();
    const Path archive = scratch / "backup.zip";
    EXPECT_THROW_KIND(files->export_backup(archive.string()), InvalidRequest, c.message);
    // Not even a partial or temporary file may stay beside the vault.
    EXPECT_EQ(testing::entries(scratch.path()), (std::vector<std::string>{"vault"}));
  }
}

TEST_F(BackupTest, ExportWritesIntoTheFolderItCheckedEvenWhenItsPathIsSwappedForALink) {
  record("one");
  const Path out = tmp / "out";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(tmp / "elsewhere");
  // Runs after the folder was checked and before the archive is written there. Because the thread
  // is joined, the swap is complete when the hook returns.
  set_backup_hook([&] {
    std::thread swapper([&] {
      std::filesystem::rename(out, tmp / "out-moved");
      std::filesystem::create_directory_symlink(tmp / "elsewhere", out);
    });
    swapper.join();
  });
  const Json exported = files->export_backup((out / "b.zip").string());
  // The hook refers to local variables of this test, so it has to be removed before they go out of
  // scope.
  set_backup_hook(nullptr);

  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
  // The archive went into the folder that was checked, wherever that folder is now. Looking the
  // path up again would have followed the link into `elsewhere`.
  EXPECT_EQ(testing::entries(tmp / "out-moved"), (std::vector<std::string>{"b.zip"}));
  EXPECT_EQ(exported["sha256"], sha256(read_bytes(tmp / "out-moved" / "b.zip")));
  EXPECT_EQ(mode_of(tmp / "out-moved" / "b.zip"), 0600u);
  files->restore_backup((tmp / "out-moved" / "b.zip").string(), (tmp / "restored").string());
  // One file, the record: the store's lock file is not exported.
  EXPECT_EQ(tree(tmp / "restored").size(), 1u);
}

TEST_F(BackupTest, ExportLeavesACompleteArchiveOrNone) {
  record("one");
  record("two");
  put("attachments/blobs/abc", "bytes");
  const Path folder = tmp / "out";
  std::filesystem::create_directories(folder);
  // Round n lets the nth file operation fail. Once n exceeds the number of operations an export
  // makes, no fault fires, the archive is checked by restoring it, and the loop ends.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    const Path archive = folder / ("b" + std::to_string(n) + ".zip");
    fault::fail_at(n);
    bool failed = false;
    try {
      files->export_backup(archive.string());
    } catch (const IoFailure&) {
      failed = true;
    }
    // If the count of operations reached n, the fault fired. Comparing this with `failed` shows
    // both that no fault is swallowed and that nothing fails without one.
    const bool fired = fault::operations() >= n;
    fault::reset();
    EXPECT_EQ(failed, fired);
    if (failed) {
      // The message is built only when the check fails, so `front` is not called on an empty list.
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << testing::entries(folder).front();
      continue;
    }
    EXPECT_EQ(testing::entries(folder), (std::vector<std::string>{archive.filename().string()}));
    const Path restored = tmp / "restored";
    files->restore_backup(archive.string(), restored.string());
    EXPECT_EQ(tree(restored).size(), 3u);  // two records, the blob, nothing else
    break;
  }
}

TEST_F(BackupTest, RestoreVerifiesEverythingBeforeWriting) {
  const std::vector<Entry> good = {{"records/a.md", "alpha"}, {"notes/b.txt", "beta"}};
  // Starts from a manifest that fits `good`, applies one change and packs it with the unaltered
  // members, so that the manifest is the only thing wrong.
  auto manifest_with = [&](const std::function<void(Json&)>& change) {
    Json manifest = json::parse(manifest_of(good));
    change(manifest);
    std::vector<Entry> all = good;
    all.push_back(Entry{"manifest.json", json::line(manifest)});
    return all;
  };
  // The added member goes through make_backup and is listed with its true digest, which leaves its
  // name or type as the only thing wrong.
  auto with_member = [&](const Entry& member) {
    std::vector<Entry> files = good;
    files.push_back(member);
    return files;
  };
  const std::string UNSAFE = "Unsafe archive member";
  const std::string MISMATCH = "Manifest does not match archive";
  const std::string INTEGRITY = "Backup integrity check failed";
  const std::string EXPANDED = "Expanded backup exceeds local limits";
  const std::string FORMAT = "Unsupported backup format";
  struct Case {
    std::string label;
    std::function<void(const Path&)> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"parent component",
       [&](const Path& p) {
         make_backup(p, with_member({"../evil", "x"}));
       },
       UNSAFE},
      {"inner parent component",
       [&](const Path& p) {
         // Seen from the destination, "a/.." is the destination itself and the next ".." its
         // parent, so `evil` would land beside it. The loop below looks for it there.
         make_backup(p, with_member({"a/../../evil", "x"}));
       },
       UNSAFE},
      {"absolute name",
       [&](const Path& p) {
         make_backup(p, with_member({"/evil", "x"}));
       },
       UNSAFE},
      {"backslash",
       [&](const Path& p) {
         make_backup(p, with_member({"a\\evil", "x"}));
       },
       UNSAFE},
      {"colon",
       [&](const Path& p) {
         make_backup(p, with_member({"c:evil", "x"}));
       },
       UNSAFE},
      {"empty name",
       [&](const Path& p) {
         make_backup(p, with_member({"", "x"}));
       },
       UNSAFE},
      {"symbolic link entry",
       [&](const Path& p) {
         // The bytes of a link entry are its target. Nothing but the mode marks the member as a
         // link.
         make_backup(p, with_member({"link", "/etc/passwd", S_IFLNK | 0777}));
       },
       UNSAFE},
      {"folder entry",
       [&](const Path& p) {
         // This member is not in the manifest, yet it is reported as unsafe and not as a mismatch,
         // so names and types are judged before the manifest is compared.
         make_backup(p, good, {{"records/", "", {}, true}});
       },
       UNSAFE},
      {"duplicate members",
       [&](const Path& p) {
         // libzip refuses to add a name twice, so two names of equal length are written and one is
         // then changed in the finished file. This also alters the manifest's text, which is
         // stored uncompressed, so its checksum no longer fits; the duplicate is still what gets
         // reported.
         make_backup(p, {{"aaaa", "same"}, {"bbbb", "same"}});
         std::string bytes = read_bytes(p);
         replace_all(bytes, "bbbb", "aaaa");
         write_bytes(p, bytes);
       },
       "Duplicate archive members"},
      {"member not in the manifest",
       [&](const Path& p) {
         make_backup(p, good, {{"extra", "x"}});
       },
       MISMATCH},
      {"manifest entry without member",
       [&](const Path& p) {
         // Digest and size are those of an empty file, so the entry is well formed and only its
         // member is lacking.
         make_zip(p, manifest_with([](Json& m) {
                    m["files"]["gone.txt"] = Json{{"sha256", sha256("")}, {"size", 0}};
                  }));
       },
       MISMATCH},
      {"manifest lists itself",
       [&](const Path& p) {
         make_zip(p, manifest_with([](Json& m) {
                    m["files"]["manifest.json"] = Json{{"sha256", sha256("")}, {"size", 0}};
                  }));
       },
       MISMATCH},
      {"declared sizes over the limit",
       [&](const Path& p) {
         make_backup(p, good);
         // The three members, manifest included, each declare half the limit. Each alone is
         // allowed, but the sum is one and a half times the limit. The real contents are small, so
         // the refusal rests on the declared sizes.
         declare_sizes(p, static_cast<std::uint32_t>(MAX_BACKUP / 2));
       },
       EXPANDED},
      {"too many members",
       [&](const Path& p) {
         std::vector<Entry> many;
         // Makes MAX_FILES + 2 members, one more than MAX_FILES files together with their
         // manifest.
         for (std::size_t i = 0; i <= MAX_FILES + 1; ++i) many.push_back({std::to_string(i), ""});
         make_zip(p, many);
       },
       EXPANDED},
      {"altered bytes, consistent checksum",
       [&](const Path& p) {
         std::vector<Entry> files = good;
         files.push_back(Entry{"manifest.json", manifest_of(good)});
         // Changed after the manifest was made but before zipping, so the ZIP checksum fits the
         // new bytes. The length is the same too, which leaves the digest in the manifest as the
         // only thing that can tell.
         files[0].bytes = "ALPHA";
         make_zip(p, files);
       },
       INTEGRITY},
      {"altered bytes, broken checksum",
       [&](const Path& p) {
         make_backup(p, good);
         std::string bytes = read_bytes(p);
         // Changed inside the finished file, where the text can be found because members are
         // stored uncompressed. Now the ZIP checksum is wrong as well, and the message stays the
         // same as for a wrong digest.
         replace_all(bytes, "alpha", "alphA");
         write_bytes(p, bytes);
       },
       INTEGRITY},
      {"size differs from manifest",
       [&](const Path& p) {
         // "alpha" has 5 bytes and its digest is right, so the size alone is off by one.
         make_zip(p, manifest_with([](Json& m) { m["files"]["records/a.md"]["size"] = 6; }));
       },
       INTEGRITY},
      {"version 2",
       [&](const Path& p) { make_zip(p, manifest_with([](Json& m) { m["version"] = 2; })); },
       FORMAT},
      {"version as text",
       [&](const Path& p) { make_zip(p, manifest_with([](Json& m) { m["version"] = "1"; })); },
       FORMAT},
      {"other format",
       [&](const Path& p) { make_zip(p, manifest_with([](Json& m) { m["format"] = "zip"; })); },
       FORMAT},
      {"manifest not JSON",
       [&](const Path& p) {
         make_zip(p, {{"records/a.md", "alpha"}, {"manifest.json", "{not json"}});
       },
       FORMAT},
      {"no manifest", [&](const Path& p) { make_zip(p, good); }, "Backup manifest is missing"},
      {"files not an object",
       [&](const Path& p) {
         make_zip(p, manifest_with([](Json& m) { m["files"] = Json::array(); }));
       },
       "Invalid backup manifest"},
      {"entry without size",
       [&](const Path& p) {
         make_zip(p, manifest_with([](Json& m) { m["files"]["records/a.md"].erase("size"); }));
       },
       "Invalid backup manifest"},
      {"not a ZIP archive", [&](const Path& p) { write_bytes(p, "plain text"); },
       "Backup is not a valid ZIP archive"},
      {"archive over the limit",
       [&](const Path& p) {
         make_backup(p, good);
         // The limit applies to the archive file itself, not just to what it expands to.
         std::filesystem::resize_file(p, MAX_BACKUP + 1);  // sparse
       },
       "Backup exceeds local limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Path archive = tmp / "case.zip";
    std::filesystem::remove(archive);
    c.build(archive);
    // A destination per case, so that one case that writes cannot hide the next.
    const Path destination = tmp / ("restored-" + std::to_string(&c - cases.data()));
    EXPECT_THROW_KIND(files->restore_backup(archive.string(), destination.string()), InvalidRequest,
                      c.message);
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_FALSE(std::filesystem::exists(tmp / "evil"));
  }

  // The same builder makes a good archive, so every refusal above is the one change it names.
  const Path archive = tmp / "good.zip";
  make_backup(archive, good);
  files->restore_backup(archive.string(), (tmp / "restored").string());
  EXPECT_EQ(tree(tmp / "restored"), (std::map<std::string, std::string>{{"records/a.md", "alpha"},
                                                                        {"notes/b.txt", "beta"}}));
}

TEST_F(BackupTest, RestoreNeverEntersAnExistingPlace) {
  const Path archive = tmp / "good.zip";
  make_backup(archive, {{"a.txt", "a"}});
  std::filesystem::create_directories(tmp / "existing");
  write_bytes(tmp / "existing" / "keep", "keep");
  write_bytes(tmp / "file", "file");
  struct Case {
    Path archive, destination;
    std::string message;
  };
  // A folder given as the archive gets the same answer as an archive that does not exist. A
  // destination may be new, but its parent folder has to be there already.
  const std::vector<Case> cases = {
      {archive, tmp / "existing", "Restore destination must not exist"},
      {archive, tmp / "file", "Restore destination must not exist"},
      {archive, tmp / "missing" / "dest", "Expected a local directory"},
      {tmp / "absent.zip", tmp / "dest", "Expected a local file"},
      {tmp.path(), tmp / "dest", "Expected a local file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.string());
    EXPECT_THROW_KIND(files->restore_backup(c.archive.string(), c.destination.string()),
                      InvalidRequest, c.message);
  }
  EXPECT_EQ(tree(tmp / "existing"), (std::map<std::string, std::string>{{"keep", "keep"}}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "dest"));
  {
    PathScopeGuard scope(tmp / "home");
    std::filesystem::create_directories(tmp / "home");
    // The archive is copied into the scope, so that only the destination can be the reason for the
    // refusal. The restore after it has both inside and succeeds.
    std::filesystem::copy_file(archive, tmp / "home" / "good.zip");
    EXPECT_THROW_KIND(
        files->restore_backup((tmp / "home" / "good.zip").string(), (tmp / "outside").string()),
        PermissionDenied, "Path is outside this user workspace");
    files->restore_backup((tmp / "home" / "good.zip").string(), (tmp / "home" / "in").string());
    EXPECT_EQ(read_bytes(tmp / "home" / "in" / "a.txt"), "a");
  }
}

TEST_F(BackupTest, RestoreRefusesEveryDestinationInsideTheVault) {
  // An archive that would install an owner account: only owner.json, restored into ".auth" of a
  // vault that has no owner yet.
  const Path archive = tmp / "owner.zip";
  make_backup(archive, {{"owner.json", R"({"username": "intruder"})"}});
  std::filesystem::create_directories(tmp / "elsewhere");
  struct Case {
    Path destination;
  };
  // `vault` and `vault/records` exist, yet the message speaks of the vault and not of an existing
  // destination, so this check comes first. The paths with ".." show that a place is resolved
  // before it is compared.
  const std::vector<Case> cases = {
      {vault / ".auth"},
      {vault / "records" / "evil.md"},
      {vault / "nested"},
      {vault / "records" / ".." / "nested"},
      {tmp / "elsewhere" / ".." / "vault" / "nested"},
      {vault},
      {vault / "records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.string());
    EXPECT_THROW_KIND(files->restore_backup(archive.string(), c.destination.string()),
                      InvalidRequest, "Restore destination must be outside the vault");
  }
  // No `.auth` and no `nested` may have appeared at the top of the vault.
  EXPECT_EQ(testing::entries(vault),
            (std::vector<std::string>{"archive", "proposals", "records"}));
  EXPECT_TRUE(std::filesystem::is_empty(vault / "records"));
  EXPECT_THROW_KIND(store->read("evil"), NotFound, testing::missing_file(store->path("records", "evil")));

  // Right beside the vault is outside it.
  files->restore_backup(archive.string(), (tmp / "vault-copy").string());
  // The path of this folder begins with the whole text of the vault's path, so a plain prefix
  // comparison would wrongly take it for a place inside the vault.
  EXPECT_EQ(read_bytes(tmp / "vault-copy" / "owner.json"), R"({"username": "intruder"})");
}

TEST_F(BackupTest, RestoreWritesIntoTheFolderItCheckedEvenWhenItsPathIsSwappedForALink) {
  const Path archive = tmp / "good.zip";
  make_backup(archive, {{"records/a.md", "alpha"}, {"z.txt", "zz"}});
  const Path parent = tmp / "parent";
  std::filesystem::create_directories(parent);
  std::filesystem::create_directories(tmp / "elsewhere");

  // Between the checks and the first write, a second thread moves the checked folder away and
  // puts a link to another folder in its place.
  set_backup_hook([&] {
    // The restore goes on only after both steps of the swap are done, so the outcome does not
    // depend on how the threads are scheduled.
    std::promise<void> swapped;
    std::thread swapper([&] {
      std::filesystem::rename(parent, tmp / "parent-moved");
      std::filesystem::create_directory_symlink(tmp / "elsewhere", parent);
      swapped.set_value();
    });
    swapped.get_future().wait();
    swapper.join();
  });
  const Json result = files->restore_backup(archive.string(), (parent / "restored").string());
  set_backup_hook(nullptr);

  EXPECT_EQ(result["files"], 2);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
  // Both files, one of them in a subfolder, followed the folder that was checked, although its
  // path by now leads to `elsewhere`.
  EXPECT_EQ(tree(tmp / "parent-moved" / "restored"),
            (std::map<std::string, std::string>{{"records/a.md", "alpha"}, {"z.txt", "zz"}}));
}

TEST_F(BackupTest, RestoreNeverEntersADestinationThatAppearsDuringVerification) {
  const Path archive = tmp / "good.zip";
  make_backup(archive, {{"records/a.md", "alpha"}});
  std::filesystem::create_directories(tmp / "elsewhere");
  const Path destination = tmp / "restored";
  // Someone makes the destination, with a link inside it, while the archive is verified.
  set_backup_hook([&] {
    // The destination was absent when first checked. The link has the name of the folder `records`
    // in the archive, so writing into this destination would put a.md into `elsewhere`. An
    // existing destination therefore has to be noticed again when the restore comes to make it.
    std::filesystem::create_directories(destination);
    std::filesystem::create_directory_symlink(tmp / "elsewhere", destination / "records");
  });
  EXPECT_THROW_KIND(files->restore_backup(archive.string(), destination.string()),
                    InvalidRequest, "Restore destination must not exist");
  set_backup_hook(nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
}

TEST_F(BackupTest, AFailureWhileWritingLeavesTheDestinationForInspection) {
  const Path archive = tmp / "good.zip";
  make_backup(archive, {{"a/one.txt", "1"}, {".auth/account.json", "{}"}, {"z.txt", "zz"}});
  // The first two operations open the destination's parent folder and the archive, the third makes
  // the destination, and later ones fill it. Each round uses its own destination, since a partial
  // one from the round before would be refused as existing.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    const Path destination = tmp / ("restored-" + std::to_string(n));
    fault::fail_at(n);
    // Stays empty when the restore throws, so the end of the round can compare success with
    // whether the fault fired.
    std::optional<Json> result;
    try {
      result = files->restore_backup(archive.string(), destination.string());
    } catch (const IoFailure& failure) {
      // The destination's folder or the archive itself could not be opened: nothing was written.
      ASSERT_LE(n, 2u);
      EXPECT_EQ(std::string(failure.what()),
                "Input/output error: '" + (n == 1 ? tmp.path() : archive).string() + "'");
      EXPECT_FALSE(std::filesystem::exists(destination));
    } catch (const InvalidRequest& failure) {
      // From the third operation on, a fault is reported with this message instead of as an
      // input/output failure, which tells the caller that files may have been left behind.
      EXPECT_EQ(std::string(failure.what()), INCOMPLETE);
      // Only a failure to make the destination itself leaves nothing to inspect.
      EXPECT_EQ(std::filesystem::is_directory(destination), n != 3);
    }
    const bool fired = fault::operations() >= n;
    fault::reset();
    EXPECT_EQ(result.has_value(), !fired);
    if (result) {
      // The round without a fault has to restore all three files before the loop may end.
      EXPECT_EQ(tree(destination).size(), 3u);
      break;
    }
  }
}

}  // namespace
}  // namespace tessalin
