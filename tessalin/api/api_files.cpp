/*
 * Registers the handlers that connect the file tools to the service held in api.files. When a
 * handler runs, it picks its arguments out of the call's JSON object with arg and returns what the
 * service returns. The handlers keep only a reference to the API, so the API must outlive the
 * handler map, and api.files is looked up when a call arrives, not at registration.
 */
#include "tessalin/api/api_internal.hpp"
#include "tessalin/files/files.hpp"

namespace tessalin {

// Attachments, imports and backups.
void add_files_tools(API& api, Handlers& handlers) {
  handlers["attachment_add"] = [&api](const Json& arguments) {
    return api.files->attachment_add(arg(arguments, "identifier"), arg(arguments, "revision"),
                                     arg(arguments, "path"), arg(arguments, "data_base64"),
                                     arg(arguments, "name"), arg(arguments, "mode", "copy"),
                                     arg(arguments, "source", ""), arg(arguments, "license", ""));
  };
  handlers["attachment_list"] = [&api](const Json& arguments) {
    // The registry does not require identifier for this tool, so the service receives null here
    // when the call leaves it out.
    return api.files->attachment_list(arg(arguments, "identifier"));
  };
  handlers["attachment_read"] = [&api](const Json& arguments) {
    return api.files->attachment_read(arg(arguments, "attachment_id"));
  };
  handlers["attachment_remove"] = [&api](const Json& arguments) {
    return api.files->attachment_remove(arg(arguments, "identifier"), arg(arguments, "revision"),
                                        arg(arguments, "attachment_id"));
  };
  handlers["import_preview"] = [&api](const Json& arguments) {
    return api.files->import_preview(arg(arguments, "path"), arg(arguments, "collection"));
  };
  handlers["sync_preview"] = [&api](const Json& arguments) {
    return api.files->sync_preview(arg(arguments, "path"), arg(arguments, "collection"));
  };
  handlers["import_apply"] = [&api](const Json& arguments) {
    return api.files->import_apply(arg(arguments, "plan_id"));
  };
  handlers["export_backup"] = [&api](const Json& arguments) {
    return api.files->export_backup(arg(arguments, "path"));
  };
  handlers["restore_backup"] = [&api](const Json& arguments) {
    return api.files->restore_backup(arg(arguments, "path"), arg(arguments, "destination"));
  };
}

}  // namespace tessalin
