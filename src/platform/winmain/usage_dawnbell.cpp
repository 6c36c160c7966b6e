// The host runner's --help for Dawnbell.
#include "host_usage.h"

namespace ceplat {

// This strong definition replaces the weak HostUsage in winmain.cpp when both are linked. main
// prints it for a first argument of --help or -h and returns before JoinBoardAsProgram, so nothing
// here may depend on a board.
const char* HostUsage() {
  // The waits, the 20 s alarm and exit code 70 are plain text tied to no constant, so a change to
  // them elsewhere must be repeated here by hand.
  return "usage: Dawnbell\n"
         "\n"
         "The suspend / wake-up stress test, run on a simulated Quillon board. Started without\n"
         "arguments it runs for ever: each cycle asks for Dawnbell.EXE to be started 20 s from now,\n"
         "waits 3 s, counts the cycle, suspends the board, and after the wake-up waits 1 s. The\n"
         "alarm starts a second instance with the command line AppRunAtTime, which logs its\n"
         "arguments and ends with exit code 0. Console (standard output): the banner and the\n"
         "counts; debug output (standard error): every other line.\n"
         "\n"
         "The board: the directory $SIMBOARD names, else ./simboard, made with defaults when it\n"
         "is not there. The first alarm starts the board's simboard-service. A board made with\n"
         "`simboard create DIR --clock virtual --power-off-after N` ends the run (exit code 70)\n"
         "at the N-th suspend. The README's section \"Dawnbell\" describes the run and the board.\n"
         "\n"
         "-h, --help  this text; no board is used or made\n";
}

}  // namespace ceplat
