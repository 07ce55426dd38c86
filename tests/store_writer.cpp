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
//
// Every command opens the vault and then waits for standard input to close, so that a test can
// start several writers and release them together.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tessalin/errors.hpp"
#include "tessalin/store.hpp"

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
  std::cerr << "usage: tsl_store_writer increment <vault> <id> <count> | ingest <vault> <title> "
               "<body> | churn <vault> <id> | count <vault> <id> <count>\n";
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
