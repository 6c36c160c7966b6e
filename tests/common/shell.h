// Running a shell command line from a test, as a user would: U-Boot's own tools
// (mkenvimage, fw_printenv, fw_setenv) as peers to compare against.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace testshell {

// The command's standard output and error together; *status is its exit status
// (-1 when it did not exit normally).
inline std::string Run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// A file name quoted for the shell.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace testshell
