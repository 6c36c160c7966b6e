// Whole-process costs of qlnctl, and the hung-controller bound:
//  - `qlnctl getvar` (driver loaded, bad-block table and environment read)
//    against `qlnctl --help` (the process alone): <= 2x;
//  - one bounded wait of a controller that never raises done (NAND_POLL_LIMIT
//    reads of the handshake register, with the controller lock held and the
//    clock on, as the driver polls): within 1 s;
//  - a controller that never acknowledges, reported by `qlnctl getvar` as a
//    failed start: within 1 s of the process starting.
#include "side_by_side.h"

#include <windows.h>
#include <ceddk.h>

#include "board.h"
#include "quillon_internal.h"

int main() {
  const std::string bin = bench::BinDir(), work = bench::WorkDir("process");
  const std::string qlnctl = bin + "/qlnctl", simboard = bin + "/simboard";
  const std::string board = work + "/board";
  bench::RunOk({simboard, "create", board});
  const int rounds = bench::Rounds(3) * 10;

  bench::SideBySide(
      "getvar process / --help process", rounds, 2.0, [] {},
      [&] { return bench::RunOk({qlnctl, "--board", board, "getvar", "bootdelay"}).seconds; },
      [&] { return bench::RunOk({qlnctl, "--help"}).seconds; });

  // One bounded wait, in this process, on a board whose controller never
  // raises done.
  simboard::Faults hung;
  hung.neverDone = true;
  simboard::WriteFaults(board, hung);
  simboard::SetBoardDirectory(board);
  PHYSICAL_ADDRESS control;
  control.QuadPart = 0x63FDB000;
  auto* handshake = reinterpret_cast<volatile ULONG*>(static_cast<BYTE*>(MmMapIoSpace(control, 0x38, FALSE)) + 0x2C);
  HANDLE lock = CreateMutexW(nullptr, FALSE, u"NAND_Flash_Controller_Lock");
  WaitForSingleObject(lock, INFINITE);
  DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_ENABLED_ALL);
  std::vector<double> waits;
  for (int r = 0; r < bench::Rounds(3); ++r) {
    const auto start = std::chrono::steady_clock::now();
    ULONG seen = 0;
    for (DWORD i = 0; i < NAND_POLL_LIMIT; ++i) seen |= READ_REGISTER_ULONG(handshake);
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (seen & 0x80000000u) bench::Note("the hung controller raised done: the fault was not seen");
  }
  DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_DISABLED);
  ReleaseMutex(lock);
  CloseHandle(lock);
  simboard::SetBoardDirectory("");
  bench::ReportBound("hung controller: one bounded wait (done)", bench::Median(waits), 1000, "ms");

  simboard::Faults noAck;
  noAck.neverAck = true;
  simboard::WriteFaults(board, noAck);
  std::vector<double> reported;
  for (int r = 0; r < bench::Rounds(3); ++r) {
    bench::ProcessResult p = bench::Run({qlnctl, "--board", board, "getvar", "bootdelay"});
    if (p.status != 1) bench::Note("qlnctl getvar on a controller that never acknowledges exited " +
                                   std::to_string(p.status) + ", not 1");
    reported.push_back(p.seconds * 1000);
  }
  bench::ReportBound("hung controller: failure reported (ack)", bench::Median(reported), 1000, "ms");
  bench::Note("(the driver's start gives up at the first bad-block table read the controller does not");
  bench::Note(" acknowledge: one bounded wait before the failure is reported)");

  bench::fs::remove_all(work);
  return bench::Finish();
}
