/*
 * Runs the path checks, the bounded reader, the atomic JSON writer and the attachment storage
 * helpers against real files in temporary folders. _local judges a path by its links, its kind and
 * the current scope, while _bytes opens the file and judges what it finds there, so a path may
 * pass the first and fail the second. The scope belongs to the thread: PathScopeGuard sets it and
 * its destructor puts the former value back. The Files tests need a Store first, since its root
 * holds the folders, locks and metadata they look at.
 */
#include "tessalin/files/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tessalin/platform/fs.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace fault = platform::fs::fault;
using std::filesystem::path;
using testing::entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// These texts are checked together with the exception type, so changing the wording of a refusal
// breaks the tests.
const std::string SYMLINK = "Symlink paths are not accepted";
const std::string OUTSIDE = "Path is outside this user workspace";
const std::string NOT_FILE = "Expected a local file";
const std::string NOT_FOLDER = "Expected a local directory";
// Raised by _bytes after a look at the opened file, whereas NOT_FILE comes from the path check,
// for a missing path or a folder.
const std::string NOT_REGULAR = "Expected a regular file";
const std::string TOO_BIG = "File exceeds local size limit";

// A file of `size` bytes that takes no disk space: its length is set, nothing is written.
void sparse_file(const path& file, off_t size) {
  // O_TRUNC matters when a test calls this twice on one path: the old content goes before the new
  // length is set, so the file reads as zeros throughout.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed ASSERT leaves this helper but not the calling test, which goes on to its own checks.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Follows links, and masks off the file type so that the result compares directly with a
// permission value such as 0600.
mode_t mode_of(const path& file) {
  struct stat st {};
  // ASSERT macros return without a value and cannot be used in a function that has a result, hence
  // the exception.
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("stat failed");
  return st.st_mode & 07777;
}

// A temporary folder whose path has no symbolic link in it (the system's temporary folder may be
// one), with a file, a folder and links into both.
class LocalPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without canonical, a linked temporary folder would make _local refuse the whole fixture, and
    // the accepting tests would fail with SYMLINK.
    base = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(base / "folder" / "inner");
    write_bytes(base / "folder" / "file.txt", "hello");
    std::filesystem::create_directory_symlink(base / "folder", base / "linked");
    // The atomic-write tests compare the full listing of base, so an entry added here must be
    // added to their expected lists too.
    std::filesystem::create_symlink(base / "folder" / "file.txt", base / "link.txt");
  }

  TempDir dir;
  // The link-free spelling of the folder that dir owns; tests build paths from this one, not from
  // dir.path().
  path base;
};

