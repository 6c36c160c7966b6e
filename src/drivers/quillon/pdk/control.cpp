// QLN_IOControl: the control codes through which the one client lists and
// selects partitions, erases the selected one, reads and changes boot variables,
// flushes the configuration copy and asks the boot loader's name; and the
// extended codes that describe a partition's good and bad blocks, read an image
// back, list every variable, create and delete U-Boot variables, describe the
// configuration copy and take a whole U-Boot environment block as the memory copy.
//
// Every known code checks its buffers in a fixed order; the first failing check
// leaves its code in the handle's lastError. The call always ends by handing
// lastError to SetLastError and returns TRUE exactly when it is 0.
#include <bsp.h>
#include <pkfuncs.h>
#include <string.h>
#include <windows.h>

#include "quillon_internal.h"

DWORD ReadableCallerBytes(PVOID source, DWORD limit) {
  DWORD low = 0;       // readable length known
  DWORD high = limit;  // longest candidate
  while (low < high) {
    DWORD probe = high - (high - low) / 2;
    PVOID mapped = NULL;
    if (SUCCEEDED(CeOpenCallerBuffer(&mapped, source, probe, ARG_I_PTR, FALSE)) && mapped != NULL) {
      CeCloseCallerBuffer(mapped, source, probe, ARG_I_PTR);
      low = probe;
    } else {
      high = probe - 1;
    }
  }
  return low;
}

