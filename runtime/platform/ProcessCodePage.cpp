// The process's code pages on POSIX: the variables, else the codeset of the locale the
// environment names for LC_CTYPE (CodePage.h). The Windows twin asks the console
// (win/ProcessCodePage.cpp).
//
// The codeset is read from the locale's name where the C library would load exactly the
// locale that name states; everywhere else the C library decides, by loading the locale.
// The C library's lookup, as the shortcut mirrors it: with LOCPATH set, only the
// directories it names; else the locale archive first; else the name after the aliases of
// locale.alias (whose keys it matches regardless of case), looked up in the locale
// directory as named, then with its codeset normalised, then with fewer parts, taking the
// first that exists and refusing one whose codeset differs from the name's. The shortcut
// takes only the case with no LOCPATH, no archive, a name no alias renames, and a directory
// with the full name (either spelling of the codeset): that first hit is the locale loaded.
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/platform/CodePage.h"
#include "runtime/platform/LocaleName.h"

namespace rt::platform {

namespace {

constexpr const char* kLocaleDirectory = "/usr/lib/locale/";
constexpr const char* kLocaleArchive = "/usr/lib/locale/locale-archive";
constexpr const char* kLocaleAliases = "/usr/share/locale/locale.alias";

// The codeset settled at start-up (settleLocaleCodeset), or nullptr. Written once on the
// main thread before any task runs; the threads started afterwards read it.
const char* gSettledCodeset = nullptr;
// The storage of a codeset read from the locale's name.
char gNamedCodeset[64];

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether locale.alias may rename the name: a line whose first word is the name, in any
// case. A file that cannot be opened renames nothing, as for the C library; one that
// cannot be read may rename anything. Read a piece at a time into a buffer on the stack:
// fresh heap pages cost more than the reads (each page a fault, 11-29 us here).
bool mayBeAlias(std::string_view name) {
  const int fd = ::open(kLocaleAliases, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  AliasScan scan(name);
  bool unreadable = false;
  char piece[2048];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    unreadable = n < 0;
    if (n <= 0) break;
    scan.feed(std::string_view(piece, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return unreadable || scan.found();
}

// The codeset the name states, when the C library would load the very locale it names
// (above); empty otherwise, and when the codeset is one the code pages do not know, so
// that the locale's own spelling of it decides.
std::string_view codesetFromName(std::string_view name) {
  const std::string_view codeset = statedCodeset(name);
  const std::string normalised = normalisedCodeset(codeset);
  const unsigned page = codePageForCodeset(codeset);
  if (page == 0 || codePageForCodeset(normalised) != page) return {};
  if (codeset.size() >= sizeof gNamedCodeset || name.find('/') != std::string_view::npos)
    return {};
  if (std::getenv("LOCPATH") != nullptr) return {};
  if (::access(kLocaleArchive, F_OK) == 0 || errno != ENOENT) return {};
  if (mayBeAlias(name)) return {};
  const std::string directory = kLocaleDirectory;
  if (!isRegularFile(directory + std::string(name) + "/LC_CTYPE") &&
      !isRegularFile(directory + withCodeset(name, normalised) + "/LC_CTYPE"))
    return {};
  return codeset;
}

const char* currentCodeset() {
  if (gSettledCodeset != nullptr) return gSettledCodeset;
  const char* codeset = nl_langinfo(CODESET);
  return (codeset != nullptr && codeset[0] != '\0') ? codeset : nullptr;
}

}  // namespace

void settleLocaleCodeset() {
  const std::string_view name = localeNameFrom(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                                               std::getenv("LANG"));
  std::string_view codeset;
  if (isPortableLocaleName(name)) {
    codeset = kPortableLocaleCodeset;
  } else {
    codeset = codesetFromName(name);
  }
  if (codeset.empty()) {
    std::setlocale(LC_CTYPE, "");
    gSettledCodeset = currentCodeset();
    return;
  }
  std::memcpy(gNamedCodeset, codeset.data(), codeset.size());
  gNamedCodeset[codeset.size()] = '\0';
  gSettledCodeset = gNamedCodeset;
}

unsigned consoleInputCodePage() {
  return consoleCodePageFrom(std::getenv(kConsoleCodePageVar), currentCodeset());
}

unsigned ansiCodePage() {
  return ansiCodePageFrom(std::getenv(kAnsiCodePageVar), currentCodeset());
}

}  // namespace rt::platform
