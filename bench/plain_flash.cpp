// The plain side of the board benchmarks: the same bytes laid into (or taken
// from) a board's nand.bin by a program that knows the file layout and nothing
// else: no driver, no controller model, no watchers.
//
//   plain_flash copy NAND BASE ERASE IMAGE   0xFF over the ERASE bytes of blocks from
//                                            flash address BASE, then the image's
//                                            bytes page by page, 0xFF spare
//   plain_flash read NAND BASE LENGTH OUT    the data bytes of the pages, into OUT
//   plain_flash fill NAND BASE LENGTH        0xFF over the pages (data and spare)
//
// Pages in nand.bin are 2048 data bytes and 64 spare bytes; flash addresses count
// data bytes only. Files are read and written in 256 KiB pieces, as qlnctl does.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kData = 2048, kRaw = 2112, kPagesPerBlock = 64;
constexpr uint64_t kFlashBytes = uint64_t(kRaw) * kPagesPerBlock * 1024;
constexpr uint32_t kPiece = 256 * 1024;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "plain_flash: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

uint8_t* MapFlash(const char* path) {
  int fd = ::open(path, O_RDWR);
  if (fd < 0) Fail(path);
  void* p = ::mmap(nullptr, kFlashBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) Fail(path);
  return static_cast<uint8_t*>(p);
}

uint8_t* Page(uint8_t* flash, uint64_t address) { return flash + address / kData * kRaw; }

// 0xFF over the raw pages (data and spare) that hold [base, base + length).
void Fill(uint8_t* flash, uint64_t base, uint64_t length) {
  std::memset(Page(flash, base), 0xFF, (length + kData - 1) / kData * kRaw);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "copy" && argc == 6) {
    uint8_t* flash = MapFlash(argv[2]);
    const uint64_t base = std::strtoull(argv[3], nullptr, 0);
    Fill(flash, base, std::strtoull(argv[4], nullptr, 0));
    int in = ::open(argv[5], O_RDONLY);
    if (in < 0) Fail(argv[5]);
    std::vector<uint8_t> piece(kPiece);
    uint64_t at = base;
    ssize_t n;
    while ((n = ::read(in, piece.data(), kPiece)) > 0) {
      for (ssize_t off = 0; off < n; off += kData) {
        uint8_t* page = Page(flash, at + off);
        const size_t bytes = std::min<size_t>(kData, size_t(n - off));
        std::memcpy(page, piece.data() + off, bytes);
        std::memset(page + bytes, 0xFF, kRaw - bytes);
      }
      at += uint64_t(n);
    }
    if (n < 0) Fail(argv[5]);
    ::close(in);
    return 0;
  }
  if (mode == "read" && argc == 6) {
    uint8_t* flash = MapFlash(argv[2]);
    const uint64_t base = std::strtoull(argv[3], nullptr, 0), length = std::strtoull(argv[4], nullptr, 0);
    int out = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) Fail(argv[5]);
    std::vector<uint8_t> piece(kPiece);
    for (uint64_t done = 0; done < length;) {
      const uint32_t want = uint32_t(std::min<uint64_t>(kPiece, length - done));
      for (uint32_t off = 0; off < want; off += kData)
        std::memcpy(piece.data() + off, Page(flash, base + done + off), std::min(kData, want - off));
      if (::write(out, piece.data(), want) != ssize_t(want)) Fail(argv[5]);
      done += want;
    }
    ::close(out);
    return 0;
  }
  if (mode == "fill" && argc == 5) {
    Fill(MapFlash(argv[2]), std::strtoull(argv[3], nullptr, 0), std::strtoull(argv[4], nullptr, 0));
    return 0;
  }
  std::fprintf(stderr,
               "usage: plain_flash copy NAND BASE ERASE IMAGE | read NAND BASE LENGTH OUT | fill NAND BASE LENGTH\n");
  return 2;
}
