/*
 * Checks the file layer against a real temporary folder: exclusive creation, atomic replacement,
 * bounded reads, stamps, folders, links and descriptor ownership. Tests prepare files, call the
 * layer, then compare bytes, modes, directory entries and the exact failure text. The fault
 * counter is shared across tests and threads, so the base fixture resets it around each test, and
 * calls through the layer that are mere setup must come before arming, or they shift the count.
 * The sweeps near the end use that counter to fail a write at one operation after another and
 * inspect what is left on disk.
 */
#include "tessalin/platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace fs = platform::fs;
using testing::entries;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// lstat reports on a link itself, not its target. The mask drops the file type bits, so a regular
// 0600 file compares equal to plain 0600.
mode_t mode_of(const fs::Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
  return st.st_mode & 07777;
}

// rfind with position 0 can match only at the start, so this is a prefix test. An empty result
// means no named temporary is left.
std::vector<std::string> temporaries(const fs::Path& folder) {
  std::vector<std::string> found;
  for (const auto& name : entries(folder))
    if (name.rfind(".tmp-", 0) == 0) found.push_back(name);
  return found;
}

// The failure kind and message of a call, for tables whose rows expect different kinds.
std::string failure_of(const std::function<void()>& call) {
  // Handlers are tried in order, so std::exception has to stay last: placed earlier it would catch
  // any kind derived from it before that kind's own handler.
  try {
    call();
  } catch (const NotFound& f) {
    return std::string("NotFound: ") + f.what();
  } catch (const AlreadyExists& f) {
    return std::string("AlreadyExists: ") + f.what();
  } catch (const PermissionDenied& f) {
    return std::string("PermissionDenied: ") + f.what();
  } catch (const IoFailure& f) {
    return std::string("IoFailure: ") + f.what();
  } catch (const std::exception& f) {
    return std::string("other: ") + f.what();
  }
  return "nothing thrown";
}

// The umask belongs to the whole process. umask() returns the mask it replaces, and the destructor
// puts that back even when a failed ASSERT leaves the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// TearDown runs before members are destroyed, so the faults are already reset when dir_ goes away.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::fault::reset(); }
  void TearDown() override { fs::fault::reset(); }
  // Failure messages quote the full path, so expected texts are built from this string.
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  TempDir dir_;
};

TEST_F(FsTest, CreateExclusiveGivesTheExactModeWhateverTheUmask) {
  struct Case {
    mode_t mode;
    mode_t umask;
  };
  // The 0644 row under 077 is the telling one: a plain open would give 0644 & ~077 = 0600, so the
  // mode has to be set apart from the creation. The other three modes lose no bits to their masks.
  const std::vector<Case> cases = {{0600, 022}, {0600, 0}, {0644, 077}, {0640, 027}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " under umask " + std::to_string(c.umask));
    UmaskGuard mask(c.umask);
    const fs::Path path = dir_ / "a.md";
    fs::create_exclusive(path, "line one\r\nline two\n", c.mode);
    EXPECT_EQ(read_bytes(path), "line one\r\nline two\n");
    EXPECT_EQ(mode_of(path), c.mode);
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"a.md"});
    // The next row creates the same name, which would be refused as existing if this file stayed.
    std::filesystem::remove(path);
  }
}

TEST_F(FsTest, CreateExclusiveDefaultsToOwnerOnlyAndTakesEmptyContent) {
  fs::create_exclusive(dir_ / "empty.md", "");
  EXPECT_EQ(read_bytes(dir_ / "empty.md"), "");
  EXPECT_EQ(mode_of(dir_ / "empty.md"), 0600u);
}

TEST_F(FsTest, CreateExclusiveNeverReplacesAnything) {
  write_bytes(dir_ / "a.md", "existing bytes");
  EXPECT_THROW_KIND(fs::create_exclusive(dir_ / "a.md", "new"), AlreadyExists,
                    "File exists: '" + at("a.md") + "'");
  EXPECT_EQ(read_bytes(dir_ / "a.md"), "existing bytes");

  // Not even a dangling link, which a plain open(O_CREAT) would follow.
  std::filesystem::create_symlink(dir_ / "elsewhere.md", dir_ / "b.md");
  EXPECT_THROW_KIND(fs::create_exclusive(dir_ / "b.md", "new"), AlreadyExists,
                    "File exists: '" + at("b.md") + "'");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.md"));

  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"a.md", "b.md"}));
}

