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
// An alias file larger than this is left to the C library to read.
constexpr std::size_t kLargestAliasFile = 64 * 1024;

// The codeset settled at start-up (settleLocaleCodeset), or nullptr. Written once on the
// main thread before any task runs; the threads started afterwards read it.
const char* gSettledCodeset = nullptr;
// The storage of a codeset read from the locale's name.
char gNamedCodeset[64];

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether locale.alias may rename the name: a line whose first word is the name. A file
// that cannot be read renames nothing, as for the C library; one too large to read here
// may rename anything.
bool mayBeAlias(std::string_view name) {
  const int fd = ::open(kLocaleAliases, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kLargestAliasFile) {
    ::close(fd);
    return true;
  }
  // One byte more than its size, so that a file grown meanwhile is seen as too large.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == text.size()) return true;
  std::string_view rest(text.data(), got);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t word = 0;
    while (word < line.size() && !blank(line[word])) ++word;
    if (sameIgnoringCase(line.substr(0, word), name)) return true;
  }
  return false;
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
