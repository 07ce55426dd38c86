// The apply of an import plan: each item's record written or updated by compare-and-set, made
// durable in batches, and remembered in the mapping of sources to records (the mapping file and
// its journal).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/files/files_import_internal.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

using namespace import_internal;

namespace {

// The items applied since the mapping file was last written, one line each: {"source": key,
// "entry": mapping entry}. An apply appends the lines of a batch of finished items and syncs them
// once, which costs the same however large the mapping is, and folds the lines into the mapping
// file at its end. Lines left by an apply that stopped are read by every later preview and folded
// by the next apply. A last line without its line feed was being written when the process
// stopped; its item is not remembered, and the next apply finds its record and remembers it then.
class Journal {
 public:
  explicit Journal(Path file) : file_(std::move(file)) {}

  void append(const std::string& lines) {
    if (!fd_) {
      fd_ = fs::open(file_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
      struct stat st {};
      if (::fstat(fd_.get(), &st) != 0) throw_system_error(errno, file_.string());
      size_ = st.st_size;
    }
    try {
      fs::write_all(fd_.get(), lines, file_);
      fs::sync(fd_.get(), file_);
    } catch (...) {
      // The items are reported as failed, so no part of their lines may stay to be read back.
      if (::ftruncate(fd_.get(), size_) != 0) broken_ = true;
      throw;
    }
    size_ += static_cast<off_t>(lines.size());
    written_ = true;
  }

  // True when this apply appended a line.
  bool written() const { return written_; }
  // True when failed lines could not be taken back; the journal must then not be read again
  // before the mapping file holds everything.
  bool broken() const { return broken_; }

 private:
  Path file_;
  fs::Fd fd_;
  off_t size_ = 0;
  bool written_ = false;
  bool broken_ = false;
};

// Writes the whole mapping into the mapping file, then removes the journal it now holds.
void fold(const Path& mapping_file, const Path& journal_file, const Json& mapping) {
  _atomic(mapping_file, mapping);
  fs::unlink(journal_file);
  fs::fsync_dir(journal_file.parent_path());
}

bool valid_plan_identifier(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& id = value.get_ref<const std::string&>();
  return id.size() == 37 && id.starts_with("plan-") &&
         std::all_of(id.begin() + 5, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The mapping entry of an item whose record now has `revision`.
Json mapping_entry(const Json& item, const Json& identifier, const Json& revision) {
  return Json{{"id", identifier},
              {"hash", plan_member(item, "sha256")},
              {"content_hash", plan_member(item, "content_hash")},
              {"revision", revision}};
}

// The result of an item that failed: "conflict" for a revision conflict, "error" otherwise.
void fail(Json& result, const Failure& failure) {
  result["status"] = dynamic_cast<const RevisionConflict*>(&failure) ? "conflict" : "error";
  result["reason"] = failure.message();
}

// An apply's finished items not yet remembered in the mapping, and its new records not yet
// visible. Each new record is written whole, unsynced, to a temporary named after it in records/
// (".tmp-" + identifier + ".part"). A batch then costs three syncs however many items it holds:
// one of the file system, which makes every temporary durable; after the temporaries are linked to
// their record names (never over anything), one of records/; after that, one of the journal lines
// that name the batch's items. So a journal line never names a record a crash could take away,
// and a crash anywhere leaves records the mapping does not name yet, which the next apply
// recognises by their content, and temporaries it removes as it meets their records again.
class ApplyBatch {
 public:
  // Items (or bytes of new records) after which a batch is made durable.
  static constexpr std::size_t ITEMS = 256;
  static constexpr std::size_t BYTES = 8 << 20;

  ApplyBatch(Store& store, Json& mapping, Json& results, Path mapping_file, Path journal_file)
      : store_(store),
        mapping_(mapping),
        results_(results),
        mapping_file_(std::move(mapping_file)),
        journal_(std::move(journal_file)),
        folder_path_(store.root() / "records") {
    mapped_.emplace(mapping_);
  }

  const Json* find(const std::string& source) { return mapped_->find(source); }

  // True when an item of the batch has this source or record identifier: an item that reads or
  // writes either must wait until the batch is durable.
  bool holds(const std::string& key) const { return keys_.count(key) > 0; }

  // An item whose record is already durable (updated in place, or found already made): only its
  // mapping entry waits.
  void finish(std::size_t result, const std::string& source, Json entry) {
    keys_.insert(source);
    if (const Json& id = entry["id"]; id.is_string()) keys_.insert(id.get<std::string>());
    finished_.push_back(Finished{result, source, std::move(entry)});
    if (finished_.size() + created_.size() >= ITEMS) flush();
  }

  // A new record: `fresh` is written to its temporary, or, when its file exists already (a
  // repeated apply after an interruption), taken as it is if it carries this item.
  void create(std::size_t result, const std::string& source, const Json& item, const Json& fresh) {
    const std::string content = record_text(fresh);
    // The row is kept beside the body, so a file within the import limit can still make a
    // record that search could not index.
    check_record_size(content.size());
    const std::string name = store_.path("records", fresh["id"]).filename().string();
    const std::string identifier = fresh["id"].get<std::string>();
    // Refuse a record that could not be read back, before anything is written.
    const Json written = record_from_bytes(content, identifier, "records");
    if (!folder_) folder_ = fs::open_folder(folder_path_);
    const std::string temp = ".tmp-" + identifier + ".part";
    if (fs::stamp(folder_path_ / name)) {
      fs::remove_at(folder_, temp);  // left by an apply that stopped after the link
      finish(result, source, existing(source, item, fresh["id"]));
      return;
    }
    const Path temp_path = folder_path_ / temp;
    fs::Fd file;
    try {
      file = fs::create_file_at(folder_, temp, 0600, temp_path);
    } catch (const AlreadyExists&) {
      // Only an apply makes this name, and applies take turns: it is one that stopped.
      fs::remove_at(folder_, temp);
      file = fs::create_file_at(folder_, temp, 0600, temp_path);
    }
    try {
      fs::write_all(file.get(), content, temp_path);
    } catch (...) {
      file = fs::Fd();
      fs::remove_at(folder_, temp);
      throw;
    }
    keys_.insert(source);
    keys_.insert(identifier);
    created_.push_back(Created{result, source, &item, name, temp, written["revision"]});
    bytes_ += content.size();
    if (finished_.size() + created_.size() >= ITEMS || bytes_ >= BYTES) flush();
  }

  // Makes the batch durable and remembered. Items that fail on the way get their failure as
  // result; the others keep theirs.
  void flush() {
    if (!created_.empty()) _link();
    keys_.clear();
    if (finished_.empty()) return;
    std::vector<Finished> finished = std::move(finished_);
    finished_.clear();
    try {
      if (!journal_.broken()) {
        std::string lines;
        for (const auto& item : finished)
          lines += json::line(Json{{"source", item.source}, {"entry", item.entry}}) + "\n";
        journal_.append(lines);
        for (auto& item : finished) mapped_->set(item.source, std::move(item.entry));
      } else {
        // Rare: lines that could not be taken back stay in the journal, so the whole mapping
        // goes to the mapping file at once.
        const Json before = mapping_;
        for (const auto& item : finished) mapped_->set(item.source, item.entry);
        try {
          _atomic(mapping_file_, mapping_);
        } catch (...) {
          mapped_.reset();
          mapping_ = before;
          mapped_.emplace(mapping_);
          throw;
        }
      }
    } catch (const Failure& failure) {
      for (const auto& item : finished) fail(results_[item.result], failure);
    }
  }

  // True when this apply changed the journal, which must then be folded.
  bool journal_changed() const { return journal_.written() || journal_.broken(); }

 private:
  struct Finished {
    std::size_t result;
    std::string source;
    Json entry;
  };
  struct Created {
    std::size_t result;
    std::string source;
    const Json* item;
    std::string name, temp;
    Json revision;
  };

  // The record already in place under an item's identifier, as the mapping entry to remember.
  Json existing(const std::string& source, const Json& item, const Json& identifier) {
    const Json record = store_.read(identifier);
    if (!carries_item(record, source, item, /*title_trimmed=*/false))
      throw RevisionConflict("Import ID already exists with different data");
    return mapping_entry(item, record["id"], record["revision"]);
  }

  // Makes the batch's temporaries durable and links each to its record name.
  void _link() {
    std::vector<Created> created = std::move(created_);
    created_.clear();
    bytes_ = 0;
    std::vector<Finished> linked;
    try {
      fs::sync_file_system(folder_, folder_path_);
      // New records appear while no writer of the vault is between its read and its write.
      FileLock write_lock = store_._write_guard();
      for (const auto& item : created) {
        const Json identifier = item.name.substr(0, item.name.size() - 3);
        try {
          fs::link_at(folder_, item.temp, item.name, folder_path_ / item.name);
          linked.push_back(Finished{item.result, item.source,
                                    mapping_entry(*item.item, identifier, item.revision)});
        } catch (const AlreadyExists&) {
          // Made meanwhile by another writer: kept, and taken only if it is this item's.
          fs::remove_at(folder_, item.temp);
          try {
            finished_.push_back(
                Finished{item.result, item.source, existing(item.source, *item.item, identifier)});
          } catch (const Failure& failure) {
            fail(results_[item.result], failure);
          }
          continue;
        } catch (const Failure& failure) {
          fail(results_[item.result], failure);
        }
        fs::remove_at(folder_, item.temp);
      }
    } catch (const Failure& failure) {
      for (const auto& item : created) {
        fs::remove_at(folder_, item.temp);
        fail(results_[item.result], failure);
      }
      return;
    }
    try {
      fs::sync(folder_.get(), folder_path_);
    } catch (const Failure& failure) {
      // Linked, but perhaps not durably: not remembered; the next apply recognises them.
      for (const auto& item : linked) fail(results_[item.result], failure);
      return;
    }
    for (auto& item : linked) finished_.push_back(std::move(item));
  }

  Store& store_;
  Json& mapping_;
  Json& results_;
  std::optional<json::ObjectIndex> mapped_;
  Path mapping_file_;
  Journal journal_;
  Path folder_path_;
  fs::Fd folder_;
  std::vector<Finished> finished_;
  std::vector<Created> created_;
  std::set<std::string> keys_;
  std::size_t bytes_ = 0;
};

}  // namespace

namespace import_internal {

Json read_json_file(const Path& path, std::size_t limit) {
  return json::parse(_bytes(_local(path), limit));
}

Json read_mapping(const Path& folder) {
  const Path file = folder / "mapping.json";
  Json mapping = Json::object();
  if (fs::stamp(file)) {
    mapping = read_json_file(file, MAX_STATE_FILE);
    if (!mapping.is_object()) throw InvalidRequest("Invalid import mapping");
  }
  const Path journal = folder / "mapping.journal";
  if (!fs::stamp(journal)) return mapping;
  const std::string text = _bytes(_local(journal), MAX_STATE_FILE);
  json::ObjectIndex mapped(mapping);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    Json line;
    try {
      line = json::parse(std::string_view(text).substr(start, end - start));
    } catch (const InvalidRequest&) {
      throw InvalidRequest("Invalid import mapping");
    }
    const Json* source = member(line, "source");
    const Json* entry = member(line, "entry");
    if (source == nullptr || !source->is_string() || entry == nullptr || !entry->is_object())
      throw InvalidRequest("Invalid import mapping");
    mapped.set(source->get<std::string>(), *entry);
  }
  return mapping;
}

const Json& plan_member(const Json& item, const char* name) {
  const Json* found = member(item, name);
  if (found == nullptr) throw InvalidRequest("Invalid import plan");
  return *found;
}

const std::string& plan_text(const Json& item, const char* name) {
  const Json& value = plan_member(item, name);
  if (!value.is_string()) throw InvalidRequest("Invalid import plan");
  return value.get_ref<const std::string&>();
}

bool carries_item(const Json& record, const std::string& source, const Json& item,
                  bool title_trimmed) {
  const std::string title = plan_text(item, "title");
  return record.value("import_source", Json()) == source &&
         record.value("import_hash", Json()) == plan_member(item, "sha256") &&
         record["title"] == (title_trimmed ? text::trim(title) : title) &&
         record["body"] == text::to_lf(plan_text(item, "body")) &&
         record.value("tags", Json::array()) == plan_member(item, "tags");
}

}  // namespace import_internal

Json Files::import_apply(const Json& plan_id) {
  if (!valid_plan_identifier(plan_id)) throw InvalidRequest("Invalid plan ID");
  const Json plan =
      read_json_file(root / PLANS / (plan_id.get<std::string>() + ".json"), MAX_STATE_FILE);
  const Json* items = member(plan, "items");
  if (items == nullptr || !items->is_array()) throw InvalidRequest("Invalid import plan");

  FileLock lock = _lock(".imports.lock");
  const Path folder = _dir(IMPORTS);
  const Path mapping_file = folder / "mapping.json";
  const Path journal_file = folder / "mapping.journal";
  Json mapping = read_mapping(folder);
  // A journal left by an apply that stopped is folded first: its last line may be cut short, and
  // this apply's lines must not follow it.
  if (fs::stamp(journal_file)) fold(mapping_file, journal_file, mapping);
  Json results = Json::array();
  ApplyBatch batch(store, mapping, results, mapping_file, journal_file);

  for (const auto& item : *items) {
    // Results are kept by position: a batch sets those of its items that fail on the way.
    const std::size_t index = results.size();
    results.push_back(Json::object());
    Json& result = results.back();
    result["id"] = item.is_object() ? item.value("id", Json()) : Json();
    try {
      const std::string& source = plan_text(item, "source");
      const Path file = _local(plan_text(item, "path"));
      const auto stamp = fs::stamp(file);
      if (stamp && static_cast<std::size_t>(stamp->size) > MAX_IMPORT_FILE)
        throw RevisionConflict("Source exceeds limit since preview");
      if (_hash(_bytes(file, MAX_IMPORT_FILE)) != plan_text(item, "sha256"))
        throw RevisionConflict("Source changed since preview; preview again");
      const std::string& action = plan_text(item, "action");
      if (action != "create" && action != "update" && action != "unchanged")
        throw RevisionConflict("Preview reports " + action);

      // An item that meets a source or record of the batch (a plan naming one twice) sees it
      // durable and remembered first.
      if (batch.holds(source) || (result["id"].is_string() && batch.holds(result["id"])))
        batch.flush();
      const Json* entry = batch.find(source);
      if (entry != nullptr && entry->value("id", Json()).is_string() &&
          batch.holds(entry->value("id", Json()))) {
        batch.flush();
        entry = batch.find(source);
      }
      if (entry != nullptr && entry->value("hash", Json()) == plan_member(item, "sha256") &&
          entry->value("content_hash", Json()) == plan_member(item, "content_hash")) {
        const Json record = store.read(entry->value("id", Json()));
        result["id"] = record["id"];
        result["status"] = "unchanged";
        continue;
      }

      Json metadata = Json::object();
      metadata["import_source"] = source;
      metadata["import_hash"] = plan_member(item, "sha256");
      const Json* data = member(item, "import_data");
      metadata["import_data"] = data && !data->is_null() ? *data : Json::object();
      if (const Json* collection = member(item, "collection"); collection && !collection->is_null())
        metadata["collection"] = *collection;

      if (entry != nullptr) {
        const Json identifier = entry->value("id", Json());
        Json current = store.read(identifier);
        const Json& revision = current["revision"];
        Json record;
        if (revision == entry->value("revision", Json()) &&
            revision == plan_member(item, "revision")) {
          metadata["tags"] = plan_member(item, "tags");
          record = store.update(identifier, revision, plan_member(item, "title"),
                                plan_member(item, "body"), metadata);
        } else if (carries_item(current, source, item, /*title_trimmed=*/true)) {
          record = std::move(current);
        } else {
          throw RevisionConflict("Human or another agent edited the imported note");
        }
        result["id"] = record["id"];
        result["status"] = "updated";
        batch.finish(index, source, mapping_entry(item, record["id"], record["revision"]));
      } else {
        Json fresh = Json::object();
        fresh["id"] = plan_member(item, "id");
        fresh["title"] = plan_member(item, "title");
        fresh["body"] = plan_member(item, "body");
        fresh["source"] = "file:" + source;
        fresh["kind"] = "research";
        fresh["certainty"] = "reported";
        fresh["tags"] = plan_member(item, "tags");
        fresh["links"] = Json::array();
        fresh["created_at"] = now();
        for (auto& [key, value] : metadata.items()) fresh[key] = value;
        result["id"] = fresh["id"];
        result["status"] = "created";
        batch.create(index, source, item, fresh);
      }
    } catch (const Failure& failure) {
      fail(result, failure);
    }
  }
  // Every item reported finished is durable, and remembered, before the apply returns.
  batch.flush();

  if (batch.journal_changed()) {
    try {
      fold(mapping_file, journal_file, mapping);
    } catch (const Failure&) {
      // Every finished item is already on disk, in the journal or the mapping file, which the next
      // preview and apply read; the fold only saves them reading the journal.
    }
  }

  Json response = Json::object();
  response["plan_id"] = plan_id;
  response["results"] = std::move(results);
  response["errors"] = plan.value("errors", Json::array());
  response["missing_sources"] = plan.value("missing_sources", Json::array());
  return response;
}

}  // namespace tessalin