TEST_F(FsTest, TemporaryLivesBesideTheTargetAndNeverEndsInMd) {
  // A failure at the write names the temporary being written.
  fs::fault::fail_at(2);
  // Filled in by the handler. If nothing is thrown it stays empty, and the ASSERT on the prefix
  // stops the test before the substr, which would throw on so short a string.
  std::string message;
  try {
    fs::create_exclusive(dir_ / "a.md", "text");
  } catch (const IoFailure& failure) {
    message = failure.what();
  }
  const std::string prefix = "Input/output error: '" + at(".tmp-");
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  // Steps back 5 characters to take in ".tmp-" and stops before the closing quote. With "ab" after
  // the prefix, the message is 3 characters longer than the prefix, so 3 + 4 = 7 characters are
  // taken: ".tmp-ab".
  const std::string name = message.substr(prefix.size() - 5, message.size() - prefix.size() + 4);
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  EXPECT_FALSE(name.ends_with(".md")) << name;
  EXPECT_TRUE(entries(dir_.path()).empty());
}

// NewFile with a temporary without a name (where the system has them) and with a named one (as
// elsewhere).
class NewFileTest : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base reset comes first, then the choice for this run. The choice outlives the fixture
  // object, so TearDown sets it back to false for later tests.
  void SetUp() override {
    FsTest::SetUp();
    fs::fault::named_temporaries(GetParam());
  }
  void TearDown() override {
    fs::fault::named_temporaries(false);
    FsTest::TearDown();
  }
};

TEST_P(NewFileTest, AppearsWholeOnlyWhenPublishedAndNeverOverAnything) {
  // With no mask in force, the 0600 seen at the end can come only from the mode that was asked
  // for.
  const UmaskGuard mask(0);
  {
    fs::NewFile file(dir_ / "big.zip", 0600);
    file.write("first piece, ");
    file.write("second piece");
    // Written but not published: the name does not exist, only a named temporary does.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "big.zip"));
    EXPECT_EQ(temporaries(dir_.path()).size(), GetParam() ? 1u : 0u);
    // Equal counts mean that whatever is in the folder is a temporary: one entry in the named run,
    // none in the anonymous one.
    EXPECT_EQ(entries(dir_.path()).size(), temporaries(dir_.path()).size());
    file.publish();
  }
  EXPECT_EQ(read_bytes(dir_ / "big.zip"), "first piece, second piece");
  EXPECT_EQ(mode_of(dir_ / "big.zip"), 0600u);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"big.zip"});

  // Left unpublished (a failure on the way): nothing remains.
  {
    // The scope ends without publish(), so the destructor alone has to clear up.
    fs::NewFile file(dir_ / "cut.zip");
    file.write("half");
  }
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"big.zip"});

  // A name that appeared meanwhile is never replaced, not even a dangling link.
  for (const std::string name : {"taken.zip", "link.zip"}) {
    // The loop variable is a std::string although the list holds literals, so the comparison below
    // is by content and not by pointer.
    SCOPED_TRACE(name);
    // The file is begun while the name is still free and the name is taken afterwards, so the
    // collision can come to light only in publish().
    fs::NewFile file(dir_ / name);
    file.write("new bytes");
    if (name == "taken.zip")
      write_bytes(dir_ / name, "mine");
    else
      std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / name);
    EXPECT_THROW_KIND(file.publish(), AlreadyExists, "File exists: '" + at(name) + "'");
  }
  EXPECT_EQ(read_bytes(dir_ / "taken.zip"), "mine");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
  // Each refused file was destroyed at the end of its loop round, so a leftover temporary would
  // show up here as an extra name.
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"big.zip", "link.zip", "taken.zip"}));

  // The folder is opened without following a link at any level.
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "via");
  // The constructor itself throws, and the message names the link standing in the folder's place
  // rather than x.zip.
  EXPECT_THROW_KIND(fs::NewFile(dir_ / "via" / "x.zip"), IoFailure,
                    "Not a directory: '" + at("via") + "'");
  EXPECT_TRUE(entries(dir_ / "real").empty());
}

