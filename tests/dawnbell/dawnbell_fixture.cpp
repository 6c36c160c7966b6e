/*
 * Writes a board's settings as TOML, runs a program on that board as a child process while
 * collecting its two output streams, and sorts the collected debug lines by the instance that
 * wrote them. The child learns its board from SIMBOARD in its environment. One poll loop reads
 * both pipes until the last holder of their write ends is gone, so output of processes the child
 * started is collected too. The resulting debug lines can then go to the separation step, which
 * works on text alone.
 */
#include "dawnbell_fixture.h"
#include "common/test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board.h"

extern char** environ;

namespace dawnbell_test {

namespace {

// Quotes and backslashes get a backslash in front: a\b becomes "a\\b", quotes included.
std::string TomlString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string BoardToml(const BoardSettings& s) {
  std::ostringstream toml;
  toml << "[clock]\nmode = " << (s.virtualClock ? "\"virtual\"" : "\"real\"") << "\n";
  // An empty start time leaves the key out altogether, while wake is quoted even when it holds a
  // number such as 1500.
  if (!s.startTime.empty()) toml << "start = " << TomlString(s.startTime) << "\n";
  toml << "\n[power]\noff_after = " << s.powerOffAfter << "\nwake = " << TomlString(s.wake) << "\n";
  toml << "\n[programs]\ndir = " << TomlString(s.programDir) << "\n";
  return toml.str();
}

void SetAlarmsRefused(const std::string& boardDir, bool refused) {
  // Reading the faults first keeps the board's other faults as they were.
  simboard::Faults faults = simboard::ReadFaults(boardDir);
  faults.refuseAlarms = refused;
  simboard::WriteFaults(boardDir, faults);
}

std::string DawnbellPath() {
  const char* bin = std::getenv("QLN_BIN_DIR");
  // An empty environment variable counts as unset and falls back to the compiled-in directory.
  return std::string(bin && *bin ? bin : QLN_BIN_DIR) + "/Dawnbell";
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& boardDir,
                     int timeoutMs, DebugLineHook onDebugLine, void* context) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of programs spawned from other threads, which would
  // otherwise hold the pipes open and delay end of file. The copies made by dup2 stay open in the
  // child.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    // The comparison includes the equals sign, so SIMBOARD_TRACE and the like still reach the
    // child.
    if (std::strncmp(*e, "SIMBOARD=", 9) != 0) envStrings.emplace_back(*e);
  }
  envStrings.push_back("SIMBOARD=" + boardDir);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete, since growing it could move the strings.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, its own reads would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  RunResult result;
  std::string errText;
  size_t lineStart = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool killed = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The first expiry kills the child and allows 2 s to drain the pipes; the second gives up.
      // After a kill by the hook the original deadline still applies, and timedOut stays false.
      if (killed) break;  // something that inherited the output still holds it
      kill(pid, SIGKILL);
      killed = true;
      result.timedOut = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      continue;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 0) {
        result.console.append(buffer, static_cast<size_t>(got));
      } else {
        errText.append(buffer, static_cast<size_t>(got));
        size_t end;
        // A read may end in mid-line: after "ab\ncd", "ab" is delivered, lineStart is 3 and "cd"
        // waits for more bytes.
        while ((end = errText.find('\n', lineStart)) != std::string::npos) {
          std::string line = errText.substr(lineStart, end - lineStart);
          lineStart = end + 1;
          // The hook still sees lines that arrive after the kill, but the signal is not sent
          // again.
          if (onDebugLine && onDebugLine(line, context) && !killed) {
            kill(pid, SIGKILL);
            killed = true;
          }
          result.debug.push_back(line);
        }
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (lineStart < errText.size()) result.debug.push_back(errText.substr(lineStart) + "<no line end>");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return result;
}

Separated SeparateStartedInstances(const std::vector<std::string>& debug, const std::vector<std::string>& started) {
  Separated s;
  std::vector<size_t> progress;  // lines written so far by each started instance
  int announced = 0;             // "NOTIFY: starting" lines seen
  for (const std::string& line : debug) {
    bool taken = false;
    // A line that continues a running started instance belongs to it (all of
    // them write the same lines, so any one at that point will do).
    for (size_t& p : progress) {
      if (p > 0 && p < started.size() && started[p] == line) {
        ++p;
        taken = true;
        break;
      }
    }
    // A new instance needs an unused announcement: with one announced and one already begun,
    // another first line stays with the looping instance's lines.
    if (!taken && !started.empty() && line == started[0] && announced > static_cast<int>(progress.size())) {
      progress.push_back(1);
      taken = true;
    }
    if (taken) continue;
    if (line.rfind("NOTIFY: starting ", 0) == 0) ++announced;
    // Announcements themselves stay in the looping output.
    s.looping.push_back(line);
  }
  s.startedInstances = static_cast<int>(progress.size());
  for (size_t p : progress) {
    if (p != started.size()) {
      s.ok = false;
      s.problem = "a started instance wrote only " + std::to_string(p) + " of its " + std::to_string(started.size()) +
                  " lines";
    }
  }
  // Catches an announced instance that wrote nothing, which has no progress entry to fail above.
  if (s.ok && announced != s.startedInstances) {
    s.ok = false;
    s.problem = std::to_string(announced) + " instances announced, " + std::to_string(s.startedInstances) + " ran";
  }
  return s;
}

}  // namespace dawnbell_test
