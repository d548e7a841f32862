/*
 * Builds the runtime's two fixed texts: the usage message as a list of lines, and the --info
 * description as key/value pairs. Preprocessor branches pick the architecture, OS and vendor
 * strings at compile time, so the description names the platform this binary was compiled for.
 * usageLines builds its list once, on first call, and returns the same list on every later call;
 * withTraceOption adds the -l lines only in trace builds. runtimeInfoText gathers the pairs and
 * lays them out through formatPairList, the layout the header says the statistics share.
 */
#include "runtime/process/OptionsText.h"

#include <algorithm>

#include "runtime/base/Settings.h"
#include "runtime/sched/Trace.h"

#ifndef QSORTT_VERSION
#error "QSORTT_VERSION must be defined by the build"
#endif

namespace rt {

namespace {

// The platform this runtime was compiled for, from the compiler's own macros. Build, host
// and target all name it: the runtime is built natively, except the Windows program, which
// is cross-built and names the system it runs on (i386-unknown-mingw32, x86_64-unknown-mingw32).
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__i386__)
constexpr const char* kArch = "i386";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// Only 64-bit RISC-V is matched; any other RISC-V width falls through to "unknown".
constexpr const char* kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// The little-endian test must come before the plain __powerpc64__ branch, because #elif takes the
// first branch that matches.
constexpr const char* kArch = "powerpc64le";
#elif defined(__powerpc64__)
constexpr const char* kArch = "powerpc64";
#elif defined(__s390x__)
constexpr const char* kArch = "s390x";
#elif defined(__loongarch64)
constexpr const char* kArch = "loongarch64";
#else
// An unmatched architecture still builds, and "unknown" then appears in the platform triple and in
// the architecture pairs.
constexpr const char* kArch = "unknown";
#endif

#if defined(__linux__)
constexpr const char* kOs = "linux";
constexpr const char* kVendor = "unknown";
#elif defined(_WIN32)
constexpr const char* kOs = "mingw32";  // the Windows program (mingw-w64), 32- or 64-bit
constexpr const char* kVendor = "unknown";
#elif defined(__APPLE__)
constexpr const char* kOs = "darwin";
// Apple is the only branch with a vendor other than "unknown".
constexpr const char* kVendor = "apple";
#elif defined(__FreeBSD__)
constexpr const char* kOs = "freebsd";
constexpr const char* kVendor = "unknown";
#elif defined(__OpenBSD__)
constexpr const char* kOs = "openbsd";
constexpr const char* kVendor = "unknown";
#elif defined(__NetBSD__)
constexpr const char* kOs = "netbsd";
constexpr const char* kVendor = "unknown";
#else
constexpr const char* kOs = "unknown";
constexpr const char* kVendor = "unknown";
#endif

// The trace build's -l, listed after -S (other builds refuse it, and do not list it).
std::vector<std::string>* withTraceOption(std::vector<std::string>* lines) {
  // Non-trace builds return the list unchanged, so -l never appears in their usage text.
  if (!trace::kTraceBuild) return lines;
  // The rfind with position 0 is a prefix test, so this finds the first line that starts with the
  // -S entry.
  const auto afterS = std::find_if(lines->begin(), lines->end(), [](const std::string& line) {
    return line.rfind("  -S[", 0) == 0;
  });
  // Adding the bool moves the position one past the -S line when that line is found. When it is
  // missing, the bool adds 0 and the two lines go at the end instead.
  lines->insert(afterS + (afterS != lines->end()),
                {"  -l[<file>] Scheduling trace at exit to <file>, in the Trace Event format",
                 "            (default: none; no file: <prog>.trace.json in this directory)"});
  return lines;
}

}  // namespace

