/*
 * Builds one message from the error number and path, then picks the failure type that carries it
 * to the caller.
 */
#include "tessalin/errors.hpp"

#include <cerrno>
#include <cstring>

namespace tessalin {

void throw_system_error(int error_number, const std::string& path) {
  std::string message = std::strerror(error_number);
  // With an empty path the message stays the bare system text, without empty quotes.
  if (!path.empty()) message += ": '" + path + "'";
  switch (error_number) {
    case ENOENT:
      throw NotFound(message);
    case EEXIST:
      throw AlreadyExists(message);
    case EACCES:
    case EPERM:
      throw PermissionDenied(message);
    default:
      throw IoFailure(message);
  }
}

}  // namespace tessalin
