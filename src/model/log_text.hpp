#pragma once

#include <string>
#include <string_view>

namespace yarvel {

/// Longest name, in bytes, that log lines and messages quote in full.
constexpr std::size_t kLoggedNameLength = 256;

/// `name` as log lines quote it: unchanged up to kLoggedNameLength bytes,
/// otherwise at most its first kLoggedNameLength bytes, cut before a UTF-8
/// continuation byte so that no character is split, followed by "...". Names
/// come from files, and a multi-megabyte name would otherwise be written out
/// whole in every line that mentions it.
inline std::string loggedName(std::string_view name) {
  if (name.size() <= kLoggedNameLength) return std::string(name);
  std::size_t cut = kLoggedNameLength;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

}  // namespace yarvel
