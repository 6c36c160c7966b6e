// Stand-ins for the board calls the platform layer needs, used only until the
// board's own definitions are linked in (theirs are strong and win).
#include <cstdlib>
#include <string>

#include "board.h"

namespace simboard {

namespace {
std::string& FallbackBoardDir() {
  static std::string dir;
  return dir;
}
}  // namespace

__attribute__((weak)) std::string BoardDirectory() {
  if (!FallbackBoardDir().empty()) return FallbackBoardDir();
  const char* env = std::getenv("SIMBOARD");
  return env && *env ? std::string(env) : std::string("./simboard");
}

__attribute__((weak)) void SetBoardDirectory(const std::string& dir) { FallbackBoardDir() = dir; }

__attribute__((weak)) const BoardConfig& Config() {
  static BoardConfig config;
  return config;
}

__attribute__((weak)) bool AllocShouldFail() { return false; }

}  // namespace simboard
