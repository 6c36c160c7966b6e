/*
 * Reports a failed FUZZ_CHECK and ends the process.
 */
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace qlnfuzz {

// Flushes first, since abort() need not.
void Broken(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s does not hold\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qlnfuzz
