/*
 * Registers the handlers that turn tool calls into operations on the store held by the API. The
 * handlers keep a reference to that store and no data of their own, so the store must outlive the
 * handler map. arg looks each argument up by name, and the handler then passes it on by position.
 * The fallback given to arg decides what the store sees for an absent argument: null, an empty
 * text or a fixed word such as local.
 */
#include "tessalin/api/api_internal.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

// Each handler passes every argument the call gave under its own name and the operation's default
// for the others, so a tool behaves exactly as the store operation of the same name.
void add_store_tools(API& api, Handlers& handlers) {
  // Capturing this reference binds the handlers to the store itself, not to the local name, so
  // they stay usable after this function returns.
  Store& store = api.store;
  using A = const Json&;

  handlers["read"] = [&store](A a) { return store.read(arg(a, "identifier")); };
  handlers["ingest"] = [&store](A a) {
    return store.ingest(arg(a, "title"), arg(a, "body"), arg(a, "source"),
                        arg(a, "kind", "research"), arg(a, "tags"), arg(a, "links"),
                        arg(a, "certainty", "reported"), arg(a, "collection"), arg(a, "properties"),
                        arg(a, "status", "active"), arg(a, "evidence"), arg(a, "relations"),
                        arg(a, "actor", "local"), arg(a, "contact"));
  };
  handlers["propose_update"] = [&store](A a) {
    return store.propose_update(arg(a, "target_id"), arg(a, "body"), arg(a, "reason"),
                                arg(a, "source"), arg(a, "actor", "local"));
  };
  handlers["review_proposal"] = [&store](A a) {
    return store.review_proposal(arg(a, "identifier"), arg(a, "revision"), arg(a, "decision"),
                                 arg(a, "actor", "local"));
  };
  handlers["list_proposals"] = [&store](A) { return store.list_proposals(); };
  // Absent fields other than actor arrive as null, which keeps "not given" distinct from an empty
  // list or text that the call did send.
  handlers["organize"] = [&store](A a) {
    return store.organize(arg(a, "identifier"), arg(a, "revision"), arg(a, "tags"), arg(a, "kind"),
                          arg(a, "collection"), arg(a, "properties"), arg(a, "status"),
                          arg(a, "evidence"), arg(a, "relations"), arg(a, "actor", "local"),
                          arg(a, "contact"));
  };
  handlers["archive"] = [&store](A a) {
    return store.archive(arg(a, "identifier"), arg(a, "revision"));
  };
  handlers["restore"] = [&store](A a) {
    return store.restore(arg(a, "identifier"), arg(a, "revision"));
  };
  handlers["list_archived"] = [&store](A) { return store.list_archived(); };
  handlers["schema_get"] = [&store](A) { return store.schema_get(); };
  handlers["schema_define"] = [&store](A a) {
    return store.schema_define(arg(a, "kind"), arg(a, "fields"), arg(a, "revision"),
                               arg(a, "actor", "local"));
  };
  handlers["collections_list"] = [&store](A) { return store.collections_list(); };
  handlers["collection_create"] = [&store](A a) {
    return store.collection_create(arg(a, "name"), arg(a, "description", ""),
                                   arg(a, "actor", "local"));
  };
  handlers["relation_type_define"] = [&store](A a) {
    return store.relation_type_define(arg(a, "name"), arg(a, "revision"));
  };
  // An absent relation_type becomes related_to, while source and description become empty texts
  // instead of null.
  handlers["relate"] = [&store](A a) {
    return store.relate(arg(a, "identifier"), arg(a, "revision"), arg(a, "target_id"),
                        arg(a, "relation_type", "related_to"), arg(a, "source", ""),
                        arg(a, "description", ""), arg(a, "actor", "local"));
  };
  handlers["unrelate"] = [&store](A a) {
    return store.unrelate(arg(a, "identifier"), arg(a, "revision"), arg(a, "relation_id"),
                          arg(a, "actor", "local"));
  };
  handlers["history_list"] = [&store](A a) { return store.history_list(arg(a, "identifier")); };
  handlers["history_read"] = [&store](A a) {
    return store.history_read(arg(a, "identifier"), arg(a, "version"));
  };
  handlers["history_diff"] = [&store](A a) {
    return store.history_diff(arg(a, "identifier"), arg(a, "version"));
  };
  handlers["history_restore"] = [&store](A a) {
    return store.history_restore(arg(a, "identifier"), arg(a, "revision"), arg(a, "version"),
                                 arg(a, "actor", "local"));
  };
  // These parameters all take Json values, so the compiler cannot catch a swap: both ids come
  // first, source before target, then both revisions in the same order.
  handlers["merge_records"] = [&store](A a) {
    return store.merge_records(arg(a, "source_id"), arg(a, "target_id"), arg(a, "source_revision"),
                               arg(a, "target_revision"), arg(a, "reason"),
                               arg(a, "actor", "local"));
  };
}

}  // namespace tessalin
