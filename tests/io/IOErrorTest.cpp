/*
 * Checks the runtime's I/O error type. Each IOErrorKind maps to a fixed text in declaration order,
 * and errno values sort into kinds. fromErrno keeps the number and the C library's message, and
 * rendering and completeFor build "file: location: kind (description)" from only the parts
 * present.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/io/IOError.h"
#include "runtime/base/Text.h"

using rt::IOError;
using rt::IOErrorKind;

namespace {
// Converts the rendered text to UTF-8 so it can be compared with narrow literals, including the
// non-ASCII file name below.
std::string rendered(const IOError& e) {
  return rt::textToUtf8(e.render());
}
}  // namespace

TEST(IOErrorKind, TextsInDeclarationOrder) {
  const char* expected[] = {
      "already exists",
      "does not exist",
      "resource busy",
      "resource exhausted",
      "end of file",
      "illegal operation",
      "permission denied",
      "user error",
      "unsatisified constraints",
      "system error",
      "protocol error",
      "failed",
      "invalid argument",
      "inappropriate type",
      "hardware fault",
      "unsupported operation",
      "timeout",
      "resource vanished",
      "interrupted",
  };
  // Walks every enumerator from 0 up to Interrupted, so the loop relies on Interrupted being the
  // last kind, on values running without gaps from 0, and on the array holding one text per kind,
  // 19 here.
  for (int k = 0; k <= static_cast<int>(IOErrorKind::Interrupted); ++k)
    EXPECT_STREQ(rt::ioErrorKindText(static_cast<IOErrorKind>(k)), expected[k]) << k;
}

TEST(IOErrorKind, ClassifiesErrorNumbers) {
  struct Case {
    int number;
    IOErrorKind kind;
  } cases[] = {
      {EPIPE, IOErrorKind::ResourceVanished},
      {ECONNRESET, IOErrorKind::ResourceVanished},
      {ENOSPC, IOErrorKind::ResourceExhausted},
      {ENOMEM, IOErrorKind::ResourceExhausted},
      {EDQUOT, IOErrorKind::ResourceExhausted},
      {EAGAIN, IOErrorKind::ResourceExhausted},
      {EIO, IOErrorKind::HardwareFault},
      {EBADF, IOErrorKind::InvalidArgument},
      {EINVAL, IOErrorKind::InvalidArgument},
      {EACCES, IOErrorKind::PermissionDenied},
      {EPERM, IOErrorKind::PermissionDenied},
      {ENOENT, IOErrorKind::NoSuchThing},
      {EEXIST, IOErrorKind::AlreadyExists},
      {EBUSY, IOErrorKind::ResourceBusy},
      {EINTR, IOErrorKind::Interrupted},
      {ETIMEDOUT, IOErrorKind::Timeout},
      {0, IOErrorKind::OtherError},
      {99999, IOErrorKind::OtherError},
  };
  // The last two cases show that 0 and a number no table knows both fall to OtherError rather than
  // failing.
  for (auto& c : cases) EXPECT_EQ(rt::ioErrorKindFromErrno(c.number), c.kind) << c.number;
}

TEST(IOError, FromErrnoKeepsNumberAndCLibraryText) {
  IOError e = IOError::fromErrno(EPIPE, U"");
  EXPECT_EQ(e.kind(), IOErrorKind::ResourceVanished);
  // 32 is EPIPE's value on Linux, so this check ties the test to that numbering.
  EXPECT_EQ(e.errorNumber(), 32);
  EXPECT_EQ(rt::textToUtf8(e.description()), "Broken pipe");
  EXPECT_EQ(e.stream(), nullptr);
  EXPECT_FALSE(e.fileName().has_value());
}

TEST(IOError, RenderingTakesEachPartOnlyWhenPresent) {
  struct Case {
    IOError error;
    const char* text;
  } cases[] = {
      {IOError(IOErrorKind::EOF_, U"hGetLine", U"", std::nullopt, U"<stdin>"),
       "<stdin>: hGetLine: end of file"},
      {IOError(IOErrorKind::ResourceVanished, U"commitBuffer", U"Broken pipe", 32, U"<stdout>"),
       "<stdout>: commitBuffer: resource vanished (Broken pipe)"},
      {IOError(IOErrorKind::UserError, U"", U"boom"), "user error (boom)"},
      {IOError(IOErrorKind::OtherError, U"", U""), "failed"},
      {IOError(IOErrorKind::NoSuchThing, U"openFile", U"", ENOENT, U"a\u00e7.txt"),
       "a\u00e7.txt: openFile: does not exist"},
  };
  // An empty location drops its part and colon, and an empty description drops the parentheses;
  // with neither, only the kind text remains, as in "failed".
  for (auto& c : cases) EXPECT_EQ(rendered(c.error), c.text);
}

TEST(IOError, CompletionFillsStreamLocationAndMissingFileName) {
  IOError e = IOError::fromErrno(ENOSPC, U"");
  // A null stream is accepted; the empty file name is filled with "<stdout>" and the empty
  // location with "hFlush", while kind and number stay as fromErrno set them.
  e.completeFor(nullptr, U"<stdout>", U"hFlush");
  EXPECT_EQ(rendered(e), "<stdout>: hFlush: resource exhausted (No space left on device)");
  EXPECT_EQ(e.kind(), IOErrorKind::ResourceExhausted);
  EXPECT_EQ(e.errorNumber(), ENOSPC);

  // A file name that is already there is kept.
  IOError named(IOErrorKind::PermissionDenied, U"", U"", EACCES, U"out.txt");
  named.completeFor(nullptr, U"<stdout>", U"hPutStr");
  EXPECT_EQ(rendered(named), "out.txt: hPutStr: permission denied");
}
