// qlnctl's commands. Each runs on the session's one open handle and throws
// Failure on an error; output goes to standard output, as text or as one JSON
// value per command (--json).
#pragma once

#include <map>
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

// How a command runs: for real, as a check that touches nothing and says
// nothing (the first pass of `run` over its whole script), or as a dry run that
// touches nothing and says what it would do (--dry-run).
enum class Mode { Run, Check, DryRun };

// What one `run` session did to a partition: the bytes it wrote into it since
// the session last erased it (writes go from the partition's start on), and the
// script line that wrote them. A write into those bytes again would AND two
// images together.
struct PartitionUse {
  bool erased = false;    // the session erased it
  uint64_t written = 0;   // bytes from the partition's start written since
  int line = 0;           // the line of the last write, for messages
};

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}
  Device& device();  // activated and opened on first use
  // Closes the handle (the driver writes back what changed) and opens it again,
  // so that what follows reads the flash afresh.
  void reopen();
  const Options& options() const { return options_; }
  // A command's result: text, or its JSON value with --json. Nothing in a
  // check, nothing with -q; inside `run --json` the values are gathered into
  // one array (see jsonSteps).
  void emit(const std::string& text, const std::string& json);
  // A note on standard error (a warning, a dry run's plan); none with -q.
  void note(const std::string& text) const;

  // The partitions as this session sees them: the driver's descriptors, with
  // the entries a checked `setdesc` earlier in the script would have changed.
  std::vector<Partition> partitions();
  bool touches() const { return mode == Mode::Run; }

  Mode mode = Mode::Run;
  bool runMode = false;  // inside `run`: the handle stays open between commands
  int line = 0;          // inside `run`: the script line being run
  // The partition this handle selected, and the bytes written into it since.
  std::optional<Partition> selected;
  uint64_t writtenSinceSelect = 0;
  std::map<uint32_t, PartitionUse> used;  // by partition index, inside `run`
  std::map<uint32_t, ImageDescriptor> planned;  // checked setdesc changes, by index
  // --force of the command being run: erase blocks that other partitions share,
  // write an empty image, write over bytes the session wrote.
  bool force = false;
  // Standard input as an image (`write PARTITION -`), read once.
  std::optional<std::vector<char>> standardInput;
  // Inside `run --json`: the steps' JSON values, printed as one array.
  std::vector<std::string>* jsonSteps = nullptr;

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