// An option whose setting no part of the runtime reads (there is no collector, no heap
// profile and no sparks here) is accepted for compatibility, and its line says "accepted, no
// effect"; giving one of them a reader means changing its line too. -i only feeds the timer
// tick's derivation, and its line says so.
const std::vector<std::string>& usageLines() {
  // The list is allocated with new and never deleted, so the returned reference stays valid even
  // while static destructors run. Static initialization runs the builder once, even with
  // concurrent first calls.
  static const std::vector<std::string>* lines = withTraceOption(new std::vector<std::string>{
      "",
      "Usage: <prog> <args> [+RTS <rtsopts> | -RTS <args>] ... --RTS <args>",
      "",
      "   +RTS    Indicates run time system options follow",
      "   -RTS    Indicates program arguments follow",
      "  --RTS    Indicates that ALL subsequent arguments will be given to the",
      "           program (including any of these RTS flags)",
      "",
      "The following run time system options are available:",
      "",
      "  -?        Prints this message and exits; the program is not run",
      "  --info    Prints a description of the runtime and exits",
      "  -K<size>  Maximum stack size of a task (default: 8M)",
      "  -k<size>  Initial stack size of a new task (default: 1k)",
      "  -A<size>  Allocation area size: accepted, no effect (default: 512k)",
      "  -M<size>  Maximum heap size (default: unlimited)",
      "  -H[<size>] Suggested heap size: accepted, no effect (default: 0, none)",
      "  -m<n>     Minimum % of the heap kept free: accepted, no effect",
      "            (default: 3%)",
      "  -G<n>     Number of generations: accepted, no effect (default: 2)",
      "  -c[<n>]   Compaction of the oldest generation: accepted, no effect",
      "            (default: 30%)",
      "  -w        Mark-region collection of the oldest generation: accepted,",
      "            no effect (default: off)",
      "  -I<sec>   Idle interval before stuck tasks are looked for; 0 switches",
      "            the check off (default: 0.3)",
      "  -t[<file>] One-line statistics summary at exit to <file> (default: none;",
      "            no file or \"stderr\": standard error)",
      "  -s[<file>] Statistics report at exit to <file> (default: none)",
      "  -S[<file>] Detailed statistics report at exit to <file> (default: none)",
      "  -Z        Don't squeeze out update frames: accepted, no effect",
      "            (default: squeeze)",
      "  -B        Bell at each collection: accepted, no effect (default: off)",
      "  -hT       Heap profile by type: accepted, no effect (default: off)",
      "  -i<sec>   Time between heap samples; none are taken, but a time shorter",
      "            than the timer tick shortens the tick (default: 0.1)",
      "  -C<sec>   Time slice of a task; 0 gives way at every switch point",
      "            (default: 0.02)",
      "  -V<sec>   Timer tick; 0 switches the timer off, and with it time",
      "            slices and the idle check (default: 0.02)",
      "  -N[<n>]   Number of workers; -N alone: one per processor available",
      "            (default: 1)",
      "  -qg[<gen>] Parallel collection from generation <gen>: accepted, no",
      "            effect (default: 0)",
      "  -qb[<gen>] Load balancing of parallel collection: accepted, no effect",
      "            (default: 1)",
      "  -qa       Pin each worker thread to one processor (default: off)",
      "  -qm       Don't move ready tasks to idle workers (default: sharing on)",
      "  -qw       Collector threads wait instead of spinning: accepted, no",
      "            effect (default: off)",
      "  --install-signal-handlers=<yes|no>",
      "            Install the runtime's interrupt handling (default: yes)",
      "  -e<n>     Outstanding sparks per worker: accepted, no effect",
      "            (default: 4096)",
      "",
      std::string("RTS options may also be specified using the ") + kOptionsEnvVar +
          " environment variable.",
      "Other RTS options may be available for programs built in a different way.",
  });
  return *lines;
}

// For pairs ("a","1") and ("b","2"), the result is ` [("a", "1")` and ` ,("b", "2")` and ` ]`,
// each on its own line. An empty list gives ` [` followed by ` ]`.
std::string formatPairList(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : pairs) {
    // Only the first pair opens with the bracket; every later pair starts with a comma.
    out += first ? " [(\"" : " ,(\"";
    // Keys and values are pasted in as they are, with no escaping of quotes or newlines.
    out += key + "\", \"" + value + "\")\n";
    first = false;
  }
  // With no pairs, the loop never ran, so the opening bracket is written here instead.
  if (first) out += " [\n";
  out += " ]\n";
  return out;
}

std::string runtimeInfoText() {
  // On 64-bit Linux this gives "x86_64-unknown-linux"; on 64-bit ARM macOS it gives
  // "aarch64-apple-darwin".
  const std::string triple = std::string(kArch) + '-' + kVendor + '-' + kOs;
  // These three pairs always come first; the version comes from the build-defined macro that the
  // #error above requires.
  std::vector<std::pair<std::string, std::string>> pairs{
      {"qsortt runtime", "YES"},
      {"qsortt runtime version", QSORTT_VERSION},
      {"RTS way", "rts_thr"},
  };
  // The loop adds four pairs for each role, twelve in all. The values are the same for every role,
  // since build, host and target all name the compiled-for platform.
  for (const char* which : {"Build", "Host", "Target"}) {
    const std::string w = which;
    pairs.emplace_back(w + " platform", triple);
    pairs.emplace_back(w + " architecture", kArch);
    pairs.emplace_back(w + " OS", kOs);
    pairs.emplace_back(w + " vendor", kVendor);
  }
  // Pointer width in bits: 8-byte pointers give "64" and 4-byte pointers give "32".
  pairs.emplace_back("Word size", std::to_string(sizeof(void*) * 8));
  pairs.emplace_back("Compiler unregisterised", "NO");
  pairs.emplace_back("Tables next to code", "YES");
  return formatPairList(pairs);
}

}  // namespace rt
