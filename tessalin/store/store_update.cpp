/*
 * Changes, proposes and moves records that are stored as one file each, with the digest of a
 * file's text as its revision. Content changes to a record meet in update: organize turns its
 * arguments into metadata for it, and an approved proposal reaches it with the write lock already
 * held. It keeps a snapshot of the old bytes, then swaps in the new file by rename. Archiving and
 * restoring share one move that leaves the bytes alone. A stale revision ends in RevisionConflict,
 * so the caller must read again first.
 */
#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace text = platform::text;

namespace {

constexpr const char* CHANGED_ON_DISK = "This note changed on disk. Your draft has been kept.";
constexpr const char* PROPOSAL_CHANGED = "Proposal changed or already reviewed.";
constexpr const char* MOVE_CHANGED = "Record changed; read it again before moving.";

// The type test comes first because get_ref throws on a value that is not a string.
bool nonblank_text(const Json& value) {
  return value.is_string() && !text::is_blank(value.get_ref<const std::string&>());
}

std::string random_hex_id() { return platform::crypto::hex(platform::crypto::random_bytes(16)); }

// The revision of raw file bytes by the reading rule: the digest of the text with LF line ends.
std::string revision_of_bytes(const std::string& bytes) {
  // Saving a note with CRLF instead of LF line ends leaves its revision unchanged, so that alone
  // is not a conflict.
  return platform::crypto::sha256_hex(text::to_lf(bytes));
}

// Truth as the stored JSON would give it: null, false, zero and empty values are false.
bool truthy(const Json& value) {
  // Each type is tested before its getter. Only arrays and objects reach the last line, where
  // empty means false; the string "0" is not empty and so counts as true.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// Every record of one store folder in identifier order.
Json list_folder(const Store& store, const std::string& folder) {
  std::vector<std::string> names;
  for (auto& name : fs::list_dir(store.root() / folder)) {
    // The length test skips a file named just ".md", and the dot test skips hidden files. "a.md"
    // gives the identifier "a".
    if (name.size() > 3 && name[0] != '.' && name.compare(name.size() - 3, 3, ".md") == 0)
      names.push_back(name.substr(0, name.size() - 3));
  }
  // Sorting happens after the suffix is cut off: "a" comes before "a-b", while "a-b.md" would come
  // before "a.md" because '-' is less than '.'.
  std::sort(names.begin(), names.end());
  Json records = Json::array();
  for (const auto& identifier : names) records.push_back(store.read(identifier, folder));
  return records;
}

// Keeps the order of first appearance. Adding "a" to ["a", "b"] changes nothing.
void append_once(Json& list, const Json& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Moves a record file between two store folders under `.write.lock`; its bytes stay as they are.
Json move(Store& store, const Json& identifier, const Json& revision, const std::string& from,
          const std::string& to) {
  // Held until the function returns, so the revision checked below is still the one being moved
  // for every writer that takes this lock.
  auto guard = store._write_guard();
  Json record = store.read(identifier, from);
  if (from == "records" && truthy(record.value("account_user_id", Json())))
    throw InvalidRequest("Edit your account profile from My profile; it cannot be archived");
  if (record["revision"] != revision) throw RevisionConflict(MOVE_CHANGED);

  const fs::Path source = store.path(from, identifier);
  const fs::Path destination = store.path(to, identifier);
  // A hard link fails when the destination name is taken, where a rename would replace that file.
  // Between link and unlink the record has both names, so an interruption leaves two names rather
  // than none.
  fs::link(source, destination);
  try {
    fs::unlink(source);
  } catch (...) {
    fs::remove_temp(destination);  // the file is still whole at its old name
    throw;
  }
  // The new name is flushed before the removal of the old one, so a crash between the two cannot
  // lose both.
  fs::fsync_dir(destination.parent_path());
  fs::fsync_dir(source.parent_path());
  return store.read(identifier, to);
}

}  // namespace

// A size equal to the limit passes. It is applied to a bare body as an early test and to the
// complete file text, which also holds the metadata.
void check_record_size(std::size_t bytes) {
  if (bytes > MAX_RECORD_FILE)
    throw InvalidRequest("Record exceeds 8,000,000 bytes, the largest that search indexes");
}

// Replaces title and body and overlays the given metadata on the stored members; members not named
// in metadata keep their values. Pass true for _already_locked only while holding the write guard,
// as review_proposal does.
Json Store::update(const Json& identifier, const Json& revision, const Json& title,
                   const Json& body, const Json& metadata, bool _already_locked) {
  if (!revision.is_string() || !nonblank_text(title) || !body.is_string())
    throw InvalidRequest("revision, title and body are required");
  if (!metadata.is_null() && !metadata.is_object()) throw TypeFailure("metadata must be an object");
  // A body that alone is too large is refused before the lock and any read; the whole file is
  // measured once it is built.
  check_record_size(body.get_ref<const std::string&>().size());

  // The optional lets a lock taken here last to the end of the function, while a caller's lock
  // stays the caller's.
  std::optional<FileLock> guard;
  if (!_already_locked) guard.emplace(_write_guard());

  const fs::Path file = path("records", identifier);
  Json current = read(identifier);
  if (current["revision"] != revision) throw RevisionConflict(CHANGED_ON_DISK);
  // The snapshot must hold exactly the bytes that carry this revision; a writer that ignores the
  // lock could have changed the file between the two reads.
  const std::string previous = fs::read_file(file);
  if (revision_of_bytes(previous) != revision) throw RevisionConflict(CHANGED_ON_DISK);

  const fs::Path history = root_ / ".history";
  if (fs::is_symlink(history)) throw InvalidRequest("Unsafe history path");
  fs::make_dirs(history, 0700);
  // Identifier and revision together name the snapshot: record "a" at revision "9f" gives
  // "a-9f.md". One state of a record therefore has one snapshot.
  const fs::Path snapshot =
      history / (identifier.get<std::string>() + "-" + revision.get<std::string>() + ".md");
  if (fs::is_symlink(snapshot)) throw InvalidRequest("Unsafe snapshot path");
  if (!fs::stamp(snapshot)) {
    try {
      // Written before the record is replaced, so the old text is already kept when the swap
      // happens. If a later step fails the snapshot stays, and a retry with the same revision
      // finds it.
      fs::create_exclusive(snapshot, previous, 0600);
    } catch (const AlreadyExists&) {
      // A snapshot is never rewritten; the one there holds these same bytes.
    }
  }

  const std::string new_title = text::trim(title.get_ref<const std::string&>());
  Json aliases = current.value("aliases", Json::array());
  const Json& old_title = current["title"];
  // Compared after trimming, so added outer spaces are no rename. Renaming A to B, back to A and
  // to B again gives the aliases A, then A and B, then still A and B.
  if (old_title != new_title) append_once(aliases, old_title);

  Json record = current;
  // The overlay goes first so that the assignments below win: title, body, aliases, id, created_at
  // and source in metadata have no effect.
  if (metadata.is_object())
    for (const auto& [key, value] : metadata.items()) record[key] = value;
  // The revision is computed from the file's bytes, so it cannot be part of them.
  record.erase("revision");
  record["title"] = new_title;
  record["body"] = body;
  record["updated_at"] = now();
  record["aliases"] = std::move(aliases);
  for (const char* fixed : {"id", "created_at", "source"}) record[fixed] = current[fixed];
  const Json actor = metadata.is_object() && metadata.contains("updated_by")
                         ? metadata["updated_by"]
                         : Json("local");
  record["updated_by"] = _actor(actor);

  // The merged record is checked as a whole, before its new text is built or written.
  _validate_model_metadata(record);

  const std::string text = record_text(record);
  check_record_size(text.size());
  const fs::Path temp = fs::write_temp(file, text);
  try {
    // Writers that take no lock (a person editing by hand) are caught here, just before the swap.
    if (revision_of_bytes(fs::read_file(file)) != revision) throw RevisionConflict(CHANGED_ON_DISK);
    // The rename puts the finished file in place in one step, so a reader sees the old text or the
    // new one, not a part.
    fs::rename(temp, file);
  } catch (...) {
    fs::remove_temp(temp);
    throw;
  }
  fs::fsync_dir(file.parent_path());
  // Reading back gives the caller the new revision, which the next change must name.
  return read(identifier);
}

// A null argument leaves that member as it is. No lock is taken here: if the record changes after
// the read below, update sees the old revision and throws.
Json Store::organize(const Json& identifier, const Json& revision, const Json& tags,
                     const Json& kind, const Json& collection, const Json& properties,
                     const Json& status, const Json& evidence, const Json& relations,
                     const Json& actor, const Json& contact) {
  Json current = read(identifier);
  const std::string updated_by = _actor(actor);
  if (!tags.is_null() &&
      (!tags.is_array() || !std::all_of(tags.begin(), tags.end(), nonblank_text)))
    throw InvalidRequest("tags must be nonempty strings");

  Json metadata = Json::object();
  metadata["updated_by"] = updated_by;
  const std::pair<const char*, const Json*> given[] = {
      {"kind", &kind},         {"properties", &properties}, {"status", &status},
      {"evidence", &evidence}, {"relations", &relations},   {"contact", &contact}};
  for (const auto& [name, value] : given)
    if (!value->is_null()) metadata[name] = *value;
  if (!tags.is_null()) {
    // Tags are trimmed before comparison, so ["a ", "a"] becomes ["a"]. An empty array is not null
    // and clears the tags.
    Json unique = Json::array();
    for (const auto& tag : tags) append_once(unique, text::trim(tag.get_ref<const std::string&>()));
    metadata["tags"] = std::move(unique);
  }
  // Null leaves the collection alone, and the empty string removes the record from it by storing
  // null.
  if (!collection.is_null()) metadata["collection"] = collection == "" ? Json(nullptr) : collection;

  // Metadata holds just the changes, so the check needs them laid over the current record. It runs
  // before the kind is used to look up the schema version.
  Json overlaid = current;
  for (const auto& [key, value] : metadata.items()) overlaid[key] = value;
  _validate_model_metadata(overlaid);

  const Json model = _model();
  metadata["schema_version"] =
      model.at("kinds").at(overlaid["kind"].get<std::string>()).at("version");
  return update(identifier, revision, current["title"], current["body"], metadata);
}

// The record itself is not touched. The revision read here becomes base_revision, and approval
// passes it to update, so a record changed in the meantime refuses the proposal.
Json Store::propose_update(const Json& target_id, const Json& body, const Json& reason,
                           const Json& source, const Json& actor) {
  if (!nonblank_text(body) || !nonblank_text(reason) || !nonblank_text(source))
    throw InvalidRequest("body, reason and source are required");
  // Approving the proposal would write this body into the record.
  check_record_size(body.get_ref<const std::string&>().size());
  Json target = read(target_id);
  const std::string created_by = _actor(actor);

  Json proposal = Json::object();
  proposal["id"] = "proposal-" + random_hex_id();
  proposal["target_id"] = target["id"];
  proposal["base_revision"] = target["revision"];
  proposal["title"] = target["title"];
  proposal["reason"] = reason;
  proposal["source"] = source;
  proposal["created_at"] = now();
  proposal["status"] = "pending";
  proposal["created_by"] = created_by;
  proposal["body"] = body;
  return write_new("proposals", proposal);
}

Json Store::list_proposals() { return list_folder(*this, "proposals"); }

Json Store::review_proposal(const Json& identifier, const Json& revision, const Json& decision,
                            const Json& actor) {
  const std::string reviewed_by = _actor(actor);
  if (decision != "approve" && decision != "reject")
    throw InvalidRequest("Decision must be approve or reject");

  // The review lock is taken before the write lock; code that needs both must keep this order to
  // avoid a deadlock.
  auto review_guard = _file_lock(".review.lock");
  auto write_guard = _write_guard();

  Json proposal = read(identifier, "proposals");
  const Json outcome = decision == "approve" ? "approved" : "rejected";
  // Repeating a decision returns the stored proposal whatever revision is given. The opposite
  // decision falls through to the conflict below, as the status is no longer pending.
  if (proposal.value("status", Json()) == outcome) return proposal;
  if (proposal["revision"] != revision || proposal.value("status", Json()) != "pending")
    throw RevisionConflict(PROPOSAL_CHANGED);

  if (decision == "approve") {
    const Json target_id = proposal.value("target_id", Json());
    Json target = read(target_id);
    // The target names the proposal once its change is in; a review that stopped after that
    // is completed without applying the body a second time.
    const bool applied = target.value("applied_proposal", Json()) == proposal["id"];
    if (!applied) {
      if (proposal.value("proposal_type", Json()) == "merge") {
        Json merge_source = read(proposal.value("merge_source", Json()));
        if (merge_source["revision"] != proposal.value("merge_source_revision", Json()))
          throw RevisionConflict("Merge source changed; create a fresh merge proposal.");
      }
      // Sources ["a"], a target source "b" and a proposal source "a" give ["a", "b"].
      Json sources = Json::array();
      for (const auto& value : target.value("sources", Json::array())) append_once(sources, value);
      append_once(sources, target["source"]);
      append_once(sources, proposal["source"]);
      Json metadata = Json::object();
      metadata["sources"] = std::move(sources);
      metadata["applied_proposal"] = proposal["id"];
      metadata["updated_by"] = reviewed_by;
      // The base revision is passed, not the one just read, so edits made since the proposal are
      // not overwritten. The title stays the target's current one.
      update(target_id, proposal.value("base_revision", Json()), target["title"], proposal["body"],
             metadata, /*_already_locked=*/true);
    }
  }

  // The proposal is marked after the target is written. If this part fails, it stays pending under
  // the same revision and the call can be repeated.
  proposal.erase("revision");
  proposal["status"] = outcome;
  proposal["reviewed_at"] = now();
  proposal["reviewed_by"] = reviewed_by;
  fs::replace_atomic(path("proposals", identifier), record_text(proposal), 0600);
  return read(identifier, "proposals");
}

// The bytes do not change, so the returned revision is the same one and can be given to restore.
Json Store::archive(const Json& identifier, const Json& revision) {
  return move(*this, identifier, revision, "records", "archive");
}

Json Store::restore(const Json& identifier, const Json& revision) {
  return move(*this, identifier, revision, "archive", "records");
}

Json Store::list_archived() { return list_folder(*this, "archive"); }

}  // namespace tessalin
