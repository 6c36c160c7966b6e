// A file a tool reads whole at the user's word (qlnctl restore-config's FILE,
// a setvar or run script): a regular file, a FIFO or a device, read to its end.
#pragma once

#include <cstdint>
#include <string>

namespace toolcli {

// Reads all of `path` into `bytes`: true, or false with `why` saying what
// stopped it, ready to follow "cannot read PATH: " ("it is a directory", "it
// holds more than N bytes", or the system's reason for the open or the read
// that failed). More than `limit` bytes is refused, so that a device that
// never ends (/dev/zero) is not read for ever.
bool ReadInputFile(const std::string& path, uint64_t limit, std::string& bytes, std::string& why);

}  // namespace toolcli
