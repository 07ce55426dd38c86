#include "tessalin/cli/cli.hpp"

int main(int argc, char** argv) { return tessalin::run_command_line(argc, argv); }
