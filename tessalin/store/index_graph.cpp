// The note-link graph: the alias map kept in step with the cache, references resolved again only
// where a key's holders changed, and the snapshot's JSON forms.

#include <algorithm>
#include <string_view>
#include <utility>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/index_internal.hpp"

namespace tessalin {

namespace json = platform::json;

namespace {

// Each distinct key of a list once.
std::vector<const std::string*> distinct(std::vector<const std::string*> keys) {
  // Sorting by the text behind the pointers brings equal keys together, which std::unique needs.
  // The pointers lead into the caller's Loaded, so it must outlive the list.
  std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return *a < *b; });
  keys.erase(std::unique(keys.begin(), keys.end(), [](auto a, auto b) { return *a == *b; }),
             keys.end());
  return keys;
}

// The keys a record's targets look up: each key, and each fallback.
std::vector<const std::string*> looked_up(const Index::Loaded& loaded) {
  // Both the key and the fallback are registered, even while the key has a holder. A target with
  // key "a.md" and fallback "a" must be resolved again when either one gains or loses a holder.
  std::vector<const std::string*> keys;
  for (const auto& target : loaded.targets) {
    keys.push_back(&target.key);
    if (!target.fallback.empty()) keys.push_back(&target.fallback);
  }
  return distinct(std::move(keys));
}

// A key listed twice would put the entry twice in one alias list, and resolve would then take its
// single holder for an ambiguity.
std::vector<const std::string*> held(const Index::Loaded& loaded) {
  std::vector<const std::string*> keys;
  for (const auto& key : loaded.keys) keys.push_back(&key);
  return distinct(std::move(keys));
}

void drop(std::unordered_map<std::string, std::vector<Index::Entry*>>& map, const std::string& key,
          Index::Entry* entry) {
  const auto found = map.find(key);
  if (found == map.end()) return;
  auto& list = found->second;
  list.erase(std::remove(list.begin(), list.end(), entry), list.end());
  // An emptied list is erased with its key, so a key present in the map has at least one entry.
  // resolve relies on this when it calls front().
  if (list.empty()) map.erase(found);
}

}  // namespace

// Needs `id` and `loaded` set. Marking the keys as touched lets derive find the other records
// affected, while `unresolved` covers this record's own targets.
void Index::State::learn(Entry& entry) {
  for (const std::string* key : held(*entry.loaded)) {
    alias[*key].push_back(&entry);
    touched.insert(*key);
  }
  for (const std::string* key : looked_up(*entry.loaded)) readers[*key].push_back(&entry);
  unresolved.insert(*entry.id);
}

// The exact reverse of learn. It reads the keys from `entry.loaded`, so it must run while that is
// still the version learn saw, or stale pointers stay in the maps.
void Index::State::forget(Entry& entry) {
  for (const std::string* key : held(*entry.loaded)) {
    drop(alias, *key, &entry);
    touched.insert(*key);
  }
  for (const std::string* key : looked_up(*entry.loaded)) drop(readers, *key, &entry);
  unresolved.erase(*entry.id);
}

// For an identifier not yet in the cache; replace handles a known one.
void Index::State::add(const std::string& identifier, std::shared_ptr<const Loaded> loaded,
                       const IndexSeen& seen) {
  auto [place, added] = entries.try_emplace(identifier);
  Entry& entry = place->second;
  // Nodes of a std::map do not move, so this pointer and the Entry pointers in `by_order`, `alias`
  // and `readers` hold until the entry is erased.
  entry.id = &place->first;
  entry.seen = seen;
  entry.order = next_order++;
  entry.loaded = std::move(loaded);
  by_order.emplace(entry.order, &entry);
  learn(entry);
  dirty = true;
}

void Index::State::replace(Entry& entry, std::shared_ptr<const Loaded> loaded,
                           const IndexSeen& seen) {
  // The old version's keys are withdrawn before `loaded` is overwritten. `order` is left alone, so
  // a changed record keeps its place in the snapshot.
  forget(entry);
  entry.seen = seen;
  entry.loaded = std::move(loaded);
  learn(entry);
  dirty = true;
}

