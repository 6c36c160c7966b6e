// The bad-block table that the boot loader keeps on the flash: the first page of
// a block among the last 8, marked in its spare bytes 0-3 ("Bbt0" main, "1tbB"
// mirror) with a version in spare byte 4, holding two bits per block in the main
// area (3 = good). The driver only reads it, once, while it initialises.
#include <string.h>

#include <dbgapi.h>

#include "quillon_internal.h"

namespace {

BYTE g_bbtMainCopy[BBT_COPY_BYTES];    // bytes past the table stay 0: bad
BYTE g_bbtMirrorCopy[BBT_COPY_BYTES];
BYTE g_bbtPage[2048];                  // the scan's own page and spare buffers
DWORD g_bbtSpare[16];

const BYTE kMainMarker[4] = {'B', 'b', 't', '0'};
const BYTE kMirrorMarker[4] = {'1', 't', 'b', 'B'};
const DWORD kScanBlocks = 8;

const DWORD kKindNone = 0;
const DWORD kKindMain = 1;
const DWORD kKindMirror = 2;

}  // namespace

BadBlockTableRecord BadBlockTable;

bool LoadBadBlockTable() {
  BadBlockTable.kind = kKindNone;
  BadBlockTable.mainBlock = 0;
  BadBlockTable.mainVersion = 0;
  BadBlockTable.mirrorBlock = 0;
  BadBlockTable.mirrorVersion = 0;
  BadBlockTable.mainCopy = g_bbtMainCopy;
  BadBlockTable.mirrorCopy = g_bbtMirrorCopy;

  DWORD blockCount = g_nandGeometry.blockCount;
  DWORD copyLength = blockCount / 4;
  if (copyLength > BBT_COPY_BYTES) copyLength = BBT_COPY_BYTES;

  g_nandUnanswered = false;
  for (DWORD i = 1; i <= kScanBlocks && i < blockCount; ++i) {
    if (BadBlockTable.mainBlock != 0 && BadBlockTable.mirrorBlock != 0) break;
    DWORD block = blockCount - i;
    BYTE* spare = reinterpret_cast<BYTE*>(g_bbtSpare);
    if (!NandReadPage(block * g_nandGeometry.pagesPerBlock, g_bbtPage, spare)) {
      // A controller that did not acknowledge this read answers none of the
      // blocks after it: they would fail as this one did, each after its own
      // bounded wait. The scan ends with what it found.
      if (g_nandUnanswered) {
        NKDbgPrintfW(TEXT("[%hs]: the NAND controller did not acknowledge the read of block %u's first page ")
                         TEXT("within %u polls: it is hung; the bad-block table blocks after it are not read\r\n"),
                     "LoadBadBlockTable", block, g_nandPollLimit);
        g_nandUnanswered = false;
        break;
      }
      continue;
    }
    // Of two blocks with the same marker the higher-numbered one, seen first, wins.
    if (memcmp(spare, kMainMarker, 4) == 0) {
      if (BadBlockTable.mainBlock == 0) {
        BadBlockTable.mainBlock = block;
        BadBlockTable.mainVersion = spare[4];
        memcpy(g_bbtMainCopy, g_bbtPage, copyLength);
      }
    } else if (memcmp(spare, kMirrorMarker, 4) == 0) {
      if (BadBlockTable.mirrorBlock == 0) {
        BadBlockTable.mirrorBlock = block;
        BadBlockTable.mirrorVersion = spare[4];
        memcpy(g_bbtMirrorCopy, g_bbtPage, copyLength);
      }
    }
  }

  bool haveMain = BadBlockTable.mainBlock != 0;
  bool haveMirror = BadBlockTable.mirrorBlock != 0;
  if (!haveMain && !haveMirror) return false;
  if (haveMain && haveMirror) {
    // Newer version wins, no wrap-around; equal versions choose the main table.
    BadBlockTable.kind = BadBlockTable.mirrorVersion > BadBlockTable.mainVersion ? kKindMirror : kKindMain;
  } else {
    BadBlockTable.kind = haveMain ? kKindMain : kKindMirror;
  }
  return true;
}

bool IsBlockGood(DWORD block) {
  if (BadBlockTable.kind == kKindNone) return true;
  if (block >= g_nandGeometry.blockCount || block / 4 >= BBT_COPY_BYTES) return false;
  const BYTE* copy = BadBlockTable.kind == kKindMain ? BadBlockTable.mainCopy : BadBlockTable.mirrorCopy;
  DWORD mask = 3u << (2 * (block % 4));
  return (copy[block / 4] & mask) == mask;
}
