#pragma once
// The failure kinds of Tessalin. Every failure the system reports is one of these, carrying the
// exact sentence a user or agent sees. Front ends map the kinds to tool codes or HTTP statuses;
// nothing else catches them except where an operation turns a failure into a per-item result.

#include <stdexcept>
#include <string>

namespace tessalin {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message), message_(message) {}
  explicit Failure(const char* message) : Failure(std::string(message)) {}

  // The whole message. what() ends at the first NUL character, which a message that quotes the
  // caller's text (a tool name, a path) may hold.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The request cannot be carried out as asked: bad arguments, bad stored data, a broken rule.
class InvalidRequest : public Failure {
 public:
  using Failure::Failure;
};

// A compare-and-set found another revision than the caller's.
class RevisionConflict : public InvalidRequest {
 public:
  using InvalidRequest::InvalidRequest;
};

class NotFound : public Failure {
 public:
  using Failure::Failure;
};

class AlreadyExists : public Failure {
 public:
  using Failure::Failure;
};

class PermissionDenied : public Failure {
 public:
  using Failure::Failure;
};

// Any other failure of the operating system or of a file.
class IoFailure : public Failure {
 public:
  using Failure::Failure;
};

// A failure of an embedded or remote database: busy past its timeout, a failed statement, a
// connection that cannot be opened.
class DatabaseError : public IoFailure {
 public:
  using IoFailure::IoFailure;
};

// A database server that cannot be reached now (down, unreachable, or its session lost while a
// change was being committed, so nothing was acknowledged). Servers answer 503 with the message.
class DatabaseUnavailable : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Malformed input shape: a value of the wrong JSON type, a missing or unexpected member.
class TypeFailure : public Failure {
 public:
  using Failure::Failure;
};

// Throws the kind that matches a system error number (ENOENT → NotFound, EEXIST → AlreadyExists,
// EACCES/EPERM → PermissionDenied, anything else → IoFailure) with the system's text and the path,
// as in "No such file or directory: 'vault/records/a.md'".
[[noreturn]] void throw_system_error(int error_number, const std::string& path);

}  // namespace tessalin