namespace {

const DWORD kIndexBytes = 4;
const DWORD kDescriptorBytes = sizeof(ImageDescriptor);
const DWORD kRequestBytes = sizeof(VariableRequest);
const DWORD kSelectedBytes = 4;

// Longest texts that can ever match or be stored: a name converts into 63 UTF-8
// bytes and its NUL, so a name of 64 units or more is never found; the longest
// value is RedBoot's script item, 2048 UTF-8 bytes with the NUL.
const DWORD kNameUnits = 64;
const DWORD kValueUnits = 2048;

const DWORD kBootNameMaxBytes = BSP_ARGS_SIZE - BSP_ARGS_BOOTLOADER_NAME_OFFSET;  // 0x208

void MarkConfigurationDirty(DeviceContext* device) {
  if (g_bootLoaderKind == BOOT_LOADER_REDBOOT) device->fisDirty = 1;
  if (g_bootLoaderKind == BOOT_LOADER_UBOOT) device->envDirty = 1;
}

// Copies a value from the caller's memory into `destination`: the `declared`
// bytes, and past them on to the end of a UTF-16 text (its 0 unit) when none
// ended inside them; never more than `limit` bytes nor past what the caller may
// read. Returns the bytes copied; `terminated` tells whether a 0 unit was copied.
DWORD CopyCallerValue(DWORD address, DWORD declared, DWORD limit, BYTE* destination, bool& terminated) {
  terminated = false;
  PVOID source = reinterpret_cast<PVOID>(static_cast<UINT_PTR>(address));
  if (source == NULL) return 0;
  DWORD readable = ReadableCallerBytes(source, limit);
  if (readable == 0) return 0;
  PVOID mapped = NULL;
  if (FAILED(CeOpenCallerBuffer(&mapped, source, readable, ARG_I_PTR, FALSE)) || mapped == NULL) return 0;
  const BYTE* from = static_cast<const BYTE*>(mapped);
  DWORD copied = 0;
  while (copied < readable && (copied < declared || !terminated)) {
    destination[copied] = from[copied];
    ++copied;
    if (copied % 2 == 0 && destination[copied - 2] == 0 && destination[copied - 1] == 0) terminated = true;
  }
  CeCloseCallerBuffer(mapped, source, readable, ARG_I_PTR);
  return copied;
}

// A UTF-16 text from the caller's memory, read up to its 0 unit and no further
// than `limit` bytes. False when nothing is readable or the text runs into memory
// the caller may not read before its terminator; a text cut at the limit is kept
// (one unit longer than anything that can match or be stored, so it stays too long).
bool FetchCallerText(DWORD address, DWORD limit, BYTE* destination) {
  bool terminated = false;
  DWORD bytes = CopyCallerValue(address, 0, limit, destination, terminated);
  if (bytes < sizeof(WCHAR)) return false;
  return terminated || bytes >= limit;
}

// The name and value behind a VariableRequest, copied into bounded, terminated
// buffers. False when the caller may not read them: an unreadable name, a name
// that runs into unreadable memory before its terminator, a U-Boot value that
// does the same, or a RedBoot value whose declared bytes are not all readable.
bool FetchVariableRequest(const VariableRequest& request, WCHAR (&name)[kNameUnits + 1],
                          WCHAR (&value)[kValueUnits + 1]) {
  memset(name, 0, sizeof(name));
  memset(value, 0, sizeof(value));
  if (!FetchCallerText(request.nameAddress, kNameUnits * sizeof(WCHAR), reinterpret_cast<BYTE*>(name))) return false;
  name[kNameUnits] = 0;

  const DWORD valueLimit = kValueUnits * sizeof(WCHAR);
  // Every U-Boot value is a NUL-terminated text and its size is not used: a size
  // larger than the text must not refuse a value that is readable to its end.
  if (g_bootLoaderKind == BOOT_LOADER_UBOOT)
    return FetchCallerText(request.valueAddress, valueLimit, reinterpret_cast<BYTE*>(value));

  // RedBoot: the declared bytes count (4- and 8-byte items), and a text goes on to
  // its 0 unit.
  bool terminated = false;
  DWORD declared = request.valueSize < valueLimit ? request.valueSize : valueLimit;
  DWORD valueBytes = CopyCallerValue(request.valueAddress, declared, valueLimit, reinterpret_cast<BYTE*>(value),
                                     terminated);
  if (valueBytes == 0 || valueBytes < declared) return false;
  return true;
}

// The checks of a code that takes an index and fills a record, in their order:
// input null (-2), input below 4 (-3), output null (-4), output below the record (-5).
LONG CheckIndexAndRecord(PBYTE input, DWORD inputSize, PBYTE output, DWORD outputSize, DWORD recordBytes) {
  if (input == NULL) return QLN_ERR_NO_INBUF;
  if (inputSize < kIndexBytes) return QLN_ERR_INBUF_SIZE;
  if (output == NULL) return QLN_ERR_NO_OUTBUF;
  if (outputSize < recordBytes) return QLN_ERR_OUTBUF_SIZE;
  return 0;
}

LONG GetDescriptor(DeviceContext* device, PBYTE input, DWORD inputSize, PBYTE output, DWORD outputSize,
                   DWORD& bytes) {
  if (LONG code = CheckIndexAndRecord(input, inputSize, output, outputSize, kDescriptorBytes)) return code;
  if (!GetImageDescriptor(device, static_cast<DWORD>(LoadLe32(input)), output)) return QLN_ERR_NO_DESCRIPTOR;
  bytes = kDescriptorBytes;
  return 0;
}

LONG SetDescriptor(DeviceContext* device, PBYTE input, DWORD inputSize) {
  if (input == NULL) return QLN_ERR_NO_INBUF;
  if (inputSize < kDescriptorBytes) return QLN_ERR_INBUF_SIZE;
  if (g_selectedIndex < 0) return QLN_ERR_NOT_SELECTED;
  if (!SetImageDescriptor(device, static_cast<DWORD>(g_selectedIndex), input)) return QLN_ERR_NO_DESCRIPTOR;
  MarkConfigurationDirty(device);
  return 0;
}

// A partition must lie on the chip: the erase and the write count blocks past
// the chip's last one as bad and step over them, so a partition beyond the end
// would "erase" and "write" with success while nothing reaches the flash.
bool PartitionLiesOnChip(const ImageDescriptor& descriptor, LONG index) {
  const NandParameters& p = NandController.params;
  const ULONGLONG chipBytes = ULONGLONG(p.blockCount) * p.blockBytes;
  const ULONGLONG end = ULONGLONG(descriptor.flashBase) + descriptor.flashSize;
  if (descriptor.flashBase < chipBytes && end <= chipBytes) return true;
  NKDbgPrintfW(TEXT("[%hs]: partition %d at 0x%08x, 0x%08x bytes, lies past the end of the flash (0x%08x bytes), ")
                   TEXT("refused\r\n"),
               "SelectPartition", index, descriptor.flashBase, descriptor.flashSize, static_cast<DWORD>(chipBytes));
  return false;
}

LONG SelectPartition(OpenContext* open, PBYTE input, DWORD inputSize) {
  if (input == NULL) return QLN_ERR_NO_INBUF;
  if (inputSize < kIndexBytes) return QLN_ERR_INBUF_SIZE;
  LONG index = static_cast<LONG>(LoadLe32(input));
  // Read into a copy first, so that a refused index leaves the selection as it was.
  ImageDescriptor chosen = g_selectedDescriptor;
  if (!GetImageDescriptor(open->device, static_cast<DWORD>(index), &chosen)) return QLN_ERR_NO_DESCRIPTOR;
  if (!PartitionLiesOnChip(chosen, index)) return QLN_ERR_OFF_CHIP;
  // The page the old window's last write left partly filled goes to flash first.
  if (!ProgramPendingPage(open)) return QLN_ERR_PROGRAM;
  g_selectedDescriptor = chosen;
  g_selectedIndex = index;
  ForgetReadBackPlace();
  open->position = g_selectedDescriptor.flashBase;
  open->lastPage = (g_selectedDescriptor.flashBase + g_selectedDescriptor.flashSize - 1) /
                   NandController.params.pageBytes;
  open->partitionSelected = 1;
  return 0;
}

LONG GetSelected(PBYTE output, DWORD outputSize, DWORD& bytes) {
  if (output == NULL) return QLN_ERR_NO_OUTBUF;
  if (outputSize < kSelectedBytes) return QLN_ERR_OUTBUF_SIZE;
  if (g_selectedIndex < 0) return QLN_ERR_NOT_SELECTED;
  DWORD index = static_cast<DWORD>(g_selectedIndex);
  for (int i = 0; i < 4; ++i) output[i] = static_cast<BYTE>(index >> (8 * i));
  bytes = kSelectedBytes;
  return 0;
}

LONG ErasePartition(OpenContext* open) {
  if (g_selectedIndex < 0) return QLN_ERR_NOT_SELECTED;
  if (!ProgramPendingPage(open)) return QLN_ERR_PROGRAM;
  if (!EraseSelectedPartition(g_selectedDescriptor)) return QLN_ERR_ERASE;
  return 0;
}

LONG GetVariable(DeviceContext* device, PBYTE input, DWORD inputSize, PBYTE output, DWORD outputSize) {
  if (input == NULL) return QLN_ERR_NO_INBUF;
  if (output == NULL) return QLN_ERR_NO_OUTBUF;
  if (g_configUnreadable) return QLN_ERR_VARIABLE;  // the open found no readable configuration
  // The name ends at its first 0 unit or at the end of the input; it is read no
  // further than the input size. One unit past the longest name that can match
  // is kept, so a longer name stays too long instead of being cut to a match.
  WCHAR name[kNameUnits + 2];
  DWORD units = inputSize / sizeof(WCHAR);
  if (units > kNameUnits + 1) units = kNameUnits + 1;
  memcpy(name, input, units * sizeof(WCHAR));
  name[units] = 0;
  if (!GetBootVariable(device, name, output, outputSize)) return QLN_ERR_VARIABLE;
  return 0;
}

LONG SetVariable(DeviceContext* device, PBYTE input, DWORD inputSize) {
  if (input == NULL) return QLN_ERR_NO_INBUF;
  if (inputSize < kRequestBytes) return QLN_ERR_INBUF_SIZE;
  if (g_configUnreadable) return QLN_ERR_VARIABLE;  // the open found no readable configuration
  VariableRequest request;
  memcpy(&request, input, sizeof(request));
  static WCHAR name[kNameUnits + 1];
  static WCHAR value[kValueUnits + 1];
  if (!FetchVariableRequest(request, name, value)) return QLN_ERR_VARIABLE;
  if (!SetBootVariable(device, name, value, request.valueSize)) return QLN_ERR_VARIABLE;
  MarkConfigurationDirty(device);
  return 0;
}

// Programs the page the handle's last write left partly filled, then writes the
// dirty configuration back. A failed program is reported as -12; a failed
// write-back with its own code (the dirty flag stays set, so a retry or the
// close tries again).
LONG Flush(OpenContext* open) {
  DeviceContext* device = open->device;
  const bool pageOk = ProgramPendingPage(open);
  if (g_configUnreadable) return pageOk ? QLN_ERR_VARIABLE : QLN_ERR_PROGRAM;  // no configuration to write
  bool ok = true;
  // The write-back sets a code only on the failures it knows; cleared first, so a
  // refusal without one is not reported with a code left by an earlier call.
  SetLastError(0);
  if (g_bootLoaderKind == BOOT_LOADER_REDBOOT && device->fisDirty) {
    ok = WriteFisBlock(device, g_fisBlock);
  } else if (g_bootLoaderKind == BOOT_LOADER_UBOOT && device->envDirty) {
    ok = WriteEnvBlock(device, g_envBlock);
  }
  if (!pageOk) return QLN_ERR_PROGRAM;
  if (ok) return 0;
  LONG code = static_cast<LONG>(GetLastError());
  return code < 0 ? code : QLN_ERR_PROGRAM;
}

LONG GetBootLoaderName(PBYTE output, DWORD outputSize, DWORD& bytes) {
  char name[kBootNameMaxBytes + 1];
  if (g_bootLoaderKind == BOOT_LOADER_REDBOOT && g_bootArgs != NULL) {
    DWORD i = 0;
    for (; i < kBootNameMaxBytes; ++i) {
      name[i] = static_cast<char>(g_bootArgs[BSP_ARGS_BOOTLOADER_NAME_OFFSET + i]);
      if (name[i] == 0) break;
    }
    name[i] = 0;
  } else {
    strcpy(name, "u-boot");
  }
  int units = MultiByteToWideChar(CP_UTF8, 0, name, -1, reinterpret_cast<LPWSTR>(output),
                                  static_cast<int>(outputSize / sizeof(WCHAR)));
  if (units == 0) return QLN_ERR_CONVERT;
  bytes = static_cast<DWORD>(units) * sizeof(WCHAR);
  return 0;
}

// ---- extended codes -------------------------------------------------------------------

// The code an inner operation left in the last error, or `otherwise` when it set
// none (or a platform code).
LONG InnerCode(LONG otherwise) {
  LONG code = static_cast<LONG>(GetLastError());
  return code < 0 ? code : otherwise;
}

LONG PartitionInformation(DeviceContext* device, PBYTE input, DWORD inputSize, PBYTE output, DWORD outputSize,
                          DWORD& bytes) {
  if (LONG code = CheckIndexAndRecord(input, inputSize, output, outputSize, sizeof(PartitionInfo))) return code;
  PartitionInfo info;
  if (!GetPartitionInfo(device, static_cast<DWORD>(LoadLe32(input)), &info)) return QLN_ERR_NO_DESCRIPTOR;
  memcpy(output, &info, sizeof(info));
  bytes = sizeof(PartitionInfo);
  return 0;
}

LONG ReadBack(OpenContext* open, PBYTE input, DWORD inputSize, DWORD& bytes) {
  if (input == NULL) return QLN_ERR_NO_INBUF;
  if (inputSize < sizeof(ReadBackRequest)) return QLN_ERR_INBUF_SIZE;
  if (g_selectedIndex < 0) return QLN_ERR_NOT_SELECTED;
  ReadBackRequest request;
  memcpy(&request, input, sizeof(request));
  const unsigned long long end = static_cast<unsigned long long>(request.offset) + request.length;
  if (end > SelectedUsableBytes(g_selectedDescriptor)) return QLN_ERR_PAST_END;
  if (request.length == 0) return 0;

  PVOID caller = reinterpret_cast<PVOID>(static_cast<UINT_PTR>(request.bufferAddress));
  PVOID mapped = NULL;
  if (caller == NULL || FAILED(CeOpenCallerBuffer(&mapped, caller, request.length, ARG_O_PTR, FALSE)) ||
      mapped == NULL)
    return QLN_ERR_CALLER_MEMORY;
  // A page a write left partly filled reaches the flash first, so that the
  // read shows every byte written.
  if (!ProgramPendingPage(open)) {
    CeCloseCallerBuffer(mapped, caller, request.length, ARG_O_PTR);
    return QLN_ERR_PROGRAM;
  }
  const bool read = ReadBackImage(g_selectedDescriptor, request.offset, request.length, static_cast<BYTE*>(mapped));
  CeCloseCallerBuffer(mapped, caller, request.length, ARG_O_PTR);
  if (!read) return QLN_ERR_READ;
  bytes = request.length;
  return 0;
}

LONG EnumerateVariable(DeviceContext* device, PBYTE input, DWORD inputSize, PBYTE output, DWORD outputSize,
                       DWORD& bytes) {
  if (LONG code = CheckIndexAndRecord(input, inputSize, output, outputSize, sizeof(VariableEntry))) return code;
  if (g_configUnreadable) return QLN_ERR_VARIABLE;  // the open found no readable configuration
  static VariableEntry entry;  // 5 KiB: kept off the caller's stack
  if (!GetBootVariableEntry(device, static_cast<DWORD>(LoadLe32(input)), &entry)) return QLN_ERR_NO_VARIABLE;
  memcpy(output, &entry, sizeof(entry));
  bytes = sizeof(VariableEntry);
  return 0;
}

LONG CreateVariable(DeviceContext* device, PBYTE input, DWORD inputSize) {
  if (input == NULL) return QLN_ERR_NO_INBUF;
  if (inputSize < kRequestBytes) return QLN_ERR_INBUF_SIZE;
  if (g_bootLoaderKind != BOOT_LOADER_UBOOT) return QLN_ERR_NOT_SUPPORTED;
  if (g_configUnreadable) return QLN_ERR_VARIABLE;  // the open found no readable configuration
  VariableRequest request;
  memcpy(&request, input, sizeof(request));
  static WCHAR name[kNameUnits + 1];
  static WCHAR value[kValueUnits + 1];
  if (!FetchVariableRequest(request, name, value)) return QLN_ERR_CALLER_MEMORY;
  if (!CreateBootVariable(device, name, value)) return InnerCode(QLN_ERR_VARIABLE);
  MarkConfigurationDirty(device);
  return 0;
}

LONG DeleteVariable(DeviceContext* device, PBYTE input, DWORD inputSize) {
  if (input == NULL) return QLN_ERR_NO_INBUF;
  if (g_bootLoaderKind != BOOT_LOADER_UBOOT) return QLN_ERR_NOT_SUPPORTED;
  if (g_configUnreadable) return QLN_ERR_VARIABLE;  // the open found no readable configuration
  // The name as IOCTL_QLN_GET_VARIABLE reads it: to its first 0 unit or the end
  // of the input, one unit past the longest name that can match.
  WCHAR name[kNameUnits + 2];
  DWORD units = inputSize / sizeof(WCHAR);
  if (units > kNameUnits + 1) units = kNameUnits + 1;
  memcpy(name, input, units * sizeof(WCHAR));
  name[units] = 0;
  if (!DeleteBootVariable(device, name)) return InnerCode(QLN_ERR_VARIABLE);
  MarkConfigurationDirty(device);
  return 0;
}

LONG ReplaceEnvironmentBlock(DeviceContext* device, PBYTE input, DWORD inputSize) {
  if (input == NULL) return QLN_ERR_NO_INBUF;
  if (inputSize != ENV_BLOCK_BYTES) return QLN_ERR_INBUF_SIZE;
  if (g_bootLoaderKind != BOOT_LOADER_UBOOT) return QLN_ERR_NOT_SUPPORTED;
  if (g_configUnreadable) return QLN_ERR_VARIABLE;  // the open found no readable configuration
  if (!ReplaceEnvironment(device, input)) return InnerCode(QLN_ERR_VARIABLE);
  return 0;
}

LONG ConfigurationState(DeviceContext* device, PBYTE output, DWORD outputSize, DWORD& bytes) {
  if (output == NULL) return QLN_ERR_NO_OUTBUF;
  if (outputSize < sizeof(ConfigurationStatus)) return QLN_ERR_OUTBUF_SIZE;
  ConfigurationStatus status;
  GetBootConfigurationStatus(device, &status);
  memcpy(output, &status, sizeof(status));
  bytes = sizeof(ConfigurationStatus);
  return 0;
}

}  // namespace