void Index::State::remove(const std::string& identifier) {
  const auto found = entries.find(identifier);
  if (found == entries.end()) return;
  Entry& entry = found->second;
  forget(entry);
  // Whoever linked to it resolves again through the keys it gave up; a LINK outcome pointing to
  // it is therefore always replaced before the next graph is made.
  by_order.erase(entry.order);
  // Erased last: `entry` refers into this node, and both forget and the erase from `by_order`
  // still read it.
  entries.erase(found);
  dirty = true;
}

// Needs an alias map that already reflects every cache change, which is why derive calls it and
// learn only queues the record.
void Index::State::resolve(Entry& entry) {
  entry.outcomes.clear();
  entry.linked.clear();
  const auto holders = [&](const std::string& key) -> const std::vector<Entry*>* {
    const auto found = alias.find(key);
    return found == alias.end() ? nullptr : &found->second;
  };
  for (const auto& target : entry.loaded->targets) {
    const std::vector<Entry*>* candidates = holders(target.key);
    // The fallback counts only when nobody holds the key. If two records hold "a.md", the target
    // is AMBIGUOUS even if exactly one holds "a".
    if (candidates == nullptr && !target.fallback.empty()) candidates = holders(target.fallback);
    IndexOutcome outcome;
    if (candidates == nullptr) {
      outcome.kind = IndexOutcome::MISSING;
    } else if (candidates->size() > 1) {
      // The record itself counts as a holder, so a key it shares with one other record is
      // ambiguous, not SELF.
      outcome.kind = IndexOutcome::AMBIGUOUS;
    } else if (candidates->front() == &entry) {
      outcome.kind = IndexOutcome::SELF;  // a self-reference is neither edge nor problem
    } else {
      outcome.kind = IndexOutcome::LINK;
      outcome.target = candidates->front();
      entry.linked.push_back(outcome.target);
    }
    // Exactly one outcome is pushed per target, so derive can pair `outcomes[i]` with
    // `targets[i]`.
    entry.outcomes.push_back(outcome);
  }
  std::sort(entry.linked.begin(), entry.linked.end(),
            [](const Entry* a, const Entry* b) { return *a->id < *b->id; });
  // Two targets may reach one record through different aliases; this leaves one edge. Comparing
  // pointers is enough, because each identifier has a single Entry.
  entry.linked.erase(std::unique(entry.linked.begin(), entry.linked.end()), entry.linked.end());
}