// Bool() yields false and true, so each NewFileTest runs twice, and the lambda turns the value
// into a readable test name.
INSTANTIATE_TEST_SUITE_P(NamedOrNot, NewFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Named" : "Anonymous"; });

TEST_F(FsTest, ReplaceAtomicSwapsInAWholeNewFile) {
  const fs::Path path = dir_ / "model.json";
  // Longer than the replacement, so an overwrite in place without truncation would leave a visible
  // tail.
  write_bytes(path, "old content that is longer");
  ::chmod(path.c_str(), 0644);
  const auto before = fs::stamp(path);

  fs::replace_atomic(path, "new");
  EXPECT_EQ(read_bytes(path), "new");
  // The replacement takes the default mode and does not inherit the 0644 of the file it displaces.
  EXPECT_EQ(mode_of(path), 0600u);
  // A new inode shows that the name was pointed at another file and the old one was not rewritten.
  EXPECT_NE(fs::stamp(path)->inode, before->inode);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"model.json"});

  // Replacing also works when there is nothing to replace, and an explicit mode overrides the
  // default.
  fs::replace_atomic(dir_ / "fresh.json", "made", 0640);
  EXPECT_EQ(read_bytes(dir_ / "fresh.json"), "made");
  EXPECT_EQ(mode_of(dir_ / "fresh.json"), 0640u);
}

TEST_F(FsTest, ReplaceAtomicReplacesALinkWithoutWritingThroughIt) {
  write_bytes(dir_ / "target", "target bytes");
  std::filesystem::create_symlink(dir_ / "target", dir_ / "name");
  fs::replace_atomic(dir_ / "name", "own bytes");
  EXPECT_FALSE(fs::is_symlink(dir_ / "name"));
  EXPECT_EQ(read_bytes(dir_ / "name"), "own bytes");
  EXPECT_EQ(read_bytes(dir_ / "target"), "target bytes");
}

TEST_F(FsTest, ReadFileRefusesWhatIsNotAPlainFile) {
  write_bytes(dir_ / "real", "secret");
  std::filesystem::create_symlink(dir_ / "real", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir_ / "fifo", dir_ / "fifo-link");
  std::filesystem::create_directory(dir_ / "folder");
  // no_follow decides what a link leads to: true refuses "link" for being a link, while false
  // passes through "fifo-link" and must then refuse the FIFO behind it.
  struct Case {
    std::string name;
    bool no_follow;
    std::string message;
  };
  // No writer ever opens the FIFO: the read must refuse it without waiting for one.
  const std::vector<Case> cases = {
      {"link", true, "Too many levels of symbolic links: '" + at("link") + "'"},
      {"fifo", true, "Not a regular file: '" + at("fifo") + "'"},
      {"fifo-link", false, "Not a regular file: '" + at("fifo-link") + "'"},
      {"folder", true, "Not a regular file: '" + at("folder") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(fs::read_file(dir_ / c.name, c.no_follow), IoFailure, c.message);
  }
  EXPECT_EQ(fs::read_file(dir_ / "link", false), "secret");
  EXPECT_THROW_KIND(fs::read_file(dir_ / "missing"), NotFound,
                    "No such file or directory: '" + at("missing") + "'");
}

TEST_F(FsTest, ReadFileHonoursTheLimitToTheByte) {
  // The limit is inclusive: 5 bytes fit a limit of 5 but not 4, and an empty file fits a limit of
  // 0. The last row uses the largest size_t, where computing limit + 1 would wrap to 0.
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool fits;
  };
  // 200000 bytes take several reads.
  const std::vector<Case> cases = {{0, 0, true},           {1, 0, false},
                                   {5, 5, true},           {5, 4, false},
                                   {200000, 200000, true}, {200000, 199999, false},
                                   {200000, 65536, false}, {7, static_cast<std::size_t>(-1), true}};
  // One room serves every read in a folder, growing and shrinking with the files.
  const fs::Fd folder = fs::open_folder(dir_.path());
  std::string room;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string content(c.size, 'x');
    // The alphabet repeats every 26 bytes, which does not divide a power of two such as 65536
    // (remainder 16), so blocks of that size joined in the wrong order would not match.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    write_bytes(dir_ / "f", content);
    if (c.fits) {
      EXPECT_EQ(fs::read_file(dir_ / "f", true, c.limit), content);
      fs::Stamp stamp;
      EXPECT_EQ(fs::read_in(folder, dir_.path(), "f", c.limit, &stamp, room), content);
      EXPECT_EQ(stamp.size, static_cast<std::int64_t>(c.size));
      EXPECT_EQ(fs::read_in(folder, dir_.path(), "f", c.limit), content);
    } else {
      EXPECT_THROW_KIND(fs::read_file(dir_ / "f", true, c.limit), IoFailure,
                        "File too large: '" + at("f") + "'");
      EXPECT_THROW_KIND(fs::read_in(folder, dir_.path(), "f", c.limit, nullptr, room), IoFailure,
                        "File too large: '" + at("f") + "'");
    }
  }
}

