// platform.reg, arbitrary bytes, through the registry's .reg parser: it accepts
// the text or refuses it with a message naming the line, and it gives the same
// answer for the same text.
#include <string>

#include "fuzz_input.h"
#include "platform_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const bool accepted = ceplat::detail::RegistryParseText(text, &error);
  FUZZ_CHECK(accepted == error.empty());
  if (!accepted) FUZZ_CHECK(error.rfind("platform.reg:", 0) == 0);
  std::string again;
  FUZZ_CHECK(ceplat::detail::RegistryParseText(text, &again) == accepted && again == error);
  return 0;
}
