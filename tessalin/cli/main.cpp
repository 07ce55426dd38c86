/*
 * Calls keep_freed_buffers before run_command_line, whose status becomes the exit status.
 */
#include "tessalin/cli/cli.hpp"
#include "tessalin/platform/memory.hpp"

int main(int argc, char** argv) {
  tessalin::platform::memory::keep_freed_buffers();
  return tessalin::run_command_line(argc, argv);
}