TEST_F(FsTest, StampDescribesTheEntryItself) {
  EXPECT_EQ(fs::stamp(dir_ / "missing"), std::nullopt);
  // A missing parent folder counts as a missing entry as well: no value and no exception.
  EXPECT_EQ(fs::stamp(dir_ / "missing" / "below"), std::nullopt);

  const fs::Path path = dir_ / "r.md";
  write_bytes(path, "one");
  const auto first = fs::stamp(path);
  ASSERT_TRUE(first.has_value());
  // A separate lstat supplies the expected values, so the stamp is not checked against itself.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(first->size, 3);
  EXPECT_EQ(first->inode, st.st_ino);
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005. The LL constant keeps
  // the product in 64 bits.
  EXPECT_EQ(first->mtime_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(first->ctime_ns, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
  EXPECT_EQ(fs::stamp(path), first);

  write_bytes(path, "one more");  // in place: same inode, other size
  const auto grown = fs::stamp(path);
  EXPECT_NE(grown, first);
  EXPECT_EQ(grown->size, 8);

  fs::replace_atomic(path, "one more");  // same size, other inode
  EXPECT_NE(fs::stamp(path), grown);

  std::filesystem::create_symlink(path, dir_ / "link");
  EXPECT_NE(fs::stamp(dir_ / "link")->inode, fs::stamp(path)->inode);
  // A link's size is the length of the target path it stores, not the 8 bytes of the file it
  // points to.
  EXPECT_EQ(fs::stamp(dir_ / "link")->size, static_cast<std::int64_t>(path.string().size()));
}

TEST_F(FsTest, MakeDirsBuildsEveryMissingFolder) {
  // With no mask the folders must carry exactly the mode given, the intermediate "a" as well as
  // the last one.
  UmaskGuard mask(0);
  const fs::Path deep = dir_ / "a" / "b" / "c";
  fs::make_dirs(deep, 0700);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);

  fs::make_dirs(deep, 0700);  // already there
  // The trailing slash leaves an empty last component. The folder "d" must still be made, and with
  // the requested mode.
  fs::make_dirs(dir_ / "a" / "d/", 0755);
  EXPECT_EQ(mode_of(dir_ / "a" / "d"), 0755u);

  // A link that already stands in for a folder is followed.
  std::filesystem::create_directory_symlink(dir_ / "a", dir_ / "via");
  fs::make_dirs(dir_ / "via" / "e");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a" / "e"));
}

TEST_F(FsTest, MakeDirsRefusesAFileInTheWay) {
  write_bytes(dir_ / "file", "x");
  struct Case {
    fs::Path path;
    std::string expected;
  };
  // A file at the path itself counts as already existing, with or without a trailing slash. A file
  // further up is a different failure, and its message names the path below the file.
  const std::vector<Case> cases = {
      {dir_ / "file", "AlreadyExists: File exists: '" + at("file") + "'"},
      {dir_ / "file/", "AlreadyExists: File exists: '" + at("file") + "'"},
      {dir_ / "file" / "below", "IoFailure: Not a directory: '" + at("file/below") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(failure_of([&] { fs::make_dirs(c.path); }), c.expected);
  }
  EXPECT_EQ(read_bytes(dir_ / "file"), "x");
}

TEST_F(FsTest, ListDirNamesEveryEntryButDotAndDotDot) {
  write_bytes(dir_ / ".hidden", "");
  write_bytes(dir_ / "a.md", "");
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  auto names = fs::list_dir(dir_.path());
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.md", "dangling", "sub"}));
  EXPECT_TRUE(fs::list_dir(dir_ / "sub").empty());
  EXPECT_THROW_KIND(fs::list_dir(dir_ / "missing"), NotFound,
                    "No such file or directory: '" + at("missing") + "'");
}

TEST_F(FsTest, ListStampedStampsTheWantedEntriesThemselves) {
  write_bytes(dir_ / "a.md", "abc");
  write_bytes(dir_ / "b.txt", "");
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "link.md");
  // The filter wants more than three characters, so a file named just ".md" would not pass. The
  // local name hides the entries() helper for the rest of this test.
  auto entries = fs::list_stamped(dir_.path(), [](std::string_view name) {
    return name.size() > 3 && name.substr(name.size() - 3) == ".md";
  });
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.name < y.name; });
  // ASSERT and not EXPECT, because the lines below index both elements.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a.md");
  EXPECT_EQ(entries[0].stamp, *fs::stamp(dir_ / "a.md"));
  EXPECT_EQ(entries[0].stamp.size, 3);
  EXPECT_EQ(entries[1].name, "link.md");
  EXPECT_EQ(entries[1].stamp, *fs::stamp(dir_ / "link.md"));  // the link, not its target
  EXPECT_THROW_KIND(fs::list_stamped(dir_ / "missing", [](std::string_view) { return true; }),
                    NotFound, "No such file or directory: '" + at("missing") + "'");
}

