// Throw-away directories and boards for tests. Each object makes its own fresh
// directory (testfiles::MakeTempDir) and removes it with everything in it, so no
// two tests share a board's files.
#pragma once

#include <string>

namespace testfiles {

// A fresh, empty directory.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qln-dir-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A board directory holding board.toml, and platform.reg when one is given, as
// the test writes them (nothing else: no flash), made the board in use of this
// process (simboard::SetBoardDirectory) for the object's life. Programs run on
// it are given its directory (SIMBOARD).
class TempBoard {
 public:
  explicit TempBoard(const std::string& boardToml = "", const std::string& platformReg = "");
  ~TempBoard();
  TempBoard(const TempBoard&) = delete;
  TempBoard& operator=(const TempBoard&) = delete;
  const std::string& dir() const { return dir_.path(); }
  // Writes (or rewrites) one of the board's files, as a person editing the board.
  void WriteFile(const std::string& name, const std::string& content) const;

 private:
  TempDir dir_;
};

}  // namespace testfiles
