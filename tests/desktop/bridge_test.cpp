// The bridge's tool executor against a central server running in this process: scope, the
// server's error object, exports and restores, imports and attachments; and the secure path
// through a vault and broker over the mirror, with a canary secret that the server's ciphertext
// never shows in any encoding.

#include "tests/desktop/bridge_fixture.hpp"

namespace tessalin {
namespace {

using namespace bridge_testing;

// ---- The tool executor ----

TEST_F(Bridge, ToolsRunOnTheServerWithinTheTokensScopeAndTheServersErrorsComeBackUnchanged) {
  RemoteTools tools(remote(mcp_), dir_ / "cache");
  Json made = tools.call("ingest", {{"title", "Bridge note"}, {"body", "from the desktop"},
                                    {"source", "test:bridge"}});
  const std::string id = made.value("id", std::string());
  ASSERT_FALSE(id.empty()) << platform::json::line(made);
  EXPECT_TRUE(std::filesystem::exists(home_ / "vault" / "records" / (id + ".md")));
  Json found = tools.call("search", {{"query", "Bridge note"}});
  EXPECT_NE(platform::json::line(found).find(id), std::string::npos);

  try {
    tools.call("read", {{"identifier", "entry-missing"}});
    ADD_FAILURE() << "a missing record was read";
  } catch (const ServerToolError& failed) {
    EXPECT_EQ(failed.error.value("code", std::string()), "not_found");
    EXPECT_EQ(failed.error.value("message", std::string()), failed.what());
    EXPECT_TRUE(failed.error.contains("action"));
  }
  EXPECT_EQ(failure_of<PermissionDenied>([&] { tools.call("no_such_tool", Json::object()); }),
            "Tool outside this token scope");
  RemoteTools reader(remote(readonly_), dir_ / "cache");
  EXPECT_EQ(failure_of<PermissionDenied>([&] {
              reader.call("secure_update", {{"identifier", "x"}});
            }),
            "Tool outside this token scope");
  EXPECT_EQ(failure_of<PermissionDenied>([&] {
              reader.call("ingest", {{"title", "t"}, {"body", "b"}, {"source", "s"}});
            }),
            "Tool outside this token scope");
}

TEST_F(Bridge, ExportsComeBackToLocalPathsAndLocalBackupsImportsAndAttachmentsGoUp) {
  RemoteTools tools(remote(mcp_), dir_ / "cache");
  Json made = tools.call("ingest", {{"title", "Exported"}, {"body", "b"}, {"source", "test:bridge"}});
  const Path zip = dir_ / "backup.zip";
  Json exported = tools.call("export_backup", {{"path", zip.string()}});
  EXPECT_EQ(exported.value("path", std::string()), zip.string());
  const std::string bytes = read_bytes(zip);
  EXPECT_TRUE(bytes.starts_with("PK")) << bytes.substr(0, 8);
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(failure_of<AlreadyExists>([&] { tools.call("export_backup", {{"path", zip.string()}}); }),
            "Backup destination already exists");

  Json restored = tools.call("restore_backup", {{"path", zip.string()}, {"destination", "copy"}});
  const Path restores = home_ / "exchange" / "restores";
  ASSERT_TRUE(std::filesystem::exists(restores / crypto::sha256_hex("copy")))
      << platform::json::line(restored);
  EXPECT_TRUE(std::filesystem::exists(restores / crypto::sha256_hex("copy") / "records" /
                                      (made.value("id", std::string()) + ".md")));

  std::filesystem::create_directories(dir_ / "notes");
  write_bytes(dir_ / "notes" / "first.md", "# First imported\n\nbody one\n");
  write_bytes(dir_ / "notes" / "second.md", "# Second imported\n\nbody two\n");
  Json preview = tools.call("import_preview", {{"path", (dir_ / "notes").string()}});
  ASSERT_TRUE(preview.contains("plan_id")) << platform::json::line(preview);
  Json applied = tools.call("import_apply", {{"plan_id", preview["plan_id"]}});
  Json searched = tools.call("search", {{"query", "Second imported"}});
  EXPECT_NE(platform::json::line(searched).find("Second imported"), std::string::npos)
      << platform::json::line(applied);

  write_bytes(dir_ / "paper.txt", "attached from the desktop");
  Json attached = tools.call("attachment_add", {{"identifier", made["id"]},
                                                {"revision", made["revision"]},
                                                {"path", (dir_ / "paper.txt").string()}});
  EXPECT_NE(platform::json::line(attached).find("att-"), std::string::npos)
      << platform::json::line(attached);
}

// ---- The secure path ----

// Every form a secret could be written in by mistake.
std::vector<std::string> encodings(const std::string& secret) {
  std::vector<std::string> forms = {secret, crypto::hex(secret)};
  for (std::size_t shift = 0; shift < 3; ++shift) {
    // Base64 of the secret behind 0, 1 or 2 other bytes: the middle characters are fixed.
    std::string encoded = crypto::base64_encode(std::string(shift, 'x') + secret);
    forms.push_back(encoded.substr(4, encoded.size() - 8));
    std::string url = crypto::base64url_encode(std::string(shift, 'x') + secret);
    forms.push_back(url.substr(4, url.size() - 8));
  }
  return forms;
}

TEST_F(Bridge, TheSecurePathRunsOnTheDesktopsBrokerAndTheServerHoldsCiphertextOnly) {
  const std::string canary = "canary-" + crypto::hex(crypto::random_bytes(12));
  // The desktop host: the vault and its broker over the mirror, changes pushed inside a
  // transaction as the host does.
  Mirror host(remote(), dir_ / "cache", user_);
  SecureVault vault(host.store());
  std::string token;
  {
    auto guard = host.transaction();
    host.incoming(true);
    token = vault.unlock(PASSPHRASE, true).at("session").get<std::string>();
    Json item = vault.put_item(token, "Mail login", "alice", canary);
    agent_broker(vault).enable(token, Json::array({item.at("id")}), nullptr, false, true, 15);
    host.out();
  }
  const std::string first_blob = read_bytes(blob());

  RemoteTools tools(remote(mcp_), dir_ / "cache");
  Json status = tools.call("secure_agent_status", Json::object());
  EXPECT_EQ(status.value("enabled", false), true) << platform::json::line(status);
  Json items = tools.call("secure_items", Json::object());
  EXPECT_NE(platform::json::line(items).find("Mail login"), std::string::npos);
  EXPECT_EQ(platform::json::line(items).find(canary), std::string::npos);
  Json generated = tools.call("secure_generate", {{"title", "Generated key"}});
  EXPECT_EQ(read_bytes(host.path), read_bytes(blob()));
  EXPECT_NE(read_bytes(blob()), first_blob);
  for (const std::string& form : encodings(canary)) {
    EXPECT_EQ(read_bytes(blob()).find(form), std::string::npos) << form;
    EXPECT_EQ(first_blob.find(form), std::string::npos) << form;
  }

  // A second desktop sees the new item after unlocking its own mirror.
  Mirror other(remote(), dir_ / "other", user_);
  other.incoming(true);
  SecureVault second(other.store());
  const std::string second_token = second.unlock(PASSPHRASE).at("session").get<std::string>();
  EXPECT_NE(platform::json::line(second.list_items(second_token)).find("Generated key"),
            std::string::npos);
  second.lock();

  // A change pushed elsewhere while the bridge's broker has the vault open: refused, nothing
  // swapped underneath.
  write_bytes(other.path, read_bytes(other.path) + " ");
  other.out();
  EXPECT_EQ(failure_of<InvalidRequest>([&] { tools.call("secure_items", Json::object()); }),
            UNLOCKED_CONFLICT);
  vault.lock();
  // Locked, the bridge reports access as not enabled instead of failing.
  Json locked = tools.call("secure_agent_status", Json::object());
  EXPECT_EQ(locked.value("enabled", true), false);
}

}  // namespace
}  // namespace tessalin
