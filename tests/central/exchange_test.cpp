// The exchange and ciphertext routes of the central handler, called without a socket: the blob's
// envelope, size, scope and compare-and-set; uploads (names, namespaces, chunk metadata, chunk
// order and digest, single-shot uploads racing on one name, stale partial files, the per-tenant
// bound); downloads from the outbox only.

#include "tessalin/central/exchange.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/central/server.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/support/request_body.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace crypto = platform::crypto;
using Path = std::filesystem::path;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Has the host and port of ORIGIN, and the port that call() gives to Site.
const std::string HOST = "127.0.0.1:8080";
const std::string ORIGIN = "http://127.0.0.1:8080";
const std::string CONFLICT =
    "Encrypted vault changed on another device; lock and reload before retrying";
// A revision is the SHA-256 of the stored bytes, and a missing blob counts as zero bytes. This is
// therefore the revision a client has to send with its first blob.
const std::string EMPTY_REVISION = crypto::sha256_hex("");

// Holds its own copy of the handler's response, so it can be read after the handler is gone. The
// accessors parse the body anew on each call.
struct Answer {
  Response response;
  int status() const { return response.status; }
  Json json() const { return platform::json::parse(response.content()); }
  // Gives a marker in place of an exception when the body can't be read as an object with an error
  // text, so a failed comparison shows what came back instead of ending the test.
  std::string error() const {
    try {
      return json().value("error", std::string("<no error>"));
    } catch (const std::exception&) {
      return "<not JSON>";
    }
  }
  // The body as the server would send it: the streamed file when there is one.
  std::string bytes() const {
    // An answer without a file carries its body in memory. A streamed one is read with pread from
    // offset 0, which leaves the descriptor's position alone, so the body can be read more than
    // once. A short read fails the size check.
    if (!response.file) return std::string(response.content());
    std::string out(response.file_size, '\0');
    EXPECT_EQ(::pread(response.file->get(), out.data(), out.size(), 0),
              static_cast<ssize_t>(out.size()));
    return out;
  }
  // Names are compared exactly, case included, and the first match wins.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : response.headers)
      if (key == name) return value;
    return "<absent>";
  }
};

std::string b64(const std::string& bytes) { return crypto::base64_encode(bytes); }

// A blob of the credential vault file's shape with the given part sizes.
std::string envelope(std::size_t salt = 32, std::size_t nonce = 12, std::size_t ciphertext = 16,
                     const std::string& version = "1", const std::string& extra = "") {
  // The text is put together by hand so that version can be any raw JSON, such as true or 1.0, and
  // extra can add a key; extra has to bring its own leading comma. The defaults of 32, 12 and 16
  // bytes make an envelope the server accepts.
  return "{\"version\": " + version + ", \"salt\": \"" + b64(std::string(salt, 's')) +
         "\", \"nonce\": \"" + b64(std::string(nonce, 'n')) + "\", \"ciphertext\": \"" +
         b64(std::string(ciphertext, 'c')) + "\"" + extra + "}";
}

// The revision is that of the blob the sender believes is stored; the server replaces the blob
// only if it still matches.
Json blob_body(const std::string& revision, const std::string& blob) {
  return Json{{"revision", revision}, {"data_base64", b64(blob)}};
}

// Runs each request through a real handler over a temporary data folder with one tenant, alice.
// Three tokens are ready for the tests: her session, a full token and a read-only one.
class Exchange : public ::testing::Test {
 protected:
  // The failure plan is global state, not part of the fixture. Clearing it here keeps a test that
  // ends early from handing its planned failure to the next one.
  void TearDown() override { platform::fs::fault::reset(); }
  void SetUp() override {
    TenantsOptions options;
    options.warm = false;
    tenants_ = std::make_shared<Tenants>(dir_ / "data", std::move(options));
    central_ = std::make_shared<CentralSite>();
    central_->tenants = tenants_;
    central_->public_folder = dir_ / "public";
    central_->set_origin(ORIGIN);
    Json view = tenants_->create_user("alice", "correct horse battery");
    uid_ = tenants_->db().find_user("alice")->id;
    // The session comes straight from the store because the route that makes the other two tokens
    // needs one. So central_ and session_ must both be set before token() is called.
    session_ = tenants_->issue(*tenants_->context(uid_));
    home_ = tenants_->context(uid_)->home;
    full_ = token(false);
    readonly_ = token(true);
  }

  // Makes the token through the public route, so the read-only flag takes the same way in as a
  // client's would.
  std::string token(bool readonly) {
    Answer issued = call("POST", "/api/auth/tokens", session_,
                         readonly ? R"({"label": "r", "readonly": true})" : "{}");
    EXPECT_EQ(issued.status(), 201);
    return issued.json().value("token", std::string());
  }

  // Builds a request and handles it in the calling thread with a handler of its own. Between calls
  // only the site is shared, which lets a test call this from several threads at once. An empty
  // token sends no Authorization header.
  Answer call(const std::string& method, const std::string& target, const std::string& token,
              std::optional<std::string> body = std::nullopt, const Headers& headers = {}) {
    Request request;
    request.method = method;
    request.target = target;
    request.headers.emplace_back("Host", HOST);
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    testing::give_body(request, headers, body);
    CentralHandler handler(central_, request, Site{8080, STATIC()});
    handler.handle();
    return Answer{handler.response};
  }

  // An empty token stands for the session here and in the two helpers below, so a request without
  // any token has to go through call().
  Answer put_blob(const Json& body, const std::string& token = "") {
    return call("PUT", "/api/secure-blob", token.empty() ? session_ : token,
                platform::json::line(body));
  }
  Answer upload(const Json& body, const std::string& token = "") {
    return call("POST", "/api/transfer/upload", token.empty() ? session_ : token,
                platform::json::line(body));
  }
  // The path goes into the query as it is, without percent-encoding, so it must not hold
  // characters that mean something in a query.
  Answer download(const std::string& path, const std::string& token = "") {
    return call("GET", "/api/transfer/download?path=" + path, token.empty() ? session_ : token);
  }