std::shared_ptr<const Index::Snapshot> Index::State::derive() {
  // Everything whose resolution may have changed: changed records, and the readers of every key
  // whose holders changed.
  if (unresolved.size() < entries.size()) {
    for (const auto& key : touched) {
      const auto found = readers.find(key);
      if (found == readers.end()) continue;
      for (const Entry* reader : found->second) unresolved.insert(*reader->id);
    }
  }
  // With every record stale, as on the first derive, walking the map saves a lookup per
  // identifier.
  if (unresolved.size() >= entries.size()) {
    for (auto& [identifier, entry] : entries) resolve(entry);
  } else {
    for (const auto& identifier : unresolved) {
      const auto found = entries.find(identifier);
      if (found != entries.end()) resolve(found->second);
    }
  }
  // Cleared only after all resolving is done, so an exception above leaves the work queued for the
  // next call.
  unresolved.clear();
  touched.clear();

  auto graph = std::make_shared<Graph>();
  auto made = std::make_shared<Snapshot>();
  const std::size_t n = entries.size();
  graph->loaded.reserve(n);
  // Identifiers and revisions need no escaping: the store admits [A-Za-z0-9_-] and hex digits.
  std::string versioned = "[";
  // Punctuation takes 10 of the 80 characters per record, leaving 70 for identifier and revision.
  // Longer ones only make the string grow.
  versioned.reserve(n * 80 + 2);
  for (const auto& [order, entry] : by_order) {
    const Loaded& loaded = *entry->loaded;
    // Sharing ownership keeps the graph's raw pointers valid after the cache replaces or removes
    // the record.
    graph->loaded.push_back(entry->loaded);
    if (versioned.size() > 1) versioned += ", ";
    versioned += "[\"";
    versioned += loaded.identifier;
    versioned += "\", \"";
    versioned += loaded.revision;
    versioned += "\"]";
    for (std::size_t i = 0; i < loaded.targets.size(); ++i) {
      const auto kind = entry->outcomes[i].kind;
      if (kind == IndexOutcome::MISSING || kind == IndexOutcome::AMBIGUOUS)
        graph->problems.push_back({&loaded.identifier, &loaded.targets[i].written,
                                   kind == IndexOutcome::MISSING ? "missing" : "ambiguous"});
    }
    // Relation edges are listed apart from link edges, even for a pair that is both.
    for (const auto& relation : loaded.relations) {
      // Relation targets are matched against identifiers, not aliases, and checked afresh on every
      // derive, so they need no entry in `readers`. A target that is not a string becomes a
      // problem.
      const bool live = relation.target.is_string() &&
                        entries.count(relation.target.get_ref<const std::string&>()) != 0;
      (live ? graph->relation_edges : graph->relation_problems)
          .push_back({&loaded.identifier, &relation});
    }
  }
  versioned += ']';
  // Entries in identifier order, each with its targets in identifier order: the link edges sorted.
  for (const auto& [identifier, entry] : entries)
    for (const Entry* target : entry.linked)
      graph->links.push_back({&entry.loaded->identifier, &target->loaded->identifier});

  // The hash covers identifiers and revisions in cache order, for example [["a", "1f"], ["b",
  // "2c"]], so the same records in another order give another version.
  made->version = platform::crypto::sha256_hex(versioned);
  made->vault_id = vault_id;
  made->_graph = std::move(graph);
  // Under the mutex nobody can take another reference to the previous snapshot, so when the
  // index holds the only one, its text's memory can be written again. A text of tens of megabytes
  // in fresh memory costs a page fault per page; written again it costs a copy.
  if (derived && derived.use_count() == 1) {
    made->text_ = std::move(const_cast<Snapshot&>(*derived).text_);
    // Clearing drops the old characters but in practice keeps the capacity; the new snapshot's
    // text() fills it on first use.
    made->text_.clear();
  }
  dirty = false;
  derived = std::move(made);
  return derived;
}

// ---- The snapshot's forms ----

namespace {

// Writes without escaping, so it is for identifiers only; free text goes through json::line.
void append_quoted_identifier(std::string& out, const std::string& identifier) {
  out += '"';
  out += identifier;
  out += '"';
}

void append_link(std::string& out, const Index::Graph::Link& link) {
  out += "{\"source\": ";
  append_quoted_identifier(out, *link.source);
  out += ", \"target\": ";
  append_quoted_identifier(out, *link.target);
  out += '}';
}

void append_relation_edge(std::string& out, const Index::Graph::RelationItem& item) {
  out += "{\"source\": ";
  append_quoted_identifier(out, *item.source);
  out += ", \"target\": ";
  out += json::line(item.relation->target);
  out += ", \"origin\": \"explicit_relation\", \"relation_type\": ";
  out += json::line(item.relation->type);
  out += ", \"relation_id\": ";
  out += json::line(item.relation->id);
  out += '}';
}

void append_problem(std::string& out, const Index::Graph::Problem& problem) {
  out += "{\"source\": ";
  append_quoted_identifier(out, *problem.source);
  out += ", \"target\": ";
  // The reference is the record's own wording and may hold quotes or backslashes, so it is escaped
  // here.
  out += json::line(Json(*problem.written));
  out += ", \"reason\": \"";
  out += problem.reason;
  out += "\"}";
}

void append_relation_problem(std::string& out, const Index::Graph::RelationItem& item) {
  out += "{\"source\": ";
  append_quoted_identifier(out, *item.source);
  out += ", \"target\": ";
  out += json::line(item.relation->target);
  out += ", \"reason\": \"missing\", \"origin\": \"explicit_relation\"}";
}

// Items written one after another into a JSON array text.
template <typename Items, typename Write>
void append_items(std::string& out, bool& first, const Items& items, Write write) {
  // `first` belongs to the caller, so two calls can fill one array: if the first list is empty,
  // the second still starts without a comma.
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    write(out, item);
  }
}

}  // namespace

