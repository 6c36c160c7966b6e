// The system's own NAND driver, played by a second process of a board: it takes
// "NAND_Flash_Controller_Lock" around each of its own accesses to the controller
// (with the clock on inside), erases a block of its partition, programs its pages
// with a pattern of the round and reads them back, round after round, until the
// stop file appears or the rounds are done. It uses the driver's own NAND layer
// for the register sequences, with a lock handle of its own.
//
//   qln_nand_peer BOARD FIRST_BLOCK BLOCKS MAX_ROUNDS STOP_FILE
//
// Prints one line: "rounds=R pages=P mismatches=M contended=C", where C counts
// the brackets whose lock was held by someone else when asked for.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <board.h>

#include "quillon_internal.h"

namespace {

void PagePattern(uint32_t round, uint32_t page, BYTE* out) {
  uint32_t x = round * 2654435761u ^ page * 40503u ^ 0x5EED;
  for (uint32_t i = 0; i < 2048; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<BYTE>(x >> 16);
  }
}

bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

unsigned long g_contended = 0;

void Lock() {
  if (WaitForSingleObject(g_controllerLock, 0) == WAIT_OBJECT_0) return;
  ++g_contended;
  WaitForSingleObject(g_controllerLock, INFINITE);
}

void Unlock() { ReleaseMutex(g_controllerLock); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: qln_nand_peer BOARD FIRST_BLOCK BLOCKS MAX_ROUNDS STOP_FILE\n");
    return 2;
  }
  simboard::SetBoardDirectory(argv[1]);
  const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  const uint32_t blocks = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  const uint32_t maxRounds = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
  const char* stop = argv[5];

  g_controllerLock = CreateMutexW(NULL, FALSE, TEXT("NAND_Flash_Controller_Lock"));
  NandFillDefaults(NandController.params);
  if (g_controllerLock == NULL || !NandMapController() || blocks == 0) {
    std::fprintf(stderr, "qln_nand_peer: cannot reach the controller\n");
    return 1;
  }
  alignas(4) BYTE data[2048], back[2048], spare[64];
  unsigned long rounds = 0, pages = 0, mismatches = 0;
  while (rounds < maxRounds && !Exists(stop)) {
    const uint32_t block = first + static_cast<uint32_t>(rounds % blocks);
    Lock();
    NandSetClock(true);
    bool ok = NandEraseBlock(block);
    for (uint32_t k = 0; ok && k < 64; ++k) {
      PagePattern(static_cast<uint32_t>(rounds), k, data);
      std::memset(spare, 0xFF, sizeof(spare));
      ok = NandProgramPage(block * 64 + k, data, spare);
    }
    NandSetClock(false);
    Unlock();
    // The other driver may take the controller between the program and the
    // read back; what this one programmed must still be there.
    Lock();
    NandSetClock(true);
    for (uint32_t k = 0; ok && k < 64; ++k) {
      PagePattern(static_cast<uint32_t>(rounds), k, data);
      if (!NandReadPage(block * 64 + k, back, spare) || std::memcmp(back, data, sizeof(back)) != 0) ++mismatches;
      ++pages;
    }
    NandSetClock(false);
    Unlock();
    if (!ok) ++mismatches;
    ++rounds;
  }
  std::printf("rounds=%lu pages=%lu mismatches=%lu contended=%lu\n", rounds, pages, mismatches, g_contended);
  return mismatches == 0 ? 0 : 1;
}