TEST_F(FsTest, LinkRenameAndUnlinkReportTheNameAtFault) {
  write_bytes(dir_ / "a", "A");
  write_bytes(dir_ / "b", "B");
  // A taken destination is reported under the new name, a missing source under the old one, so the
  // message points at the path that caused the failure.
  EXPECT_THROW_KIND(fs::link(dir_ / "a", dir_ / "b"), AlreadyExists,
                    "File exists: '" + at("b") + "'");
  EXPECT_THROW_KIND(fs::link(dir_ / "missing", dir_ / "c"), NotFound,
                    "No such file or directory: '" + at("missing") + "'");
  EXPECT_THROW_KIND(fs::rename(dir_ / "missing", dir_ / "c"), NotFound,
                    "No such file or directory: '" + at("missing") + "'");
  EXPECT_THROW_KIND(fs::unlink(dir_ / "missing"), NotFound,
                    "No such file or directory: '" + at("missing") + "'");

  // "c" becomes a second name for the file "a", the rename puts it over "b", and removing "a"
  // leaves that file under "b". So one entry remains and it holds "A", not "B".
  fs::link(dir_ / "a", dir_ / "c");
  fs::rename(dir_ / "c", dir_ / "b");
  fs::unlink(dir_ / "a");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"b"});
  EXPECT_EQ(read_bytes(dir_ / "b"), "A");
}

TEST_F(FsTest, ResolveFollowsLinksOfTheExistingPartAndKeepsTheRest) {
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "alias");
  // The temporary folder's own path may run through a link, so the expected base is made canonical
  // too.
  const fs::Path real = std::filesystem::canonical(dir_ / "real");
  EXPECT_EQ(fs::resolve(dir_ / "alias" / "not" / "yet.md"), real / "not" / "yet.md");
  // "." is dropped and "x/.." cancels out although x does not exist, which leaves real/y.
  EXPECT_EQ(fs::resolve(dir_ / "alias" / "." / "x" / ".." / "y"), real / "y");
  const fs::Path relative = fs::resolve("some-relative-name");
  EXPECT_TRUE(relative.is_absolute());
  EXPECT_EQ(relative.filename(), "some-relative-name");
}

TEST_F(FsTest, FdOwnsItsDescriptor) {
  write_bytes(dir_ / "f", "x");
  // Declared outside the scope so that the number can still be probed after the owners are gone.
  int raw;
  {
    fs::Fd first = fs::open(dir_ / "f", O_RDONLY);
    raw = first.get();
    // Close-on-exec is set although the caller passed only O_RDONLY.
    EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);
    fs::Fd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    fs::Fd third = fs::open(dir_ / "f", O_RDONLY);
    const int replaced = third.get();
    third = std::move(second);  // closes what `third` held
    EXPECT_EQ(third.get(), raw);
    // fcntl returns -1 for a closed descriptor. Nothing is opened between the move and this probe,
    // so the number has not been handed out again.
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_THROW_KIND(fs::open(dir_ / "missing", O_RDONLY), NotFound,
                    "No such file or directory: '" + at("missing") + "'");
}

// Fault injection: the seam counts operations and fails the armed one as the system would.

