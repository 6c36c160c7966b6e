// simboard-service: the resident service of a simulated board. CeRunAppAtTime
// starts it on demand; it delivers the board's run-at-time requests when they
// are due and ends once none is pending. A person does not need to start it.
//   simboard-service --board DIR
#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "power_host.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--board") != 0) {
    std::fprintf(stderr,
                 "usage: simboard-service --board DIR\n"
                 "The board's resident notification service; CeRunAppAtTime starts it when a request needs it.\n");
    return 2;
  }
  std::string dir = argv[2];
  simboard::SetBoardDirectory(dir);
  return ceplat::RunNotificationService(dir);
}
