// U-Boot's environment block, arbitrary bytes, single or as a redundant copy
// (flags byte after the CRC word): the walk at open, then a run of variable reads,
// changes, creations and deletions on it. The block is a 128 KiB heap buffer, its
// first bytes from the input and the rest erased (0xFF) or zeroed. After each
// call: a refused one leaves the block, its end mark and the variable count
// exactly as they were; an accepted one leaves a CRC word that matches the data
// and the list exactly as the call promises (the value replaced, the entry added
// at the end, the first entry of the name removed), every other variable as it
// was, and the new value readable under the name.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "fuzz_input.h"
#include "host.h"
#include "quillon_internal.h"

namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// The counted entries, read with the driver's own entry parser.
Variables CountedVariables() {
  Variables out;
  const BYTE* position = g_envBlock + EnvDataOffset();
  const BYTE* end = g_envBlock + ENV_BLOCK_BYTES;
  for (DWORD i = 0; i < g_envVariableCount; ++i) {
    char name[ENV_NAME_MAX + 1], value[ENV_VALUE_MAX + 1];
    int length = ParseEnvEntry(position, end, name, value);
    FUZZ_CHECK(length > 0);
    out.emplace_back(std::string(name), std::string(value));
    position += length;
  }
  return out;
}

DWORD StoredCrc() {
  return DWORD(g_envBlock[0]) | DWORD(g_envBlock[1]) << 8 | DWORD(g_envBlock[2]) << 16 | DWORD(g_envBlock[3]) << 24;
}

// A stored name as the client would give it: decoded from UTF-8, or byte by byte
// when it is not UTF-8.
std::u16string Widen(const std::string& text) {
  std::vector<char16_t> wide(text.size() + 1);
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, reinterpret_cast<LPWSTR>(wide.data()),
                              static_cast<int>(wide.size()));
  if (n > 0) return std::u16string(wide.data());
  return std::u16string(text.begin(), text.end());
}

// A UTF-16 text from the input: units of up to `units`, ended where a 0 unit comes.
std::u16string TakeText(qlnfuzz::FuzzInput& in, uint32_t units) {
  std::u16string text;
  uint32_t n = in.Below(units + 1);
  for (uint32_t i = 0; i < n && !in.empty(); ++i) {
    char16_t unit = in.Byte() & 1 ? char16_t(in.Half()) : char16_t(in.Byte() % 0x60 + 0x20);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// UTF-16 to UTF-8 as the driver stores it; false for a lone surrogate.
bool ToUtf8(const std::u16string& text, std::string* out) {
  int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text.c_str()), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  std::vector<char> bytes(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text.c_str()), -1, bytes.data(), n, nullptr, nullptr);
  out->assign(bytes.data());
  return true;
}

}  // namespace

