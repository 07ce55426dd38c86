// Typed relations between records and merge proposals.
//
// Relations live in the `relations` array of the record they start from, so adding or removing one
// is a metadata change through organize, checked against the record's revision there. A merge is
// never carried out here: it only becomes a proposal that the review approves or rejects.

#include <string>
#include <string_view>
#include <utility>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

std::string random_id(std::string_view prefix) {
  return std::string(prefix) + platform::crypto::hex(platform::crypto::random_bytes(16));
}

// A relation's source or description; a missing one counts as empty.
Json provenance(const Json& relation, const char* member) {
  auto found = relation.find(member);
  return found == relation.end() ? Json("") : *found;
}

bool same_relation(const Json& relation, const Json& target, const Json& type, const Json& source,
                   const Json& description) {
  if (!relation.is_object()) return false;
  auto stored_target = relation.find("target");
  auto stored_type = relation.find("type");
  return stored_target != relation.end() && *stored_target == target &&
         stored_type != relation.end() && *stored_type == type &&
         provenance(relation, "source") == source &&
         provenance(relation, "description") == description;
}

// The record's relations; a missing member is none. A malformed one is left for the model check.
Json relations_of(const Json& record) {
  auto found = record.find("relations");
  return found == record.end() ? Json::array() : *found;
}

bool is_pending_merge(const Json& proposal, const Json& source_id, const Json& target_id,
                      const Json& source_revision, const Json& target_revision) {
  auto member = [&](const char* name) {
    auto found = proposal.find(name);
    return found == proposal.end() ? Json() : *found;
  };
  return member("proposal_type") == "merge" && member("status") == "pending" &&
         member("merge_source") == source_id && member("target_id") == target_id &&
         member("base_revision") == target_revision &&
         member("merge_source_revision") == source_revision;
}

}  // namespace

Json Store::relate(const Json& identifier, const Json& revision, const Json& target_id,
                   const Json& relation_type, const Json& source, const Json& description,
                   const Json& actor) {
  const std::string who = _actor(actor);
  Json record = read(identifier);
  // Only a live record can be a new target; relations made before the target was archived stay.
  read(target_id);

  Json relations = relations_of(record);
  if (relations.is_array()) {
    for (const auto& relation : relations) {
      if (!same_relation(relation, target_id, relation_type, source, description)) continue;
      if (record["revision"] != revision) throw RevisionConflict("Record changed");
      return record;
    }
  }

  Json relation = Json::object();
  relation["id"] = random_id("relation-");
  relation["target"] = target_id;
  relation["type"] = relation_type;
  relation["source"] = source;
  relation["description"] = description;
  relation["created_at"] = now();
  relation["actor"] = who;
  if (!relations.is_array()) relations = Json::array();
  relations.push_back(std::move(relation));
  return organize(identifier, revision, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  relations, who);
}

Json Store::unrelate(const Json& identifier, const Json& revision, const Json& relation_id,
                     const Json& actor) {
  Json record = read(identifier);
  Json relations = relations_of(record);
  Json kept = Json::array();
  bool found = false;
  if (relations.is_array()) {
    for (const auto& relation : relations) {
      if (relation.is_object() && relation.contains("id") && relation["id"] == relation_id) {
        found = true;
        continue;
      }
      kept.push_back(relation);
    }
  }
  if (!found) throw InvalidRequest("Relationship not found");
  return organize(identifier, revision, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kept,
                  actor);
}

Json Store::merge_records(const Json& source_id, const Json& target_id, const Json& source_revision,
                          const Json& target_revision, const Json& reason, const Json& actor) {
  if (source_id == target_id || !reason.is_string() ||
      platform::text::is_blank(reason.get_ref<const std::string&>()))
    throw InvalidRequest("Two distinct records and a reason are required");

  Json source = read(source_id);
  Json target = read(target_id);
  if (source["revision"] != source_revision || target["revision"] != target_revision)
    throw RevisionConflict("Record changed; read both records again");

  // An equal pending proposal is answered again rather than duplicated, so a retried call is
  // harmless.
  for (auto& proposal : list_proposals()) {
    if (is_pending_merge(proposal, source_id, target_id, source_revision, target_revision))
      return proposal;
  }

  const std::string who = _actor(actor);
  const auto& source_title = source["title"].get_ref<const std::string&>();
  Json proposal = Json::object();
  proposal["id"] = random_id("proposal-");
  proposal["target_id"] = target_id;
  proposal["base_revision"] = target["revision"];
  proposal["title"] = target["title"];
  proposal["reason"] = platform::text::trim(reason.get_ref<const std::string&>());
  proposal["source"] = source["source"];
  proposal["created_at"] = now();
  proposal["status"] = "pending";
  proposal["proposal_type"] = "merge";
  proposal["merge_source"] = source_id;
  proposal["merge_source_revision"] = source["revision"];
  proposal["created_by"] = who;
  // The heading's wiki link lets the note-link index lead from the merged text back to its source.
  proposal["body"] = target["body"].get<std::string>() + "\n\n## Consolidated from [[" +
                     source_id.get<std::string>() + "|" + source_title + "]]\n\n" +
                     source["body"].get<std::string>();
  return write_new("proposals", proposal);
}

}  // namespace tessalin