std::size_t Index::Snapshot::edge_count() const {
  // A pair joined by both a link and a relation counts twice, as it does in edges().
  return _graph->links.size() + _graph->relation_edges.size();
}

std::size_t Index::Snapshot::unresolved_count() const {
  return _graph->problems.size() + _graph->relation_problems.size();
}

const Json& Index::Snapshot::edges() const {
  // Built on first request, once even when threads race. If building throws, the next call tries
  // again. The returned reference lives as long as the snapshot.
  std::call_once(edges_once_, [this] {
    std::string text = "[";
    bool first = true;
    append_items(text, first, _graph->links, append_link);
    append_items(text, first, _graph->relation_edges, append_relation_edge);
    text += ']';
    edges_ = json::parse(text);
  });
  return edges_;
}

const Json& Index::Snapshot::unresolved() const {
  std::call_once(unresolved_once_, [this] {
    std::string text = "[";
    bool first = true;
    // Link problems come before relation problems, the same order text() writes.
    append_items(text, first, _graph->problems, append_problem);
    append_items(text, first, _graph->relation_problems, append_relation_problem);
    text += ']';
    unresolved_ = json::parse(text);
  });
  return unresolved_;
}

std::size_t Index::Snapshot::record_count() const { return _graph->loaded.size(); }

const std::vector<Json>& Index::Snapshot::records() const {
  std::call_once(records_once_, [this] {
    records_.reserve(_graph->loaded.size());
    for (const auto& loaded : _graph->loaded) records_.push_back(json::parse(loaded->text));
  });
  return records_;
}

Json Index::Snapshot::json() const {
  Json whole = Json::object();
  Json& listed = whole["records"] = Json::array();
  // Each record is copied into a new value, so callers may change the result without touching the
  // cached parts.
  for (const auto& record : records()) listed.push_back(record);
  whole["edges"] = edges();
  whole["unresolved"] = unresolved();
  whole["version"] = version;
  whole["vault_id"] = vault_id;
  return whole;
}

const std::string& Index::Snapshot::text() const {
  std::call_once(text_once_, [this] {
    const Graph& graph = *_graph;
    // An estimate to avoid regrowth: a link has 30 characters of punctuation, leaving 140 for two
    // identifiers. Relation items are not counted, so many of them can still make the string grow.
    std::size_t size = 256 + graph.links.size() * 170 + graph.problems.size() * 120;
    for (const auto& loaded : graph.loaded) size += loaded->text.size() + 2;
    text_.reserve(size);
    text_ = "{\"records\": [";
    bool first = true;
    for (const auto& loaded : graph.loaded) {
      if (!first) text_ += ", ";
      first = false;
      text_ += loaded->text;
    }
    text_ += "], \"edges\": [";
    // Reset for each array; otherwise a snapshot with records would begin its edges with a comma.
    first = true;
    append_items(text_, first, graph.links, append_link);
    append_items(text_, first, graph.relation_edges, append_relation_edge);
    text_ += "], \"unresolved\": [";
    first = true;
    append_items(text_, first, graph.problems, append_problem);
    append_items(text_, first, graph.relation_problems, append_relation_problem);
    text_ += "], \"version\": \"";
    text_ += version;
    text_ += "\", \"vault_id\": \"";
    // Version and vault_id go in unescaped, so vault_id must hold no quote, backslash or control
    // character.
    text_ += vault_id;
    text_ += "\"}";
  });
  return text_;
}

}  // namespace tessalin
