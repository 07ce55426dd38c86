/*
 * Checks the import service end to end on real folders: a preview reads source files and stores a
 * plan under the vault's .imports folder, and an apply turns that plan into records and a mapping
 * from source to record. Sandbox ties the temporary folder, the store and the service together,
 * and the helpers compare the response, the stored plan, the mapping and the record files with one
 * another. The order is write, preview, apply, because an apply takes only the id of a stored
 * plan. The later tests break that sequence by editing sources or records between the steps, by
 * failing file operations and by killing a child process, then repeat the apply and expect the
 * state of an uninterrupted one.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace json = platform::json;
using Path = std::filesystem::path;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Rebuilds the record id from the source key alone, so the tests can name a record before it
// exists. The key is the file's full path, with "#row=N" appended for a numbered row; a different
// spelling of the path would give a different id.
std::string import_id(const std::string& source) {
  return "import-" + platform::crypto::sha256_hex(source);
}

// A vault, a source folder beside it and the service over them.
struct Sandbox {
  // The order of these members matters: the two paths are built from tmp, and the service refers
  // to the store. Destruction runs backwards, so the service goes first, then the store, and the
  // folder is removed last.
  TempDir tmp;
  Path vault = tmp / "vault";
  Path src = tmp / "src";
  std::unique_ptr<Store> store;
  std::unique_ptr<Files> files;

  // Only the source folder is created here; the vault path goes to Store as it is. The service is
  // built from *store, so the store has to come first.
  Sandbox() {
    std::filesystem::create_directories(src);
    store = std::make_unique<Store>(vault);
    files = std::make_unique<Files>(*store);
  }

  // Creates missing parent folders, so "sub/b.md" works directly, and returns the full path, which
  // is what import_id needs. Writing the same name again replaces the content, which several tests
  // use to change a source.
  Path write(const std::string& relative, const std::string& bytes) const {
    const Path path = src / relative;
    std::filesystem::create_directories(path.parent_path());
    write_bytes(path, bytes);
    return path;
  }

  // A null collection stands for none. It is passed on as Json rather than text so that a test can
  // also hand over a value of the wrong type.
  Json preview(const Path& path, const Json& collection = nullptr) const {
    return files->import_preview(path.string(), collection);
  }

  // The stored plan of a preview, bodies and rows included.
  Json plan(const Json& preview) const {
    // Reads the plan from disk because the items of the response leave out the body and the import
    // data.
    return json::parse(read_bytes(vault / ".imports" / "plans" /
                                  (preview["plan_id"].get<std::string>() + ".json")));
  }

  // Reads the mapping file alone, without lines still waiting in the journal, so it gives the full
  // picture only after an apply that ran to its end. The file must exist.
  Json mapping() const { return json::parse(read_bytes(vault / ".imports" / "mapping.json")); }

  // The plan item whose relative path is `relative` (the first row of it).
  Json item(const Json& preview, const std::string& relative) const {
    // The plan is kept in a local because a loop directly over plan(preview)["items"] would refer
    // into a temporary that, before C++23, is destroyed before the first round.
    const Json stored = plan(preview);
    for (const auto& item : stored["items"])
      if (item["relative"] == relative) return item;
    // ADD_FAILURE is used because the fatal ASSERT macros only work in functions returning void.
    // The empty object lets the caller carry on to its own checks.
    ADD_FAILURE() << "no item for " << relative;
    return Json::object();
  }

  // Keeps the order of the results, so a test can compare the whole vector and notice a missing,
  // extra or swapped item.
  std::vector<std::string> statuses(const Json& applied) const {
    std::vector<std::string> out;
    for (const auto& result : applied["results"]) out.push_back(result["status"]);
    return out;
  }
};

// GoogleTest builds a new fixture object for each test, so each one starts with an empty vault and
// source folder.
class ImportTest : public ::testing::Test {
 protected:
  Sandbox box;
};

// The actions come in the order of the preview's items. Tests over a folder rely on that being
// listing order, with a.md before b.md.
std::vector<std::string> actions(const Json& preview) {
  std::vector<std::string> out;
  for (const auto& item : preview["items"]) out.push_back(item["action"]);
  return out;
}

// The error entry for a relative path (and row), or null.
Json error_for(const Json& preview, const std::string& relative, int row = 0) {
  // Rows are counted from 1, so 0 can stand for an entry without a "row" field. A lookup without a
  // row therefore finds only entries about a whole file.
  for (const auto& entry : preview["errors"])
    if (entry["path"] == relative && entry.value("row", 0) == row) return entry;
  return nullptr;
}

TEST_F(ImportTest, MarkdownTitleBodyAndTags) {
  struct Case {
    std::string name, content, title, body;
    Json tags;
  };
  // The title comes from JSON front matter, then from the first level-one heading, then from the
  // file name without its extension. An empty title counts as none, so "#  Fallback  " supplies
  // "Fallback", and the number 42 becomes the text "42". Tags given as one string are split at
  // commas, trimmed and stripped of empty parts: "a, b,, c " gives a, b and c. Front matter that
  // does not parse stays in the body, while a byte order mark is dropped.
  const std::vector<Case> cases = {
      {"front.md",
       "---\n{\"title\": \"Front\", \"tags\": [\"x\", \"y\"]}\n---\nBody text\n",
       "Front",
       "Body text\n",
       {"x", "y"}},
      {"heading.md", "intro\n# Notes\ntext", "Notes", "intro\n# Notes\ntext", Json::array()},
      {"plain.md", "no heading\n## Sub\n#NoSpace\n", "plain", "no heading\n## Sub\n#NoSpace\n",
       Json::array()},
      {"broken.md", "---\n{not json}\n---\n# Head\nrest", "Head",
       "---\n{not json}\n---\n# Head\nrest", Json::array()},
      {"blank-title.md", "---\n{\"title\": \"\"}\n---\n#  Fallback  \nx", "Fallback",
       "#  Fallback  \nx", Json::array()},
      {"bom.markdown", "\xEF\xBB\xBF# Marked\nx", "Marked", "# Marked\nx", Json::array()},
      {"split.MD", "---\n{\"tags\": \"a, b,, c \"}\n---\nbody", "split", "body", {"a", "b", "c"}},
      {"number.md", "---\n{\"title\": 42}\n---\nbody", "42", "body", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Path file = box.write(c.name, c.content);
    const Json preview = box.preview(file);
    // Stops here if the file gave no item, and prints the preview's errors, which hold the reason.
    ASSERT_EQ(preview["items"].size(), 1u) << preview["errors"].dump();
    const Json item = box.item(preview, c.name);
    EXPECT_EQ(item["source"], file.string());
    // A file with a single document has its bare path as source, so the id is the hash of that
    // path with no row suffix.
    EXPECT_EQ(item["id"], import_id(file.string()));
    EXPECT_EQ(item["title"], c.title);
    EXPECT_EQ(item["body"], c.body);
    EXPECT_EQ(item["tags"], c.tags);
    // A Markdown file is given the same shape as a table row with three columns. The comparison is
    // of a vector, so the order of the keys counts too.
    EXPECT_EQ(testing::keys(item["import_data"]),
              (std::vector<std::string>{"title", "body", "tags"}));
    EXPECT_EQ(item["import_data"]["body"], c.body);
    EXPECT_EQ(item["action"], "create");
  }
}

// The title is the first level-one heading of the text, not a "#" line of a code example or of
// front matter that is not JSON; both stay in the body as they were.
TEST_F(ImportTest, MarkdownTitleSkipsCodeBlocksAndOtherFrontMatter) {
  // Holds two lines that could be mistaken for structure: front matter that is YAML rather than
  // JSON, and "# Simple filter:" inside a fenced block. The expected title is the later "#
  // Filtering logs".
  const std::string notes =
      "---\n"
      "tags: [search, logs]\n"
      "created: 2024-03-11T09:30\n"
      "---\n"
      "\n"
      "Notes from setting up the log pipeline.\n"
      "\n"
      "```yaml\n"
      "# Simple filter:\n"
      "match: level == \"error\"\n"
      "```\n"
      "\n"
      "# Filtering logs\n"
      "\n"
      "Keep the filter short.\n";
  struct Case {
    std::string name, content, title;
  };
  const std::vector<Case> cases = {
      {"log-filters.md", notes, "Filtering logs"},
      {"tilde.md", "~~~\n# not this\n~~~\n# Tilde", "Tilde"},
      {"indented.md", "  ```sh\n# comment\n  ```\n# Indented", "Indented"},
      // A "~~~" line does not close a "```" block.
      {"mixed.md", "```\n~~~\n# inside\n```\n# After", "After"},
      // A fence never closed opens no block, as for links.
      {"unclosed.md", "```\n# Open", "Open"},
      {"only-code.md", "```\n# code\n```\n", "only-code"},
      {"yaml-comment.md", "---\n# draft\nstatus: open\n---\n# Real title\nbody", "Real title"},
      {"yaml-only.md", "---\n# comment\ntitle: x\n---\nno heading\n", "yaml-only"},
  };
  // One folder, as a notes app keeps it.
  for (const auto& c : cases) box.write("notes/" + c.name, c.content);
  // Relative paths are taken from the folder that was named, so the items are found as "tilde.md"
  // and not as "notes/tilde.md".
  const Json preview = box.preview(box.src / "notes");
  EXPECT_EQ(preview["errors"], Json::array());
  ASSERT_EQ(preview["items"].size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json item = box.item(preview, c.name);
    EXPECT_EQ(item["title"], c.title);
    // The body must equal the whole file, which shows that skipping a block while looking for the
    // title removes nothing from the text.
    EXPECT_EQ(item["body"], c.content);
    EXPECT_EQ(item["tags"], Json::array());
  }
}

TEST_F(ImportTest, SourceKeysNumberRowsOnlyWhenAFileHasSeveral) {
  struct Case {
    std::string name, content;
    std::vector<std::string> suffixes;
  };
  // A JSON array with one record gets no suffix, just like a single object, while three records
  // get "#row=1" to "#row=3". CSV differs: its row is numbered even when it is the only one, as
  // people.csv shows.
  const std::vector<Case> cases = {
      {"one.json", R"({"title": "One", "body": "b"})", {""}},
      {"three.json",
       R"([{"title": "A", "body": "a"}, {"title": "B", "body": "b"}, {"title": "C", "body": "c"}])",
       {"#row=1", "#row=2", "#row=3"}},
      {"single.json", R"([{"title": "A", "body": "a"}])", {""}},
      {"records.json",
       R"({"records": [{"body": "a"}, {"body": "b"}], "other": 1})",
       {"#row=1", "#row=2"}},
      {"people.csv", "title,body\nAda,Engineer\n", {"#row=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Path file = box.write(c.name, c.content);
    const Json plan = box.plan(box.preview(file));
    std::vector<std::string> suffixes;
    for (const auto& item : plan["items"]) {
      const std::string source = item["source"];
      // The prefix is checked first, because substr throws when its start lies beyond the end of
      // the string.
      ASSERT_EQ(source.substr(0, file.string().size()), file.string());
      suffixes.push_back(source.substr(file.string().size()));
      // The id hashes the source with its suffix, which keeps the rows of one file apart, while
      // "path" remains the file that has to be read again.
      EXPECT_EQ(item["id"], import_id(source));
      EXPECT_EQ(item["path"], file.string());
    }
    EXPECT_EQ(suffixes, c.suffixes);
  }
}

TEST_F(ImportTest, RowsBecomeTitlesBodiesAndTags) {
  // Row numbers count data rows, not lines of text: the quoted cell of row 3 contains a line
  // break, yet "Padded" is still row 4. Row 2 has a body of blanks, row 5 has four cells under
  // three headings, and row 6 stops before the tags.
  const Path people = box.write("people.csv",
                                "title,body,tags\n"
                                ",Hello,\"a, b,, c\"\n"
                                "Named,\"   \",\n"
                                "\"Multi, line\",\"He said \"\"hi\"\"\nnext\",\n"
                                "Padded,  keep  ,x\n"
                                "Extra,b,c,d\n"
                                "Short,no tags cell\n");
  // Has neither a title nor a body column, so the title falls back to "name" and the body to a
  // rendering of the whole row.
  box.write("data.csv", "name,age\nAda,36\n");
  box.write("rows.json",
            R"([1, {"name": 7, "content": "c"}, {"title": "t", "body": 5},)"
            R"( {"body": "x", "tags": 5}, {"title": false, "body": "b", "tags": ["k"]}])");
  // One preview covers the three files, so the sources have to tell their rows apart.
  const Json preview = box.preview(box.src);
  const Json plan = box.plan(preview);

  // Indexing by source makes the checks independent of item order. Since operator[] on a std::map
  // inserts a null for an absent key, presence and absence are tested with count.
  std::map<std::string, Json> by_source;
  for (const auto& item : plan["items"]) by_source[item["source"]] = item;
  const std::string csv = people.string() + "#row=";
  ASSERT_EQ(by_source.count(csv + "1"), 1u);
  // An empty title cell falls back to the file's stem and the row number, "people" and 1.
  EXPECT_EQ(by_source[csv + "1"]["title"], "people 1");
  EXPECT_EQ(by_source[csv + "1"]["body"], "Hello");
  EXPECT_EQ(by_source[csv + "1"]["tags"], (Json{"a", "b", "c"}));
  // The import data keeps the cells as they were read: the title stays empty and the tags stay one
  // string, although the item itself carries the derived title and the split list.
  EXPECT_EQ(by_source[csv + "1"]["import_data"],
            (Json{{"title", ""}, {"body", "Hello"}, {"tags", "a, b,, c"}}));
  // A skipped row leaves a gap in the numbering. Row 3 keeps "#row=3", so filling in row 2 later
  // would not change the ids of its neighbours.
  EXPECT_EQ(by_source.count(csv + "2"), 0u);
  EXPECT_EQ(by_source[csv + "3"]["title"], "Multi, line");
  EXPECT_EQ(by_source[csv + "3"]["body"], "He said \"hi\"\nnext");
  // Blanks only decide whether a body counts as empty; a body that has text keeps its leading and
  // trailing spaces.
  EXPECT_EQ(by_source[csv + "4"]["body"], "  keep  ");
  // A short row's missing cells count as absent, not as malformed tags.
  EXPECT_EQ(by_source[csv + "6"]["title"], "Short");
  EXPECT_EQ(by_source[csv + "6"]["tags"], Json::array());

  const std::string data = (box.src / "data.csv").string() + "#row=1";
  EXPECT_EQ(by_source[data]["title"], "Ada");
  // The row is written as indented JSON in header order, and the cells stay text, so the age is
  // "36" in quotes.
  EXPECT_EQ(by_source[data]["body"], "{\n  \"name\": \"Ada\",\n  \"age\": \"36\"\n}");

  const std::string rows = (box.src / "rows.json").string() + "#row=";
  // "name" and "content" stand in for the missing "title" and "body", and a number is accepted as
  // a title and turned into text.
  EXPECT_EQ(by_source[rows + "2"]["title"], "7");
  EXPECT_EQ(by_source[rows + "2"]["body"], "c");
  // A title of false is not turned into text as 7 was; the file name and row number are used
  // instead.
  EXPECT_EQ(by_source[rows + "5"]["title"], "rows 5");
  EXPECT_EQ(by_source[rows + "5"]["tags"], (Json{"k"}));

  struct Expected {
    std::string path;
    int row;
    std::string status, reason;
  };
  // A row with nothing to import is "skipped", while a row whose data is malformed is an "error".
  // A numeric body, as in row 3 of rows.json, counts as empty rather than malformed.
  const std::vector<Expected> expected = {
      {"people.csv", 2, "skipped", "Empty body"},
      {"people.csv", 5, "error", "CSV row has more cells than the header"},
      {"rows.json", 1, "skipped", "Expected an object"},
      {"rows.json", 3, "skipped", "Empty body"},
      {"rows.json", 4, "error", "Invalid tags"},
  };
  // The count rules out entries beyond the table, which the lookups below would not notice.
  EXPECT_EQ(preview["errors"].size(), expected.size()) << preview["errors"].dump();
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path + " row " + std::to_string(e.row));
    EXPECT_EQ(error_for(preview, e.path, e.row),
              (Json{{"path", e.path}, {"row", e.row}, {"status", e.status}, {"reason", e.reason}}));
  }
}

TEST_F(ImportTest, FileLevelFailuresBecomeEntriesAndThePreviewGoesOn) {
  std::string parse_message;
  try {
    json::parse("{");
  } catch (const InvalidRequest& failure) {
    // The expected text comes from the parser itself, so the test requires that the message is
    // passed on unchanged without fixing its wording.
    parse_message = failure.what();
  }
  box.write("a.txt", "text");
  box.write("bad.json", "{");
  box.write("empty.json", "[]");
  box.write("scalar.json", "5");
  box.write("records.json", R"({"records": 5})");
  // The byte E9 begins a three-byte sequence in UTF-8 and nothing follows it, so the file does not
  // decode.
  box.write("latin.md", "caf\xE9");
  // This front matter is valid JSON but not an object, and that is an error. Front matter that is
  // not JSON at all would have stayed in the body.
  box.write("front.md", "---\n[1]\n---\nbody");
  // One byte over the limit for a single file.
  box.write("big.md", std::string(MAX_IMPORT_FILE + 1, 'x'));
  box.write("header.csv", "title,body\n");
  box.write("good.md", "# Good\nbody");
  box.write("target.md", "# Target\nbody");
  // Only the link is refused. Its target lies in the same folder as a regular file and is still
  // imported under its own name.
  std::filesystem::create_symlink(box.src / "target.md", box.src / "link.md");

  const Json preview = box.preview(box.src);
  struct Expected {
    std::string path, status, reason;
  };
  const std::vector<Expected> expected = {
      {"a.txt", "skipped", "Unsupported file type"},
      {"bad.json", "error", parse_message},
      {"big.md", "error", "Import file exceeds 4 MiB"},
      {"empty.json", "error", "JSON must contain records or an object"},
      {"front.md", "error", "Front matter must be a JSON object"},
      {"header.csv", "error", "CSV has no data rows"},
      {"latin.md", "error", "File is not valid UTF-8"},
      {"link.md", "error", "Symlink paths are not accepted"},
      {"records.json", "error", "JSON records must be an array"},
      {"scalar.json", "error", "JSON must contain records or an object"},
  };
  std::vector<std::string> paths;
  for (const auto& entry : preview["errors"]) paths.push_back(entry["path"]);
  std::vector<std::string> wanted;
  for (const auto& e : expected) wanted.push_back(e.path);
  // Comparing the whole list of paths also fails on an extra entry, so the table has to stay
  // sorted by file name.
  EXPECT_EQ(paths, wanted);  // in listing order
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    // Entries about a whole file carry no "row" field, and the exact comparison would fail if one
    // appeared.
    EXPECT_EQ(error_for(preview, e.path),
              (Json{{"path", e.path}, {"status", e.status}, {"reason", e.reason}}));
  }
  std::vector<std::string> titles;
  for (const auto& item : preview["items"]) titles.push_back(item["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Good", "Target"}));
}

TEST_F(ImportTest, TotalSizeIsBoundedAcrossFiles) {
  // Sparse files: sixteen of 4 MiB reach the total exactly; every file counted after that fails.
  for (int i = 0; i < 18; ++i) {
    // The zero padding makes listing order equal number order: without it f10 would sort before
    // f2, and index i below would no longer belong to file i.
    const Path file =
        box.src / ("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".json");
    write_bytes(file, "");
    // Growing an empty file gives it the size without writing the data. Sixteen files of 4 MiB
    // make 64 MiB.
    std::filesystem::resize_file(file, MAX_IMPORT_FILE);
  }
  box.write("z.md", "# Late\nsmall");
  const Json preview = box.preview(box.src);
  ASSERT_EQ(preview["errors"].size(), 19u);
  // The first sixteen do fail, since zero bytes are not JSON, but for a reason of their own.
  // Reaching the total exactly is still allowed.
  for (int i = 0; i < 16; ++i)
    EXPECT_NE(preview["errors"][i]["reason"], "Import exceeds 64 MiB total") << i;
  // These are f16, f17 and z.md. The last has only a few bytes and is refused all the same,
  // because the total is already used up by the files before it.
  for (int i = 16; i < 19; ++i)
    EXPECT_EQ(preview["errors"][i]["reason"], "Import exceeds 64 MiB total") << i;
  EXPECT_TRUE(preview["items"].empty());
}

TEST_F(ImportTest, TheVaultIsNeverImported) {
  // Both the vault itself and a folder inside it are refused outright, rather than giving an empty
  // preview.
  for (const Path& path : {box.vault, box.vault / "records"}) {
    SCOPED_TRACE(path.string());
    EXPECT_THROW_KIND(box.preview(path), InvalidRequest, "Cannot import the TSL vault into itself");
  }
  // A folder above the vault imports its own files and skips the vault's.
  box.store->write_new("records", Json{{"id", "kept"},
                                       {"title", "Kept"},
                                       {"body", "b"},
                                       {"source", "test"},
                                       {"kind", "research"},
                                       {"certainty", "reported"},
                                       {"created_at", now()}});
  box.write("note.md", "# Note\nbody");
  // The root is now the folder holding both the vault and the sources, so relative paths begin
  // with "vault/" or "src/".
  const Json preview = box.preview(box.tmp.path());
  ASSERT_EQ(preview["items"].size(), 1u);
  EXPECT_EQ(preview["items"][0]["relative"], "src/note.md");
  // The record kept above is a Markdown file and would otherwise qualify, so an entry says why it
  // was left out.
  EXPECT_EQ(error_for(preview, "vault/records/kept.md"),
            (Json{{"path", "vault/records/kept.md"},
                  {"status", "skipped"},
                  {"reason", "TSL vault excluded from import"}}));
}

TEST_F(ImportTest, NamedPathsAreChecked) {
  EXPECT_THROW_KIND(box.preview(box.src / "absent.md"), InvalidRequest, "Expected a local file");
  std::filesystem::create_directories(box.tmp / "real");
  // The link is a parent folder here and the file itself is regular, so checking only the last
  // part of the path would miss it.
  std::filesystem::create_directory_symlink(box.tmp / "real", box.tmp / "linked");
  write_bytes(box.tmp / "real" / "a.md", "# A\nx");
  EXPECT_THROW_KIND(box.preview(box.tmp / "linked" / "a.md"), InvalidRequest,
                    "Symlink paths are not accepted");
  // Calls the service directly because the helper accepts only a path and could not pass a number.
  EXPECT_THROW_KIND(box.files->import_preview(5), TypeFailure, "path must be text");
  {
    // The guard holds for this block only. The folder it names is a sibling of the sources, so the
    // sources fall outside it.
    PathScopeGuard scope(box.tmp / "home");
    EXPECT_THROW_KIND(box.preview(box.src), PermissionDenied,
                      "Path is outside this user workspace");
  }
}

TEST_F(ImportTest, FoldersOverFiveThousandEntriesAreRefused) {
  // The 4999 files and the folder "sub" make exactly 5000 entries, the largest number accepted.
  for (int i = 0; i < 4999; ++i) write_bytes(box.src / ("n" + std::to_string(i) + ".txt"), "");
  std::filesystem::create_directories(box.src / "sub");
  const Json preview = box.preview(box.src);  // 5000 entries, the folder included
  // The .txt files are unsupported and leave one entry apiece; the folder counts towards the limit
  // but leaves none.
  EXPECT_EQ(preview["errors"].size(), 4999u);
  // The 5001st entry lies in a subfolder, which shows that the limit covers the whole tree. Going
  // over it refuses the preview as a whole instead of adding an error entry.
  write_bytes(box.src / "sub" / "one-more.txt", "");
  EXPECT_THROW_KIND(box.preview(box.src), InvalidRequest, "Import exceeds 5000 entries");
}

TEST_F(ImportTest, ManifestNamesTheFilesToImport) {
  box.write("a.md", "# A\nx");
  box.write("sub/b.md", "# B\ny");
  box.write("skipped.md", "# Not listed\nz");
  // The upper-case extension must be recognised too. "./a.md" and "sub//b.md" are other spellings
  // of files already listed and must not produce second items.
  const Path manifest = box.write(
      "list.JSON",
      R"({"files": ["a.md", {"path": "sub/b.md"}, "./a.md", "sub//b.md", "missing.md"]})");
  const Json preview = box.preview(manifest);
  const Json plan = box.plan(preview);
  // The base is the folder that contains the manifest, and the listed paths are resolved from
  // there.
  EXPECT_EQ(plan["base"], box.src.string());
  std::vector<std::string> relatives;
  for (const auto& item : plan["items"]) relatives.push_back(item["relative"]);
  // Two items remain from four spellings, in the order first named, and skipped.md is absent
  // although it lies in the same folder.
  EXPECT_EQ(relatives, (std::vector<std::string>{"a.md", "sub/b.md"}));
  // A listed file that does not exist becomes an error entry and does not stop the others.
  EXPECT_EQ(
      preview["errors"],
      (Json::array(
          {{{"path", "missing.md"}, {"status", "error"}, {"reason", "Expected a local file"}}})));

  // An object with records is data, not a manifest.
  const Path data = box.write("data.json", R"({"files": [], "records": [{"body": "r"}]})");
  EXPECT_EQ(box.plan(box.preview(data))["items"][0]["body"], "r");
}

TEST_F(ImportTest, ManifestRefusals) {
  struct Case {
    std::string manifest, message;
  };
  Json too_many = Json::array();
  // The list has 5001 names, one more than the number of entries a folder may hold. None of the
  // files exist: the list is refused for its length.
  for (int i = 0; i < 5001; ++i) too_many.push_back("f" + std::to_string(i) + ".md");
  const std::string INSIDE = "Manifest paths must stay inside its directory";
  const std::string RELATIVE = "Manifest entries require a relative path";
  // The first group breaks the form of an entry, the second leaves the manifest's folder.
  // "a/../../x.md" goes down one level and up two, so it ends outside. A backslash and "c:" are
  // refused because Windows would read them as a separator and a drive.
  const std::vector<Case> cases = {
      {R"({"files": "a.md"})", "Invalid import manifest files"},
      {json::line(Json{{"files", too_many}}), "Invalid import manifest files"},
      {R"({"files": [""]})", RELATIVE},
      {R"({"files": [{"path": 3}]})", RELATIVE},
      {R"({"files": [{}]})", RELATIVE},
      {R"({"files": [7]})", RELATIVE},
      {R"({"files": ["/etc/passwd"]})", INSIDE},
      {R"({"files": ["../x.md"]})", INSIDE},
      {R"({"files": ["a/../../x.md"]})", INSIDE},
      {R"({"files": ["a\\b.md"]})", INSIDE},
      {R"({"files": ["c:x.md"]})", INSIDE},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the manifest with 5001 names would flood a failure message.
    SCOPED_TRACE(c.manifest.substr(0, 60));
    const Path manifest = box.write("manifest.json", c.manifest);
    EXPECT_THROW_KIND(box.preview(manifest), InvalidRequest, c.message);
  }
  // The sandbox has seen only refused manifests, so a plans folder would mean that one of them had
  // stored a plan.
  EXPECT_FALSE(std::filesystem::exists(box.vault / ".imports" / "plans"));
}

TEST_F(ImportTest, CollectionMustExist) {
  box.write("a.md", "# A\nx");
  EXPECT_THROW_KIND(box.preview(box.src, "collection-nope"), InvalidRequest, "Unknown collection");
  // A value that is not text gets the same answer as an unknown id, not a type error.
  EXPECT_THROW_KIND(box.preview(box.src, 3), InvalidRequest, "Unknown collection");
  const Json collection = box.store->collection_create("Papers");
  const Json preview = box.preview(box.src, collection["id"]);
  // The collection is fixed at preview time. The apply is given only the plan id, so the record
  // can have it only from the stored plan.
  EXPECT_EQ(preview["items"][0]["collection"], collection["id"]);
  box.files->import_apply(preview["plan_id"]);
  EXPECT_EQ(box.store->read(preview["items"][0]["id"])["collection"], collection["id"]);
}

TEST_F(ImportTest, PlanAndResponseShape) {
  std::string accented;
  // Gives 300 characters of two bytes each, so that a snippet limit counted in bytes would show:
  // 240 characters are 480 bytes.
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  const Path file =
      box.write("a.md", "---\n{\"title\": \"T\", \"tags\": [\"a\", \"b\"]}\n---\n" + accented);
  const Json preview = box.preview(file);
  EXPECT_EQ(testing::keys(preview),
            (std::vector<std::string>{"plan_id", "items", "errors", "missing_sources",
                                      "requires_apply"}));
  EXPECT_EQ(preview["requires_apply"], true);
  const std::string plan_id = preview["plan_id"];
  // "plan-" has 5 characters and 32 hexadecimal digits follow, which makes 37; the search on the
  // next line starts behind the prefix.
  EXPECT_EQ(plan_id.size(), 37u);
  EXPECT_EQ(plan_id.find_first_not_of("0123456789abcdef", 5), std::string::npos);

  const Json plan = box.plan(preview);
  EXPECT_EQ(testing::keys(plan), (std::vector<std::string>{"id", "created_at", "base", "items",
                                                           "errors", "missing_sources"}));
  EXPECT_EQ(plan["id"], plan_id);
  const Json& item = plan["items"][0];
  // The comparison covers the order of the fields as well as their names, so adding or moving a
  // field means changing this list.
  EXPECT_EQ(testing::keys(item),
            (std::vector<std::string>{"source", "path", "relative", "sha256", "id", "title", "body",
                                      "tags", "collection", "import_data", "action", "revision",
                                      "content_hash"}));
  // This hash covers the bytes of the file, front matter included. The content hash below covers
  // what would be imported: the JSON text of title, body, tags and collection, with a space after
  // each comma and the accents left unescaped. Another way of writing that JSON would give other
  // hashes for the same content.
  EXPECT_EQ(item["sha256"], platform::crypto::sha256_hex(read_bytes(file)));
  EXPECT_EQ(item["content_hash"],
            platform::crypto::sha256_hex("[\"T\", \"" + accented + "\", [\"a\", \"b\"], null]"));
  // There is no record yet, so there is no revision to compare against.
  EXPECT_TRUE(item["revision"].is_null());

  const Json& listed = preview["items"][0];
  // The response drops the body and the import data and adds a snippet; the full values are found
  // only in the stored plan.
  EXPECT_EQ(
      testing::keys(listed),
      (std::vector<std::string>{"source", "path", "relative", "sha256", "id", "title", "tags",
                                "collection", "action", "revision", "content_hash", "snippet"}));
  EXPECT_EQ(listed["snippet"], accented.substr(0, 480));  // 240 characters of two bytes
  EXPECT_EQ(box.files->sync_preview(file.string())["items"][0]["action"], "create");
}

TEST_F(ImportTest, LinksBetweenImportedFilesBecomeNoteLinks) {
  box.write("other.md", "# Other\nx");
  box.write("my note.md", "# Spaced\nx");
  box.write("sub/deep.md", "# Deep\nx");
  // The ids come from paths, so the expected links can be written down before anything has been
  // imported.
  const std::string other = import_id((box.src / "other.md").string());
  const std::string spaced = import_id((box.src / "my note.md").string());
  const std::string deep = import_id((box.src / "sub/deep.md").string());
  struct Case {
    std::string body, expected;
  };
  // A link is rewritten only if it resolves to an imported file: web, mail and absolute targets,
  // unknown names, titles in quotes, empty labels, labels over two lines and bad escapes such as
  // "%zz" stay as written. Escapes are decoded in both path and fragment, so "my%20note.md#a%20b"
  // finds "my note.md" and keeps "#a b". Text in code stays too, but a pair of backticks that is
  // never closed opens no code.
  const std::vector<Case> cases = {
      {"[see](other.md#part)", "[[" + other + "#part|see]]"},
      {"a [see](other.md) b", "a [[" + other + "|see]] b"},
      {"[x](other.md#)", "[[" + other + "#|x]]"},
      {"[sp](my%20note.md#a%20b)", "[[" + spaced + "#a b|sp]]"},
      {"[d](sub/deep.md) [u](./sub/../other.md)", "[[" + deep + "|d]] [[" + other + "|u]]"},
      {"[a [b](other.md)", "[[" + other + "|a [b]]"},
      {"```\n[see](other.md)\n```\n[out](other.md)",
       "```\n[see](other.md)\n```\n[[" + other + "|out]]"},
      {"  ~~~md\n[see](other.md)\n\t~~~\n", "  ~~~md\n[see](other.md)\n\t~~~\n"},
      {"```\n[a](other.md)\n~~~\n[b](other.md)\n```",
       "```\n[a](other.md)\n~~~\n[b](other.md)\n```"},
      {"`[see](other.md)` [x](other.md)", "`[see](other.md)` [[" + other + "|x]]"},
      {"`` [x](other.md)", "`` [[" + other + "|x]]"},
      {"[web](https://example.com/other.md)", "[web](https://example.com/other.md)"},
      {"[mail](mailto:other.md)", "[mail](mailto:other.md)"},
      {"[abs](/other.md)", "[abs](/other.md)"},
      {"[none](nowhere.md)", "[none](nowhere.md)"},
      {"[gap](other.md \"t\")", "[gap](other.md \"t\")"},
      {"[](other.md)", "[](other.md)"},
      {"[two\nlines](other.md)", "[two\nlines](other.md)"},
      {"[pct](other%zz.md)", "[pct](other%zz.md)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The same file is replaced for each case while the targets stay, so the whole folder is
    // previewed each time to bring them into view.
    box.write("index.md", "# Index\n" + c.body);
    EXPECT_EQ(box.item(box.preview(box.src), "index.md")["body"], "# Index\n" + c.expected);
  }
  // A link is resolved from the folder of the file that contains it: "../other.md" in "sub" leads
  // back to the source root.
  box.write("sub/deep.md", "[back](../other.md)");
  EXPECT_EQ(box.item(box.preview(box.src), "sub/deep.md")["body"], "[[" + other + "|back]]");
}

TEST_F(ImportTest, TextOfManyOpenLinksKeepsItsLinksAndRewritesTheRealOnes) {
  box.write("other.md", "# Other\nx");
  const std::string other = import_id((box.src / "other.md").string());
  // Long runs of "[" that never close used to be scanned to their end once per "[".
  const std::string open_links = [] {
    // Each round adds four characters, so the run is 80,000 characters long without one closing
    // parenthesis.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "[a](";
    return text;
  }();
  struct Case {
    std::string label;
    std::string body, expected;
  };
  // A blank, tab or line break ends an open target, so the real link after it is still found. In
  // the bracket case the first "[" opens the label and the other 39,999 are its text. Where a ")"
  // does close the run, the target names no imported file and nothing changes.
  const std::vector<Case> cases = {
      {"open links, then a link on its own line", open_links + "\n[see](other.md)",
       open_links + "\n[[" + other + "|see]]"},
      {"open links closed by the first parenthesis", open_links + "b)", open_links + "b)"},
      {"open links ending a line", open_links + " [x](other.md)",
       open_links + " [[" + other + "|x]]"},
      {"a label of brackets", std::string(40000, '[') + "](other.md)",
       "[[" + other + "|" + std::string(39999, '[') + "]]"},
      {"brackets that never close", std::string(40000, '[') + " (other.md)",
       std::string(40000, '[') + " (other.md)"},
      {"labels that never end", std::string(20000, '[') + "a\n[y](other.md)",
       std::string(20000, '[') + "a\n[[" + other + "|y]]"},
      {"open links between links", "[p](other.md)" + open_links + "\t[q](other.md#z)",
       "[[" + other + "|p]]" + open_links + "\t[[" + other + "#z|q]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    box.write("index.md", c.body);
    EXPECT_EQ(box.item(box.preview(box.src), "index.md")["body"], c.expected);
  }
}

TEST_F(ImportTest, CsvOfManyColumnsKeepsEveryCellAndTheLastOfARepeatedName) {
  constexpr int COLUMNS = 20000;
  std::string header, cells;
  for (int c = 0; c < COLUMNS; ++c) {
    header += "c" + std::to_string(c) + ",";
    cells += std::to_string(c) + ",";
  }
  // The header has 20,002 cells, because "c5" and "body" follow the 20,000 numbered names; the
  // data row puts "again" under the second "c5".
  box.write("wide.csv", header + "c5,body\n" + cells + "again,text\n");
  const Json item = box.item(box.preview(box.src), "wide.csv");
  const Json& row = item["import_data"];
  // The 20,000 numbered names and "body" make 20,001 keys, since the repeated "c5" adds none.
  ASSERT_EQ(row.size(), static_cast<std::size_t>(COLUMNS + 1));
  EXPECT_EQ(testing::keys(row).front(), "c0");
  // The repeated name keeps the position of its first column but takes the value of its last, so
  // key 5 is still "c5" while its value is "again".
  EXPECT_EQ(testing::keys(row)[5], "c5");
  EXPECT_EQ(testing::keys(row).back(), "body");
  EXPECT_EQ(row["c5"], "again");
  EXPECT_EQ(row["c19999"], "19999");
  EXPECT_EQ(item["body"], "text");
}

TEST_F(ImportTest, ARowThatWouldMakeARecordSearchCannotIndexIsRefusedAtApply) {
  // Within the file limit, the body twice over (as body and inside the row) plus escaping is
  // larger than a record may be.
  box.write("lines.md", std::string(3 * 1024 * 1024, '\n') + "text");
  // The preview accepts the file, as it is below 4 MiB. A newline takes two bytes once escaped in
  // JSON, so 3,145,728 bytes of body and 6,291,456 of its escaped copy come to 9,437,184, above
  // the 8,000,000 allowed; without the escaping the two copies would still fit.
  const Json preview = box.preview(box.src);
  const Json applied = box.files->import_apply(preview["plan_id"]);
  EXPECT_EQ(applied["results"],
            (Json::array({{{"id", import_id((box.src / "lines.md").string())},
                           {"status", "error"},
                           {"reason",
                            "Record exceeds 8,000,000 bytes, the largest that search indexes"}}})));
  // The refusal must come before anything is left behind: neither a record nor a temporary.
  EXPECT_TRUE(testing::entries(box.vault / "records").empty());
}

TEST_F(ImportTest, AJournalLeftByAStoppedApplyIsReadAndFolded) {
  const Path a = box.write("a.md", "# A\nfirst");
  const Path b = box.write("b.md", "# B\nfirst");
  box.files->import_apply(box.preview(box.src)["plan_id"]);
  const Path journal = box.vault / ".imports" / "mapping.journal";
  // An apply that ran to its end has folded its journal into the mapping file and removed it.
  EXPECT_FALSE(std::filesystem::exists(journal));
  const Json mapping = box.mapping();
  ASSERT_EQ(mapping.size(), 2u);

  // As an apply that stopped leaves them: the mapping file without b, b's line in the journal and
  // a line cut short after it.
  write_bytes(box.vault / ".imports" / "mapping.json",
              json::vault(Json{{a.string(), mapping[a.string()]}}));
  write_bytes(journal, json::line(Json{{"source", b.string()}, {"entry", mapping[b.string()]}}) +
                           "\n" + R"({"source": "/elsewhere", "entr)");
  // The line for b ends with a newline and counts; the one for "/elsewhere" has none and is
  // dropped. If b's line were ignored, b would be previewed as "create" instead of "unchanged".
  const Json preview = box.preview(box.src);
  EXPECT_EQ(actions(preview), (std::vector<std::string>{"unchanged", "unchanged"}));
  EXPECT_TRUE(preview["missing_sources"].empty());

  const Json applied = box.files->import_apply(preview["plan_id"]);
  EXPECT_EQ(box.statuses(applied), (std::vector<std::string>{"unchanged", "unchanged"}));
  // Even an apply with nothing to change folds the journal, and the mapping file ends up as it was
  // before the test took it apart.
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(box.mapping(), mapping);

  // A journal line that is whole but not an entry makes the mapping unreadable, as a broken
  // mapping file does.
  write_bytes(journal, "[1]\n");
  // The newline after "[1]" is what makes the difference: it marks the line as complete, so it
  // cannot be passed over like a line cut short.
  EXPECT_THROW_KIND(box.preview(box.src), InvalidRequest, "Invalid import mapping");
}

TEST_F(ImportTest, LinksResolveThroughEarlierImports) {
  box.write("other.md", "# Other\nx");
  const Path index = box.write("index.md", "[o](other.md)");
  const std::string other = import_id((box.src / "other.md").string());

  // Alone, index.md cannot see other.md: the link stays.
  Json preview = box.preview(index);
  EXPECT_EQ(box.item(preview, "index.md")["body"], "[o](other.md)");
  box.files->import_apply(preview["plan_id"]);

  // After other.md is imported, the unchanged index.md would read differently: an update.
  box.files->import_apply(box.preview(box.src / "other.md")["plan_id"]);
  // The file's own bytes have not changed, so its hash alone would say "unchanged". It is the
  // rewritten body that differs, because the link's target can now be found through the mapping.
  preview = box.preview(index);
  EXPECT_EQ(box.item(preview, "index.md")["body"], "[[" + other + "|o]]");
  EXPECT_EQ(actions(preview), (std::vector<std::string>{"update"}));
  const Json applied = box.files->import_apply(preview["plan_id"]);
  EXPECT_EQ(box.statuses(applied), (std::vector<std::string>{"updated"}));
  EXPECT_EQ(box.store->read(import_id(index.string()))["body"], "[[" + other + "|o]]");
}

TEST_F(ImportTest, PreviewApplyAndSynchroniseWithoutLosingVaultEdits) {
  const Path a = box.write("a.md", "---\n{\"tags\": [\"t\"]}\n---\n# A\nfirst");
  box.write("b.json", R"({"title": "B", "body": "bee"})");
  Json preview = box.preview(box.src);
  EXPECT_EQ(actions(preview), (std::vector<std::string>{"create", "create"}));
  EXPECT_TRUE(std::filesystem::is_empty(box.vault / "records"));  // a preview writes no record

  Json applied = box.files->import_apply(preview["plan_id"]);
  EXPECT_EQ(testing::keys(applied),
            (std::vector<std::string>{"plan_id", "results", "errors", "missing_sources"}));
  EXPECT_EQ(box.statuses(applied), (std::vector<std::string>{"created", "created"}));
  const std::string a_id = import_id(a.string());
  Json record = box.store->read(a_id);
  EXPECT_EQ(record["title"], "A");
  EXPECT_EQ(record["body"], "# A\nfirst");
  // The record's general source field carries the prefix "file:", while import_source holds the
  // bare key that the mapping uses.
  EXPECT_EQ(record["source"], "file:" + a.string());
  EXPECT_EQ(record["kind"], "research");
  EXPECT_EQ(record["certainty"], "reported");
  EXPECT_EQ(record["tags"], (Json{"t"}));
  EXPECT_EQ(record["import_source"], a.string());
  EXPECT_EQ(record["import_hash"], platform::crypto::sha256_hex(read_bytes(a)));
  // The front matter gives no title, so this "A" was taken from the heading; the import data of a
  // Markdown file holds the derived title.
  EXPECT_EQ(record["import_data"]["title"], "A");
  const Json entry = box.mapping()[a.string()];
  // The mapping remembers the revision the import itself produced. A later preview can then tell a
  // record untouched since the import from one that somebody edited.
  EXPECT_EQ(entry, (Json{{"id", a_id},
                         {"hash", record["import_hash"]},
                         {"content_hash", box.item(preview, "a.md")["content_hash"]},
                         {"revision", record["revision"]}}));

  // Applying the same plan again finds everything done.
  EXPECT_EQ(box.statuses(box.files->import_apply(preview["plan_id"])),
            (std::vector<std::string>{"unchanged", "unchanged"}));

  preview = box.files->sync_preview(box.src.string());
  EXPECT_EQ(actions(preview), (std::vector<std::string>{"unchanged", "unchanged"}));

  write_bytes(a, "# A\nsecond");
  preview = box.preview(box.src);
  EXPECT_EQ(actions(preview), (std::vector<std::string>{"update", "unchanged"}));
  applied = box.files->import_apply(preview["plan_id"]);
  EXPECT_EQ(box.statuses(applied), (std::vector<std::string>{"updated", "unchanged"}));
  EXPECT_EQ(box.store->read(a_id)["body"], "# A\nsecond");
  // The new text has no front matter, so the tag "t" disappears: an update replaces the tags and
  // does not merge them.
  EXPECT_EQ(box.store->read(a_id)["tags"], Json::array());

  // Someone edits the note in the vault, and the source changes too: the import never overwrites.
  record = box.store->read(a_id);
  // The edit gives the record a new revision while the mapping keeps the old one, and that
  // difference is how the import notices it.
  box.store->update(a_id, record["revision"], "A", "edited in the vault");
  write_bytes(a, "# A\nthird");
  preview = box.preview(box.src);
  EXPECT_EQ(actions(preview), (std::vector<std::string>{"conflict", "unchanged"}));
  applied = box.files->import_apply(preview["plan_id"]);
  // Applying a plan that already reports a conflict repeats it as the item's status and writes
  // nothing.
  EXPECT_EQ(applied["results"][0],
            (Json{{"id", a_id}, {"status", "conflict"}, {"reason", "Preview reports conflict"}}));
  EXPECT_EQ(box.store->read(a_id)["body"], "edited in the vault");
}

TEST_F(ImportTest, AnEditRacingTheApplyIsKept) {
  const Path a = box.write("a.md", "# A\nfirst");
  box.files->import_apply(box.preview(box.src)["plan_id"]);
  write_bytes(a, "# A\nsecond");
  const Json preview = box.preview(box.src);
  ASSERT_EQ(actions(preview), (std::vector<std::string>{"update"}));

  const std::string id = import_id(a.string());
  // The edit falls between preview and apply, so the plan still says "update". The apply must
  // therefore compare the record's revision again rather than rely on the plan.
  box.store->update(id, box.store->read(id)["revision"], "A", "human edit");
  const Json applied = box.files->import_apply(preview["plan_id"]);
  EXPECT_EQ(applied["results"][0],
            (Json{{"id", id},
                  {"status", "conflict"},
                  {"reason", "Human or another agent edited the imported note"}}));
  EXPECT_EQ(box.store->read(id)["body"], "human edit");
}

TEST_F(ImportTest, ASourceChangedSincePreviewIsRefusedAlone) {
  const Path a = box.write("a.md", "# A\nfirst");
  const Path b = box.write("b.md", "# B\nfirst");
  const Json preview = box.preview(box.src);
  // The plan holds the hash of the first text, so the apply finds the difference when it reads the
  // file again. It must not import text that no preview has shown.
  write_bytes(a, "# A\nchanged");
  const Json applied = box.files->import_apply(preview["plan_id"]);
  EXPECT_EQ(applied["results"][0],
            (Json{{"id", import_id(a.string())},
                  {"status", "conflict"},
                  {"reason", "Source changed since preview; preview again"}}));
  EXPECT_EQ(applied["results"][1], (Json{{"id", import_id(b.string())}, {"status", "created"}}));
  // The refused item leaves no trace in the mapping or among the records, and the one after it is
  // imported normally.
  EXPECT_EQ(testing::keys(box.mapping()), (std::vector<std::string>{b.string()}));
  EXPECT_FALSE(std::filesystem::exists(box.store->path("records", import_id(a.string()))));

  // The same plan is applied again after each change, so the reasons differ only with the state of
  // the source: too large here, and absent below, where the status is "error" and not "conflict".
  write_bytes(a, std::string(MAX_IMPORT_FILE + 1, 'x'));
  EXPECT_EQ(box.files->import_apply(preview["plan_id"])["results"][0]["reason"],
            "Source exceeds limit since preview");
  std::filesystem::remove(a);
  EXPECT_EQ(box.files->import_apply(preview["plan_id"])["results"][0],
            (Json{{"id", import_id(a.string())},
                  {"status", "error"},
                  {"reason", "Expected a local file"}}));
}

TEST_F(ImportTest, MissingSourcesAndArchivedRecordsAreReportedNeverDeleted) {
  const Path a = box.write("a.md", "# A\nx");
  const Path b = box.write("b.md", "# B\ny");
  const Path rows = box.write("rows.csv", "title,body\nR,r\n");
  box.files->import_apply(box.preview(box.src)["plan_id"]);

  std::filesystem::remove(a);
  std::filesystem::remove(rows);
  Json preview = box.preview(box.src);
  // Rows are reported by their own keys, so deleting one CSV file can give several entries. b.md
  // still exists and is not listed.
  EXPECT_EQ(
      preview["missing_sources"],
      (Json::array(
          {{{"source", a.string()}, {"id", import_id(a.string())}, {"action", "missing-source"}},
           {{"source", rows.string() + "#row=1"},
            {"id", import_id(rows.string() + "#row=1")},
            {"action", "missing-source"}}})));
  // Losing the source must not touch the record.
  EXPECT_EQ(box.store->read(import_id(a.string()))["title"], "A");
  // A preview of another folder does not report this one's sources.
  std::filesystem::create_directories(box.tmp / "elsewhere");
  write_bytes(box.tmp / "elsewhere" / "e.md", "# E\ne");
  // This preview reads the same mapping, but only sources beneath the folder it was given may be
  // reported as missing.
  EXPECT_EQ(box.preview(box.tmp / "elsewhere")["missing_sources"], Json::array());

  const std::string b_id = import_id(b.string());
  box.store->archive(b_id, box.store->read(b_id)["revision"]);
  preview = box.preview(box.src);
  // Only b.md is left in the folder, hence the single action. Archiving the note counts as a
  // decision about it, so the import does not bring it back.
  EXPECT_EQ(actions(preview), (std::vector<std::string>{"archived"}));
  EXPECT_EQ(box.files->import_apply(preview["plan_id"])["results"][0]["reason"],
            "Preview reports archived");

  // A record named by the mapping that is gone from both folders.
  std::filesystem::remove(box.store->path("archive", b_id));
  // The mapping still names b, but the record is in neither place. That gets an action of its own
  // and is not treated as a fresh file to create.
  EXPECT_EQ(actions(box.preview(box.src)), (std::vector<std::string>{"missing-record"}));
}

TEST_F(ImportTest, AnUnmappedRecordWithTheImportIdentifierIsNeverReplaced) {
  const Path a = box.write("a.md", "# A\nx");
  const std::string id = import_id(a.string());
  const Json preview = box.preview(box.src);
  // Puts a foreign record under the very id the plan wants to create, after the preview has found
  // the id free.
  box.store->write_new("records", Json{{"id", id},
                                       {"title", "Other"},
                                       {"body", "other"},
                                       {"source", "test"},
                                       {"kind", "research"},
                                       {"certainty", "reported"},
                                       {"created_at", now()}});
  EXPECT_EQ(box.files->import_apply(preview["plan_id"])["results"][0],
            (Json{{"id", id},
                  {"status", "conflict"},
                  {"reason", "Import ID already exists with different data"}}));
  EXPECT_EQ(box.store->read(id)["body"], "other");
  // A new preview sees the occupied id by itself. The difference from a record left by a stopped
  // apply is the content: that one matches the source and may be remembered.
  EXPECT_EQ(actions(box.preview(box.src)), (std::vector<std::string>{"conflict"}));
}

// An apply that stops may leave records it had not yet remembered (up to a batch of them). A new
// preview of the same files offers to create them again, and that apply remembers the records
// in place instead of refusing them as conflicts.
TEST_F(ImportTest, RecordsAStoppedApplyDidNotRememberArePreviewedAsCreate) {
  box.write("a.md", "# A\nfirst");
  box.write("b.md", "# B\nfirst");
  box.files->import_apply(box.preview(box.src)["plan_id"]);
  const Json mapping = box.mapping();
  std::map<std::string, Json> before;
  for (const auto& record : box.store->all_records()) before[record["id"]] = record["revision"];
  // Removing the mapping leaves the state described above: records in place that nothing
  // remembers.
  std::filesystem::remove(box.vault / ".imports" / "mapping.json");

  const Json preview = box.preview(box.src);
  EXPECT_EQ(actions(preview), (std::vector<std::string>{"create", "create"}));
  const Json applied = box.files->import_apply(preview["plan_id"]);
  EXPECT_EQ(box.statuses(applied), (std::vector<std::string>{"created", "created"}));
  // The mapping is rebuilt with the same hashes and revisions as before.
  EXPECT_EQ(box.mapping(), mapping);
  std::map<std::string, Json> after;
  for (const auto& record : box.store->all_records()) after[record["id"]] = record["revision"];
  // The status says "created", yet equal revisions show that the records were not written again.
  EXPECT_EQ(after, before);
}

// Records are made durable a batch at a time; an item that meets a record of the batch still
// being made (a plan edited to name one source twice) sees it made and remembered first.
TEST_F(ImportTest, APlanNamingASourceTwiceMakesItsRecordOnce) {
  box.write("a.md", "# A\nfirst");
  const Json preview = box.preview(box.src);
  Json plan = box.plan(preview);
  plan["items"].push_back(plan["items"][0]);
  // The apply reads the stored plan by its id, so editing that file changes what is applied.
  write_bytes(box.vault / ".imports" / "plans" / (preview["plan_id"].get<std::string>() + ".json"),
              json::vault(plan));
  const Json applied = box.files->import_apply(preview["plan_id"]);
  // The second item has to find the first one's record and mapping entry. With that entry still
  // pending it could not be told apart from a record to be made.
  EXPECT_EQ(box.statuses(applied), (std::vector<std::string>{"created", "unchanged"}));
  const std::string id = plan["items"][0]["id"];
  EXPECT_EQ(testing::entries(box.vault / "records"), std::vector<std::string>{id + ".md"});
  EXPECT_EQ(box.mapping()[plan["items"][0]["source"].get<std::string>()]["revision"],
            box.store->read(id)["revision"]);
}

TEST_F(ImportTest, ApplyRefusesBadPlans) {
  // The cases are letters outside the hexadecimal digits, a number, upper-case digits, one digit
  // too many and a path that would leave the plans folder.
  for (const Json& id : {Json("plan-XYZ"), Json(5), Json("plan-" + std::string(32, 'A')),
                         Json("plan-" + std::string(33, 'a')), Json("../plans/x")}) {
    SCOPED_TRACE(id.dump());
    EXPECT_THROW_KIND(box.files->import_apply(id), InvalidRequest, "Invalid plan ID");
  }
  // This id has the right form but no plan behind it, so the failure comes from reading the file
  // and its message differs.
  EXPECT_THROW_KIND(box.files->import_apply("plan-" + std::string(32, 'a')), InvalidRequest,
                    "Expected a local file");
}

// The state after an interrupted apply and a second apply must equal the state after one
// uninterrupted apply: every record once, with the plan's content, and the mapping complete.
void expect_imported(const Sandbox& box, const Json& plan, const std::string& context) {
  SCOPED_TRACE(context);
  const Json mapping = box.mapping();
  // Together with the lookups below, equal sizes mean that the mapping names the plan's sources
  // and no others.
  EXPECT_EQ(mapping.size(), plan["items"].size());
  std::set<std::string> expected;
  for (const auto& item : plan["items"]) {
    const Json record = box.store->read(item["id"]);
    EXPECT_EQ(record["body"], item["body"]);
    EXPECT_EQ(record["import_hash"], item["sha256"]);
    // If the two revisions differed, the next preview would take the import's own write for
    // somebody's edit.
    EXPECT_EQ(mapping[item["source"].get<std::string>()]["revision"], record["revision"]);
    expected.insert(item["id"].get<std::string>() + ".md");
  }
  const auto listed = testing::entries(box.vault / "records");
  // The listing contains every name in the folder, so a forgotten temporary fails this comparison
  // as a surplus record would.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
}

TEST(ImportFaults, AnInterruptedApplyCompletesWhenRepeated) {
  namespace fault = platform::fs::fault;
  // Moves the failure one file operation further with each round, in a new sandbox, until an apply
  // finishes before reaching operation n.
  for (std::uint64_t n = 1;; ++n) {
    Sandbox box;
    box.write("a.md", "# A\nfirst");
    box.write("b.json", R"([{"title": "B1", "body": "one"}, {"title": "B2", "body": "two"}])");
    const Json preview = box.preview(box.src);

    fault::fail_at(n, /*persistent=*/true);
    try {
      box.files->import_apply(preview["plan_id"]);
    } catch (const Failure&) {
      // the process "stopped" before the apply could even begin
    }
    // Read before the reset and before the second apply, so that it reflects the first apply
    // alone. A count below n means that the fault never struck.
    const bool fired = fault::operations() >= n;
    fault::reset();

    const Json applied = box.files->import_apply(preview["plan_id"]);
    // "unchanged" belongs to items the first attempt had finished and "created" to the rest. A
    // "conflict" would mean that the import failed to recognise its own leftovers.
    for (const auto& status : box.statuses(applied))
      EXPECT_TRUE(status == "created" || status == "unchanged") << "n=" << n << " " << status;
    expect_imported(box, box.plan(preview), "create, n=" + std::to_string(n));
    // The loop ends only after the checks, so the run without a failure is verified too.
    if (!fired) break;
  }
}

