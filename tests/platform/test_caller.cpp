// CeOpenCallerBuffer / CeCloseCallerBuffer: readable and writable ranges pass,
// anything else is refused without a fault.
#include <gtest/gtest.h>
#include <windows.h>
#include <pkfuncs.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "host.h"

namespace {

struct Pages {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Three pages: read-write, read-only, then a hole.
  BYTE* base = static_cast<BYTE*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  Pages() {
    mprotect(base + page, page, PROT_READ);
    munmap(base + 2 * page, page);
  }
  ~Pages() { munmap(base, 2 * page); }
};

}  // namespace

// The check asks the kernel about one mapping at a time, or reads the map's text
// on a kernel without that query: both ways give the same answers.
class CallerBufferChecks : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ceplat::SetCallerCheckByQuery(GetParam()); }
  void TearDown() override { ceplat::SetCallerCheckByQuery(true); }
};
INSTANTIATE_TEST_SUITE_P(Ways, CallerBufferChecks, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "ByQuery" : "ByMapText"; });

TEST_P(CallerBufferChecks, AccessChecks) {
  Pages p;
  ASSERT_NE(p.base, MAP_FAILED);
  BYTE* rw = p.base;
  BYTE* ro = p.base + p.page;
  BYTE* hole = p.base + 2 * p.page;
  struct Case {
    const char* what;
    void* address;
    DWORD length;
    DWORD mode;
    HRESULT expected;
  } cases[] = {
      {"read-write page, read", rw, 16, ARG_I_PTR, S_OK},
      {"read-write page, write", rw, 16, ARG_O_PTR, S_OK},
      {"read-write page, both", rw, DWORD(p.page), ARG_IO_PTR, S_OK},
      {"across rw and ro, read", rw + p.page - 8, 16, ARG_I_PTR, S_OK},
      {"across rw and ro, write", rw + p.page - 8, 16, ARG_O_PTR, E_ACCESSDENIED},
      {"read-only page, read", ro, 16, ARG_I_PTR, S_OK},
      {"read-only page, write", ro, 16, ARG_O_PTR, E_ACCESSDENIED},
      {"runs into the hole", ro + p.page - 4, 8, ARG_I_PTR, E_ACCESSDENIED},
      {"unmapped page", hole, 1, ARG_I_PTR, E_ACCESSDENIED},
      {"null", nullptr, 4, ARG_I_PTR, E_ACCESSDENIED},
      {"wraps the address space", reinterpret_cast<void*>(0xFFFFFF00u), 0x200, ARG_I_PTR, E_ACCESSDENIED},
      {"bad descriptor", rw, 16, 0x10, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    PVOID mapped = reinterpret_cast<PVOID>(1);
    HRESULT hr = CeOpenCallerBuffer(&mapped, c.address, c.length, c.mode, FALSE);
    EXPECT_EQ(hr, c.expected) << c.what;
    if (hr == S_OK) {
      EXPECT_EQ(mapped, c.address) << c.what;
      EXPECT_EQ(CeCloseCallerBuffer(mapped, c.address, c.length, c.mode), S_OK) << c.what;
    } else {
      EXPECT_EQ(mapped, nullptr) << c.what;
    }
  }
  EXPECT_EQ(CeOpenCallerBuffer(nullptr, rw, 4, ARG_I_PTR, FALSE), E_INVALIDARG);
  EXPECT_TRUE(ceplat::CallerMayAccess(rw, 4, true));
  EXPECT_FALSE(ceplat::CallerMayAccess(hole, 4, false));
}

// The kernel's query file answers for the process that opened it: after a
// fork, the child's checks see the child's mappings, not the parent's (a
// page mapped only in the child passes, one unmapped only in the child is
// refused), and the parent's checks still see its own.
TEST_P(CallerBufferChecks, ForkedChildAsksAboutItsOwnMappings) {
  Pages p;
  ASSERT_NE(p.base, MAP_FAILED);
  ASSERT_TRUE(ceplat::CallerMayAccess(p.base, 16, true));  // the parent's file is open now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    munmap(p.base, p.page);  // the parent keeps this page
    void* own = mmap(p.base + 2 * p.page, p.page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                     -1, 0);
    const bool ok = own != MAP_FAILED && !ceplat::CallerMayAccess(p.base, 16, false) &&
                    ceplat::CallerMayAccess(p.base + 2 * p.page, 16, true);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks answered for the parent";
  EXPECT_TRUE(ceplat::CallerMayAccess(p.base, 16, true));
  EXPECT_FALSE(ceplat::CallerMayAccess(p.base + 2 * p.page, 16, false));
}

TEST(CallerBuffer, ForcedDuplicateIsACopyWrittenBackOnClose) {
  char caller[8] = "abcdefg";
  PVOID copy = nullptr;
  ASSERT_EQ(CeOpenCallerBuffer(&copy, caller, 8, ARG_IO_PTR, TRUE), S_OK);
  ASSERT_NE(copy, static_cast<PVOID>(caller));
  EXPECT_STREQ(static_cast<char*>(copy), "abcdefg");
  std::memcpy(copy, "XYZ", 3);
  EXPECT_EQ(caller[0], 'a');  // the caller's memory changes only at the close
  EXPECT_EQ(CeCloseCallerBuffer(copy, caller, 8, ARG_IO_PTR), S_OK);
  EXPECT_STREQ(caller, "XYZdefg");
  EXPECT_EQ(CeCloseCallerBuffer(copy, caller, 8, ARG_IO_PTR), E_INVALIDARG);  // closed already
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer the bytes past a heap block are nobody's: a range
// that reaches into them is refused, the block itself is not.
TEST(CallerBuffer, SanitizerRedZonesAreNotTheCallers) {
  auto* block = new char[30];
  PVOID mapped = nullptr;
  EXPECT_EQ(CeOpenCallerBuffer(&mapped, block, 30, ARG_I_PTR, FALSE), S_OK);
  EXPECT_EQ(CeOpenCallerBuffer(&mapped, block, 31, ARG_I_PTR, FALSE), E_ACCESSDENIED);
  delete[] block;
}
#endif