  Path vault() const { return home_ / "vault"; }
  Path inbox() const { return home_ / "exchange" / "inbox"; }
  Path outbox() const { return home_ / "exchange" / "outbox"; }

  // Every file below a folder with its bytes, for "a refused request changes no file".
  std::map<std::string, std::string> files_below(const Path& folder) const {
    // Maps each path to its contents, so comparing two maps shows files that were added, removed
    // or changed, but not changes of mode or time. A missing folder gives an empty map.
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      // Links are tested first because is_regular_file follows them. The iterator doesn't enter
      // linked folders either, so what a link points to stays out of the map.
      if (entry.is_symlink()) {
        out[entry.path().string()] = "<link>";
      } else if (entry.is_regular_file()) {
        out[entry.path().string()] = read_bytes(entry.path());
      } else {
        out[entry.path().string()] = "<folder>";
      }
    }
    return out;
  }

  // Declared first and so destroyed last, after the store and the site that work inside this
  // folder.
  TempDir dir_;
  std::shared_ptr<Tenants> tenants_;
  std::shared_ptr<CentralSite> central_;
  std::string uid_, session_, full_, readonly_;
  Path home_;
};

// 32 lower-case characters form a valid namespace; the table of refused uploads tries 31, 65 and
// upper case.
const std::string NS(32, 'a');

// ---- The blob ----

TEST_F(Exchange, AnEmptyServerAnswersNoDataAndTheRevisionOfZeroBytesToEveryTokenKind) {
  for (const std::string& token : {session_, full_, readonly_}) {
    Answer got = call("GET", "/api/secure-blob", token);
    EXPECT_EQ(got.status(), 200);
    EXPECT_EQ(got.json(), (Json{{"data_base64", ""}, {"revision", EMPTY_REVISION}}));
  }
}

