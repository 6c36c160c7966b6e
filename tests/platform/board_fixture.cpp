/*
 * Runs test code in other processes and collects how they end. A Helper forks and executes
 * platform_helper with two pipes for a line-by-line dialogue, while its standard error goes to a
 * temporary file that Stderr can read at any time. The process is reaped once, by Wait, whether
 * the test, Kill or the destructor calls it.
 */
#include "board_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "board.h"

int RunInChild(int (*fn)(void*), void* arg) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn(arg));
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Helper::Helper(const std::vector<std::string>& args) {
  char errPath[] = "/tmp/qln-helper-err-XXXXXX";
  int errFd = mkstemp(errPath);
  errPath_ = errPath;
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
  std::string program = std::string(QLN_BIN_DIR) + "/platform_helper";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    // After dup2 the child drops the originals; if it kept the write end of its own input pipe, it
    // would not see end of input when the parent closes its end.
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], errFd}) close(fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  close(errFd);
  in_ = toChild[1];
  out_ = fromChild[0];
}

Helper::~Helper() {
  // Closed before Wait, so a helper blocked on its input gets end of file and can finish instead
  // of being waited for without end.
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) Wait();
  unlink(errPath_.c_str());
}

std::string Helper::ReadLine() {
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      // At end of output, an unfinished last line is handed out once; later calls return "".
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Helper::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
  }
}

int Helper::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t pid = pid_;
  // Cleared before waiting, so a second Wait returns -1 and Kill cannot signal a process number
  // that has been reaped.
  pid_ = -1;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Helper::Stderr() const {
  std::ifstream in(errPath_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Helper::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  Wait();
}
