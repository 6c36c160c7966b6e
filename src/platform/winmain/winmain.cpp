// Program entry of the platform's kind for the host: builds the command line
// from the host's arguments and calls WinMain with the instance handle, no
// previous instance, that command line and SW_SHOW.
//
// The command line holds everything after the program name, one host argument
// after the other with a blank between. The platform's command line has double
// quotes for grouping and no escape character, so: an argument that is empty or
// holds white space (the platform's classification) is put in double quotes; an
// argument that holds a double quote itself is passed as written, which lets a
// caller hand over a command line of its own making ('"AppRunAtTime"', '""').
//
// A first argument --help or -h is the host's own: the program's host usage
// (host_usage.h) goes to standard output and the runner ends with exit code 0,
// before the board is joined or made and before WinMain runs.
#include <windows.h>
#include <tchar.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"
#include "host_usage.h"

extern "C" int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

static std::u16string Utf8ToUtf16(const char* text) {
  int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (units <= 0) return std::u16string();
  std::u16string out(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), units);
  out.resize(static_cast<size_t>(units - 1));
  return out;
}

// A program whose build gives no usage of its own.
__attribute__((weak)) const char* ceplat::HostUsage() {
  return "This program runs on a simulated Quillon board: the directory $SIMBOARD names, else\n"
         "./simboard, made with defaults when it is not there (see the README).\n"
         "-h, --help  this text; no board is used or made\n";
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(ceplat::HostUsage(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  ceplat::JoinBoardAsProgram();
  std::u16string commandLine;
  for (int i = 1; i < argc; ++i) {
    std::u16string arg = Utf8ToUtf16(argv[i]);
    if (!commandLine.empty()) commandLine += u' ';
    bool quote = arg.empty();
    for (char16_t c : arg) quote = quote || _istspace(c);
    if (arg.find(u'"') != std::u16string::npos) quote = false;
    if (quote) commandLine += u'"';
    commandLine += arg;
    if (quote) commandLine += u'"';
  }
  return WinMain(reinterpret_cast<HINSTANCE>(0x00010000), nullptr, commandLine.data(), 5 /* SW_SHOW */);
}
