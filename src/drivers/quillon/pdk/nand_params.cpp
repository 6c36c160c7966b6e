// Built-in NAND device parameters: one 8-bit chip of 1024 blocks, 64 pages of
// 2048 + 64 bytes each. The driver never identifies the chip; every size and
// command byte of the flash layer comes from these values.
#include "quillon_internal.h"

// Stand-alone copy read by the bad-block scan (block count, pages per block) and
// the partition list (block bytes). Equal to NandController.params after init.
NandParameters g_nandGeometry;

void NandFillDefaults(NandParameters& params) {
  params.flashType = 0;            // NAND
  params.blockCount = 1024;
  params.blockBytes = 0x20000;     // stored: users rely on = pagesPerBlock x pageBytes
  params.pagesPerBlock = 64;
  params.pageBytes = 0x800;
  params.chipId = 0xF1EC;          // maker 0xEC, device 0xF1; compared with nothing
  params.rowAddressCycles = 3;
  params.addressCycles = 5;
  params.busWidth = 8;
  params.statusBusyBit = 6;        // reads 1 when the chip is ready
  params.statusFailBit = 0;        // reads 1 when the last program or erase failed
  params.spareBytes = 0x40;
  params.statusCommand = 0x70;
  params.readCommand1 = 0x00;      // each pair is adjacent: the controller takes it
  params.readCommand2 = 0x30;      // as one 16-bit word, first command low
  params.readIdCommand = 0x90;     // never sent
  params.resetCommand = 0xFF;      // never sent
  params.programCommand1 = 0x80;
  params.programCommand2 = 0x10;
  params.eraseCommand1 = 0x60;
  params.eraseCommand2 = 0xD0;
  params.chipCount = 1;            // every operation works on chip 0
}
