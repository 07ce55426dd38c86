#include "tessalin/api/api_internal.hpp"
#include "tessalin/retrieval/retrieval.hpp"

namespace tessalin {

// Each handler passes every argument the call gave under its own name and the operation's default
// for the others, so a tool behaves exactly as the retrieval operation of the same name.
void add_retrieval_tools(API& api, Handlers& handlers) {
  Retrieval& retrieval = *api.retrieval;
  using A = const Json&;

  handlers["search"] = [&retrieval](A a) {
    return retrieval.search(arg(a, "query", ""), arg(a, "limit", 20), arg(a, "cursor"),
                            arg(a, "filters"), arg(a, "sort", "relevance"), arg(a, "fields"));
  };
  handlers["list_records"] = [&retrieval](A a) {
    return retrieval.list_records(arg(a, "limit", 20), arg(a, "cursor"), arg(a, "filters"),
                                  arg(a, "sort", "title"), arg(a, "fields"));
  };
  handlers["read_many"] = [&retrieval](A a) {
    return retrieval.read_many(arg(a, "identifiers"), arg(a, "fields"),
                               arg(a, "include_archived", false));
  };
  handlers["read_section"] = [&retrieval](A a) {
    return retrieval.read_section(arg(a, "identifier"), arg(a, "start_line", 1), arg(a, "end_line"),
                                  arg(a, "section"), arg(a, "max_chars", 12000),
                                  arg(a, "include_archived", false));
  };
  handlers["health"] = [&retrieval](A) { return retrieval.health(); };
  handlers["similar"] = [&retrieval](A a) {
    return retrieval.similar(arg(a, "identifier"), arg(a, "limit", 10));
  };
}

}  // namespace tessalin
