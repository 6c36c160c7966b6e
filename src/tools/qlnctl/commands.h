// qlnctl's commands. Each runs on the session's one open handle and throws
// Failure on an error; output goes to standard output, as text or as one JSON
// value per command (--json).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "values.h"

namespace qlnctl {

struct Options {
  bool json = false;
  bool verbose = false;  // the driver's debug output on standard error
  bool quiet = false;    // -q: nothing on standard output, no notes; errors only
};

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}
  Device& device();  // activated and opened on first use
  // Closes the handle (the driver writes back what changed) and opens it again,
  // so that what follows reads the flash afresh.
  void reopen();
  const Options& options() const { return options_; }
  void emit(const std::string& text, const std::string& json);

  bool runMode = false;  // inside `run`: the handle stays open between commands
  // The partition this handle selected, and the bytes written into it since.
  std::optional<Partition> selected;
  uint64_t writtenSinceSelect = 0;
  // --force of the command being run: erase blocks that other partitions share.
  bool force = false;

 private:
  Options options_;
  Device device_;
};

void CmdList(Session& s);
void CmdBootLoader(Session& s);
void CmdGetVar(Session& s, const std::string& name, std::optional<VarType> type);
void CmdSetVar(Session& s, const std::string& name, const std::string& value, std::optional<VarType> type);
// PARTITION empty: inside `run`, continue writing into the selected partition.
void CmdWrite(Session& s, const std::string& partition, const std::string& image);
void CmdErase(Session& s, const std::string& partition);
void CmdSetDesc(Session& s, const std::string& partition, const std::vector<std::string>& fields);
void CmdSelect(Session& s, const std::string& partition);
void CmdFlush(Session& s);

// The JSON object of a failure: the message, the exit code, and the driver's
// code as a number and by its name when a call's code is behind it:
// {"error":"...","exit_code":1,"driver_code":-14,"driver_code_name":"QLN_ERR_PAST_END"}.
std::string FailureJson(const Failure& f);
// {"error":"...","exit_code":2}
std::string MisuseJson(const std::string& what);

// Splits a line of a `run` script into words: blanks separate, "..." and '...'
// group (a backslash escapes the next character inside "..." and outside quotes).
// False for an unterminated quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words);

}  // namespace qlnctl
