#pragma once
// The scripted fake runtime (fake-runtime.mjs) as a child process of a C++ test, with its
// controls: queued faults, run settings, the record of every request it received.

#include <filesystem>
#include <memory>
#include <string>

#include "tessalin/platform/json.hpp"

namespace tessalin::testing {

class Child;

class FakeRuntime {
 public:
  // Port 0 takes a free port; the screen service starts only when screen_port is not 0.
  explicit FakeRuntime(unsigned short port = 0, unsigned short screen_port = 0);
  ~FakeRuntime();

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // {kind, match, times, delay_ms, status, body}: see fake-runtime.mjs.
  void fault(const Json& fault);
  void set(const Json& settings);
  // Forgets runs, routines, faults and the record.
  void reset();
  // Forgets only the record.
  void forget();
  // Every request since the last reset: {service, method, path, headers, body, raw}.
  Json requests();
  // The requests whose "<METHOD> <path>" is exactly `line`.
  std::size_t count(const std::string& line);
  Json runs();

 private:
  std::unique_ptr<Child> child_;
  unsigned short port_ = 0;
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr);
};

// A vault's operator file and key files, written as an operator would (mode 0600).
void write_private(const std::filesystem::path& path, const std::string& content);

}  // namespace tessalin::testing
