#pragma once
// A child process for the multi-process tests: a tsl_store_writer (the default) or the tessalin
// program, with pipes to its standard input and output; its standard error is the test's. The
// destructor closes its input and kills and reaps it if it is still running.

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace tessalin::testing {

class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments,
                 const char* program = TSL_STORE_WRITER);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Closing its standard input releases a writer and ends a server.
  void start();
  // Writes a line to its standard input; false once it stopped reading.
  bool send(const std::string& line);
  // The next line of output without its line feed; empty at the end of the output.
  std::string line();
  void kill();
  // The exit code, or 128 + the signal that ended it.
  int wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace tessalin::testing
