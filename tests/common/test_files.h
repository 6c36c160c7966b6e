// Whole-file text reads and writes for tests (board.toml, platform.reg, env files).
#pragma once

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testfiles {

// The file's bytes; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's contents with text.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Where the tests' temporary boards and directories go: $TMPDIR when it is set;
// else /dev/shm when it is a memory file system with room, since every board's
// nand.bin is 132 MiB of flash that would otherwise be written out to disk (about
// 45 GB per run of the driver tests); else /tmp.
inline std::string TempParent() {
  static const std::string parent = [] {
    const char* tmp = getenv("TMPDIR");
    if (tmp && *tmp) return std::string(tmp);
    struct statfs fs;
    constexpr unsigned long long kRoom = 2ull << 30;  // a dozen boards at once with room to spare
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0 &&
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_bsize >= kRoom)
      return std::string("/dev/shm");
    return std::string("/tmp");
  }();
  return parent;
}

// A fresh, empty directory <TempParent()>/<prefix>XXXXXX of this caller alone.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = TempParent() + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot make a temporary directory " + pattern);
  return buffer.data();
}

// The files under dir that this process has mapped, one entry per mapping
// (from /proc/self/maps, which qemu-user gives of the emulated process too); a
// file removed since it was mapped is still listed, by the path it had.
inline std::vector<std::string> MappedFilesUnder(const std::string& dir) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> files;
  const std::string under = " " + dir + "/";
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.find(under);
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + 1);
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    files.push_back(path);
  }
  return files;
}

}  // namespace testfiles
