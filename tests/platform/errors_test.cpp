/*
 * Checks which exception kind and message an errno value turns into, and that a revision conflict
 * reaches a handler written for invalid requests.
 */
#include "tessalin/errors.hpp"

#include <cerrno>

#include "tests/support/support.hpp"

namespace tessalin {
namespace {

TEST(Errors, SystemErrorsMapToKinds) {
  EXPECT_THROW_KIND(throw_system_error(ENOENT, "a/b.md"), NotFound,
                    "No such file or directory: 'a/b.md'");
  EXPECT_THROW_KIND(throw_system_error(EEXIST, "x"), AlreadyExists, "File exists: 'x'");
  EXPECT_THROW_KIND(throw_system_error(EACCES, "x"), PermissionDenied, "Permission denied: 'x'");
  EXPECT_THROW_KIND(throw_system_error(EPERM, "x"), PermissionDenied,
                    "Operation not permitted: 'x'");
  EXPECT_THROW_KIND(throw_system_error(EIO, "x"), IoFailure, "Input/output error: 'x'");
  // An empty path drops the whole quoted part, so the message is the bare system text without a
  // trailing ": ''".
  EXPECT_THROW_KIND(throw_system_error(ENOSPC, ""), IoFailure, "No space left on device");
}

TEST(Errors, RevisionConflictIsAnInvalidRequest) {
  try {
    throw RevisionConflict("stale");
  } catch (const InvalidRequest& failure) {
    EXPECT_STREQ(failure.what(), "stale");
    return;
  }
  FAIL() << "a revision conflict must be caught as an invalid request";
}

}  // namespace
}  // namespace tessalin