TEST(ImportFaults, AnInterruptedUpdateCompletesWhenRepeated) {
  namespace fault = platform::fs::fault;
  for (std::uint64_t n = 1;; ++n) {
    Sandbox box;
    const Path a = box.write("a.md", "# A\nfirst");
    const Path b = box.write("b.md", "# B\nfirst");
    // The first import runs before the fault is set, so the failures strike only the update.
    box.files->import_apply(box.preview(box.src)["plan_id"]);
    write_bytes(a, "# A\nsecond");
    write_bytes(b, "# B\nsecond");
    const Json preview = box.preview(box.src);

    fault::fail_at(n, /*persistent=*/true);
    try {
      box.files->import_apply(preview["plan_id"]);
    } catch (const Failure&) {
    }
    const bool fired = fault::operations() >= n;
    fault::reset();

    const Json applied = box.files->import_apply(preview["plan_id"]);
    // The dangerous moment lies between writing the new record and remembering its revision: the
    // record then no longer matches the mapping and must not be mistaken for an edit by somebody
    // else.
    for (const auto& status : box.statuses(applied))
      EXPECT_TRUE(status == "updated" || status == "unchanged") << "n=" << n << " " << status;
    expect_imported(box, box.plan(preview), "update, n=" + std::to_string(n));
    // A further preview shows that records, mapping and sources agree again.
    EXPECT_EQ(actions(box.preview(box.src)), (std::vector<std::string>{"unchanged", "unchanged"}));
    if (!fired) break;
  }
}

