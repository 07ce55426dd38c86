// A process that applies an import, for the test that kills it at random moments.
//
//   tsl_import_child <vault> <plan id>   opens the vault, prints "ready", applies the plan, then
//                                        prints the number of items and exits
//
// Failures are printed to standard error and end it with status 1.

#include <iostream>
#include <string>

#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/store/store.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tsl_import_child <vault> <plan id>\n";
    return 2;
  }
  try {
    tessalin::Store store(argv[1]);
    tessalin::Files files(store);
    std::cout << "ready" << std::endl;
    const tessalin::Json applied = files.import_apply(std::string(argv[2]));
    std::cout << applied["results"].size() << std::endl;
  } catch (const tessalin::Failure& failure) {
    std::cerr << failure.message() << "\n";
    return 1;
  }
  return 0;
}