// The driver's debug lines go to a capture that each run empties.
// The block buffer and the copy of it before a change, made once: a fresh
// 128 KiB allocation per run costs more page faults than the run itself.
BYTE* g_block = nullptr;
std::vector<uint8_t>* g_before = nullptr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ceplat::StartDebugCapture(false);
  g_block = static_cast<BYTE*>(LocalAlloc(LPTR, ENV_BLOCK_BYTES));
  g_before = new std::vector<uint8_t>(ENV_BLOCK_BYTES);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlnfuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const uint8_t filler = mode & 1 ? 0x00 : 0xFF;
  g_envRedundant.enabled = (mode & 2) != 0;  // a flags byte after the CRC word
  std::vector<uint8_t> head = in.Bytes(in.Half());

  DeviceContext device = {};
  device.size = DEVICE_CONTEXT_SIZE;
  g_bootLoaderKind = BOOT_LOADER_UBOOT;
  g_envPartitionFound = TRUE;
  g_envBlock = g_block;
  FUZZ_CHECK(g_envBlock != nullptr);
  std::memset(g_envBlock, filler, ENV_BLOCK_BYTES);
  if (!head.empty()) std::memcpy(g_envBlock, head.data(), head.size());
  g_envStoredCrc = StoredCrc();

  CountEnvironmentEntries();
  FUZZ_CHECK(g_envEnd >= g_envBlock + EnvDataOffset() && g_envEnd <= g_envBlock + ENV_BLOCK_BYTES);
  Variables variables = CountedVariables();

  std::vector<uint8_t>& before = *g_before;
  for (int step = 0; step < 6 && !in.empty(); ++step) {
    // The call (set, create, delete, read) and its name: a counted one (or a
    // variation of it), or any text.
    const uint8_t pick = in.Byte();
    const int call = pick >> 6;
    std::u16string name;
    if ((pick & 3) != 0 && !variables.empty()) {
      name = Widen(variables[in.Below(static_cast<uint32_t>(variables.size()))].first);
      if ((pick & 3) == 3) name += TakeText(in, 2);
    } else {
      name = TakeText(in, 70);
    }
    std::string utf8Name;
    const bool nameConverts = ToUtf8(name, &utf8Name);
    LPCWSTR wideName = reinterpret_cast<LPCWSTR>(name.c_str());

    if (call == 3) {  // read into an exact-size output
      std::vector<char16_t> out(in.Below(300));
      GetBootVariable(&device, wideName, out.empty() ? nullptr : out.data(), static_cast<DWORD>(out.size() * 2));
      continue;
    }

    std::u16string value = call == 2 ? std::u16string() : TakeText(in, 300);
    std::memcpy(before.data(), g_envBlock, ENV_BLOCK_BYTES);
    BYTE* endBefore = g_envEnd;
    const DWORD countBefore = g_envVariableCount;
    bool accepted = false;
    if (call == 0)
      accepted = SetBootVariable(&device, wideName, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
    else if (call == 1)
      accepted = CreateBootVariable(&device, wideName, reinterpret_cast<LPCWSTR>(value.c_str()));
    else
      accepted = DeleteBootVariable(&device, wideName);
    if (!accepted) {
      FUZZ_CHECK(std::memcmp(before.data(), g_envBlock, ENV_BLOCK_BYTES) == 0);
      FUZZ_CHECK(g_envEnd == endBefore);
      FUZZ_CHECK(g_envVariableCount == countBefore);
      continue;
    }
    FUZZ_CHECK(nameConverts);
    // zlib's CRC-32, U-Boot's own: a check the driver's CRC code has no part in.
    FUZZ_CHECK(StoredCrc() == crc32(0, g_envBlock + EnvDataOffset(), EnvDataBytes()));
    FUZZ_CHECK(StoredCrc() == g_envStoredCrc);
    FUZZ_CHECK(g_envEnd >= g_envBlock + EnvDataOffset() && g_envEnd < g_envBlock + ENV_BLOCK_BYTES);

    // The list the call promises.
    std::string newValue;
    FUZZ_CHECK(ToUtf8(value, &newValue));
    Variables expected = variables;
    auto first = std::find_if(expected.begin(), expected.end(), [&](const auto& v) { return v.first == utf8Name; });
    if (call == 0) {
      FUZZ_CHECK(first != expected.end());
      first->second = newValue;
    } else if (call == 1) {
      FUZZ_CHECK(first == expected.end());
      expected.emplace_back(utf8Name, newValue);
    } else {
      FUZZ_CHECK(first != expected.end());
      expected.erase(first);
    }
    Variables after = CountedVariables();
    FUZZ_CHECK(after == expected);

    if (call != 2) {
      std::vector<char16_t> readBack(ENV_VALUE_MAX + 2);
      FUZZ_CHECK(GetBootVariable(&device, wideName, readBack.data(), static_cast<DWORD>(readBack.size() * 2)));
      FUZZ_CHECK(std::u16string(readBack.data()) == value);
    }
    variables = std::move(after);
  }

  g_envBlock = nullptr;
  g_envEnd = nullptr;
  ceplat::ClearDebugCapture();
  return 0;
}
