// A second writer process for the store's multi-process tests.
//
//   tsl_store_writer increment <vault> <id> <count>   adds 1 to the integer body <count> times,
//                                                     retrying on revision conflicts; prints the
//                                                     number of conflicts it met
//   tsl_store_writer ingest <vault> <title> <body>    prints the record's id and revision
//   tsl_store_writer churn <vault> <id>               adds 1 to the integer body until killed;
//                                                     prints each value once it is in place
//   tsl_store_writer count <vault> <id> <count>       adds 1 to the integer property "count"
//                                                     <count> times, retrying on revision
//                                                     conflicts; prints the number of conflicts
//   tsl_store_writer crash <vault> <name> <records>   until killed: creates records (titles and
//                                                     bodies made from <name>) while the vault
//                                                     holds fewer than <records>, otherwise
//                                                     replaces the body of one of them; prints
//                                                     each operation before it starts and again
//                                                     once the store has returned:
//                                                       create <title> <body>
//                                                       created <id> <revision> <title> <body>
//                                                       update <id> <revision read> <body>
//                                                       updated <id> <new revision> <body>
//
// Every command opens the vault and then waits for standard input to close, so that a test can
// start several writers and release them together.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/store/store.hpp"

namespace {

using tessalin::Json;
using tessalin::Store;

void wait_for_start() {
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

// One compare-and-set increment; returns the new value, or -1 after a conflict.
long increment_once(Store& store, const std::string& identifier, const std::string& actor) {
  Json record = store.read(identifier);
  const long next = std::stol(record["body"].get<std::string>()) + 1;
  Json metadata = {{"updated_by", actor}};
  try {
    store.update(identifier, record["revision"], record["title"], std::to_string(next), metadata);
  } catch (const tessalin::RevisionConflict&) {
    return -1;
  }
  return next;
}

// One compare-and-set increment of properties.count; false after a conflict.
bool count_once(Store& store, const std::string& identifier, const std::string& actor) {
  Json record = store.read(identifier);
  Json properties = record.value("properties", Json::object());
  properties["count"] = properties.value("count", 0L) + 1;
  Json metadata = {{"properties", properties}, {"updated_by", actor}};
  try {
    store.update(identifier, record["revision"], record["title"], record["body"], metadata);
  } catch (const tessalin::RevisionConflict&) {
    return false;
  }
  return true;
}

// Writes one line to standard output in a single write: a pipe takes up to PIPE_BUF bytes at once,
// so a kill never leaves half a line for the test to read.
void say(const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    done += static_cast<std::size_t>(n);
  }
}

// The identifiers of the record files in records/ (temporaries begin with a dot).
std::vector<std::string> record_ids(const Store& store) {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator(store.root() / "records")) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.' && name.ends_with(".md")) ids.push_back(name.substr(0, name.size() - 3));
  }
  return ids;
}

// The writer is alone on the vault, so a conflict or any other failure ends it with a message.
[[noreturn]] void crash(Store& store, const std::string& name, std::size_t records) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (long n = 0;; ++n) {
    const std::string serial = name + "-" + std::to_string(n);
    const std::vector<std::string> ids = record_ids(store);
    if (ids.size() < records) {
      const std::string title = "crash-" + serial, body = "created-" + serial;
      say("create " + title + " " + body);
      const Json record = store.ingest(title, body, "writer");
      say("created " + record["id"].get<std::string>() + " " +
          record["revision"].get<std::string>() + " " + title + " " + body);
    } else {
      const std::string& id = ids[random() % ids.size()];
      const Json record = store.read(id);
      const std::string body = "updated-" + serial;
      say("update " + id + " " + record["revision"].get<std::string>() + " " + body);
      const Json updated = store.update(id, record["revision"], record["title"], body);
      say("updated " + id + " " + updated["revision"].get<std::string>() + " " + body);
    }
  }
}

int run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "increment" && argc == 5) {
    Store store(argv[2]);
    const std::string actor = "writer-" + std::to_string(::getpid());
    const long count = std::stol(argv[4]);
    wait_for_start();
    long conflicts = 0;
    for (long done = 0; done < count;) {
      if (increment_once(store, argv[3], actor) < 0)
        ++conflicts;
      else
        ++done;
    }
    std::cout << conflicts << std::endl;
    return 0;
  }
  if (command == "count" && argc == 5) {
    Store store(argv[2]);
    const std::string actor = "counter-" + std::to_string(::getpid());
    const long count = std::stol(argv[4]);
    wait_for_start();
    long conflicts = 0;
    for (long done = 0; done < count;) {
      if (count_once(store, argv[3], actor))
        ++done;
      else
        ++conflicts;
    }
    std::cout << conflicts << std::endl;
    return 0;
  }
  if (command == "ingest" && argc == 5) {
    Store store(argv[2]);
    wait_for_start();
    Json record = store.ingest(argv[3], argv[4], "writer");
    std::cout << record["id"].get<std::string>() << " " << record["revision"].get<std::string>()
              << std::endl;
    return 0;
  }
  if (command == "churn" && argc == 4) {
    Store store(argv[2]);
    wait_for_start();
    for (;;) {
      const long value = increment_once(store, argv[3], "churn");
      if (value >= 0) std::cout << value << std::endl;
    }
  }
  if (command == "crash" && argc == 5) {
    Store store(argv[2]);
    const std::size_t records = std::stoul(argv[4]);
    wait_for_start();
    crash(store, argv[3], records);
  }
  std::cerr << "usage: tsl_store_writer increment <vault> <id> <count> | ingest <vault> <title> "
               "<body> | churn <vault> <id> | count <vault> <id> <count> | crash <vault> <name> "
               "<records>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 1;
  }
}
