// The ciphertext mirror and the transfers against a central server running in this process: the
// mirror's sync states (two desktops, both recovery operations, a lost state write, an open vault
// never swapped, a refused push) and the transfers (files, folders, links, limits, backup paths).

#include <vector>

#include "tests/desktop/bridge_fixture.hpp"

namespace tessalin {
namespace {

using namespace bridge_testing;

// ---- The mirror ----

TEST_F(Bridge, WithNothingAnywhereIncomingChangesNothingAndTheFirstPushUsesTheEmptyRevision) {
  Mirror mirror(remote(), dir_ / "cache", user_);
  // The folder name is the hash of the server origin, a newline and the user id, so mirrors of
  // different servers or accounts under one cache directory stay apart.
  EXPECT_EQ(mirror.folder, dir_ / "cache" / "secure-cache" /
                               crypto::sha256_hex(origin_ + "\n" + user_.value("id", std::string())));
  struct stat st {};
  ASSERT_EQ(::stat(mirror.folder.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be owner-only access, since the folder
  // holds the ciphertext and its state.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  mirror.incoming();
  EXPECT_FALSE(std::filesystem::exists(mirror.path));
  EXPECT_FALSE(std::filesystem::exists(mirror.state));
  // With no state file the revision is the hash of zero bytes. The push below starts from that
  // value and is accepted because the server has no blob yet.
  EXPECT_EQ(mirror.revision(), crypto::sha256_hex(""));

  write_bytes(mirror.path, ciphertext("first"));
  mirror.out();
  EXPECT_EQ(read_bytes(blob()), ciphertext("first"));
  EXPECT_EQ(mirror.revision(), crypto::sha256_hex(ciphertext("first")));
  // In step: nothing more to push or pull.
  mirror.incoming();
  EXPECT_EQ(read_bytes(mirror.path), ciphertext("first"));
}

TEST_F(Bridge, TwoDesktopsTheSecondPushIsRefusedKeepsItsChangeAndKeepServerBringsBothInStep) {
  Mirror a(remote(), dir_ / "a", user_), b(remote(), dir_ / "b", user_);
  write_bytes(a.path, ciphertext("a1"));
  a.out();
  b.incoming();
  EXPECT_EQ(read_bytes(b.path), ciphertext("a1"));

  // Both desktops start from "a1". Once B has pushed "b2", A has "a1" in its state, "a2" on disk
  // and "b2" on the server: three different hashes, so neither a push nor a pull can go ahead
  // without dropping a change.
  write_bytes(b.path, ciphertext("b2"));
  b.out();
  write_bytes(a.path, ciphertext("a2"));
  // The raw bytes are kept so that the check after both refusals catches any rewrite of the state.
  // Had the state moved on to "b2", the next push would overwrite B's change without a conflict.
  const std::string state_before = read_bytes(a.state);
  EXPECT_EQ(failure_of<RemoteError>([&] { a.out(); }), SERVER_CONFLICT);
  EXPECT_EQ(failure_of<RemoteError>([&] { a.incoming(); }), SERVER_CONFLICT);
  EXPECT_EQ(read_bytes(a.path), ciphertext("a2"));
  EXPECT_EQ(read_bytes(a.state), state_before);

  // The choice resolves the conflict by taking "b2", but the unsynced "a2" is moved aside, not
  // lost. The state then names "b2", so the pulls that follow find both desktops in step.
  a.keep_server();
  EXPECT_EQ(read_bytes(a.path), ciphertext("b2"));
  EXPECT_EQ(read_bytes(a.folder / ".secure-vault.enc.previous"), ciphertext("a2"));
  EXPECT_EQ(a.revision(), crypto::sha256_hex(ciphertext("b2")));
  a.incoming();
  b.incoming();
  EXPECT_EQ(read_bytes(b.path), ciphertext("b2"));
  EXPECT_EQ(read_bytes(blob()), ciphertext("b2"));
}

TEST_F(Bridge, KeepLocalPushesOverTheServersCopyWhichTheServerKeepsAsItsPrevious) {
  Mirror a(remote(), dir_ / "a", user_), b(remote(), dir_ / "b", user_);
  write_bytes(a.path, ciphertext("a1"));
  a.out();
  b.incoming();
  write_bytes(b.path, ciphertext("b2"));
  b.out();
  write_bytes(a.path, ciphertext("a2"));
  EXPECT_EQ(failure_of<RemoteError>([&] { a.out(); }), SERVER_CONFLICT);

  // Unlike a plain push, this goes through although the server moved on to "b2". The replaced copy
  // survives on both sides, under a slightly different file name on the server than in the mirror
  // folder.
  a.keep_local();
  EXPECT_EQ(read_bytes(blob()), ciphertext("a2"));
  EXPECT_EQ(read_bytes(home_ / "vault" / ".secure-vault.previous"), ciphertext("b2"));
  // The server's copy it replaced stays on this desktop too.
  EXPECT_EQ(read_bytes(a.folder / ".secure-vault.enc.previous"), ciphertext("b2"));
  EXPECT_EQ(a.revision(), crypto::sha256_hex(ciphertext("a2")));
  // The other desktop, locked, takes the server's copy and keeps its own aside.
  b.incoming();
  EXPECT_EQ(read_bytes(b.path), ciphertext("a2"));
  EXPECT_EQ(read_bytes(b.folder / ".secure-vault.enc.previous"), ciphertext("b2"));
  EXPECT_EQ(b.revision(), a.revision());
}

TEST_F(Bridge, BothChangedOnlyWhenTheLocalChangeIsUnpushedAndTheServerMovedOn) {
  // Each row combines two independent changes after a common base; only the row with both is a
  // conflict that needs the user's choice.
  struct Case {
    const char* name;
    bool local_change;   // desktop A writes a new local copy and does not push it
    bool server_change;  // desktop B pushes a new copy
    bool expected;
  };
  const std::vector<Case> cases = {
      {"in step", false, false, false},
      {"local change pending", true, false, false},
      {"server changed", false, true, false},
      {"both changed", true, true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    // The round number gives each case fresh mirror folders, while the server's blob carries over
    // from one case to the next.
    Mirror a(remote(), dir_ / ("a" + std::to_string(round)), user_);
    Mirror b(remote(), dir_ / ("b" + std::to_string(round)), user_);
    // A new mirror has no state, so from the second round on it must first pull the blob left by
    // the round before. Without this the push of the new base would be refused as a conflict.
    a.incoming();
    write_bytes(a.path, ciphertext("base " + std::to_string(round)));
    a.out();
    b.incoming();
    if (c.server_change) {
      write_bytes(b.path, ciphertext("b " + std::to_string(round)));
      b.out();
    }
    if (c.local_change) write_bytes(a.path, ciphertext("a " + std::to_string(round)));
    EXPECT_EQ(a.both_changed(remote()), c.expected) << c.name;
  }
}

TEST_F(Bridge, APushWhoseStateWriteWasLostIsFoundInStep) {
  Mirror a(remote(), dir_ / "a", user_);
  write_bytes(a.path, ciphertext("one"));
  a.out();
  write_bytes(a.path, ciphertext("two"));
  a.out();
  // As if the process died after the server took "two" but before the state said so.
  atomic_json(a.state, Json{{"revision", crypto::sha256_hex(ciphertext("one"))}});
  // The state says "one", but the local copy and the server both hold "two". Equal copies are no
  // conflict, so the push only has to bring the state up to date.
  a.out();
  EXPECT_EQ(a.revision(), crypto::sha256_hex(ciphertext("two")));
  std::filesystem::remove(a.state);
  // The same repair works on the pull side with the state file gone. It succeeds even for an open
  // vault, because equal contents mean that no file has to be swapped.
  a.incoming(false);
  EXPECT_EQ(a.revision(), crypto::sha256_hex(ciphertext("two")));
  EXPECT_EQ(read_bytes(a.path), ciphertext("two"));
}

TEST_F(Bridge, AnOpenVaultIsNeverSwappedAndALockedOneIsWithItsOldCopyKept) {
  Mirror a(remote(), dir_ / "a", user_), b(remote(), dir_ / "b", user_);
  write_bytes(a.path, ciphertext("a1"));
  a.out();
  b.incoming();
  write_bytes(b.path, ciphertext("b2"));
  b.out();
  // A has no unpushed change, so this pull would be harmless for a locked vault. The argument says
  // the vault is open, and the refusal carries its own message, distinct from the one for two
  // diverged copies.
  EXPECT_EQ(failure_of<RemoteError>([&] { a.incoming(false); }), UNLOCKED_CONFLICT);
  EXPECT_EQ(read_bytes(a.path), ciphertext("a1"));
  // Same files, same server copy: only the lock state differs, and now the swap happens.
  a.incoming(true);
  EXPECT_EQ(read_bytes(a.path), ciphertext("b2"));
  EXPECT_EQ(read_bytes(a.folder / ".secure-vault.enc.previous"), ciphertext("a1"));
  struct stat st {};
  ASSERT_EQ(::stat((a.folder / ".secure-vault.enc.previous").c_str(), &st), 0);
  // The copy kept aside is still vault ciphertext, so it must be readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Bridge, AServerRefusalOfThePushLeavesTheStateAsItWas) {
  Mirror a(remote(readonly_), dir_ / "a", user_);
  write_bytes(a.path, ciphertext("x"));
  // The server's own message reaches the caller. The state is written only after a push is
  // accepted, so on this first push no state file may appear.
  EXPECT_EQ(failure_of<RemoteError>([&] { a.out(); }), "Read-only token");
  EXPECT_FALSE(std::filesystem::exists(a.state));
  EXPECT_FALSE(std::filesystem::exists(blob()));
}

// ---- Transfers ----

TEST_F(Bridge, UploadsCarryFilesAndFoldersIntoTheInboxAndRefuseLinksEmptyFoldersAndLargeFiles) {
  Transfers transfers(remote(mcp_));
  write_bytes(dir_ / "one.md", "one file");
  const std::string path = transfers.upload((dir_ / "one.md").string(), MAX_ATTACHMENT);
  EXPECT_EQ(read_bytes(path), "one file");
  // The inbox folder is named by the hash of the full local path, so files of the same name from
  // different folders do not collide, and a repeated upload returns to its earlier place.
  EXPECT_EQ(Path(path).parent_path(),
            home_ / "exchange" / "inbox" / crypto::sha256_hex((dir_ / "one.md").string()));

  std::filesystem::create_directories(dir_ / "folder" / "sub" / "deeper");
  write_bytes(dir_ / "folder" / "a.md", "a");
  write_bytes(dir_ / "folder" / "sub" / "b.md", "b");
  // A file of zero bytes still counts as a file and must arrive, unlike a folder that contains no
  // files at all.
  write_bytes(dir_ / "folder" / "sub" / "empty.md", "");
  const std::string root = transfers.upload((dir_ / "folder").string(), MAX_ATTACHMENT);
  EXPECT_EQ(read_bytes(Path(root) / "a.md"), "a");
  EXPECT_EQ(read_bytes(Path(root) / "sub" / "b.md"), "b");
  EXPECT_EQ(read_bytes(Path(root) / "sub" / "empty.md"), "");
  // The same folder again lands in the same place.
  EXPECT_EQ(transfers.upload((dir_ / "folder").string(), MAX_ATTACHMENT), root);

  std::filesystem::create_directories(dir_ / "linked");
  write_bytes(dir_ / "linked" / "a.md", "before the link");
  // The link sorts between "a.md" and "c.md", which shows where the upload stops.
  std::filesystem::create_symlink(dir_ / "one.md", dir_ / "linked" / "b.md");
  write_bytes(dir_ / "linked" / "c.md", "after the link");
  EXPECT_EQ(failure_of<InvalidRequest>(
                [&] { transfers.upload((dir_ / "linked").string(), MAX_ATTACHMENT); }),
            "Symlinks cannot be uploaded");
  const Path linked_root =
      home_ / "exchange" / "inbox" / crypto::sha256_hex((dir_ / "linked").string());
  // Files go up one by one in name order. What was sent before the link stays in the inbox, and
  // nothing after it is sent.
  EXPECT_EQ(read_bytes(linked_root / "a.md"), "before the link");
  EXPECT_FALSE(std::filesystem::exists(linked_root / "c.md"));

  // A subfolder alone is not enough: the tree is searched for files, and finding none is an error.
  std::filesystem::create_directories(dir_ / "nothing" / "inside");
  EXPECT_EQ(failure_of<InvalidRequest>(
                [&] { transfers.upload((dir_ / "nothing").string(), MAX_ATTACHMENT); }),
            "No files to upload");
  // One byte over the limit of 100 passed below.
  write_bytes(dir_ / "big.bin", std::string(101, 'b'));
  EXPECT_EQ(failure_of<InvalidRequest>([&] { transfers.upload((dir_ / "big.bin").string(), 100); }),
            "File exceeds the transfer limit");
  EXPECT_EQ(failure_of<InvalidRequest>(
                [&] { transfers.upload((dir_ / "missing.md").string(), MAX_ATTACHMENT); }),
            "Expected a local file");
}

TEST_F(Bridge, BackupArgumentsAreCheckedBeforeAnythingIsSent) {
  Transfers transfers(remote(mcp_));
  write_bytes(dir_ / "exists.zip", "mine");
  // An export must not overwrite a file the user already has, so the destination is checked first.
  EXPECT_EQ(failure_of<AlreadyExists>([&] {
              transfers.arguments("export_backup", {{"path", (dir_ / "exists.zip").string()}});
            }),
            "Backup destination already exists");
  EXPECT_EQ(failure_of<InvalidRequest>([&] {
              transfers.arguments("export_backup", {{"path", (dir_ / "no" / "b.zip").string()}});
            }),
            "Expected a local directory");
  // For a valid destination the local path is replaced by a name in the server's outbox: 7
  // characters of "outbox/", 64 more and 4 of ".zip", 75 in total.
  Json exported = transfers.arguments("export_backup", {{"path", (dir_ / "b.zip").string()}});
  const std::string server_path = exported["path"].get<std::string>();
  EXPECT_TRUE(server_path.starts_with("outbox/") && server_path.ends_with(".zip") &&
              server_path.size() == 7 + 64 + 4)
      << server_path;
  // The backup named here does not exist: the destination is refused before any upload tries.
  for (const std::string destination : {".", "", "a/..", "..", "a/./"}) {
    SCOPED_TRACE(destination);
    // "a/./" passes the destination check, so the missing archive is what gets reported. The other
    // values get the destination error although the archive is missing too, which proves the order
    // of the checks.
    const std::string expected =
        destination == "a/./" ? "Expected a local file" : "Choose a new restore destination name";
    EXPECT_EQ(failure_of<InvalidRequest>([&] {
                transfers.arguments("restore_backup", {{"path", (dir_ / "none.zip").string()},
                                                       {"destination", destination}});
              }),
              expected);
  }
  // An attachment given inline names no local file, so there is nothing to upload and the
  // arguments come back unchanged.
  const Json inline_attachment = {{"identifier", "x"}, {"data_base64", "aGk="}, {"name", "a.txt"}};
  EXPECT_EQ(transfers.arguments("attachment_add", inline_attachment), inline_attachment);
  // The query looks like an absolute path, yet it must pass through as plain text: a value's look
  // alone does not make it a file to transfer.
  const Json search = {{"query", "/etc/passwd"}};
  EXPECT_EQ(transfers.arguments("search", search), search);
}

}  // namespace
}  // namespace tessalin