// The mapping entries a vault remembers: the mapping file with the whole lines of the journal.
Json remembered(const Path& vault) {
  const Path folder = vault / ".imports";
  Json mapping = Json::object();
  // Either file may be absent after a kill, so the result starts as an empty object.
  if (std::filesystem::exists(folder / "mapping.json"))
    mapping = json::parse(read_bytes(folder / "mapping.json"));
  if (!std::filesystem::exists(folder / "mapping.journal")) return mapping;
  const std::string text = read_bytes(folder / "mapping.journal");
  // Only text up to a newline is taken as a line. In "A\nB\ncu" the search finds A and B, then no
  // newline after position 4, and the cut "cu" is left out instead of being parsed.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const Json line = json::parse(text.substr(start, end - start));
    // Journal lines are newer than the mapping file, so they replace an entry for the same source.
    mapping[line["source"].get<std::string>()] = line["entry"];
  }
  return mapping;
}

// What a killed apply may leave: records of plan items that read whole with the plan's content,
// temporaries of plan items, and a mapping that names only records in place at the revision it
// says.
void expect_whole(const Sandbox& box, const Json& plan, std::map<std::string, int>& seen) {
  std::size_t temporaries = 0, records = 0;
  // Holds pointers into the plan passed by the caller, which must stay alive and unchanged while
  // they are used.
  std::map<std::string, const Json*> planned;
  for (const auto& item : plan["items"]) planned[item["id"].get<std::string>()] = &item;
  for (const auto& name : testing::entries(box.vault / "records")) {
    SCOPED_TRACE(name);
    if (name.starts_with(".tmp-")) {
      ASSERT_TRUE(name.ends_with(".part"));
      // Takes off ".tmp-" and ".part", five characters each: ".tmp-import-ab.part" has 19
      // characters, and the 9 from position 5 are "import-ab". The content of a temporary is not
      // checked, since a kill may cut it anywhere.
      EXPECT_TRUE(planned.contains(name.substr(5, name.size() - 10)));
      ++temporaries;
      continue;
    }
    ASSERT_TRUE(name.ends_with(".md"));
    const std::string id = name.substr(0, name.size() - 3);
    ASSERT_TRUE(planned.contains(id));
    Json record;
    // A file under its final name must read whole, because a record gets that name only once it is
    // complete.
    ASSERT_NO_THROW(record = box.store->read(id));
    EXPECT_EQ(record["body"], (*planned[id])["body"]);
    EXPECT_EQ(record["import_source"], (*planned[id])["source"]);
    ++records;
  }
  const Json mapping = remembered(box.vault);
  for (const auto& [source, entry] : mapping.items()) {
    SCOPED_TRACE(source);
    Json record;
    // The reverse is not required: a record may lack its mapping entry, but an entry without its
    // record would make the next preview report a missing record.
    ASSERT_NO_THROW(record = box.store->read(entry["id"]));
    EXPECT_EQ(record["revision"], entry["revision"]);
  }
  // Where the kill landed, as far as the vault tells.
  if (temporaries > 0) ++seen["temporaries left"];
  // The loop above found a record for each entry, so a larger number of records means that some
  // are not remembered yet.
  if (records > mapping.size()) ++seen["records not yet remembered"];
  if (records == planned.size() && mapping.size() == planned.size()) ++seen["apply complete"];
  if (records == 0 && temporaries == 0) ++seen["nothing written"];
}

