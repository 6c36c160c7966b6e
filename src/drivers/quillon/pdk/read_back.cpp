// A partition as a write sees it: the pages a write lays an image into, bad
// blocks stepped over whole and the partition's span never passed. Partition
// information (good and bad blocks, usable bytes) and the read back of image
// bytes both follow this one walk, so that what they report is what a write
// does.
#include <string.h>

#include <dbgapi.h>

#include "quillon_internal.h"

namespace {

// Steps over bad blocks from the block of walk->page on, as a write does when
// a page begins a block (or at its first page), while the page lies in the window.
void SkipBadBlocks(ImageWalk* walk) {
  const NandParameters& p = NandController.params;
  while (walk->page <= walk->lastPage && !IsBlockGood(walk->page / p.pagesPerBlock)) walk->page += p.pagesPerBlock;
}

// The image bytes of the page the walk stands on: from `begin` (the first
// page's offset, else 0) to the page's end or the span's end.
bool SetPageBytes(ImageWalk* walk) {
  if (walk->page > walk->lastPage) return false;
  const DWORD pageBytes = NandController.params.pageBytes;
  const unsigned long long pageStart = static_cast<unsigned long long>(walk->page) * pageBytes;
  if (pageStart + walk->begin >= walk->spanEnd) return false;
  const unsigned long long left = walk->spanEnd - pageStart;
  walk->end = left < pageBytes ? static_cast<DWORD>(left) : pageBytes;
  return true;
}

}  // namespace

bool ImageWalkStart(const ImageDescriptor& descriptor, ImageWalk* walk) {
  const NandParameters& p = NandController.params;
  memset(walk, 0, sizeof(*walk));
  if (descriptor.flashSize == 0 || p.pageBytes == 0 || p.pagesPerBlock == 0) return false;
  walk->spanEnd = static_cast<unsigned long long>(descriptor.flashBase) + descriptor.flashSize;
  // The write window's last page, in the write's own 32-bit arithmetic.
  walk->lastPage = (descriptor.flashBase + descriptor.flashSize - 1) / p.pageBytes;
  walk->page = descriptor.flashBase / p.pageBytes;
  walk->begin = descriptor.flashBase % p.pageBytes;
  SkipBadBlocks(walk);
  return SetPageBytes(walk);
}

bool ImageWalkNext(ImageWalk* walk) {
  walk->page += 1;
  walk->begin = 0;
  if (walk->page % NandController.params.pagesPerBlock == 0) SkipBadBlocks(walk);
  return SetPageBytes(walk);
}

DWORD UsableBytes(const ImageDescriptor& descriptor) {
  const NandParameters& p = NandController.params;
  unsigned long long total = 0;
  ImageWalk walk;
  for (bool more = ImageWalkStart(descriptor, &walk); more; more = ImageWalkNext(&walk)) {
    // A good block whose pages are all whole pages of the window and the span:
    // the walk would add a page's bytes at each of them, so it is counted in
    // one step and the walk goes on from its last page. A partition of 64 MiB
    // is thus 512 steps, not 32768.
    const unsigned long long blockEnd = static_cast<unsigned long long>(walk.page) + p.pagesPerBlock;  // past it
    if (walk.begin == 0 && walk.page % p.pagesPerBlock == 0 &&
        blockEnd * p.pageBytes <= walk.spanEnd) {
      total += static_cast<unsigned long long>(p.pagesPerBlock) * p.pageBytes;
      walk.page = static_cast<DWORD>(blockEnd - 1);
      continue;
    }
    total += walk.end - walk.begin;
  }
  return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(total);
}

bool GetPartitionInfo(DeviceContext* device, DWORD index, PartitionInfo* info) {
  ImageDescriptor descriptor;
  memset(&descriptor, 0, sizeof(descriptor));
  if (!GetImageDescriptor(device, index, &descriptor)) return false;

  const NandParameters& p = NandController.params;
  memset(info, 0, sizeof(*info));
  info->index = index;
  info->flashBase = descriptor.flashBase;
  info->flashSize = descriptor.flashSize;
  info->blockBytes = p.blockBytes;
  info->pageBytes = p.pageBytes;
  if (p.blockBytes == 0) return true;
  info->firstBlock = descriptor.flashBase / p.blockBytes;
  if (descriptor.flashSize != 0) {
    const unsigned long long spanEnd = static_cast<unsigned long long>(descriptor.flashBase) + descriptor.flashSize;
    const unsigned long long lastBlock = (spanEnd - 1) / p.blockBytes;
    info->blockCount = static_cast<DWORD>(lastBlock - info->firstBlock + 1);
  }
  for (DWORD b = 0; b < info->blockCount; ++b) {
    if (IsBlockGood(info->firstBlock + b)) {
      info->goodBlocks += 1;
    } else if (b < QLN_INFO_MAP_BLOCKS) {
      info->badMap[b / 8] |= static_cast<BYTE>(1u << (b % 8));
    }
  }
  info->badBlocks = info->blockCount - info->goodBlocks;
  info->usableBytes = UsableBytes(descriptor);
  return true;
}

