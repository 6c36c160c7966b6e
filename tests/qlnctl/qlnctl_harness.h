// What the qlnctl tests need around the tool: a temporary board, the tool run as
// a process with its output and exit code, and a small JSON reader for --json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_board.h"

#include <board.h>

namespace qlntest {

std::string BinDir();

struct Result {
  int code = -1;  // exit code; 128 + signal for a process killed by a signal
  std::string out;
  std::string err;
};

// Runs a program of the bin directory (or an absolute path) with arguments and
// the given standard input, and waits for it.
Result RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "");

// A program started in the background (standard input empty), to be signalled
// while it runs; wait() collects it as RunProgram does.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  bool signal(int sig) const;  // false once the process has been collected
  Result wait();

 private:
  int pid_ = -1;
  int out_ = -1, err_ = -1;
  bool waited_ = false;
};

// A temporary directory, removed with everything in it at destruction.
using testfiles::TempDir;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);
std::vector<uint8_t> ReadFile(const std::string& path);
// The partial files a tool left in `dir` for the name `out` there
// (out.PID.partial, out.PID-N.partial): none once a write is done or undone.
std::vector<std::string> PartialFiles(const std::string& dir, const std::string& out);
std::vector<uint8_t> ImagePattern(size_t size, uint32_t seed);  // deterministic pseudo-random bytes

// ---- JSON ---------------------------------------------------------------------------
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;
  const Json& operator[](const std::string& key) const;  // Null when absent
  const Json& operator[](size_t i) const { return items.at(i); }
  bool has(const std::string& key) const { return members.count(key) != 0; }
  int64_t integer() const { return static_cast<int64_t>(number); }
};
// Parses one JSON value that fills the text (blanks around it allowed); throws
// std::runtime_error on malformed input.
Json ParseJson(const std::string& text);

}  // namespace qlntest