TEST_F(FsTest, InjectedFailureActsLikeTheSystemCall) {
  struct Case {
    int error_number;
    std::string expected;
  };
  // The error number picks the exception kind: EACCES and ENOENT have kinds of their own, while
  // EIO and ENOSPC both arrive as IoFailure.
  const std::vector<Case> cases = {
      {EIO, "IoFailure: Input/output error: '" + at("f") + "'"},
      {ENOSPC, "IoFailure: No space left on device: '" + at("f") + "'"},
      {EACCES, "PermissionDenied: Permission denied: '" + at("f") + "'"},
      {ENOENT, "NotFound: No such file or directory: '" + at("f") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_number);
    write_bytes(dir_ / "f", "kept");
    fs::fault::fail_at(1, false, c.error_number);
    EXPECT_EQ(failure_of([&] { fs::unlink(dir_ / "f"); }), c.expected);
    EXPECT_EQ(read_bytes(dir_ / "f"), "kept");  // the call never reached the system
  }
}

TEST_F(FsTest, ATornWriteLeavesHalfItsBytesBeforeItFailsAndResetEndsTornWrites) {
  const std::string failed = "IoFailure: No space left on device: '" + at("f") + "'";
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn);
    // Opened before arming, so the write is operation 1. O_TRUNC clears what the previous round
    // left.
    fs::Fd fd = fs::open(dir_ / "f", O_WRONLY | O_CREAT | O_TRUNC);
    fs::fault::fail_at(1, false, ENOSPC);
    fs::fault::torn_writes(torn);
    EXPECT_EQ(failure_of([&] { fs::write_all(fd.get(), "0123456789", dir_ / "f"); }), failed);
    // Half of the 10 bytes is 5, hence "01234". Without torn writes the failing call writes
    // nothing.
    EXPECT_EQ(read_bytes(dir_ / "f"), torn ? "01234" : "");
  }
  fs::fault::reset();
  fs::Fd fd = fs::open(dir_ / "g", O_WRONLY | O_CREAT | O_TRUNC);
  fs::fault::fail_at(1);
  EXPECT_NE(failure_of([&] { fs::write_all(fd.get(), "0123456789", dir_ / "g"); }),
            "nothing thrown");
  EXPECT_EQ(read_bytes(dir_ / "g"), "");  // reset ended torn writes
}

TEST_F(FsTest, InjectedFailureOnceOrFromThenOn) {
  write_bytes(dir_ / "f", "x");
  // The returned Fd is a temporary and closes at once. Three calls are counted as three operations
  // below, so the close does not count.
  const auto open_file = [&] { fs::open(dir_ / "f", O_RDONLY); };
  const std::string failed = "IoFailure: Input/output error: '" + at("f") + "'";

  fs::fault::fail_at(2);
  EXPECT_EQ(failure_of(open_file), "nothing thrown");
  EXPECT_EQ(failure_of(open_file), failed);
  EXPECT_EQ(failure_of(open_file), "nothing thrown");
  // The failed call is counted along with the two that succeed.
  EXPECT_EQ(fs::fault::operations(), 3u);

  fs::fault::fail_at(2, true);  // arming counts afresh
  EXPECT_EQ(failure_of(open_file), "nothing thrown");
  EXPECT_EQ(failure_of(open_file), failed);
  EXPECT_EQ(failure_of(open_file), failed);

  fs::fault::reset();
  // Reset puts the counter at 0 but does not stop it: the next open is counted even with no
  // failure armed.
  EXPECT_EQ(fs::fault::operations(), 0u);
  EXPECT_EQ(failure_of(open_file), "nothing thrown");
  EXPECT_EQ(fs::fault::operations(), 1u);
}

