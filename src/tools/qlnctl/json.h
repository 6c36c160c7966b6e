// A small JSON writer for qlnctl's --json output: one value per command, written
// on one line so that a script can read the output line by line.
#pragma once

#include <cstdint>
#include <string>

namespace qlnctl {

// Quoted JSON string of 8-bit text (taken as UTF-8): quote, backslash and
// control characters escaped; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);

// Builds one JSON object, member by member, in the order added.
class JsonObject {
 public:
  JsonObject& add(const std::string& key, const std::string& value);  // string member
  JsonObject& add(const std::string& key, const char* value) { return add(key, std::string(value)); }
  JsonObject& add(const std::string& key, int64_t value);
  JsonObject& add(const std::string& key, uint32_t value) { return add(key, int64_t(value)); }
  JsonObject& add(const std::string& key, int32_t value) { return add(key, int64_t(value)); }
  JsonObject& add(const std::string& key, bool value);
  JsonObject& add(const std::string& key, double value);
  JsonObject& addRaw(const std::string& key, const std::string& json);  // an already formed value
  std::string str() const { return "{" + body_ + "}"; }

 private:
  void key(const std::string& k);
  std::string body_;
};

}  // namespace qlnctl
