// board.toml, arbitrary bytes, through the board's loader: it loads or refuses
// with a BoardError (never another exception, never a crash). A file it loads
// is written back out as the board tools write it, and that text loads to the
// same settings (the written form is a fixed point).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "board.h"
#include "board_internal.h"
#include "fuzz_input.h"

namespace {

std::string g_dir;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  FUZZ_CHECK(out.good());
}

// The settings of a board.toml as the tools would write them again, or "" when
// the loader refuses the file.
std::string LoadAndWrite(const std::string& text) {
  const std::string path = g_dir + "/board.toml";
  WriteFile(path, text);
  try {
    simboard::BoardConfig config = simboard::LoadBoardConfig(g_dir);
    simboard::Faults faults = simboard::detail::ParseFaultsFile(path);
    return simboard::detail::BoardTomlText(config, faults);
  } catch (const simboard::BoardError&) {
    return "";
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where the machine has it: each run writes the file twice.
  char pattern[] = "/dev/shm/qln-fuzz-toml-XXXXXX";
  if (access("/dev/shm", W_OK) != 0) std::memcpy(pattern, "/tmp/qln-fuzz-toml-XXXXXX", sizeof("/tmp/qln-fuzz-toml-XXXXXX"));
  const char* made = mkdtemp(pattern);
  FUZZ_CHECK(made != nullptr);
  g_dir = made;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string written = LoadAndWrite(std::string(reinterpret_cast<const char*>(data), size));
  if (written.empty()) return 0;
  FUZZ_CHECK(LoadAndWrite(written) == written);
  return 0;
}
