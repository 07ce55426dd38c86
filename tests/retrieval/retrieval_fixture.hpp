#pragma once
// The fixture both retrieval test files share: a temporary vault, its store and one Retrieval, and
// records written straight through the store in the ingest layout.

#include <filesystem>
#include <string>

#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin::testing {

inline Json make_record(const std::string& id, const std::string& title,
                        const std::string& body = "Body.", const Json& extra = Json::object()) {
  Json record = {{"id", id},
                 {"kind", "note"},
                 {"title", title},
                 {"source", "test"},
                 {"created_at", "2024-01-01T00:00:00+00:00"},
                 {"certainty", "reported"}};
  for (const auto& [key, value] : extra.items()) record[key] = value;
  record["body"] = body;
  return record;
}

class RetrievalFixture : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir.path()};
  Retrieval retrieval{store};

  Json put(const std::string& id, const std::string& title, const std::string& body = "Body.",
           const Json& extra = Json::object(), const std::string& folder = "records") {
    return store.write_new(folder, make_record(id, title, body, extra));
  }
  std::filesystem::path file(const std::string& name, const std::string& folder = "records") {
    return store.root() / folder / name;
  }
};

}  // namespace tessalin::testing
