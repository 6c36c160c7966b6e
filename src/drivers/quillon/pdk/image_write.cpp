// Image write and partition erase. A client erases the selected partition, then
// writes the raw image in write calls of any sizes: the bytes are laid page by
// page from the partition's start, bad blocks stepped over whole, never past the
// handle's last page. Whole pages go to the controller straight from the
// caller's buffer. A page that a write leaves partly filled is not programmed
// yet: it is kept (g_pendingPage) and programmed once, when a later write
// completes it, or when the handle is flushed, selects again, erases or closes.
// So a stream of small writes programs each page once, within the few partial
// programs a NAND page allows between erases.
//
// A write that continues a page inside it checks that the bytes it is to
// program are erased. The flash page is read for that, unless the driver knows
// the page to be erased: the handle's partition erase erased its block, and no
// program or erase of this driver has touched the page since (g_erasedPages).
// Then the page holds 0xFF throughout and the read would tell nothing new. A
// page programmed since (a flush inside it), one outside the erased blocks, or
// any page after another flash operation of the driver (a configuration
// write-back) is read and checked as before.
#include <string.h>
#include <windows.h>

#include "quillon_internal.h"

BYTE g_pageScratch[2048];
PendingPage g_pendingPage;

namespace {

const BYTE kErased = 0xFF;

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

// One write call's progress: the page at the handle's position, the caller's
// bytes not yet laid, and the count laid so far.
struct WriteStream {
  OpenContext* open;
  DWORD page;
  const BYTE* source;
  DWORD count;
  DWORD written;
};

BYTE* SpareScratch() { return reinterpret_cast<BYTE*>(g_spareScratch); }

// The pages [first, end) of the good blocks that the latest partition erase
// erased, less those the stream has programmed since: the stream moves forward,
// so first moves past every page it programs. Valid while g_nandFlashChanges
// is asOf, i.e. while every program and erase since was one noted here.
struct ErasedPages {
  DWORD first;
  DWORD end;  // first >= end: none known
  DWORD asOf;
};
ErasedPages g_erasedPages = {0, 0, 0};

bool PageKnownErased(DWORD page) {
  return g_erasedPages.asOf == g_nandFlashChanges && page >= g_erasedPages.first && page < g_erasedPages.end &&
         IsBlockGood(page / NandController.params.pagesPerBlock);
}

// A page program of the stream: the page is no longer erased, and the pages
// after it that were known to be erased still are.
bool ProgramStreamPage(DWORD page, const BYTE* data) {
  const bool known = g_erasedPages.asOf == g_nandFlashChanges;
  const bool ok = NandProgramPage(page, data, SpareScratch());
  if (known) {
    g_erasedPages.asOf = g_nandFlashChanges;
    if (page >= g_erasedPages.first) g_erasedPages.first = page + 1;
  }
  return ok;
}

void FillSpareErased() { memset(g_spareScratch, kErased, sizeof(g_spareScratch)); }

// The kept page is the one this write continues: same handle, the position's
// page, and the position right after the bytes it holds.
bool PendingContinuesAt(const OpenContext* open, DWORD page) {
  return g_pendingPage.owner == open && g_pendingPage.page == page &&
         g_pendingPage.filled == open->position % NandController.params.pageBytes;
}

// Programs the kept page once (inside the caller's bracket) and lets it go,
// whatever the result: after a failed program its contents on flash are unknown.
bool ProgramPendingLocked() {
  if (g_pendingPage.owner == NULL) return true;
  FillSpareErased();
  const bool ok = ProgramStreamPage(g_pendingPage.page, g_pendingPage.data);
  if (!ok) {
    NKDbgPrintfW(TEXT("[%hs]: programming the partly written page 0x%x failed: its %u bytes are not on flash\r\n"),
                 "QLN_Write", g_pendingPage.page, g_pendingPage.filled);
  }
  g_pendingPage.owner = NULL;
  FillSpareErased();
  return ok;
}

// Partly written first page, k = position mod page bytes, not 0: completed over
// erased bytes only. The page image is the kept page when this write continues
// it, else the page as the flash holds it. Unless the page is known to be
// erased, the flash page is read in either case, so that bytes which are to
// receive data are checked to be erased where they will be programmed. The
// page is programmed when this write fills it, and kept otherwise. False (code
// in lastError) on a failure or when -14 ends the write after the page.
bool WritePartialFirstPage(WriteStream& w) {
  OpenContext* open = w.open;
  const DWORD pageBytes = NandController.params.pageBytes;
  const DWORD k = open->position % pageBytes;
  const DWORD n = w.count < pageBytes - k ? w.count : pageBytes - k;

  if (PageKnownErased(w.page)) {
    if (g_pendingPage.owner == NULL) memset(g_pendingPage.data, kErased, pageBytes);
  } else {
    if (!NandReadPage(w.page, g_pageScratch, SpareScratch())) {
      open->lastError = QLN_ERR_READ;
      return false;
    }
    FillSpareErased();
    for (DWORD i = 0; i < n; ++i) {
      if (g_pageScratch[k + i] != kErased) {
        open->lastError = QLN_ERR_NOT_BLANK;  // nothing of this call is laid; position unchanged
        return false;
      }
    }
    if (g_pendingPage.owner == NULL) memcpy(g_pendingPage.data, g_pageScratch, pageBytes);
  }
  memcpy(g_pendingPage.data + k, w.source, n);

  if (k + n < pageBytes) {
    // The count ends inside this page: keep it for the bytes that follow.
    g_pendingPage.owner = open;
    g_pendingPage.page = w.page;
    g_pendingPage.filled = k + n;
  } else {
    g_pendingPage.owner = NULL;
    if (!ProgramStreamPage(w.page, g_pendingPage.data)) {
      open->lastError = QLN_ERR_PROGRAM;
      return false;
    }
  }
  open->position += n;
  w.written += n;
  w.source += n;
  if (k + n < pageBytes) return true;
  return NextPage(open, w.page);
}

// Whole pages, straight from the caller's buffer. False (code in lastError) on a
// failed program or when -14 ends the write.
bool WriteWholePages(WriteStream& w) {
  const DWORD pageBytes = NandController.params.pageBytes;
  while (w.count - w.written >= pageBytes) {
    if (!ProgramStreamPage(w.page, w.source)) {
      w.open->lastError = QLN_ERR_PROGRAM;
      return false;
    }
    w.open->position += pageBytes;
    w.written += pageBytes;
    w.source += pageBytes;
    if (!NextPage(w.open, w.page)) return false;
  }
  return true;
}

// Tail: the rest at the start of an erased page image, kept for the next write
// (or the flush, selection, erase or close) instead of being programmed now.
void WriteTail(WriteStream& w) {
  const DWORD r = w.count - w.written;
  if (r == 0) return;
  memset(g_pendingPage.data, kErased, NandController.params.pageBytes);
  memcpy(g_pendingPage.data, w.source, r);
  g_pendingPage.owner = w.open;
  g_pendingPage.page = w.page;
  g_pendingPage.filled = r;
  w.open->position += r;
  w.written += r;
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
  const DWORD pageBytes = NandController.params.pageBytes;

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

  WriteStream stream = {open, page, static_cast<const BYTE*>(source), count, 0};
  NandLockController();
  NandSetClock(true);
  FillSpareErased();

  do {
    if (count == 0) break;
    // A kept page that this write does not continue (another handle's, or one
    // the position has left) goes to flash first.
    if (g_pendingPage.owner != NULL && !PendingContinuesAt(open, page)) {
      if (!ProgramPendingLocked()) {
        open->lastError = QLN_ERR_PROGRAM;
        break;
      }
    }
    if (open->position % pageBytes != 0) {
      if (!WritePartialFirstPage(stream)) break;
      if (stream.written == count) break;  // the count ended inside this page
    }
    if (!WriteWholePages(stream)) break;
    WriteTail(stream);
  } while (false);

  NandSetClock(false);
  NandUnlockController();
  SetLastError(static_cast<DWORD>(open->lastError));
  return stream.written;
}

bool ProgramPendingPage(OpenContext* open) {
  UNREFERENCED_PARAMETER(open);  // one handle at a time: the kept page is its own
  if (g_pendingPage.owner == NULL) return true;
  NandLockController();
  NandSetClock(true);
  const bool ok = ProgramPendingLocked();
  NandSetClock(false);
  NandUnlockController();
  return ok;
}

void DropPendingPage() {
  g_pendingPage.owner = NULL;
  ForgetErasedPages();
}

void ForgetErasedPages() { g_erasedPages.end = 0; }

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
  // Every good block of the span erased: its pages hold 0xFF. After a failure
  // nothing is known (g_nandFlashChanges has moved past any earlier record).
  if (result) {
    const DWORD pagesPerBlock = NandController.params.pagesPerBlock;
    g_erasedPages.first = first * pagesPerBlock;
    g_erasedPages.end = (first + blocks) * pagesPerBlock;
    g_erasedPages.asOf = g_nandFlashChanges;
  }
  NandSetClock(false);
  NandUnlockController();
  return result;
}
