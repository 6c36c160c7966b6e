// Fixtures of the platform tests: a throw-away board (TempBoard, board.toml and
// platform.reg as the test writes them), a function run in a child process, and
// the helper program run as another process of the board.
#pragma once

#include <string>
#include <vector>

#include "common/temp_board.h"

using testfiles::TempBoard;

// Runs fn in a child process and returns its exit status (0..255), or -1 when it
// did not exit normally. The child ends with _exit so no test machinery runs twice.
int RunInChild(int (*fn)(void*), void* arg);

// A helper program (platform_helper) run as a separate process of the board, with
// pipes to its standard input and output and its standard error kept in a file.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  std::string ReadLine();                 // one line of its output, without the newline; "" at the end
  void WriteLine(const std::string& line);
  int Wait();                             // exit status, -1 when it did not exit normally
  void Kill();                            // ends it at once (SIGKILL), as a crash would
  std::string Stderr() const;             // what it wrote to standard error so far

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string errPath_;
  std::string pending_;
};
