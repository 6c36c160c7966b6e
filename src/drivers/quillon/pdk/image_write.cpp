// Image write and partition erase. A client erases the selected partition, then
// writes the raw image in write calls of any sizes: the bytes are laid page by
// page from the partition's start, bad blocks stepped over whole, never past the
// handle's last page. Whole pages go to the controller straight from the
// caller's buffer; only a partly written first page (read-modify-write over
// erased bytes) and the tail (padded with 0xFF) pass through g_pageScratch.
#include <string.h>
#include <windows.h>

#include "quillon_internal.h"

BYTE g_pageScratch[2048];

namespace {

const BYTE kErased = 0xFF;

void FillSpareErased() { memset(g_spareScratch, kErased, sizeof(g_spareScratch)); }

// Steps the position and page over bad blocks, starting with the block of page,
// as long as the page lies inside the window.
void SkipBadBlocks(OpenContext* open, DWORD& page) {
  const NandParameters& p = NandController.params;
  while (page <= open->lastPage && !IsBlockGood(page / p.pagesPerBlock)) {
    open->position += p.blockBytes;
    page += p.pagesPerBlock;
  }
}

// After a completely written page: move to the next page, over bad blocks when
// it begins a block. False (with -14) when the next page lies past the window.
bool NextPage(OpenContext* open, DWORD& page) {
  page += 1;
  if (page % NandController.params.pagesPerBlock == 0) SkipBadBlocks(open, page);
  if (page > open->lastPage) {
    open->lastError = QLN_ERR_PAST_END;
    return false;
  }
  return true;
}

// A selected partition of size 0 has no page to write: its last page cannot be
// expressed in the window ((flash base + 0 - 1) / page bytes wraps to the end of
// the flash for base 0, and names the base's own page for a base inside a page).
// Only one handle exists at a time and g_selectedDescriptor holds what was
// selected through it, so its size tells whether the window is empty.
bool SelectedPartitionIsEmpty() { return g_selectedIndex >= 0 && g_selectedDescriptor.flashSize == 0; }

}  // namespace

extern "C" DWORD QLN_Write(DWORD openContext, LPCVOID source, DWORD count) {
  OpenContext* open = reinterpret_cast<OpenContext*>(static_cast<UINT_PTR>(openContext));
  const NandParameters& p = NandController.params;
  const DWORD pageBytes = p.pageBytes;

  if (!open->partitionSelected) {
    open->lastError = QLN_ERR_NOT_SELECTED;
    SetLastError(static_cast<DWORD>(open->lastError));
    return 0;
  }
  // Nothing to program from: fail as a page program without a buffer does,
  // before any flash is touched.
  if (source == NULL && count != 0) {
    open->lastError = QLN_ERR_PROGRAM;
    SetLastError(static_cast<DWORD>(open->lastError));
    return 0;
  }

  // An empty window is like a position past the last page: nothing is
  // programmed and neither the lock nor the clock is taken.
  if (SelectedPartitionIsEmpty()) {
    open->lastError = QLN_ERR_PAST_END;
    SetLastError(static_cast<DWORD>(open->lastError));
    return 0;
  }

  DWORD page = open->position / pageBytes;
  SkipBadBlocks(open, page);
  if (page > open->lastPage) {
    open->lastError = QLN_ERR_PAST_END;
    SetLastError(static_cast<DWORD>(open->lastError));
    return 0;
  }

  const BYTE* src = static_cast<const BYTE*>(source);
  DWORD written = 0;
  NandLockController();
  NandSetClock(true);
  FillSpareErased();

  do {
    // Partly written first page: complete it over erased bytes only.
    DWORD k = open->position % pageBytes;
    if (k != 0 && count != 0) {
      if (!NandReadPage(page, g_pageScratch, reinterpret_cast<BYTE*>(g_spareScratch))) {
        open->lastError = QLN_ERR_READ;
        break;
      }
      FillSpareErased();
      DWORD n = count < pageBytes - k ? count : pageBytes - k;
      bool blank = true;
      for (DWORD i = 0; i < n; ++i) {
        if (g_pageScratch[k + i] != kErased) {
          blank = false;
          break;
        }
        g_pageScratch[k + i] = src[i];
      }
      if (!blank) {
        open->lastError = QLN_ERR_NOT_BLANK;
        break;
      }
      if (!NandProgramPage(page, g_pageScratch, reinterpret_cast<BYTE*>(g_spareScratch))) {
        open->lastError = QLN_ERR_PROGRAM;
        break;
      }
      open->position += n;
      written += n;
      src += n;
      if (n < pageBytes - k) break;  // the count ended inside this page
      if (!NextPage(open, page)) break;
    }

    // Whole pages, straight from the caller's buffer.
    bool failed = false;
    while (count - written >= pageBytes) {
      if (!NandProgramPage(page, src, reinterpret_cast<BYTE*>(g_spareScratch))) {
        open->lastError = QLN_ERR_PROGRAM;
        failed = true;
        break;
      }
      open->position += pageBytes;
      written += pageBytes;
      src += pageBytes;
      if (!NextPage(open, page)) {
        failed = true;
        break;
      }
    }
    if (failed) break;

    // Tail: the rest at the start of an erased page image.
    DWORD r = count - written;
    if (r != 0) {
      memset(g_pageScratch, kErased, pageBytes);
      memcpy(g_pageScratch, src, r);
      if (!NandProgramPage(page, g_pageScratch, reinterpret_cast<BYTE*>(g_spareScratch))) {
        open->lastError = QLN_ERR_PROGRAM;
        break;
      }
      open->position += r;
      written += r;
    }
  } while (false);

  NandSetClock(false);
  NandUnlockController();
  SetLastError(static_cast<DWORD>(open->lastError));
  return written;
}

bool EraseSelectedPartition(const ImageDescriptor& descriptor) {
  const DWORD blockBytes = NandController.params.blockBytes;
  DWORD first = descriptor.flashBase / blockBytes;
  DWORD blocks = descriptor.flashSize / blockBytes;  // a final part-block is not erased

  NandLockController();
  NandSetClock(true);
  bool result = true;
  for (DWORD b = first; b < first + blocks; ++b) {
    if (!IsBlockGood(b)) continue;  // bad blocks are neither erased nor failures
    if (!NandEraseBlock(b)) {
      result = false;
      break;
    }
  }
  NandSetClock(false);
  NandUnlockController();
  return result;
}