TEST(Hash, IsLowerCaseHexOfSha256) {
  EXPECT_EQ(_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(_hash(std::string("a\0b", 3)), _hash(std::string("a\0b", 3)));
  // The explicit length keeps the zero byte in the string. A hash that stopped there would see
  // just "a", and the two digests would be equal.
  EXPECT_NE(_hash(std::string("a\0b", 3)), _hash("a"));
}

TEST(PathScope, GuardsNestAndRestoreOnEveryWayOut) {
  EXPECT_FALSE(PATH_SCOPE().has_value());
  {
    PathScopeGuard outer(path("/home/one"));
    EXPECT_EQ(PATH_SCOPE(), path("/home/one"));
    try {
      PathScopeGuard inner(path("/home/two"));
      EXPECT_EQ(PATH_SCOPE(), path("/home/two"));
      // Unwinding destroys inner before the handler is entered, so the outer scope is already back
      // when the next check runs.
      throw std::runtime_error("leaving early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(PATH_SCOPE(), path("/home/one"));
    {
      // An empty value is a scope of its own: it lifts the confinement for this block, and the
      // guard still brings /home/one back afterwards.
      PathScopeGuard cleared(std::nullopt);
      EXPECT_FALSE(PATH_SCOPE().has_value());
    }
    EXPECT_EQ(PATH_SCOPE(), path("/home/one"));
  }
  EXPECT_FALSE(PATH_SCOPE().has_value());
}

TEST(PathScope, IsPerThread) {
  PathScopeGuard guard(path("/home/tenant"));
  // Starts with a value, so the empty result below can come only from what the other thread
  // stored.
  std::optional<path> seen = path("unset");
  std::thread other([&seen] { seen = PATH_SCOPE(); });
  // The join must precede the read of seen; without it the two threads would race on the variable.
  other.join();
  EXPECT_FALSE(seen.has_value());
  EXPECT_EQ(PATH_SCOPE(), path("/home/tenant"));
}

TEST_F(LocalPaths, AcceptsFilesAndFoldersOfTheRightKind) {
  EXPECT_EQ(_local(base / "folder" / "file.txt"), base / "folder" / "file.txt");
  EXPECT_EQ(_local(base / "folder", /*directory=*/true), base / "folder");
  // A destination still to be made, and "." segments dropped but ".." kept as written.
  EXPECT_EQ(_local(base / "folder" / "new.zip", false, /*exists=*/false),
            base / "folder" / "new.zip");
  // Dropping ".." by text is wrong once links are involved: for a link, "link/.." is the parent of
  // its target. The path is therefore handed back with ".." in place, while the double slash
  // collapses like the "." segment.
  EXPECT_EQ(_local(base.string() + "/./folder//inner/../file.txt"),
            base / "folder" / "inner" / ".." / "file.txt");
}

TEST_F(LocalPaths, RefusesTheWrongKindOrAMissingPath) {
  struct Case {
    path input;
    bool directory;
    std::string message;
  };
  // The message follows the kind that was asked for, not what was found: a missing path gives
  // NOT_FILE or NOT_FOLDER depending on the flag. A path that runs through a plain file, as in
  // "file.txt/below", must end in the same refusal and not in a system error.
  const std::vector<Case> cases = {
      {base / "missing.txt", false, NOT_FILE},
      {base / "missing", true, NOT_FOLDER},
      {base / "folder", false, NOT_FILE},
      {base / "folder" / "file.txt", true, NOT_FOLDER},
      {base / "folder" / "file.txt" / "below", false, NOT_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.string());
    EXPECT_THROW_KIND(_local(c.input, c.directory), InvalidRequest, c.message);
  }
}

TEST_F(LocalPaths, RefusesALinkAnywhereInThePath) {
  struct Case {
    path input;
    bool directory;
    bool exists;
  };
  // The link has to be reported ahead of other findings: "linked/inner/x" does not exist, yet the
  // answer is SYMLINK and not NOT_FILE. The last case would shrink to base/folder, a valid folder,
  // if ".." were folded before the links were looked for.
  const std::vector<Case> cases = {
      {base / "link.txt", false, true},                // the file itself
      {base / "linked" / "file.txt", false, true},     // a folder above it
      {base / "linked", true, true},                   // the folder itself
      {base / "linked" / "inner" / "x", false, true},  // two levels below the link
      {base / "linked" / "new.zip", false, false},     // a destination still to be made
      {base / "link.txt" / ".." / "folder", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.string());
    EXPECT_THROW_KIND(_local(c.input, c.directory, c.exists), InvalidRequest, SYMLINK);
  }
}

TEST_F(LocalPaths, ExpandsHomeAndWorkingFolderWithoutResolving) {
  const char* saved_home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may stop being valid when setenv changes the
  // variable.
  const std::string home = saved_home ? saved_home : "";
  const path saved_cwd = std::filesystem::current_path();
  ::setenv("HOME", (base / "folder").c_str(), 1);
  std::filesystem::current_path(base / "folder");
  // HOME and the working folder belong to the whole process, so they are put back on any way out
  // of the body, including a thrown exception. As a local, this runs before the fixture destroys
  // dir, so the process has left the temporary folder by then.
  struct Restore {
    std::string home;
    path cwd;
    ~Restore() {
      ::setenv("HOME", home.c_str(), 1);
      std::filesystem::current_path(cwd);
    }
  } restore{home, saved_cwd};

  EXPECT_EQ(_local("~/file.txt"), base / "folder" / "file.txt");
  EXPECT_EQ(_local("~", true), base / "folder");
  EXPECT_EQ(_local("file.txt"), base / "folder" / "file.txt");
  EXPECT_EQ(_local("inner/../file.txt"), base / "folder" / "inner" / ".." / "file.txt");
  // An empty path stands for the working folder.
  EXPECT_EQ(_local("", true), base / "folder");
  // From base/folder this leads up to base and down through "linked", so links are also looked for
  // after a relative path has been made absolute.
  EXPECT_THROW_KIND(_local("../linked/file.txt"), InvalidRequest, SYMLINK);
}

TEST_F(LocalPaths, ConfinesEveryPathToTheScope) {
  const path home = base / "home";
  std::filesystem::create_directories(home / "vault");
  write_bytes(home / "vault" / "note.txt", "inside");
  write_bytes(base / "home2.txt", "a sibling whose name starts like the home");
  std::filesystem::create_symlink(base / "folder", home / "escape");
  PathScopeGuard guard(home);

  // The scope folder itself counts as inside.
  EXPECT_EQ(_local(home, true), home);
  EXPECT_EQ(_local(home / "vault" / "note.txt"), home / "vault" / "note.txt");
  // Neither "exchange" nor the file exists, so the scope check cannot depend on the parent being
  // there.
  EXPECT_EQ(_local(home / "exchange" / "new.zip", false, false), home / "exchange" / "new.zip");

  // The comparison must go by whole path components: as plain text, "home2.txt" begins with
  // "home". "home/missing/../.." has to be folded even though "missing" does not exist, and comes
  // out at base. The "escape" case expects OUTSIDE and not SYMLINK, so the scope is judged with
  // links resolved and before the link refusal.
  const std::vector<path> outside = {
      base / "folder" / "file.txt",         // an existing file elsewhere
      base / "nowhere" / "new.zip",         // one that does not exist yet
      home / ".." / "folder" / "file.txt",  // ".." leads out
      home / "missing" / ".." / ".." / "new.zip",
      base / "home2.txt",            // same leading letters, another folder
      home / "escape" / "file.txt",  // a link inside the home that points out
      "/dev/null",
  };
  for (const auto& input : outside) {
    SCOPED_TRACE(input.string());
    // Passing exists as false keeps a missing file from being the cause of the refusal.
    EXPECT_THROW_KIND(_local(input, false, false), PermissionDenied, OUTSIDE);
  }
}

TEST_F(LocalPaths, SpecialFilesPassThePathCheckButAreNeverRead) {
  const path fifo = base / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither is a folder, so both are "files" by name; reading them is what must refuse, at once
  // (a FIFO without a writer would otherwise wait forever).
  EXPECT_EQ(_local(fifo), fifo);
  EXPECT_EQ(_local("/dev/null"), path("/dev/null"));
  EXPECT_THROW_KIND(_bytes(fifo, 100), InvalidRequest, NOT_REGULAR);
  // Reading /dev/null succeeds with no bytes, so without a check of the file kind it would pass
  // for an empty file.
  EXPECT_THROW_KIND(_bytes("/dev/null", 100), InvalidRequest, NOT_REGULAR);
  // A folder can be opened for reading and fails only at the read itself; the kind check must come
  // first to give this message.
  EXPECT_THROW_KIND(_bytes(base / "folder", 100), InvalidRequest, NOT_REGULAR);
}

TEST_F(LocalPaths, BytesReadsUpToTheLimitExactly) {
  const path file = base / "ten.txt";
  write_bytes(file, "0123456789");
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. A limit of 0 still
  // admits an empty file.
  EXPECT_EQ(_bytes(file, 10), "0123456789");
  EXPECT_EQ(_bytes(file, 11), "0123456789");
  EXPECT_THROW_KIND(_bytes(file, 9), InvalidRequest, TOO_BIG);
  write_bytes(file, "");
  EXPECT_EQ(_bytes(file, 0), "");
}

TEST_F(LocalPaths, BytesRefusesALargeFileByItsSize) {
  const path file = base / "big.bin";
  // The cast comes before the addition, so the sum is computed as an off_t. One byte over the
  // limit is the smallest size to be refused.
  sparse_file(file, static_cast<off_t>(MAX_ATTACHMENT) + 1);
  EXPECT_THROW_KIND(_bytes(file, MAX_ATTACHMENT), InvalidRequest, TOO_BIG);
  sparse_file(file, static_cast<off_t>(MAX_ATTACHMENT));
  EXPECT_EQ(_bytes(file, MAX_ATTACHMENT), std::string(MAX_ATTACHMENT, '\0'));
}

TEST_F(LocalPaths, BytesNeverFollowsAFinalLink) {
  // The kind is IoFailure because the refusal comes from the system's open, not from the path
  // check that answers SYMLINK.
  EXPECT_THROW_KIND(_bytes(base / "link.txt", 100), IoFailure,
                    "Too many levels of symbolic links: '" + (base / "link.txt").string() + "'");
}

TEST_F(LocalPaths, BytesFollowsNoLinkAboveTheFileEither) {
  // A folder checked by its path and swapped for a link before the read cannot lead the read to
  // another file.
  std::filesystem::create_directories(base / "real");
  write_bytes(base / "real" / "a.txt", "secret");
  std::filesystem::create_directory_symlink(base / "real", base / "swapped");
  // The message names the full path asked for, although it is the folder "swapped" that cannot be
  // opened. Reading the same file by its real folder, below, shows that the link alone is the
  // cause.
  EXPECT_THROW_KIND(
      _bytes(base / "swapped" / "a.txt", 100), IoFailure,
      "Not a directory: '" + (base / "swapped" / "a.txt").string() + "'");
  EXPECT_EQ(_bytes(base / "real" / "a.txt", 100), "secret");
}

TEST_F(LocalPaths, AtomicWritesTheVaultLayoutOwnerOnly) {
  const path file = base / "meta.json";
  write_bytes(file, "old");
  ::chmod(file.c_str(), 0644);
  Json value = Json::object();
  // Added in the order b, a, which the output must keep: keys are not sorted. The text also has a
  // two-space indent, unescaped UTF-8 and no final newline.
  value["b"] = 1;
  value["a"] = Json::array({"é", true});
  _atomic(file, value);
  EXPECT_EQ(read_bytes(file), "{\n  \"b\": 1,\n  \"a\": [\n    \"é\",\n    true\n  ]\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries(base), (std::vector<std::string>{"folder", "link.txt", "linked", "meta.json"}));
}

TEST_F(LocalPaths, AtomicLeavesTheOldFileWholeWhenAnyStepFails) {
  const path file = base / "meta.json";
  _atomic(file, Json{{"version", 1}});
  const std::string before = read_bytes(file);
  const std::string after = "{\n  \"version\": 2\n}";
  // Sweep every file operation of one write: after each failure the file holds the old or the new
  // text whole (the folder sync comes after the rename) and no temporary is left behind; past the
  // last operation the write goes through.
  bool completed = false;
  // Operations count from 1. The bound only stops a sweep that would not end; if 19 rounds are not
  // enough, completed stays false and the test fails.
  for (std::uint64_t n = 1; n < 20 && !completed; ++n) {
    SCOPED_TRACE(n);
    // A failure after the rename leaves version 2 in place, so each round first restores version
    // 1. This has to happen before the fault is armed, or the fault would strike this write.
    _atomic(file, Json{{"version", 1}});
    fault::fail_at(n);
    try {
      _atomic(file, Json{{"version", 2}});
      completed = true;
    } catch (const IoFailure&) {
      const std::string seen = read_bytes(file);
      EXPECT_TRUE(seen == before || seen == after) << seen;
    }
    // In the round that completes, the fault has not fired and is still armed, so it is cleared
    // before more file work is done.
    fault::reset();
    EXPECT_EQ(entries(base),
              (std::vector<std::string>{"folder", "link.txt", "linked", "meta.json"}));
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(read_bytes(file), after);
}

TEST(AttachmentId, AcceptsExactlyTheTwoForms) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(_attachment_id("att-" + hex));
  EXPECT_TRUE(_attachment_id("ref-0123456789abcdef" + std::string(48, '0')));
  // The digits must number exactly 64 and be lower case: the list has 63, 65, capitals and a "g"
  // among them. Values that are not strings give false instead of throwing.
  for (const Json& bad :
       {Json("att-" + std::string(64, 'A')), Json("bad-" + hex), Json("att-" + hex.substr(1)),
        Json("att-" + hex + "0"), Json("att-" + hex.substr(1) + "g"), Json("att-" + hex + ".json"),
        Json(""), Json(nullptr), Json(7)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(_attachment_id(bad));
  }
}

// The members are built from top to bottom, each from the one above, and destroyed in reverse, so
// the order of declaration must stay.
class FilesService : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir / "vault"};
  Files files{store};
};

TEST_F(FilesService, DirMakesMissingFoldersUnderTheRoot) {
  EXPECT_EQ(files.root, store.root());
  const path made = files._dir("attachments/blobs");
  EXPECT_EQ(made, store.root() / "attachments" / "blobs");
  EXPECT_TRUE(std::filesystem::is_directory(made));
  EXPECT_EQ(files._dir("attachments/blobs"), made);  // a second call finds it
}

TEST_F(FilesService, DirRefusesALinkInPlaceOfAnyFolder) {
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), store.root() / "attachments");
  EXPECT_THROW_KIND(files._dir("attachments"), InvalidRequest, "Unsafe storage directory");
  // Here the link is a parent and not the last folder; following it would create "blobs" inside
  // elsewhere.
  EXPECT_THROW_KIND(files._dir("attachments/blobs"), InvalidRequest, "Unsafe storage directory");
  EXPECT_TRUE(entries(elsewhere.path()).empty());  // nothing was made through the link
}

TEST_F(FilesService, LockIsHeldUntilTheGuardGoes) {
  const path lock_file = store.root() / ".attachments.lock";
  // An flock belongs to the opened file, not to the process, so a second open in this same process
  // does conflict with the guard. LOCK_NB makes the probe return at once instead of waiting for
  // itself, and closing fd gives up a lock it obtained. There is no O_CREAT, so _lock must have
  // made the file.
  auto try_lock = [&lock_file] {
    const int fd = ::open(lock_file.c_str(), O_RDWR);
    if (fd < 0) throw std::runtime_error("open failed");
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    FileLock guard = files._lock(".attachments.lock");
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
}

TEST_F(FilesService, MetadataReadsTheAttachmentFile) {
  const std::string id = "att-" + std::string(64, 'c');
  files._dir("attachments");
  _atomic(store.root() / "attachments" / (id + ".json"), Json{{"id", id}, {"size", 3}});
  EXPECT_EQ(files._metadata(id), (Json{{"id", id}, {"size", 3}}));
  // The free function takes the root directly and must agree with the method.
  EXPECT_EQ(_attachment_metadata(store.root(), id), files._metadata(id));
}

TEST_F(FilesService, MetadataRefusesBadIdentifiersAndFiles) {
  const path folder = files._dir("attachments");
  const std::string hex(64, 'd');
  EXPECT_THROW_KIND(files._metadata("att-" + std::string(64, 'D')), InvalidRequest,
                    "Invalid attachment ID");
  // The identifier becomes part of a file name, so it is checked before a path is built; "../"
  // would otherwise step out of the folder.
  EXPECT_THROW_KIND(files._metadata("../att-" + hex), InvalidRequest, "Invalid attachment ID");
  EXPECT_THROW_KIND(files._metadata(5), InvalidRequest, "Invalid attachment ID");
  EXPECT_THROW_KIND(files._metadata("att-" + hex), InvalidRequest, NOT_FILE);

  write_bytes(folder / "elsewhere.json", "{}");
  std::filesystem::create_symlink(folder / "elsewhere.json", folder / ("ref-" + hex + ".json"));
  // The target lies in the same folder, so the link itself is refused, wherever it points.
  EXPECT_THROW_KIND(files._metadata("ref-" + hex), InvalidRequest, SYMLINK);

  // Valid JSON, but a list where an object is required.
  write_bytes(folder / ("att-" + hex + ".json"), "[1, 2]");
  EXPECT_THROW_KIND(files._metadata("att-" + hex), InvalidRequest, "Invalid attachment metadata");
}

}  // namespace
}  // namespace tessalin
