/*
 * Exercises how a store links one record to another and how it proposes and applies the merge of
 * two records. Calls that change a record take its id and the revision last read, and hand back
 * the record with its new revision, which the following call must pass on. Refusals are matched by
 * error kind and message, and the records are then read again and compared whole, so a partial
 * write would show. The merge tests reuse the relation fixture and go one step further: a merge
 * first becomes a pending proposal, and the target changes when that proposal is approved.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::entries;
using testing::keys;
using testing::missing_file;
using testing::TempDir;

// Text expected from relate and unrelate on a stale revision. A stale call that merely repeats an
// existing relation is expected to fail with "Record changed" instead.
constexpr const char* CHANGED_ON_DISK = "This note changed on disk. Your draft has been kept.";

// An empty string passes, because all_of is true for an empty range; the caller has to check the
// length itself.
bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when `id` is the prefix followed by 32 lower-case hex digits.
bool is_random_id(const Json& id, const std::string& prefix) {
  // get_ref throws on a value that is not a string, so returning false here lets the expectation
  // fail normally.
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  // The length is tested first, which keeps compare and substr in range. With "relation-" (9
  // characters) the id must be 41 characters long.
  return text.size() == prefix.size() + 32 && text.compare(0, prefix.size(), prefix) == 0 &&
         is_lower_hex(text.substr(prefix.size()));
}

// Gives each test its own temporary directory and a store on it, so no record carries over from
// one test to the next.
class RelationsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir: members are built in order of declaration and destroyed in reverse, so
  // the directory outlives the store that uses it.
  Store store{dir.path()};

  // Returns what ingest returned, including the id and revision that relate, unrelate and archive
  // need.
  Json add(const std::string& title, const std::string& body = "Body.",
           const std::string& source = "notebook") {
    return store.ingest(title, body, source);
  }
  // Reads from the default "records" folder, so it shows what was really stored. It does not find
  // a record that has been archived.
  Json reread(const Json& record) { return store.read(record["id"]); }
  // Builds the path by hand instead of asking the store; the file need not exist, which suits the
  // expected text of a not-found error.
  std::filesystem::path file(const std::string& folder, const Json& record) {
    return store.root() / folder / (record["id"].get<std::string>() + ".md");
  }
};

TEST_F(RelationsTest, RelateAppendsATypedRelationWithItsProvenance) {
  Json a = add("Alpha");
  Json b = add("Beta");
  // The spaces around the actor are deliberate: "alice" is expected below, both in the relation
  // and as the record's updated_by.
  Json related = store.relate(a["id"], a["revision"], b["id"], "depends_on", "standup", "blocks it",
                              "  alice  ");

  ASSERT_EQ(related["relations"].size(), 1u);
  const Json& relation = related["relations"][0];
  // Vectors are compared, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys(relation), (std::vector<std::string>{"id", "target", "type", "source",
                                                      "description", "created_at", "actor"}));
  EXPECT_TRUE(is_random_id(relation["id"], "relation-")) << relation["id"];
  EXPECT_EQ(relation["target"], b["id"]);
  EXPECT_EQ(relation["type"], "depends_on");
  EXPECT_EQ(relation["source"], "standup");
  EXPECT_EQ(relation["description"], "blocks it");
  EXPECT_TRUE(relation["created_at"].is_string());
  EXPECT_EQ(relation["actor"], "alice");
  EXPECT_EQ(related["updated_by"], "alice");
  // The revision is a hash of the file's text, so adding a relation has to change it.
  EXPECT_NE(related["revision"], a["revision"]);
  EXPECT_EQ(related["body"], a["body"]);
  EXPECT_EQ(related["title"], a["title"]);
  // Comparing the whole record, revision included, proves that the returned value equals what a
  // later read gives.
  EXPECT_EQ(related, reread(a));
  // The relation points one way: the target is untouched.
  EXPECT_EQ(reread(b), b);
}

TEST_F(RelationsTest, RelateDefaultsAndKeepsEarlierRelationsFirst) {
  Json a = add("Alpha");
  Json b = add("Beta");
  Json c = add("Gamma");
  Json first = store.relate(a["id"], a["revision"], b["id"]);
  const Json& relation = first["relations"][0];
  EXPECT_EQ(relation["type"], "related_to");
  EXPECT_EQ(relation["source"], "");
  EXPECT_EQ(relation["description"], "");
  EXPECT_EQ(relation["actor"], "local");

  // The first relate made the revision in a stale, so the one in first is passed on.
  Json second = store.relate(a["id"], first["revision"], c["id"], "knows");
  ASSERT_EQ(second["relations"].size(), 2u);
  // The older relation is compared whole: its id and creation time must survive the second write.
  EXPECT_EQ(second["relations"][0], relation);
  EXPECT_EQ(second["relations"][1]["target"], c["id"]);
  EXPECT_NE(second["relations"][1]["id"], relation["id"]);
}

TEST_F(RelationsTest, TheSameRelationshipIsNotAddedTwice) {
  Json a = add("Alpha");
  Json b = add("Beta");
  Json first = store.relate(a["id"], a["revision"], b["id"], "part_of", "s", "d");

  // Only the actor differs from the first call. Target, type, source and description decide
  // sameness, so the record comes back with its old revision and "someone" appears nowhere in it.
  Json again = store.relate(a["id"], first["revision"], b["id"], "part_of", "s", "d", "someone");
  EXPECT_EQ(again, first);
  EXPECT_EQ(reread(a), first);

  // Nothing would be written, but a stale revision still tells the caller it missed a change.
  EXPECT_THROW_KIND(store.relate(a["id"], a["revision"], b["id"], "part_of", "s", "d"),
                    RevisionConflict, "Record changed");
  EXPECT_EQ(reread(a), first);
}

// Starts from one relation and changes a single part per case, so a comparison that left out any
// of the four parts would miss an addition.
TEST_F(RelationsTest, RelationshipsDifferingInAnyPartAreDistinct) {
  Json a = add("Alpha");
  Json b = add("Beta");
  Json c = add("Gamma");
  Json current = store.relate(a["id"], a["revision"], b["id"], "part_of", "s", "d");

  struct Case {
    Json target;
    std::string type, source, description;
  };
  const std::vector<Case> cases = {
      {c["id"], "part_of", "s", "d"},
      {b["id"], "related_to", "s", "d"},
      {b["id"], "part_of", "other", "d"},
      {b["id"], "part_of", "s", "other"},
  };
  std::size_t expected = 1;
  // This c hides the record c from here on; the first case has already copied that record's id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.source + "/" + c.description);
    // Assigning to current hands the new revision to the next case; with the old one the call
    // would be stale.
    current = store.relate(a["id"], current["revision"], c.target, c.type, c.source, c.description);
    // The count grows from 1 to 2, 3, 4 and 5, one per case. The macro evaluates its argument
    // once, so the increment is not repeated.
    EXPECT_EQ(current["relations"].size(), ++expected);
  }
}

TEST_F(RelationsTest, AMissingSourceOrDescriptionCountsAsEmpty) {
  Json b = add("Beta");
  // A relation as someone might write it by hand, without source, description, time or actor.
  Json stored = Json::array({{{"id", "hand-made"}, {"type", "related_to"}, {"target", b["id"]}}});
  // The relations are the last positional argument, so the ones before it have to be spelled out.
  Json a = store.ingest("Alpha", "Body.", "notebook", "research", nullptr, nullptr, "reported",
                        nullptr, nullptr, "active", nullptr, stored);

  // The defaults for source and description are empty strings, which match the absent keys, so
  // nothing is added.
  Json again = store.relate(a["id"], a["revision"], b["id"]);
  EXPECT_EQ(again, a);
  // The absent keys must not be filled in on the stored relation either.
  EXPECT_EQ(reread(a)["relations"], stored);
}

TEST_F(RelationsTest, RefusedRelationsLeaveTheRecordUnchanged) {
  Json a = add("Alpha");
  Json b = add("Beta");
  const std::string gone = "entry-gone";

  struct Case {
    std::string name;
    // Each refusal is wrapped in a function so that the loop below can run it and check the record
    // straight afterwards. The lambdas capture by reference, so the records must outlive the list.
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"unknown type",
       [&] {
         EXPECT_THROW_KIND(store.relate(a["id"], a["revision"], b["id"], "loves"), InvalidRequest,
                           "Unknown relationship type");
       }},
      {"itself",
       [&] {
         EXPECT_THROW_KIND(store.relate(a["id"], a["revision"], a["id"]), InvalidRequest,
                           "Relationship target must be another record");
       }},
      {"source not text",
       [&] {
         EXPECT_THROW_KIND(store.relate(a["id"], a["revision"], b["id"], "related_to", 5),
                           InvalidRequest, "Relationship metadata must be text");
       }},
      {"description not text",
       [&] {
         EXPECT_THROW_KIND(
             store.relate(a["id"], a["revision"], b["id"], "related_to", "", Json::array()),
             InvalidRequest, "Relationship metadata must be text");
       }},
      {"missing target",
       [&] {
         // The target is looked for in "records", and that path is part of the message.
         EXPECT_THROW_KIND(store.relate(a["id"], a["revision"], gone), NotFound,
                           missing_file(store.root() / "records" / (gone + ".md")));
       }},
      {"bad target identifier",
       [&] {
         // Refused by the identifier rule, not as a missing file: the text must not be used as a
         // path out of the folder.
         EXPECT_THROW_KIND(store.relate(a["id"], a["revision"], "../x"), InvalidRequest,
                           "Invalid ID");
       }},
      {"blank actor",
       [&] {
         // An actor made of spaces is empty once trimmed.
         EXPECT_THROW_KIND(
             store.relate(a["id"], a["revision"], b["id"], "related_to", "", "", "  "),
             InvalidRequest, "actor must be nonempty text, at most 200 characters");
       }},
      {"stale revision",
       [&] {
         EXPECT_THROW_KIND(store.relate(a["id"], std::string(64, '0'), b["id"]), RevisionConflict,
                           CHANGED_ON_DISK);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    // Checked inside the loop so that the trace names the case that changed the record.
    EXPECT_EQ(reread(a), a);
  }
  // Neither adding the two records nor the eight refused calls may create this folder.
  EXPECT_FALSE(std::filesystem::exists(store.root() / ".history"));
}

TEST_F(RelationsTest, ArchivedTargets) {
  Json a = add("Alpha");
  Json b = add("Beta");
  Json c = add("Gamma");
  Json related = store.relate(a["id"], a["revision"], b["id"]);

  // A relation made while the target was live stays valid after the target is archived: the record
  // can still be changed, which checks every relation it holds.
  store.archive(b["id"], b["revision"]);
  // The revision from before the archiving still works, since archiving b does not touch a.
  Json more = store.relate(a["id"], related["revision"], c["id"]);
  EXPECT_EQ(more["relations"][0], related["relations"][0]);

  // A new relation needs a live target.
  Json d = add("Delta");
  // Live means present in "records": the error names the path there although b still exists in the
  // archive.
  EXPECT_THROW_KIND(store.relate(d["id"], d["revision"], b["id"]), NotFound,
                    missing_file(file("records", b)));
  EXPECT_EQ(reread(d), d);
}

TEST_F(RelationsTest, UnrelateRemovesOnlyThatRelation) {
  Json a = add("Alpha");
  Json b = add("Beta");
  Json c = add("Gamma");
  Json d = add("Delta");
  Json current = store.relate(a["id"], a["revision"], b["id"]);
  current = store.relate(a["id"], current["revision"], c["id"]);
  current = store.relate(a["id"], current["revision"], d["id"]);
  const Json relations = current["relations"];

  // Takes out the middle of three relations, so the neighbours on both sides must stay, in their
  // old order.
  Json after = store.unrelate(a["id"], current["revision"], relations[1]["id"], " bob ");
  EXPECT_EQ(after["relations"], Json::array({relations[0], relations[2]}));
  EXPECT_EQ(after["updated_by"], "bob");
  EXPECT_EQ(after, reread(a));

  after = store.unrelate(a["id"], after["revision"], relations[0]["id"]);
  after = store.unrelate(a["id"], after["revision"], relations[2]["id"]);
  // Removing the last relation leaves an empty list, not a missing key.
  EXPECT_EQ(after["relations"], Json::array());
}

TEST_F(RelationsTest, UnrelateRefusals) {
  Json a = add("Alpha");
  Json b = add("Beta");
  Json related = store.relate(a["id"], a["revision"], b["id"]);
  const Json relation_id = related["relations"][0]["id"];

  // The revision is current, so the unknown id is the one reason for refusal.
  EXPECT_THROW_KIND(store.unrelate(a["id"], related["revision"], "relation-unknown"),
                    InvalidRequest, "Relationship not found");
  // A record without any relations has none to remove either.
  EXPECT_THROW_KIND(store.unrelate(b["id"], b["revision"], relation_id), InvalidRequest,
                    "Relationship not found");
  // Here the relation does exist, and the stale revision alone causes the refusal.
  EXPECT_THROW_KIND(store.unrelate(a["id"], a["revision"], relation_id), RevisionConflict,
                    CHANGED_ON_DISK);
  EXPECT_THROW_KIND(store.unrelate(a["id"], related["revision"], relation_id, ""), InvalidRequest,
                    "actor must be nonempty text, at most 200 characters");
  EXPECT_EQ(reread(a), related);
}

// Adds a source and a target record that differ in title, body and origin, so a test can tell
// which of the two a merged value came from.
class MergeTest : public RelationsTest {
 protected:
  // Runs after the fixture is constructed, so the store is ready for add.
  void SetUp() override {
    source = add("Old notes", "Source text.\nSecond line.", "interview");
    target = add("Main notes", "Target text.", "book");
  }
  // Passes the revisions held in the members, not those on disk. Once a test has changed a record,
  // it must call merge_records itself with the new revision.
  Json merge(const Json& reason = "Same topic", const Json& actor = "local") {
    return store.merge_records(source["id"], target["id"], source["revision"], target["revision"],
                               reason, actor);
  }
  Json source, target;
};

TEST_F(MergeTest, ProposalCarriesBothRecordsAndTheConsolidatedBody) {
  Json proposal = merge("  Same topic  ", " carol ");

  // The exact key order is part of the expectation, with the body and the revision at the end.
  EXPECT_EQ(keys(proposal), (std::vector<std::string>{
                                "id", "target_id", "base_revision", "title", "reason", "source",
                                "created_at", "status", "proposal_type", "merge_source",
                                "merge_source_revision", "created_by", "body", "revision"}));
  EXPECT_TRUE(is_random_id(proposal["id"], "proposal-")) << proposal["id"];
  EXPECT_EQ(proposal["target_id"], target["id"]);
  EXPECT_EQ(proposal["base_revision"], target["revision"]);
  EXPECT_EQ(proposal["title"], "Main notes");
  EXPECT_EQ(proposal["reason"], "Same topic");
  // The origin is taken from the record being merged in, while the title above is the target's.
  EXPECT_EQ(proposal["source"], "interview");
  EXPECT_EQ(proposal["status"], "pending");
  EXPECT_EQ(proposal["proposal_type"], "merge");
  EXPECT_EQ(proposal["merge_source"], source["id"]);
  EXPECT_EQ(proposal["merge_source_revision"], source["revision"]);
  EXPECT_EQ(proposal["created_by"], "carol");
  // Target text first, then a heading that links to the source by id and title, then the source
  // text, with a blank line between the parts.
  EXPECT_EQ(proposal["body"], "Target text.\n\n## Consolidated from [[" +
                                  source["id"].get<std::string>() +
                                  "|Old notes]]\n\nSource text.\nSecond line.");
  EXPECT_EQ(proposal, store.read(proposal["id"], "proposals"));

  // Proposing changes neither record.
  EXPECT_EQ(reread(source), source);
  EXPECT_EQ(reread(target), target);
}

TEST_F(MergeTest, AnEqualPendingProposalIsReturnedAgain) {
  Json first = merge();
  // The reason and actor are not part of what makes two merges the same.
  Json second = merge("Another reason", "dave");
  // Equal as a whole, so the first reason and creator stay and "dave" is not recorded.
  EXPECT_EQ(second, first);
  EXPECT_EQ(entries(store.root() / "proposals"),
            std::vector<std::string>{first["id"].get<std::string>() + ".md"});

  // A reviewed proposal is not pending any more, so the same merge proposes afresh.
  Json rejected = store.review_proposal(first["id"], first["revision"], "reject");
  EXPECT_EQ(rejected["status"], "rejected");
  Json third = merge();
  EXPECT_NE(third["id"], first["id"]);
  EXPECT_EQ(third["status"], "pending");
  // The rejected proposal stays in the folder beside the new one.
  EXPECT_EQ(entries(store.root() / "proposals").size(), 2u);
}

TEST_F(MergeTest, OtherProposalsAreNotTakenForTheMerge) {
  // A plain proposal for the target and a merge in the other direction are not this merge.
  store.propose_update(target["id"], "Replacement.", "why", "somewhere");
  // Swaps both the ids and the revisions, so this is a valid merge of its own.
  Json reversed = store.merge_records(target["id"], source["id"], target["revision"],
                                      source["revision"], "Same topic");
  Json proposal = merge();
  EXPECT_NE(proposal["id"], reversed["id"]);
  EXPECT_EQ(proposal["merge_source"], source["id"]);
  // The plain update, the reversed merge and this merge each have their own file.
  EXPECT_EQ(entries(store.root() / "proposals").size(), 3u);
}

TEST_F(MergeTest, Refusals) {
  // Has the length of a real revision, so it is refused for not matching.
  const Json stale = std::string(64, 'f');
  const std::string gone = "entry-gone";
  struct Case {
    std::string name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"same record",
       [&] {
         // Id and revision are both valid, which leaves the repeated record as the cause.
         EXPECT_THROW_KIND(store.merge_records(target["id"], target["id"], target["revision"],
                                               target["revision"], "Same topic"),
                           InvalidRequest, "Two distinct records and a reason are required");
       }},
      {"blank reason",
       [&] {
         EXPECT_THROW_KIND(merge(" \t\n"), InvalidRequest,
                           "Two distinct records and a reason are required");
       }},
      {"empty reason",
       [&] {
         EXPECT_THROW_KIND(merge(""), InvalidRequest,
                           "Two distinct records and a reason are required");
       }},
      {"reason not text",
       [&] {
         EXPECT_THROW_KIND(merge(nullptr), InvalidRequest,
                           "Two distinct records and a reason are required");
       }},
      {"stale source",
       [&] {
         EXPECT_THROW_KIND(store.merge_records(source["id"], target["id"], stale,
                                               target["revision"], "Same topic"),
                           RevisionConflict, "Record changed; read both records again");
       }},
      {"stale target",
       [&] {
         EXPECT_THROW_KIND(store.merge_records(source["id"], target["id"], source["revision"],
                                               stale, "Same topic"),
                           RevisionConflict, "Record changed; read both records again");
       }},
      {"missing source",
       [&] {
         EXPECT_THROW_KIND(store.merge_records(gone, target["id"], source["revision"],
                                               target["revision"], "Same topic"),
                           NotFound, missing_file(store.root() / "records" / (gone + ".md")));
       }},
      {"bad actor",
       [&] {
         // One character over the limit of 200.
         EXPECT_THROW_KIND(merge("Same topic", std::string(201, 'x')), InvalidRequest,
                           "actor must be nonempty text, at most 200 characters");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    // A refused merge must not leave a proposal file behind.
    EXPECT_TRUE(entries(store.root() / "proposals").empty());
  }
  EXPECT_EQ(reread(source), source);
  EXPECT_EQ(reread(target), target);
}

TEST_F(MergeTest, AnArchivedRecordCannotBeMerged) {
  store.archive(source["id"], source["revision"]);
  // The revision is unchanged, but merging looks for the source in "records", and archiving has
  // moved it out.
  EXPECT_THROW_KIND(merge(), NotFound, missing_file(file("records", source)));
  EXPECT_TRUE(entries(store.root() / "proposals").empty());
}

TEST_F(MergeTest, ApprovalConsolidatesIntoTheTargetAndKeepsTheSource) {
  Json proposal = merge();
  Json approved = store.review_proposal(proposal["id"], proposal["revision"], "approve", "erin");
  EXPECT_EQ(approved["status"], "approved");

  Json merged = reread(target);
  // Approval puts the proposal's body into the target as it stands.
  EXPECT_EQ(merged["body"], proposal["body"]);
  EXPECT_EQ(merged["title"], "Main notes");
  // The target's own source comes first, followed by that of the merged record.
  EXPECT_EQ(merged["sources"], Json::array({"book", "interview"}));
  EXPECT_EQ(merged["applied_proposal"], proposal["id"]);
  EXPECT_EQ(reread(source), source);
}

TEST_F(MergeTest, ApprovalRefusesAChangedSource) {
  Json proposal = merge();
  // Gives the source a new revision, which no longer equals the merge_source_revision kept in the
  // proposal.
  Json changed = store.update(source["id"], source["revision"], "Old notes", "Edited.");
  EXPECT_THROW_KIND(store.review_proposal(proposal["id"], proposal["revision"], "approve"),
                    RevisionConflict, "Merge source changed; create a fresh merge proposal.");
  EXPECT_EQ(reread(target), target);
  // The failed approval leaves the proposal pending, so it can still be found by the next merge.
  EXPECT_EQ(store.read(proposal["id"], "proposals"), proposal);

  // With both current revisions the merge can be proposed again.
  Json fresh = store.merge_records(source["id"], target["id"], changed["revision"],
                                   target["revision"], "Same topic");
  // The old proposal is still pending for the same pair and target revision, yet it is not
  // returned: the source revision is part of what makes two merges the same.
  EXPECT_NE(fresh["id"], proposal["id"]);
  EXPECT_EQ(fresh["merge_source_revision"], changed["revision"]);
}

}  // namespace
}  // namespace tessalin
