// CodePage: the console's input code page and the ANSI code page, as POSIX can give them.
//
// Owns: the numbers the process encoding is chosen from. A POSIX system has no console
// code page, so each number comes from an environment variable when it is set, and
// otherwise from the codeset of the locale the environment names for LC_CTYPE, which
// start-up settles before any stream exists (settleLocaleCodeset):
//
//   console input code page: QSORTT_CONSOLE_CP (decimal; 0 = the process has no
//                             console), else the Windows page of the codeset, else 0;
//   ANSI code page:           QSORTT_ANSI_CP (decimal), else the Windows page of the
//                             codeset, else kOtherCodePage (Latin-1 conversion).
//
// A variable whose value is not a decimal number in 0..4294967295 (surrounding blanks
// allowed) is ignored, as if it were unset.
//
// The derivation is split into pure functions (tested as tables of cases) and the two
// calls that read the process state.
//
// Locking: none; the pure functions have no state, and the two readers only read the
// environment and the codeset, which start-up fixes before any task runs.
#pragma once

#include <optional>
#include <string_view>

namespace rt::platform {

// The environment variables, named here only.
inline constexpr const char* kConsoleCodePageVar = "QSORTT_CONSOLE_CP";
inline constexpr const char* kAnsiCodePageVar = "QSORTT_ANSI_CP";

// The ANSI code page of a locale whose codeset has no Windows page: ISO 8859-1, which the
// encodings convert with the Latin-1 conversion (it is not one of the table pages).
inline constexpr unsigned kOtherCodePage = 28591;

// The value of a code-page variable: a decimal number, blanks around it allowed; nullopt
// for anything else (empty, signs, other characters, too large).
std::optional<unsigned> parseCodePageNumber(std::string_view text);

// The Windows code page of a locale codeset name such as "UTF-8", "CP1252", "IBM850" or
// "ISO-8859-1" (case, '-' and '_' do not matter); 0 when there is none.
unsigned codePageForCodeset(std::string_view codeset);

// The derivations, from the variable's value (nullptr when unset) and the codeset name
// (nullptr when unknown).
unsigned consoleCodePageFrom(const char* envValue, const char* codeset);
unsigned ansiCodePageFrom(const char* envValue, const char* codeset);

// The same for this process: its environment and the codeset start-up settled (a process
// that never settled one, such as a test, reads the C library's current LC_CTYPE).
unsigned consoleInputCodePage();
unsigned ansiCodePage();

// Start-up, once, before any task runs: fixes the codeset of the locale that the
// environment names for LC_CTYPE. POSIX: from the name itself when it states a codeset and
// the C library would load that very locale from its own directory (the locale's files are
// then left unread: loading them cost about 300 us of a 4 ms run), else by loading the
// locale into LC_CTYPE (setlocale) and asking it. An unknown locale has the C locale's
// codeset either way, as setlocale leaves it. Windows: sets LC_CTYPE from the environment.
void settleLocaleCodeset();

// Whether the process encoding needs the locale's codeset, from the two variables' values
// (nullptr when unset): not when the console page is set to a page, nor when it is set to
// 0 (no console) and the ANSI page is set. The encoding asks for the ANSI page only when
// the console page is 0.
bool codesetNeededFor(const char* consoleEnvValue, const char* ansiEnvValue);
// The same for this process's environment: start-up settles the codeset only then.
bool codesetNeeded();

}  // namespace rt::platform