namespace {

// Where the last read back of the selected partition stopped: the walk standing
// on the last page it read, and that page's first image byte. A client reading
// the partition piece by piece in order thus walks it once, not from its first
// page at every request. The walk follows only the descriptor's span and the
// bad-block table (which does not change after the start), so erases and
// writes leave it valid; it is kept for the span it was made for and dropped
// at a new selection and at the start.
struct ReadBackPlace {
  bool valid;
  DWORD flashBase, flashSize;  // the span the walk belongs to
  ImageWalk walk;
  unsigned long long at;       // image offset of the walk's page's first image byte
};
ReadBackPlace g_readBackPlace;

// The selected span's usable bytes, worked out once per span.
struct UsableRoom {
  bool known;
  DWORD flashBase, flashSize;
  DWORD bytes;
};
UsableRoom g_usableRoom;

bool SameSpan(const ImageDescriptor& descriptor, DWORD flashBase, DWORD flashSize) {
  return descriptor.flashBase == flashBase && descriptor.flashSize == flashSize;
}

}  // namespace

void ForgetReadBackPlace() {
  g_readBackPlace.valid = false;
  g_usableRoom.known = false;
}

DWORD SelectedUsableBytes(const ImageDescriptor& descriptor) {
  if (!g_usableRoom.known || !SameSpan(descriptor, g_usableRoom.flashBase, g_usableRoom.flashSize)) {
    g_usableRoom.bytes = UsableBytes(descriptor);
    g_usableRoom.flashBase = descriptor.flashBase;
    g_usableRoom.flashSize = descriptor.flashSize;
    g_usableRoom.known = true;
  }
  return g_usableRoom.bytes;
}

bool ReadBackImage(const ImageDescriptor& descriptor, DWORD offset, DWORD length, BYTE* destination) {
  const unsigned long long wantEnd = static_cast<unsigned long long>(offset) + length;
  ReadBackPlace& place = g_readBackPlace;
  ImageWalk walk;
  unsigned long long at = 0;  // image offset of the walk's page's first image byte
  bool more;
  if (place.valid && SameSpan(descriptor, place.flashBase, place.flashSize) && place.at <= offset) {
    walk = place.walk;
    at = place.at;
    more = true;
  } else {
    more = ImageWalkStart(descriptor, &walk);
  }
  place.valid = false;  // set again at each page read
  // The pages wholly before the request.
  while (more && at + (walk.end - walk.begin) <= offset) {
    at += walk.end - walk.begin;
    more = ImageWalkNext(&walk);
  }

  bool result = true;
  NandLockController();
  NandSetClock(true);
  const DWORD pageBytes = NandController.params.pageBytes;
  while (more && at < wantEnd) {
    // One read per page; the part of it the request covers goes to the caller.
    // A whole page the request covers is read straight into the caller's
    // buffer (a failed read leaves it untouched, as it leaves the scratch page).
    const DWORD bytes = walk.end - walk.begin;
    const unsigned long long from = at > offset ? at : offset;
    const unsigned long long to = at + bytes < wantEnd ? at + bytes : wantEnd;
    const bool whole = walk.begin == 0 && bytes == pageBytes && from == at && to == at + bytes;
    BYTE* main = whole ? destination + (from - offset) : g_pageScratch;
    if (!NandReadPage(walk.page, main, reinterpret_cast<BYTE*>(g_spareScratch))) {
      NKDbgPrintfW(TEXT("[%s]: failed to read NAND flash page 0x%08x (uncorrectable ECC error) !\r\n"),
                   TEXT("ReadBackImage"), walk.page);
      result = false;
      break;
    }
    if (!whole)
      memcpy(destination + (from - offset), g_pageScratch + walk.begin + (from - at), static_cast<size_t>(to - from));
    place.valid = true;
    place.flashBase = descriptor.flashBase;
    place.flashSize = descriptor.flashSize;
    place.walk = walk;
    place.at = at;
    at += bytes;
    if (at < wantEnd) more = ImageWalkNext(&walk);
  }
  NandSetClock(false);
  NandUnlockController();
  return result;
}