TEST_F(Exchange, ABlobIsStoredAsReceivedPrivateAndTheReplacedOneIsKeptAsThePreviousGeneration) {
  // The ciphertext lengths differ, 16 and 40 bytes, so the two blobs have different bytes and
  // different revisions.
  const std::string first = envelope(), second = envelope(32, 12, 40);
  Answer put = put_blob(blob_body(EMPTY_REVISION, first));
  ASSERT_EQ(put.status(), 200) << put.error();
  // The revision is taken over the decoded blob, not over the Base64 text in the request.
  EXPECT_EQ(put.json(), (Json{{"revision", crypto::sha256_hex(first)}}));
  EXPECT_EQ(read_bytes(vault() / ".secure-vault.enc"), first);
  struct stat st {};
  ASSERT_EQ(::stat((vault() / ".secure-vault.enc").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(vault() / ".secure-vault.upload"));

  // A full MCP token holds secure_update; the previous blob is kept, private too.
  Answer again = put_blob(blob_body(crypto::sha256_hex(first), second), full_);
  ASSERT_EQ(again.status(), 200) << again.error();
  EXPECT_EQ(read_bytes(vault() / ".secure-vault.enc"), second);
  EXPECT_EQ(read_bytes(vault() / ".secure-vault.previous"), first);
  ASSERT_EQ(::stat((vault() / ".secure-vault.previous").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Answer got = call("GET", "/api/secure-blob", readonly_);
  EXPECT_EQ(got.json(), (Json{{"data_base64", b64(second)}, {"revision", crypto::sha256_hex(second)}}));

  // The owner's way back swaps the two.
  EXPECT_EQ(restore_previous_blob(vault()), crypto::sha256_hex(first));
  EXPECT_EQ(read_bytes(vault() / ".secure-vault.enc"), first);
  EXPECT_EQ(read_bytes(vault() / ".secure-vault.previous"), second);
  EXPECT_EQ(secure_blob_revision(vault()), crypto::sha256_hex(first));
}

TEST_F(Exchange, NoPreviousBlobToRestoreIsNotFound) {
  // The inner handler checks the message and throws the same exception on, so that the outer macro
  // can still check its type.
  EXPECT_THROW(
      {
        try {
          restore_previous_blob(vault());
        } catch (const NotFound& failure) {
          EXPECT_STREQ(failure.what(), "No previous encrypted vault");
          throw;
        }
      },
      NotFound);
}

TEST_F(Exchange, EveryRefusedBlobReplacementAnswersItsMessageAndChangesNothing) {
  const std::string stored = envelope();
  // With a blob in place, the comparison of the folder also shows whether a refused request
  // damaged or replaced it.
  ASSERT_EQ(put_blob(blob_body(EMPTY_REVISION, stored)).status(), 200);
  const std::string current = crypto::sha256_hex(stored);
  const std::string bad_envelope = "Invalid encrypted vault envelope";
  struct Case {
    std::string name;
    std::optional<std::string> body;  // nullopt: the Json below on one line
    Json json;
    Headers headers;
    std::string token;
    int status;
    std::string error;
  };
  // Sends the right revision, so that a row fails for its blob or its token and not as a conflict.
  auto with = [&](const std::string& blob) { return blob_body(current, blob); };
  // The limits are tried one byte over: 33,554,433 is 32 MiB + 1 and 50,331,649 is 48 MiB + 1. A
  // blob of 32 MiB + 1 makes about 44.7 million Base64 characters, still under the 48 MiB for a
  // body, so it gets as far as the blob's own check. The last row only declares its length and
  // sends two bytes. The conflict rows carry a valid envelope, so only the revision is at fault; a
  // missing or numeric one counts as a mismatch.
  const std::vector<Case> cases = {
      {"read-only token", {}, with(envelope()), {}, readonly_, 403, "Read-only token"},
      {"extra key", {}, with(envelope(32, 12, 16, "1", ", \"kdf\": \"scrypt\"")), {}, "", 400,
       bad_envelope},
      {"version 2", {}, with(envelope(32, 12, 16, "2")), {}, "", 400, bad_envelope},
      {"version true", {}, with(envelope(32, 12, 16, "true")), {}, "", 400, bad_envelope},
      {"version 1.0", {}, with(envelope(32, 12, 16, "1.0")), {}, "", 400, bad_envelope},
      {"31-byte salt", {}, with(envelope(31)), {}, "", 400, bad_envelope},
      {"33-byte salt", {}, with(envelope(33)), {}, "", 400, bad_envelope},
      {"11-byte nonce", {}, with(envelope(32, 11)), {}, "", 400, bad_envelope},
      {"15-byte ciphertext", {}, with(envelope(32, 12, 15)), {}, "", 400, bad_envelope},
      {"salt not strict Base64", {},
       with(R"({"version": 1, "salt": "c3Nz c3Nz", "nonce": "bm5ubm5ubm5ubm5u", "ciphertext": "Y2NjY2NjY2NjY2NjY2NjYw=="})"),
       {}, "", 400, bad_envelope},
      {"a JSON array", {}, with("[1, 2]"), {}, "", 400, bad_envelope},
      {"not JSON", {}, with("ciphertext"), {}, "", 400, bad_envelope},
      {"empty data", {}, with(""), {}, "", 400,
       "Encrypted vault must be nonempty and at most 32 MiB"},
      {"data over 32 MiB", {}, with(std::string(33554433, ' ')), {}, "", 400,
       "Encrypted vault must be nonempty and at most 32 MiB"},
      {"data not Base64", {}, {{"revision", current}, {"data_base64", "abc"}}, {}, "", 400,
       "Invalid base64 data"},
      {"data a number", {}, {{"revision", current}, {"data_base64", 5}}, {}, "", 400,
       "Invalid base64 data"},
      {"no data", {}, {{"revision", current}}, {}, "", 400,
       "Missing required argument: data_base64"},
      {"stale revision", {}, blob_body(EMPTY_REVISION, envelope(32, 12, 20)), {}, "", 409,
       CONFLICT},
      {"no revision", {}, {{"data_base64", b64(envelope(32, 12, 20))}}, {}, "", 409, CONFLICT},
      {"revision a number", {}, {{"revision", 1}, {"data_base64", b64(envelope(32, 12, 20))}}, {},
       "", 409, CONFLICT},
      {"not an object", "[]", {}, {}, "", 400, "Expected an object"},
      {"not JSON body", "{", {}, {}, "", 400, "Invalid JSON"},
      {"text/plain", {}, with(envelope()), {{"Content-Type", "text/plain"}}, "", 400,
       "JSON required"},
      {"length 0", "", {}, {{"Content-Length", "0"}}, "", 400, "Invalid encrypted payload size"},
      {"length over 48 MiB", "{}", {}, {{"Content-Length", "50331649"}}, "", 400,
       "Invalid encrypted payload size"},
  };
  // Taken after the first blob is stored and compared after each row, so a change is pinned to the
  // row that made it.
  const auto before = files_below(home_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw body is used where the request must not be a JSON object or not be JSON at all;
    // otherwise the row's Json is written out.
    std::string body = c.body ? *c.body : platform::json::line(c.json);
    Answer got = call("PUT", "/api/secure-blob", c.token.empty() ? session_ : c.token, body,
                      c.headers);
    EXPECT_EQ(got.status(), c.status);
    // For this row the text in the table isn't compared. It is enough that the answer isn't an
    // object lacking an error text.
    if (c.name == "not JSON body") {
      EXPECT_NE(got.error(), "<no error>");
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(files_below(home_), before);
  }
}

// ---- Uploads ----

Json single(const std::string& name, const std::string& data, const std::string& ns = NS) {
  // The absence of upload_id is what makes this a single-shot upload; chunk() below adds it along
  // with the other metadata.
  return Json{{"namespace", ns}, {"name", name}, {"data_base64", b64(data)}};
}

// Offset and total are Json rather than integers so that a row can send a boolean, a fraction or
// text in their place.
Json chunk(const std::string& name, const std::string& id, Json offset, Json total,
           const std::string& sha, const std::string& data) {
  return Json{{"namespace", NS}, {"name", name},  {"upload_id", id},       {"offset", offset},
              {"total", total},  {"sha256", sha}, {"data_base64", b64(data)}};
}

TEST_F(Exchange, ASingleShotUploadLandsInTheInboxUnderItsNormalisedName) {
  struct Case {
    std::string name;
    std::string relative;
  };
  // Empty and dot components are dropped: "./a//b/./d.txt" becomes a/b/d.txt and lands in the
  // folder the row before it made. The trailing slash of "folder/" goes too, which leaves a plain
  // file called folder.
  const std::vector<Case> cases = {{"notes.md", "notes.md"},
                                   {"a/b/c.txt", "a/b/c.txt"},
                                   {"./a//b/./d.txt", "a/b/d.txt"},
                                   {"folder/", "folder"},
                                   {"x.upload", "x.upload"},
                                   {"données/é.md", "données/é.md"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got = upload(single(c.name, "bytes of " + c.name), full_);
    ASSERT_EQ(got.status(), 200) << got.error();
    const Path root = inbox() / NS;
    // The answer gives the place where the file really is, after normalising, and the namespace's
    // folder as its root.
    EXPECT_EQ(got.json(), (Json{{"path", (root / c.relative).string()}, {"root", root.string()}}));
    EXPECT_EQ(read_bytes(root / c.relative), "bytes of " + c.name);
  }
  // Nothing but the uploads: no temporary left behind, and the user's "x.upload" was the user's.
  std::set<std::string> names;
  // Lists one level only, so the nested uploads show up as their top folders, "a" and "données". A
  // forgotten temporary at this level would add a name.
  for (const auto& entry : std::filesystem::directory_iterator(inbox() / NS))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"notes.md", "a", "folder", "x.upload", "données"}));
  struct stat st {};
  ASSERT_EQ(::stat((inbox() / NS / "a").c_str(), &st), 0);
  // Folders made on the way to a file are open to the owner alone, as are the files themselves.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((inbox() / NS / "notes.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Exchange, EveryRefusedUploadAnswersItsMessageAndWritesNothing) {
  const std::string id(32, 'b');
  // The digest of the bytes the chunk rows send, so that a row isn't refused for its digest unless
  // it means to be.
  const std::string sha = crypto::sha256_hex("data");
  const std::string bad_name = "Invalid upload name", bad_chunk = "Invalid chunk metadata";
  // A link inside the inbox that leads out of the home, and one that stays inside.
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directories(inbox());
  // Both links are valid namespace names, so the upload passes the check of names and is stopped
  // only when the path is resolved. The two cases differ: leaving the home is 403, while a link
  // that stays inside it is 400.
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", inbox() / std::string(32, 'c'));
  std::filesystem::create_directory_symlink(home_ / "vault", inbox() / std::string(32, 'd'));
  struct Case {
    std::string name;
    Json body;
    std::string token;
    int status;
    std::string error;
  };
  // Sizes again sit just past a limit: 268,435,457 is 256 MiB + 1, and 20,971,521 bytes make
  // 27,962,028 Base64 characters, more than the 24,000,000 allowed for the body. That row names
  // the linked namespace but gets the size message, so size is checked before the path. A total of
  // 4.0 is refused although it equals 4, because the number's type counts. In "chunk past the
  // total" the metadata is valid, but 2 + 4 = 6 exceeds 4.
  const std::vector<Case> cases = {
      {"read-only token", single("a.md", "x"), readonly_, 403, "Read-only token"},
      {"no namespace", {{"name", "a.md"}, {"data_base64", ""}}, "", 400,
       "Invalid upload namespace"},
      {"short namespace", single("a.md", "x", std::string(31, 'a')), "", 400,
       "Invalid upload namespace"},
      {"long namespace", single("a.md", "x", std::string(65, 'a')), "", 400,
       "Invalid upload namespace"},
      {"upper-case namespace", single("a.md", "x", std::string(32, 'A')), "", 400,
       "Invalid upload namespace"},
      {"namespace with a slash", single("a.md", "x", std::string(31, 'a') + "/"), "", 400,
       "Invalid upload namespace"},
      {"no name", {{"namespace", NS}, {"data_base64", ""}}, "", 400,
       "Missing required argument: name"},
      {"name a number", {{"namespace", NS}, {"name", 3}, {"data_base64", ""}}, "", 400, bad_name},
      {"..", single("..", "x"), "", 400, bad_name},
      {"inner ..", single("a/../../b", "x"), "", 400, bad_name},
      {"absolute", single("/etc/passwd", "x"), "", 400, bad_name},
      {"backslash", single("a\\b", "x"), "", 400, bad_name},
      {"empty", single("", "x"), "", 400, bad_name},
      {".", single(".", "x"), "", 400, bad_name},
      {"only slashes", single("//./", "x"), "", 400, bad_name},
      {"NUL", single(std::string("a\0b", 3), "x"), "", 400, bad_name},
      {"line feed", single("a\nb", "x"), "", 400, bad_name},
      {"escape", single("a\x1b[31m", "x"), "", 400, bad_name},
      {"delete", single("a\x7f", "x"), "", 400, bad_name},
      {"long component", single(std::string(201, 'n'), "x"), "", 400, bad_name},
      {"long name", single(std::string(1025, 'n'), "x"), "", 400, bad_name},
      {"no data", {{"namespace", NS}, {"name", "a.md"}}, "", 400,
       "Missing required argument: data_base64"},
      {"data not Base64", {{"namespace", NS}, {"name", "a.md"}, {"data_base64", "a"}}, "", 400,
       "Invalid base64 data"},
      // The reader's bound (24,000,000 bytes of body) comes first: no body it accepts decodes
      // to more than the 20 MiB data limit.
      {"too large", single("x", std::string(20971521, 'z'), std::string(32, 'c')), "", 400,
       "Invalid payload size"},
      {"link out of the home", single("x", "x", std::string(32, 'c')), "", 403,
       "Path is outside this user workspace"},
      {"link inside the home", single("x", "x", std::string(32, 'd')), "", 400,
       "Symlink paths are not accepted"},
      {"short upload id", chunk("a", "abc", 0, 4, sha, "data"), "", 400, bad_chunk},
      {"upper-case upload id", chunk("a", std::string(32, 'B'), 0, 4, sha, "data"), "", 400,
       bad_chunk},
      {"offset a boolean", chunk("a", id, false, 4, sha, "data"), "", 400, bad_chunk},
      {"offset a fraction", chunk("a", id, 0.5, 4, sha, "data"), "", 400, bad_chunk},
      {"offset text", chunk("a", id, "0", 4, sha, "data"), "", 400, bad_chunk},
      {"negative offset", chunk("a", id, -1, 4, sha, "data"), "", 400, bad_chunk},
      {"offset over total", chunk("a", id, 5, 4, sha, ""), "", 400, bad_chunk},
      {"total over 256 MiB", chunk("a", id, 0, 268435457, sha, "data"), "", 400, bad_chunk},
      {"total a fraction", chunk("a", id, 0, 4.0, sha, "data"), "", 400, bad_chunk},
      {"short digest", chunk("a", id, 0, 4, sha.substr(1), "data"), "", 400, bad_chunk},
      {"no offset", [&] {
         // Starts from a valid chunk and takes one key away, so the missing offset is the only
         // fault. It is reported as a missing argument, not as bad metadata.
         Json body = chunk("a", id, 0, 4, sha, "data");
         body.erase("offset");
         return body;
       }(),
       "", 400, "Missing required argument: offset"},
      {"chunk past the total", chunk("a", id, 2, 4, sha, "data"), "", 400,
       "Chunk exceeds declared size"},
      {"later chunk without a start", chunk("a", id, 1, 4, sha, "dat"), "", 400, ""},
  };
  // Taken after the links are made, so they belong to the expected state. The folder outside the
  // home needs its own map because files_below doesn't follow the link into it.
  const auto before = files_below(home_);
  const auto outside = files_below(dir_ / "elsewhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got = upload(c.body, c.token);
    EXPECT_EQ(got.status(), c.status);
    // An empty text marks the row whose message isn't compared. Its chunk fits, 1 + 3 = 4, so it
    // is refused only because no partial file exists for it to continue.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(files_below(home_), before);
    EXPECT_EQ(files_below(dir_ / "elsewhere"), outside);
  }
}

TEST_F(Exchange, ChunkedUploadsAppearOnlyAfterTheirLastChunkWhateverTheirSize) {
  // 6 MiB, so the cases below lie one byte under, at and one byte over a whole chunk.
  const std::size_t CHUNK = 6291456;
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // An empty file still takes one request, with no data and a total of 0, which is first and last
  // chunk at once. The longest case is 12,582,919 bytes, sent at offsets 0, 6,291,456 and
  // 12,582,912.
  const std::vector<Case> cases = {
      {"empty", 0, {0}},
      {"one byte", 1, {1}},
      {"6 MiB - 1", CHUNK - 1, {CHUNK - 1}},
      {"6 MiB", CHUNK, {CHUNK}},
      {"6 MiB + 1", CHUNK + 1, {CHUNK, 1}},
      {"two and a bit", 2 * CHUNK + 7, {CHUNK, CHUNK, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + c.size);
    // 16 random bytes give 32 lower-case hex characters, the form an upload id must have. A new id
    // for each case keeps their partial files apart.
    const std::string id = crypto::hex(crypto::random_bytes(16));
    const std::string sha = crypto::sha256_hex(data);
    const Path target = inbox() / NS / "big" / c.name;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // Checked before each chunk, the last included, so the target can only come from the final
      // request.
      EXPECT_FALSE(std::filesystem::exists(target));
      Answer got = upload(Json{{"namespace", NS},
                               {"name", "big/" + c.name},
                               {"upload_id", id},
                               {"offset", offset},
                               {"total", c.size},
                               {"sha256", sha},
                               {"data_base64", b64(data.substr(offset, c.chunks[i]))}},
                          full_);
      ASSERT_EQ(got.status(), 200) << got.error();
      // Each chunk's answer names the final path, even while no file is there yet; a client can't
      // take the path as a sign that the upload is complete.
      EXPECT_EQ(got.json()["path"], target.string());
      offset += c.chunks[i];
    }
    EXPECT_EQ(read_bytes(target), data);
    // The partial file lies beside the target and is called after it, followed by the upload id
    // and ".upload".
    EXPECT_FALSE(std::filesystem::exists(target.parent_path() / (c.name + "." + id + ".upload")));
  }
}

TEST_F(Exchange, AChunkAtTheWrongOffsetOrAWrongDigestLeavesThePartialFileAndNoTarget) {
  const std::string data = "0123456789";
  const std::string id(32, 'e'), other(32, 'f');
  // The id is part of the name, so another upload of the same target with a different id would
  // have its own partial file.
  const Path partial = inbox() / NS / ("f.txt." + id + ".upload");
  ASSERT_EQ(upload(chunk("f.txt", id, 0, 10, crypto::sha256_hex(data), "01234")).status(), 200);
  EXPECT_EQ(read_bytes(partial), "01234");
  struct Case {
    std::string name;
    Json offset;
    std::string part;
  };
  // Five bytes are stored, so only offset 5 continues the file. Offset 3 would write bytes 3 and 4
  // again, and offset 6 would leave a hole at byte 5. Both chunks stay within the total, 3 + 5 = 8
  // and 6 + 4 = 10, so it is the offset that is refused. Offset 0 means a new start, which an
  // existing partial file rules out.
  for (const Case& c : std::vector<Case>{{"behind", 3, "34567"}, {"ahead", 6, "6789"},
                                         {"again at 0", 0, "01234"}}) {
    SCOPED_TRACE(c.name);
    Answer got = upload(chunk("f.txt", id, c.offset, 10, crypto::sha256_hex(data), c.part));
    EXPECT_EQ(got.status(), 400);
    // The row at offset 0 fails for another reason than a mismatch, so its text is compared with
    // itself, which holds for any text. The end of this test looks at the wording of such a
    // refusal.
    EXPECT_EQ(got.error(), c.offset == 0 ? got.error() : "Chunk offset mismatch");
    EXPECT_EQ(read_bytes(partial), "01234");
  }
  // A wrong digest: the last chunk is refused, the partial file stays whole, the target absent.
  ASSERT_EQ(upload(chunk("g.txt", other, 0, 10, crypto::sha256_hex("other"), "01234")).status(),
            200);
  // The offset and the size are right, 5 + 5 = 10, so the digest is the only thing left to fail.
  Answer got = upload(chunk("g.txt", other, 5, 10, crypto::sha256_hex("other"), "56789"));
  EXPECT_EQ(got.status(), 400);
  EXPECT_EQ(got.error(), "Upload integrity check failed");
  // All ten bytes are kept, including those of the refused chunk. A client therefore can't send
  // that chunk again at offset 5 and has to begin with a new id.
  EXPECT_EQ(read_bytes(inbox() / NS / ("g.txt." + other + ".upload")), data);
  EXPECT_FALSE(std::filesystem::exists(inbox() / NS / "g.txt"));
  // The same upload id again is an existing partial file.
  got = upload(chunk("g.txt", other, 0, 10, crypto::sha256_hex(data), "01234"));
  EXPECT_EQ(got.status(), 400);
  EXPECT_NE(got.error().find("exists"), std::string::npos) << got.error();
}

// ---- I/O failures at every step (the file layer's fault seam) ----

namespace fault = platform::fs::fault;

// What a sweep saw: answers by status, and whether a failure was reported as the I/O failure of a
// file of the tenant's own home.
struct Sweep {
  std::map<int, int> statuses;
  int named = 0;
  // Counts each answer by its status and, apart from that, those with status 400 whose message is
  // the I/O error of a path starting with the given folder. The sweep over the blob passes the
  // vault here, which is narrower than the home.
  void saw(const Answer& got, const Path& home) {
    ++statuses[got.status()];
    if (got.status() == 400 && got.error().starts_with("Input/output error: '" + home.string()))
      ++named;
  }
};

TEST_F(Exchange, EveryFailingStepOfABlobReplacementLeavesAWholeBlobAndSaysWhichFileFailed) {
  // Ciphertexts of 16, 17 and 18 bytes make three different blobs, so the bytes on disk tell which
  // one is where.
  const std::string a = envelope(32, 12, 16), b = envelope(32, 12, 17), c = envelope(32, 12, 18);
  // Brings the vault to a known state: b is current and a is the previous generation. It first
  // clears the failure plan so that its own requests succeed, then removes both files so that the
  // empty revision is right again.
  auto prepare = [&] {
    fault::reset();
    for (const char* name : {".secure-vault.enc", ".secure-vault.previous"})
      std::filesystem::remove(vault() / name);
    ASSERT_EQ(put_blob(blob_body(EMPTY_REVISION, a)).status(), 200);
    ASSERT_EQ(put_blob(blob_body(crypto::sha256_hex(a), b)).status(), 200);
  };
  prepare();
  // Resets again after prepare() so that the count read below covers only the one replacement that
  // follows. This clean run fixes how many steps the sweep has to go through.
  fault::reset();
  ASSERT_EQ(put_blob(blob_body(crypto::sha256_hex(b), c)).status(), 200);
  const std::uint64_t steps = fault::operations();
  // The token check, the guard, the temporary's open, write and sync, the previous generation's
  // link and rename, the rename and the folder's sync at least.
  ASSERT_GE(steps, 8u);
  // Once with step n alone failing, and once with step n and every later one failing, where
  // cleaning up fails as well.
  for (const bool persistent : {false, true}) {
    Sweep sweep;
    for (std::uint64_t n = 1; n <= steps; ++n) {
      SCOPED_TRACE(std::to_string(n) + (persistent ? " and on" : " once"));
      prepare();
      // Planned right before the request and cleared right after it, so neither the checks nor the
      // next request meet the failure.
      fault::fail_at(n, persistent);
      const Answer got = put_blob(blob_body(crypto::sha256_hex(b), c));
      fault::reset();
      sweep.saw(got, vault());
      const std::string now = read_bytes(vault() / ".secure-vault.enc");
      const std::string previous = read_bytes(vault() / ".secure-vault.previous");
      // A failing step doesn't have to fail the request. If the answer is 200, though, the
      // replacement must be complete, the previous generation included.
      if (got.status() == 200) {
        EXPECT_EQ(now, c);
        EXPECT_EQ(previous, b);
      } else {
        // The old blob, or the new one when only the folder's sync after the rename failed;
        // the previous generation is whole either way.
        EXPECT_TRUE(now == b || (now == c && previous == b)) << now;
        // It is still a if the failure came before the previous generation was renamed into place,
        // and b if it came later.
        EXPECT_TRUE(previous == a || previous == b) << previous;
      }
      // Both working files must be gone even if the failure went on through the clean-up.
      EXPECT_FALSE(std::filesystem::exists(vault() / ".secure-vault.upload"));
      EXPECT_FALSE(std::filesystem::exists(vault() / ".secure-vault.previous.tmp"));
      // Nothing is stuck: the next replacement with the revision now stored goes through.
      const Answer next = put_blob(blob_body(crypto::sha256_hex(now), a));
      EXPECT_EQ(next.status(), 200) << next.error();
    }
    // Every step failed once: the blob's own steps answered 400 naming their file.
    EXPECT_GE(sweep.named, 6) << "statuses: " << ::testing::PrintToString(sweep.statuses);
  }
}

TEST_F(Exchange, EveryFailingStepOfAChunkTakesTheChunkBackSoThatItCanBeSentAgain) {
  // Three parts of 4096 bytes, 12,288 in all: small, because the whole upload is repeated for each
  // step that can fail.
  constexpr std::size_t PART = 4096;
  std::string data(3 * PART, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  const std::string sha = crypto::sha256_hex(data);
  // Sends part k at its offset, k * 4096. The digest and total always describe the whole file, so
  // sending a part again is exactly the same request.
  auto send = [&](const std::string& name, const std::string& id, std::size_t k) {
    return upload(chunk(name, id, k * PART, data.size(), sha, data.substr(k * PART, PART)));
  };
  int uploads = 0;
  // The first chunk (which makes the partial file), one in the middle, the last (which renames).
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string name = "k" + std::to_string(k) + ".bin";
    std::string id = crypto::hex(crypto::random_bytes(16));
    // The earlier chunks are sent before the reset below, so the count covers the steps of chunk k
    // alone.
    for (std::size_t before = 0; before < k; ++before)
      ASSERT_EQ(send(name, id, before).status(), 200);
    fault::reset();
    ASSERT_EQ(send(name, id, k).status(), 200);
    const std::uint64_t steps = fault::operations();
    // Only the run for the last chunk has made a target by now. For the first two there is nothing
    // to remove, which isn't an error.
    std::filesystem::remove(inbox() / NS / name);
    for (const bool persistent : {false, true}) {
      // Every step is tried in four ways: failing once or from there on, and each of these with
      // and without torn writes.
      for (const bool torn : {false, true}) {
        Sweep sweep;
        for (std::uint64_t n = 1; n <= steps; ++n) {
          SCOPED_TRACE("chunk " + std::to_string(k) + ", step " + std::to_string(n) +
                       (persistent ? " and on" : " once") + (torn ? ", torn" : ""));
          // The running number gives each try its own target and the new id its own partial file,
          // so leftovers of one try can't help or block another.
          const std::string file = name + "." + std::to_string(++uploads);
          const Path target = inbox() / NS / file;
          id = crypto::hex(crypto::random_bytes(16));
          const Path partial = inbox() / NS / (file + "." + id + ".upload");
          for (std::size_t before = 0; before < k; ++before)
            ASSERT_EQ(send(file, id, before).status(), 200);
          // Planned only after the earlier chunks are stored, since step n is counted from the
          // start of chunk k.
          fault::fail_at(n, persistent);
          fault::torn_writes(torn);
          const Answer got = send(file, id, k);
          fault::reset();
          sweep.saw(got, home_);
          // A refusal with the target in place can only belong to the last chunk, the one that
          // renames. The upload is then complete, so sending the chunk again is left out.
          if (got.status() != 200 && std::filesystem::exists(target)) {
            // Only the folder's sync after the last chunk's rename failed: the target is whole,
            // the partial file gone.
            EXPECT_EQ(k, 2U);
            EXPECT_EQ(read_bytes(target), data);
            EXPECT_FALSE(std::filesystem::exists(partial));
            continue;
          }
          if (got.status() != 200) {
            // Taken back: the partial file as it was before this chunk (none before the first),
            // and no target.
            if (k == 0) {
              EXPECT_FALSE(std::filesystem::exists(partial));
            } else {
              // For the middle chunk, for instance, the file must be back at exactly 4096 bytes,
              // without a piece of the failed write at its end.
              EXPECT_EQ(read_bytes(partial), data.substr(0, k * PART));
            }
            // The same request has to work a second time. Bytes left over from the failed try
            // would make it an offset mismatch, and a leftover partial file would block a first
            // chunk.
            const Answer again = send(file, id, k);
            ASSERT_EQ(again.status(), 200) << again.error();
          }
          // Finishing the upload also puts the digest check over the repaired file, so damage that
          // the size doesn't show would come out here.
          for (std::size_t after = k + 1; after < 3; ++after)
            ASSERT_EQ(send(file, id, after).status(), 200);
          EXPECT_EQ(read_bytes(target), data);
          EXPECT_FALSE(std::filesystem::exists(partial));
        }
        EXPECT_GE(sweep.named, 1) << "statuses: " << ::testing::PrintToString(sweep.statuses);
      }
    }
  }
}

TEST_F(Exchange, ConcurrentSingleShotUploadsOfOneNameNeverMix) {
  // Each writer sends 1 MiB of its own letter, from A to F, so a file that mixes two uploads holds
  // two different letters.
  constexpr int WRITERS = 6, ROUNDS = 5;
  const std::size_t SIZE = 1 << 20;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the vector isn't resized while they run, so no
    // lock is needed. The results are read after the joins.
    std::vector<int> statuses(WRITERS, 0);
    for (int w = 0; w < WRITERS; ++w) {
      // The writer's number is captured by value because the loop changes it while the threads
      // run.
      threads.emplace_back([&, w] {
        statuses[w] = upload(single("same.bin", std::string(SIZE, static_cast<char>('A' + w))),
                             full_)
                          .status();
      });
    }
    for (auto& thread : threads) thread.join();
    // No writer is turned away: an upload may replace a finished file of the same name, and one of
    // the six remains.
    for (int status : statuses) EXPECT_EQ(status, 200);
    const std::string got = read_bytes(inbox() / NS / "same.bin");
    ASSERT_EQ(got.size(), SIZE);
    // Looks for any byte that differs from the first; finding none means that the whole file came
    // from one writer.
    EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "round " << round;
  }
  // The losers' temporaries must be gone as well, so the folder holds the one name and nothing
  // else.
  EXPECT_EQ(testing::entries(inbox() / NS), std::vector<std::string>{"same.bin"});
}

TEST_F(Exchange, StalePartialFilesGoAtTheNextUploadStartAndFinishedUploadsStay) {
  std::filesystem::create_directories(inbox() / NS / "sub");
  std::filesystem::create_directories(outbox());
  // Has the full shape of a partial file's name: target, a 32-character id, then ".upload". It
  // lies in a subfolder, so the search for stale files has to go below the namespace's top level.
  const Path stale_partial = inbox() / NS / "sub" / ("a.md." + std::string(32, '1') + ".upload");
  const Path fresh_partial = inbox() / NS / ("b.md." + std::string(32, '2') + ".upload");
  const Path stale_temporary = inbox() / NS / ".tmp-0123";
  const Path finished = inbox() / NS / "sub" / "a.md";
  // Ends in ".upload" but has no id before it, so it counts as a finished upload and must stay
  // however old it is.
  const Path old_named_like_upload = inbox() / NS / "mine.upload";
  const Path old_export = outbox() / "old.zip";
  for (const Path& path :
       {stale_partial, fresh_partial, stale_temporary, finished, old_named_like_upload, old_export})
    write_bytes(path, "x");
  // Sets the access and the modification time to 25 hours ago. The files are made old this way
  // because the test doesn't replace the store's clock.
  timespec old[2] = {{::time(nullptr) - 25 * 3600, 0}, {::time(nullptr) - 25 * 3600, 0}};
  // The fresh partial file is left out on purpose: it has the name of a partial file but not the
  // age, and both are needed for removal.
  for (const Path& path : {stale_partial, stale_temporary, finished, old_named_like_upload, old_export})
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  // Any upload that starts does the tidying, so an ordinary single-shot one is enough to set it
  // off.
  ASSERT_EQ(upload(single("new.md", "n")).status(), 200);
  EXPECT_FALSE(std::filesystem::exists(stale_partial));
  EXPECT_FALSE(std::filesystem::exists(stale_temporary));
  // In the outbox age alone is enough: an old export goes although its name is ordinary, while an
  // equally old file in the inbox stays.
  EXPECT_FALSE(std::filesystem::exists(old_export));
  EXPECT_TRUE(std::filesystem::exists(fresh_partial));
  EXPECT_TRUE(std::filesystem::exists(finished));
  EXPECT_TRUE(std::filesystem::exists(old_named_like_upload));
}

TEST_F(Exchange, AnUploadBeyondTheTenantsExchangeBoundIsRefused) {
  // A sparse file stands for 4 GiB of finished uploads.
  std::filesystem::create_directories(inbox() / NS);
  {
    // Opening the stream creates the file; it has to exist before resize_file can stretch it.
    std::ofstream(inbox() / NS / "huge.bin").close();
    std::filesystem::resize_file(inbox() / NS / "huge.bin", MAX_EXCHANGE_BYTES - 3);
  }
  // Three bytes are free and three are sent, so an upload that fills the folder exactly to the
  // bound is still accepted.
  ASSERT_EQ(upload(single("fits.md", "abc")).status(), 200);
  // Counted from the last walk on: one more byte is one too many.
  Answer got = upload(single("over.md", "d"));
  EXPECT_EQ(got.status(), 400);
  EXPECT_EQ(got.error(), "Upload refused: this account's transfer folder is full (4 GiB)");
  // The refused upload leaves no file under its name.
  EXPECT_FALSE(std::filesystem::exists(inbox() / NS / "over.md"));
}

// ---- Downloads ----

TEST_F(Exchange, ADownloadStreamsAFileOfTheOutboxAndRefusesEverythingElseAlike) {
  std::filesystem::create_directories(outbox() / "deep");
  std::filesystem::create_directories(inbox());
  const std::string zip(3000000, 'Z');
  write_bytes(outbox() / "backup.zip", zip);
  write_bytes(outbox() / "deep" / "b.zip", "deep");
  write_bytes(inbox() / "secret.md", "inbox");
  // Lies in the exchange folder but beside the outbox, so it shows that being somewhere in the
  // exchange folder isn't enough.
  write_bytes(home_ / "exchange" / "loose.md", "loose");
  // The links themselves are in the outbox while their targets are in the inbox. Both a linked
  // file and a file below a linked folder have to be refused.
  std::filesystem::create_symlink(inbox() / "secret.md", outbox() / "link.zip");
  std::filesystem::create_directory_symlink(inbox(), outbox() / "linked");
  // A path may be relative to the exchange folder or absolute. Dots are allowed as long as the
  // result stays in the outbox: "outbox/deep/../backup.zip" is the same file as
  // "outbox/backup.zip".
  for (const auto& [path, bytes] :
       std::vector<std::pair<std::string, std::string>>{
           {"outbox/backup.zip", zip},
           {"outbox/deep/b.zip", "deep"},
           {(outbox() / "backup.zip").string(), zip},
           {"outbox/deep/../backup.zip", zip}}) {
    SCOPED_TRACE(path);
    // A read-only token is enough for a download, unlike for an upload.
    for (const std::string& token : {session_, readonly_}) {
      Answer got = download(path, token);
      ASSERT_EQ(got.status(), 200) << got.error();
      EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(got.header("Content-Disposition"), "attachment");
      EXPECT_EQ(got.header("Content-Length"), std::to_string(bytes.size()));
      // Compares the whole body, which shows that the length in the header belongs to the bytes
      // that would be sent.
      EXPECT_EQ(got.bytes(), bytes);
    }
  }
  // Missing files, folders, links and paths outside the outbox all get the same status and text,
  // so the answer doesn't reveal whether something exists there. The empty path belongs to this
  // group too.
  for (const std::string& path :
       {std::string(""), std::string("outbox/../inbox/secret.md"), std::string("inbox/secret.md"),
        std::string("loose.md"), std::string("outbox/link.zip"), std::string("outbox/linked/secret.md"),
        std::string("outbox/missing.zip"), std::string("outbox"), std::string("outbox/deep"),
        (home_ / "vault" / ".write.lock").string(), std::string("/etc/passwd"),
        std::string("../../../../../../etc/passwd")}) {
    SCOPED_TRACE(path);
    Answer got = download(path);
    EXPECT_EQ(got.status(), 400);
    EXPECT_EQ(got.error(), "Download unavailable");
    // A refusal must not carry an open file, since a response with one is sent as that file's
    // contents.
    EXPECT_FALSE(got.response.file);
  }
}

}  // namespace
}  // namespace tessalin