extern "C" BOOL QLN_IOControl(DWORD openContext, DWORD code, PBYTE input, DWORD inputSize, PBYTE output,
                              DWORD outputSize, PDWORD bytesReturned) {
  OpenContext* open = reinterpret_cast<OpenContext*>(static_cast<UINT_PTR>(openContext));
  open->lastError = ERROR_INVALID_PARAMETER;
  DeviceContext* device = open->device;
  if (bytesReturned != NULL) *bytesReturned = 0;

  DWORD bytes = 0;
  LONG result;
  switch (code) {
    case IOCTL_QLN_GET_DESCRIPTOR: result = GetDescriptor(device, input, inputSize, output, outputSize, bytes); break;
    case IOCTL_QLN_SET_DESCRIPTOR: result = SetDescriptor(device, input, inputSize); break;
    case IOCTL_QLN_SELECT_PARTITION: result = SelectPartition(open, input, inputSize); break;
    case IOCTL_QLN_GET_SELECTED: result = GetSelected(output, outputSize, bytes); break;
    case IOCTL_QLN_ERASE_PARTITION: result = ErasePartition(open); break;
    case IOCTL_QLN_GET_VARIABLE: result = GetVariable(device, input, inputSize, output, outputSize); break;
    case IOCTL_QLN_SET_VARIABLE: result = SetVariable(device, input, inputSize); break;
    case IOCTL_QLN_FLUSH: result = Flush(open); break;
    case IOCTL_QLN_GET_BOOT_LOADER: result = GetBootLoaderName(output, outputSize, bytes); break;
    case IOCTL_QLN_GET_PARTITION_INFO:
      result = PartitionInformation(device, input, inputSize, output, outputSize, bytes);
      break;
    case IOCTL_QLN_READ_BACK: result = ReadBack(open, input, inputSize, bytes); break;
    case IOCTL_QLN_ENUM_VARIABLE: result = EnumerateVariable(device, input, inputSize, output, outputSize, bytes); break;
    case IOCTL_QLN_CREATE_VARIABLE: result = CreateVariable(device, input, inputSize); break;
    case IOCTL_QLN_DELETE_VARIABLE: result = DeleteVariable(device, input, inputSize); break;
    case IOCTL_QLN_GET_CONFIG_STATUS: result = ConfigurationState(device, output, outputSize, bytes); break;
    case IOCTL_QLN_REPLACE_ENVIRONMENT: result = ReplaceEnvironmentBlock(device, input, inputSize); break;
    default:
      return FALSE;  // unknown code: the thread's last error stays as it was
  }

  open->lastError = result;
  if (result == 0 && bytesReturned != NULL) *bytesReturned = bytes;
  SetLastError(static_cast<DWORD>(open->lastError));
  return open->lastError == 0 ? TRUE : FALSE;
}