TEST_F(FsTest, InjectionCountsAcrossThreads) {
  write_bytes(dir_ / "f", "x");
  constexpr int THREADS = 4, EACH = 100;
  std::atomic<int> failures{0};
  fs::fault::fail_at(137);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      // The failure is caught inside the thread, since an exception leaving a thread's function
      // would end the process.
      for (int i = 0; i < EACH; ++i) {
        try {
          fs::open(dir_ / "f", O_RDONLY);
        } catch (const IoFailure&) {
          ++failures;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  // The threads make 4 * 100 = 400 opens and exactly one of them is number 137, whichever thread
  // makes it. A counter that lost updates could fail twice or end below 400.
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(fs::fault::operations(), static_cast<std::uint64_t>(THREADS * EACH));
}

// Sweeps N = 1, 2, … over a write, failing the Nth operation (once, or it and every later one),
// until the write succeeds. Every failing run must throw, leave the destination as it was or
// complete, and leave no temporary behind, also when cleanup runs under persistent failure.
class FsFaultSweep : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  using Write = std::function<void(const fs::Path&, std::string_view)>;

  // Returns the number of operations the write makes.
  std::uint64_t sweep(const Write& write, const std::optional<std::string>& old_content) {
    const fs::Path path = dir_ / "r.md";
    const std::string content = "---\n{\"id\": \"r\"}\n---\nThe whole new body.\n";
    // Stops at the folder, with no closing quote, because the failing step may name the temporary,
    // the target or the folder itself.
    const std::string failure_prefix = "Input/output error: '" + dir_.path().string();
    for (std::uint64_t n = 1; n < 50; ++n) {
      SCOPED_TRACE("failing operation " + std::to_string(n));
      // The old state is rebuilt before arming, so each run starts alike and the setup stays out
      // of the count.
      std::filesystem::remove(path);
      if (old_content) write_bytes(path, *old_content);
      fs::fault::fail_at(n, GetParam());
      bool failed = false;
      try {
        write(path, content);
      } catch (const IoFailure& failure) {
        failed = true;
        EXPECT_EQ(std::string(failure.what()).rfind(failure_prefix, 0), 0u) << failure.what();
      }
      // Read before the reset, which sets the counter back to 0.
      const std::uint64_t made = fs::fault::operations();
      fs::fault::reset();
      for (const auto& leftover : temporaries(dir_.path())) {
        ADD_FAILURE() << "left behind: " << leftover;
        std::filesystem::remove(dir_ / leftover);  // so the next run reports only its own
      }
      // A run succeeds once n lies beyond the last operation. A write of 6 operations fails for n
      // = 1 to 6 and succeeds at n = 7, with 6 counted, which is n - 1.
      if (!failed) {
        EXPECT_EQ(read_bytes(path), content);
        EXPECT_EQ(made, n - 1) << "an operation escaped the count";
        return made;
      }
      // A failure after the link or rename may leave the complete new content, and an earlier one
      // the old content. A mixture or a shortened text is an error.
      if (std::filesystem::exists(path)) {
        const std::string now = read_bytes(path);
        EXPECT_TRUE(now == content || (old_content && now == *old_content)) << now;
      } else {
        // No file at all is acceptable only when there was none to begin with.
        EXPECT_FALSE(old_content.has_value()) << "the old file vanished";
      }
    }
    // Reached if 49 runs all fail. The 0 returned then also breaks the count the caller expects.
    ADD_FAILURE() << "never succeeded";
    return 0;
  }
};

// The expected count is the same for both parameter values, because the final, successful run
// meets no failure.
TEST_P(FsFaultSweep, CreateExclusive) {
  // open, write and sync the temporary; link; open and sync the folder.
  EXPECT_EQ(sweep([](const fs::Path& p, std::string_view d) { fs::create_exclusive(p, d); },
                  std::nullopt),
            6u);
}

TEST_P(FsFaultSweep, ReplaceAtomicOverAnOldFile) {
  // open, write and sync the temporary; rename; open and sync the folder.
  EXPECT_EQ(sweep([](const fs::Path& p, std::string_view d) { fs::replace_atomic(p, d); },
                  std::string("old content\n")),
            6u);
}

TEST_P(FsFaultSweep, ReplaceAtomicOfANewFile) {
  EXPECT_EQ(
      sweep([](const fs::Path& p, std::string_view d) { fs::replace_atomic(p, d); }, std::nullopt),
      6u);
}

TEST_P(FsFaultSweep, NewFileWrittenInPieces) {
  // open the folder; create, write twice and sync the temporary; link; sync the folder. With a
  // named temporary and with one without a name.
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "anonymous");
    fs::fault::named_temporaries(named);
    EXPECT_EQ(sweep(
                  [](const fs::Path& p, std::string_view d) {
                    // When a step throws, the file is destroyed while the failure is still armed,
                    // so in the persistent run its cleanup has to cope with failing operations.
                    fs::NewFile file(p);
                    file.write(d.substr(0, 10));
                    file.write(d.substr(10));
                    file.publish();
                  },
                  std::nullopt),
              7u);
  }
  // This fixture does not restore the setting in its TearDown as NewFileTest does, so it is put
  // back here.
  fs::fault::named_temporaries(false);
}

// The parameter is handed to fail_at as its second argument: false fails operation n alone, true
// fails it and those after it.
INSTANTIATE_TEST_SUITE_P(OnceOrPersistent, FsFaultSweep, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Persistent" : "Once"; });

}  // namespace
}  // namespace tessalin
