#include "common/temp_board.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "board.h"
#include "board_files.h"
#include "common/test_files.h"
#include "power_host.h"

namespace testfiles {

TempDir::TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TempBoard::TempBoard(const std::string& boardToml, const std::string& platformReg) : dir_("qln-board-") {
  WriteFile("board.toml", boardToml);
  if (!platformReg.empty()) WriteFile("platform.reg", platformReg);
  simboard::SetBoardDirectory(dir_.path());
}

TempBoard::~TempBoard() {
  simboard::SetBoardDirectory("");
  // A run-at-time request the test left pending keeps the board's resident
  // service running. Were the directory removed under it, the service would
  // find no board and make a default one in its place (a 132 MiB flash file left
  // behind): the requests are withdrawn and the service's end awaited first.
  const std::string dir = dir_.path();
  std::remove((dir + "/" + simboard::files::kNotify).c_str());
  for (int waited = 0; waited < 5000 && ceplat::NotificationServiceRunning(dir); waited += 10) usleep(10 * 1000);
}

void TempBoard::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream out(dir_.file(name), std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace testfiles
