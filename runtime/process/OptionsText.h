// Option texts: the usage text and the runtime description (--info), and the list-of-pairs
// layout that the description and the machine-readable statistics share.
//
// Owns: the wording of every usage line and every description pair, each in one place.
// Invariants: the usage text keeps its fixed lines and their order.
// Locking: none; the texts are built once and never change.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rt {

// The environment variable whose words are read as runtime options before the command
// line's (the usage text names it).
inline constexpr const char* kOptionsEnvVar = "QSORTT_RTS";

// The usage text, one error line per element.
const std::vector<std::string>& usageLines();

// The runtime description for --info, lines ending in "\n".
std::string runtimeInfoText();

// A list of pairs, one per line: ` [("key", "value")`, then ` ,("key", "value")` for each
// further pair, then ` ]`.
std::string formatPairList(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace rt
