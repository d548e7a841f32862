// Console text streams (interface; the streams unit completes the implementation).
//
// The three standard streams exist from their first use to the end of the process.
// The C names stdin/stdout/stderr are macros of the C library, so the accessors are
// stdinHandle(), stdoutHandle() and stderrHandle().
#pragma once

#include "runtime/Text.h"

namespace rt {

class Handle;

Handle& stdinHandle();
Handle& stdoutHandle();
Handle& stderrHandle();

// Every operation raises IOError (runtime/IOError.h) on failure.
Text hGetLine(Handle& h);
void hPutStr(Handle& h, const Text& text);
void hPutStrLn(Handle& h, const Text& text);
void hPutChar(Handle& h, char32_t c);
void hFlush(Handle& h);

inline Text getLine() { return hGetLine(stdinHandle()); }
inline void putStrLn(const Text& text) { hPutStrLn(stdoutHandle(), text); }

}  // namespace rt