// An apply killed at random moments, once or twice, and then applied again in full ends as one
// uninterrupted apply does: every item's record once, whole, and remembered. The plan spans
// several batches, so kills land while temporaries are written, while a batch is made durable
// and linked, and while its journal lines are written.
TEST(ImportCrash, AnApplyKilledAtRandomMomentsCompletesWhenRepeated) {
  // Enough files for several batches, so that kills can fall inside a batch as well as between
  // two.
  constexpr int FILES = 300;
  constexpr int ROUNDS = 16;
  // The fixed seed repeats the same sequence of numbers in each run. Where a kill lands still
  // depends on the speed of the machine.
  std::mt19937 random(20261216);
  // One source folder for every round: each round imports it into a vault of its own.
  const TempDir sources;
  for (int i = 0; i < FILES; ++i)
    write_bytes(sources / ("note-" + std::to_string(i) + ".md"),
                "# Note " + std::to_string(i) + "\n\nNumber " + std::to_string(i) + ".\n");
  // Points the sandbox at the shared folder in place of its own. The sources are the same in each
  // round, and so are the ids.
  const auto prepared = [&] {
    auto box = std::make_unique<Sandbox>();
    box->src = sources.path();
    return box;
  };
  // The apply runs in a separate program so that it can be killed without ending the test. The
  // preview is made here, and the child gets only the vault's path and the plan id.
  const auto run = [](const Sandbox& box, const Json& preview) {
    return std::make_unique<testing::Child>(
        std::vector<std::string>{box.vault.string(), preview["plan_id"].get<std::string>()},
        TSL_IMPORT_CHILD);
  };

  // How long a whole apply takes here, so that kills spread over all of it.
  std::chrono::microseconds whole{};
  {
    const auto box = prepared();
    const Json preview = box->preview(box->src);
    const auto child = run(*box, preview);
    ASSERT_EQ(child->line(), "ready");
    // The clock starts after "ready", which keeps the start of the process out of the measurement,
    // and stops at the line that gives the number of files.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(child->line(), std::to_string(FILES));
    whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  began);
    ASSERT_EQ(child->wait(), 0);
    // Checks the child's result without a kill first, so a later failure can be put down to the
    // kills.
    expect_imported(*box, box->plan(preview), "uninterrupted");
  }

  int killed = 0;
  std::map<std::string, int> seen;
  // An ASSERT inside a helper leaves only that helper, so the loop asks for failures itself and
  // stops at the first round that had one.
  for (int round = 0; round < ROUNDS && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto box = prepared();
    const Json preview = box->preview(box->src);
    const Json plan = box->plan(preview);
    // One or two kills per round. The second strikes an apply that is already working on the
    // leftovers of the first.
    for (int kill = 0, kills = 1 + static_cast<int>(random() % 2); kill < kills; ++kill) {
      const auto child = run(*box, preview);
      // The delay begins at the same point as the measurement did and is shorter than the measured
      // time: with 40,000 microseconds measured, it is between 0 and 39,999.
      ASSERT_EQ(child->line(), "ready");
      ::usleep(static_cast<useconds_t>(random() % static_cast<std::uint64_t>(whole.count())));
      child->kill();
      const int status = child->wait();
      // A killed child is reported as 128 plus the signal number; 0 means that it finished before
      // the signal arrived. Any other status is a failure of the apply itself.
      ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;
      killed += status != 0;
      // An apply that ended before its kill came faster than the one measured: later kills come
      // sooner.
      if (status == 0) whole = std::max(whole * 3 / 4, std::chrono::microseconds(1000));
      // Checked after each kill and before anything repairs the vault. The lower bound of 1000
      // microseconds above also keeps the remainder that picks the delay from dividing by zero.
      expect_whole(*box, plan, seen);
    }
    // Half the rounds resume with the plan that was killed, half with a new preview, which must
    // offer every record the kills left unremembered as one to create.
    Json resumed = preview;
    // A new preview has to judge the leftovers by itself. "conflict" here would mean that records
    // made by the killed apply look like foreign ones.
    if (round % 2 == 1) {
      resumed = box->preview(box->src);
      for (const auto& action : actions(resumed))
        ASSERT_TRUE(action == "create" || action == "unchanged") << action;
    }
    const Json applied = box->files->import_apply(resumed["plan_id"]);
    for (const auto& status : box->statuses(applied))
      ASSERT_TRUE(status == "created" || status == "unchanged") << status;
    // The first plan serves as the reference in both cases, because the sources have not changed
    // and a new plan must lead to the same records.
    expect_imported(*box, plan, "after the kills");
    // Applying the original plan once more must find all 300 items done, also when a different
    // plan finished the work.
    const Json again = box->files->import_apply(preview["plan_id"]);
    EXPECT_EQ(box->statuses(again), std::vector<std::string>(FILES, "unchanged"));
  }
  // The counts go into the test report, where they show which states the random kills actually
  // reached; they are not compared with anything.
  RecordProperty("killed", killed);
  for (const auto& [state, kills] : seen) RecordProperty(state, kills);
  // With 16 rounds, at least 9 applies must really have been killed. Otherwise the test could pass
  // on applies that had simply finished.
  EXPECT_GT(killed, ROUNDS / 2) << "most kills land before the apply ends";
}

}  // namespace
}  // namespace tessalin
