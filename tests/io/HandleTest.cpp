#include <gtest/gtest.h>
#include <poll.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/io/Encoding.h"
#include "runtime/io/Handle.h"
#include "runtime/base/HeapAccounting.h"
#include "runtime/io/IOError.h"
#include "runtime/sched/Scheduler.h"
#include "runtime/sched/Slot.h"
#include "runtime/platform/Terminal.h"
#include "tests/support/SchedulerFixture.h"

using rt::BufferMode;
using rt::IOError;
using rt::IOErrorKind;
using rt::StreamDirection;

namespace {

constexpr unsigned kUtf8 = 65001;
constexpr unsigned kOtherPage = 932;  // not a listed page: the Latin-1 conversion

std::string utf8(const rt::Text& t) {
  return rt::textToUtf8(t);
}

// A descriptor pair closed at scope end. SEQPACKET sockets keep the boundaries of each
// write, so a test can cut input into separate reads and count the writes it receives;
// a zero-length message reads as end of input without closing anything.
struct FdPair {
  int reader = -1;
  int writer = -1;
  static FdPair pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    return {fds[0], fds[1]};
  }
  static FdPair packets() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    return {fds[0], fds[1]};
  }
  void closeWriter() { ::close(std::exchange(writer, -1)); }
  void closeReader() { ::close(std::exchange(reader, -1)); }
  ~FdPair() {
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::size_t pending() const {
    int n = 0;
    EXPECT_EQ(::ioctl(reader, FIONREAD, &n), 0);
    return static_cast<std::size_t>(n);
  }
  // Everything written so far (the writer must be closed for a pipe, or use pending()).
  // Bytes that never come make it return short (after 10 s), so the test fails, not hangs.
  std::string receive(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      pollfd ready{reader, POLLIN, 0};
      if (::poll(&ready, 1, 10'000) != 1) break;
      ssize_t r = ::read(reader, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // One message of a packet pair, or "" when none is waiting.
  std::string nextPacket() {
    char buf[65536];
    ssize_t r = ::recv(reader, buf, sizeof buf, MSG_DONTWAIT);
    return r > 0 ? std::string(buf, static_cast<std::size_t>(r)) : std::string();
  }
};

rt::HandlePtr stdinOver(int fd, unsigned codePage = kOtherPage) {
  return rt::makeHandleForTesting(U"<stdin>", fd, StreamDirection::Read, BufferMode::BlockBuffering,
                                  rt::codecForCodePage(codePage));
}

rt::HandlePtr stdoutOver(int fd, BufferMode mode, unsigned codePage = kOtherPage) {
  return rt::makeHandleForTesting(U"<stdout>", fd, StreamDirection::Write, mode,
                                  rt::codecForCodePage(codePage));
}

// The rendered failure of `f`, or "no failure".
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const IOError& e) {
    return utf8(e.render());
  }
  return "no failure";
}

// Reads every line of `input` (then end of input) until the first failure; the lines in
// order, then the failure's rendering.
std::vector<std::string> readAll(const std::string& input, unsigned codePage = kOtherPage) {
  FdPair p = FdPair::pipe();
  p.send(input);
  p.closeWriter();
  auto in = stdinOver(p.reader, codePage);
  std::vector<std::string> out;
  for (;;) {
    try {
      out.push_back(utf8(rt::hGetLine(*in)));
    } catch (const IOError& e) {
      out.push_back(utf8(e.render()));
      return out;
    }
  }
}

using Lines = std::vector<std::string>;
const std::string kEof = "<stdin>: hGetLine: end of file";

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading

TEST(HandleRead, LineEnds) {
  struct Case {
    std::string input;
    Lines lines;
  } cases[] = {
      {"4\r\n", {"4", kEof}},
      {"4\n", {"4", kEof}},
      {"4", {"4", kEof}},
      {"4\r", {"4\r", kEof}},  // a CR held back for an LF that never came is kept
      {"\r\n", {"", kEof}},
      {"a\rb\r\n", {"a\rb", kEof}},
      {"\r\r\n", {"\r", kEof}},  // only the CR directly before the LF belongs to it
      {"", {kEof}},
      {"\n\n", {"", "", kEof}},
      {"one\r\ntwo\nthree", {"one", "two", "three", kEof}},  // the rest stays buffered
  };
  for (auto& c : cases) EXPECT_EQ(readAll(c.input), c.lines) << testing::PrintToString(c.input);
}

TEST(HandleRead, CrAndLfInSeparateReads) {
  FdPair p = FdPair::packets();
  p.send("4\r");
  p.send("\n5\r");
  p.send("\r\n");
  auto in = stdinOver(p.reader);
  EXPECT_EQ(utf8(rt::hGetLine(*in)), "4");
  EXPECT_EQ(utf8(rt::hGetLine(*in)), "5\r");
}

TEST(HandleRead, EndOfInputIsNotSticky) {
  // As on a console: end of input, then more lines typed.
  FdPair p = FdPair::packets();
  p.send("");
  p.send("part");
  p.send("");
  p.send("x\n");
  auto in = stdinOver(p.reader);
  EXPECT_EQ(failureOf([&] { rt::hGetLine(*in); }), kEof);
  EXPECT_EQ(utf8(rt::hGetLine(*in)), "part");
  EXPECT_EQ(utf8(rt::hGetLine(*in)), "x");
}

TEST(HandleRead, LongLineAcrossBothBuffers) {
  // 5000 three-byte characters: more than the character buffer holds and more bytes than
  // the byte buffer holds, with a sequence cut at the buffer's end (8096 % 3 != 0).
  std::string euro = "\xE2\x82\xAC";
  std::string line;
  for (int i = 0; i < 5000; ++i) line += euro;
  Lines got = readAll(line + "\r\nnext\n", kUtf8);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], line);
  EXPECT_EQ(got[1], "next");
}

TEST(HandleRead, Decoding) {
  struct Case {
    unsigned codePage;
    std::string input;
    Lines lines;
  } cases[] = {
      {kOtherPage, "\xE9\xFF\n", {"\u00E9\u00FF", kEof}},
      {kUtf8, "\xC3\xA7\n", {"\u00E7", kEof}},
      {850, "\x80\n", {"\u00C7", kEof}},
      {1252, "\x80\n", {"\u20AC", kEof}},
      {1252, "\x81\n", {"<stdin>: hGetLine: invalid argument (invalid code page byte sequence)"}},
      {1252,
       "2\n\x81",
       {"2", "<stdin>: hGetLine: invalid argument (invalid code page byte sequence)"}},
      {kUtf8, "\xFF\n", {"<stdin>: hGetLine: invalid argument (invalid UTF-8 byte sequence)"}},
      // what decodes before the bad byte is no line yet: the line read fails at the byte
      {kUtf8, "ab\xFF\n", {"<stdin>: hGetLine: invalid argument (invalid UTF-8 byte sequence)"}},
      // a bad byte after the line end is not reached by this line's read
      {kUtf8,
       "ok\n\xFF",
       {"ok", "<stdin>: hGetLine: invalid argument (invalid UTF-8 byte sequence)"}},
      {kUtf8,
       "ab\xE2\x82",
       {"<stdin>: hGetLine: invalid argument (invalid byte sequence for this encoding)"}},
  };
  for (auto& c : cases)
    EXPECT_EQ(readAll(c.input, c.codePage), c.lines)
        << c.codePage << " " << testing::PrintToString(c.input);
}

TEST(HandleRead, SequenceCompletedByALaterRead) {
  FdPair p = FdPair::packets();
  p.send("\xC3");
  p.send("\xA7\n");
  auto in = stdinOver(p.reader, kUtf8);
  EXPECT_EQ(utf8(rt::hGetLine(*in)), "\u00E7");
}

TEST(HandleRead, DescriptorErrorBecomesIOError) {
  int fd = ::open("/dev/full", O_WRONLY);  // not open for reading: EBADF
  ASSERT_GE(fd, 0);
  auto in = stdinOver(fd);
  try {
    rt::hGetLine(*in);
    FAIL() << "no failure";
  } catch (const IOError& e) {
    EXPECT_EQ(e.errorNumber(), EBADF);
    EXPECT_EQ(e.stream(), in.get());
    EXPECT_EQ(utf8(e.render()), "<stdin>: hGetLine: invalid argument (Bad file descriptor)");
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(HandleWrite, LineBufferingHandsOverEachLineInOneWrite) {
  FdPair p = FdPair::packets();
  auto out = stdoutOver(p.writer, BufferMode::LineBuffering);
  rt::hPutStrLn(*out, U"abc");
  EXPECT_EQ(p.nextPacket(), "abc\r\n");
  EXPECT_EQ(p.nextPacket(), "");

  rt::hPutStr(*out, U"x\ny\nz");
  EXPECT_EQ(p.nextPacket(), "x\r\n");
  EXPECT_EQ(p.nextPacket(), "y\r\n");
  EXPECT_EQ(p.nextPacket(), "");  // "z" waits for its line end
  rt::hPutChar(*out, U'!');
  rt::hPutChar(*out, U'\n');
  EXPECT_EQ(p.nextPacket(), "z!\r\n");
  rt::hPutStr(*out, U"tail");
  rt::hFlush(*out);
  EXPECT_EQ(p.nextPacket(), "tail");
}

TEST(HandleWrite, BlockBufferingWaitsForAFullBufferOrFlush) {
  FdPair p = FdPair::pipe();
  auto out = stdoutOver(p.writer, BufferMode::BlockBuffering);
  rt::hPutStrLn(*out, U"prompt");
  rt::hPutStr(*out, rt::Text(8096 - 8 - 1, U'a'));  // one byte short of a full buffer
  EXPECT_EQ(p.pending(), 0u);
  rt::hPutChar(*out, U'b');
  EXPECT_EQ(p.pending(), 8096u);
  std::string got = p.receive(8096);
  EXPECT_EQ(got.substr(0, 8), "prompt\r\n");
  EXPECT_EQ(got.back(), 'b');

  rt::hPutStrLn(*out, U"[1,2]");
  EXPECT_EQ(p.pending(), 0u);
  rt::hFlush(*out);
  EXPECT_EQ(p.receive(7), "[1,2]\r\n");
  rt::hFlush(*out);  // nothing pending: nothing written
  EXPECT_EQ(p.pending(), 0u);
}

TEST(HandleWrite, LongTextGoesOutWhole) {
  // Far more than one chunk and one byte buffer, with line ends at the chunk edges.
  rt::Text text;
  std::string expected;
  for (int i = 0; i < 30000; ++i) {
    char32_t c = i % 2047 == 2046 || i % 977 == 0 ? U'\n' : U'\u00E7';
    text.push_back(c);
    expected += c == U'\n' ? "\r\n" : "\xC3\xA7";
  }
  for (BufferMode mode :
       {BufferMode::NoBuffering, BufferMode::LineBuffering, BufferMode::BlockBuffering}) {
    FdPair p = FdPair::pipe();
    auto out = stdoutOver(p.writer, mode, kUtf8);
    std::string got;
    std::thread reader([&] { got = p.receive(expected.size() + 2); });
    rt::hPutStrLn(*out, text);
    rt::hFlush(*out);
    out.reset();
    p.closeWriter();
    reader.join();
    EXPECT_EQ(got, expected + "\r\n") << static_cast<int>(mode);
  }
}

TEST(HandleWrite, NoBufferingWritesAtOnce) {
  FdPair p = FdPair::pipe();
  auto out = stdoutOver(p.writer, BufferMode::NoBuffering);
  rt::hPutStr(*out, U"ab");
  EXPECT_EQ(p.receive(2), "ab");
  rt::hPutChar(*out, U'\n');
  EXPECT_EQ(p.receive(2), "\r\n");
}

TEST(HandleWrite, Latin1ConversionTruncates) {
  FdPair p = FdPair::pipe();
  auto out = stdoutOver(p.writer, BufferMode::LineBuffering, kOtherPage);
  rt::hPutStrLn(*out, U"\u00E9\u4E01");
  EXPECT_EQ(p.receive(4), "\xE9\x01\r\n");
}

TEST(HandleWrite, UnencodableCharacterFailsAfterWhatPrecedesIt) {
  FdPair p = FdPair::packets();
  auto out = stdoutOver(p.writer, BufferMode::LineBuffering, 1252);
  EXPECT_EQ(failureOf([&] { rt::hPutStrLn(*out, U"ab\u4E00c"); }),
            "<stdout>: commitBuffer: invalid argument (character is not in the code page)");
  EXPECT_EQ(p.nextPacket(), "");
  // "ab" went into the buffer and leaves with the next hand-over; "c" was never written.
  rt::hPutStrLn(*out, U"\u20AC");
  EXPECT_EQ(p.nextPacket(), "ab\x80\r\n");

  EXPECT_EQ(failureOf([&] { rt::hPutChar(*out, U'\u4E00'); }),
            "<stdout>: hPutChar: invalid argument (character is not in the code page)");
}

TEST(HandleWrite, DescriptorErrors) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  {
    auto out = stdoutOver(full, BufferMode::BlockBuffering);
    rt::hPutStrLn(*out, U"[1,2,3]");  // only buffered
    EXPECT_EQ(failureOf([&] { rt::hFlush(*out); }),
              "<stdout>: hFlush: resource exhausted (No space left on device)");
    // The bytes are still pending: the next flush meets the same error.
    EXPECT_EQ(failureOf([&] { rt::hFlush(*out); }),
              "<stdout>: hFlush: resource exhausted (No space left on device)");
  }
  {
    auto out = stdoutOver(full, BufferMode::LineBuffering);
    EXPECT_EQ(failureOf([&] { rt::hPutStrLn(*out, U"x"); }),
              "<stdout>: commitBuffer: resource exhausted (No space left on device)");
  }
  ::close(full);

  FdPair p = FdPair::pipe();
  p.closeReader();
  auto out = stdoutOver(p.writer, BufferMode::LineBuffering);
  try {
    rt::hPutStrLn(*out, U"[1,2,3]");
    FAIL() << "no failure";
  } catch (const IOError& e) {
    EXPECT_EQ(e.kind(), IOErrorKind::ResourceVanished);
    EXPECT_EQ(e.errorNumber(), 32);
    EXPECT_EQ(e.stream(), out.get());
    EXPECT_EQ(utf8(e.render()), "<stdout>: commitBuffer: resource vanished (Broken pipe)");
  }
}

// ---------------------------------------------------------------------------------------
// Buffer storage: a stream starts with small buffers and grows them as text arrives; none
// of that may show in what is written, when it is handed over, or what is read.

TEST(HandleStorage, LinesAcrossEveryGrowthStepGoThroughWholeAndBackAgain) {
  // Characters of 1 to 4 bytes, so that sequences straddle each growth of the byte buffer.
  const char32_t mix[] = {U'a', U'\u00E7', U'\u20AC', U'\U0001F600', U'\u20AC', U'\u20AC'};
  auto piece = [&](std::size_t len, std::size_t seed) {
    rt::Text t;
    for (std::size_t i = 0; i < len; ++i) t.push_back(mix[(i * 5 + seed) % std::size(mix)]);
    return t;
  };
  // Each script is what one fresh stream is given, one call per text.
  struct Call {
    rt::Text text;
    bool addLineEnd;
  };
  std::vector<std::vector<Call>> scripts(2);
  // Lines around the character buffer's doublings and the chunk limit.
  for (std::size_t len : {1, 63, 64, 65, 86, 127, 128, 129, 700, 2046, 2047, 2048, 2049, 5000})
    scripts[0].push_back({piece(len, len), true});
  // Texts with more line feeds than the room first made for them: the character buffer
  // grows within one chunk.
  for (std::size_t lines : {63, 100, 400}) {
    rt::Text text;
    for (std::size_t i = 0; i < lines; ++i) text += piece(i % 3, i) + U"\n";
    scripts[1].push_back({text, false});
  }

  for (unsigned codePage : {kUtf8, 1201u})  // UTF-16 big-endian: surrogate pairs
    for (BufferMode mode :
         {BufferMode::NoBuffering, BufferMode::LineBuffering, BufferMode::BlockBuffering})
      for (const std::vector<Call>& script : scripts) {
        SCOPED_TRACE(testing::Message() << codePage << " mode " << static_cast<int>(mode)
                                        << " script " << (&script - scripts.data()));
        const rt::TextCodec& codec = rt::codecForCodePage(codePage);
        std::vector<rt::Text> lines{rt::Text()};
        std::string expected;
        for (const Call& call : script) {
          rt::Text text = call.text + (call.addLineEnd ? U"\n" : U"");
          rt::Text crlf;
          for (char32_t c : text) {
            if (c == U'\n') {
              lines.emplace_back();
              crlf += U"\r\n";
            } else {
              lines.back().push_back(c);
              crlf.push_back(c);
            }
          }
          std::string bytes(crlf.size() * 4, '\0');
          auto r = codec.encode(crlf.data(), crlf.size(),
                                reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
          ASSERT_EQ(r.consumed, crlf.size());
          expected += bytes.substr(0, r.produced);
        }
        lines.pop_back();  // the empty rest after the last line end

        const std::int64_t heapBase = rt::heapBytesInUse();
        FdPair out = FdPair::packets();
        std::vector<std::string> writes;
        std::thread drain([&] {
          std::vector<char> buf(65536);
          ssize_t r;
          while ((r = ::recv(out.reader, buf.data(), buf.size(), 0)) > 0)
            writes.emplace_back(buf.data(), static_cast<std::size_t>(r));
        });
        EXPECT_EQ(failureOf([&] {
                    auto h = stdoutOver(out.writer, mode, codePage);
                    for (const Call& call : script) {
                      if (call.addLineEnd) {
                        rt::hPutStrLn(*h, call.text);
                      } else {
                        rt::hPutStr(*h, call.text);
                      }
                    }
                    rt::hFlush(*h);
                  }),
                  "no failure");
        ::shutdown(out.writer, SHUT_WR);
        drain.join();
        EXPECT_EQ(rt::heapBytesInUse(), heapBase);  // every byte the buffers held is released

        std::string written;
        for (std::size_t i = 0; i < writes.size(); ++i) {
          const std::string& w = writes[i];
          written += w;
          ASSERT_LE(w.size(), rt::kStreamByteBufferSize);
          // Hand-overs come at line ends (as the mode asks) or when the full byte buffer
          // has no room for the next character, never when a smaller buffer fills up.
          const bool full = w.size() + rt::kMaxEncodedCharBytes > rt::kStreamByteBufferSize;
          const bool lineEnd = w.ends_with(codePage == kUtf8 ? "\r\n" : std::string("\0\r\0\n", 4));
          const bool last = i + 1 == writes.size();
          if (mode == BufferMode::BlockBuffering) {
            EXPECT_TRUE(full || last) << "write " << i << ": " << w.size() << " bytes";
          } else if (mode == BufferMode::LineBuffering) {
            EXPECT_TRUE(full || lineEnd) << "write " << i << ": " << w.size() << " bytes";
          }
        }
        ASSERT_EQ(written, expected);

        // Read back in pieces that grow past the character buffer's doublings and cut
        // sequences apart.
        FdPair in = FdPair::packets();
        std::thread feed([&] {
          const std::size_t pieces[] = {1, 2, 61, 64, 3, 65, 130, 257, 1000, 3001, 8000};
          std::size_t pos = 0;
          for (std::size_t k = 0; pos < written.size(); ++k) {
            std::size_t n = std::min(pieces[k % std::size(pieces)], written.size() - pos);
            if (::send(in.writer, written.data() + pos, n, MSG_NOSIGNAL) < 0) return;
            pos += n;
          }
          ::shutdown(in.writer, SHUT_WR);
        });
        {
          auto h = stdinOver(in.reader, codePage);
          std::size_t i = 0;
          std::string end = failureOf([&] {
            for (;; ++i) {
              rt::Text line = rt::hGetLine(*h);
              ASSERT_LT(i, lines.size()) << "a line too many";
              ASSERT_EQ(line, lines[i]) << "line " << i;
            }
          });
          EXPECT_EQ(i, lines.size());
          EXPECT_EQ(end, kEof);
        }
        in.closeReader();  // a feed that is still sending gives up
        feed.join();
        EXPECT_EQ(rt::heapBytesInUse(), heapBase);
      }
}

// ---------------------------------------------------------------------------------------
// Direction, standard streams, rendering

TEST(Handle, WrongDirectionIsIllegal) {
  FdPair p = FdPair::pipe();
  auto in = stdinOver(p.reader);
  auto out = stdoutOver(p.writer, BufferMode::LineBuffering);
  struct Case {
    std::function<void()> op;
    const char* text;
  } cases[] = {
      {[&] { rt::hGetLine(*out); },
       "<stdout>: hGetLine: illegal operation (handle is not open for reading)"},
      {[&] { rt::hPutStrLn(*in, U"x"); },
       "<stdin>: hPutStr: illegal operation (handle is not open for writing)"},
      {[&] { rt::hPutStr(*in, U"x"); },
       "<stdin>: hPutStr: illegal operation (handle is not open for writing)"},
      {[&] { rt::hPutChar(*in, U'x'); },
       "<stdin>: hPutChar: illegal operation (handle is not open for writing)"},
      {[&] { rt::hFlush(*in); },
       "<stdin>: hFlush: illegal operation (handle is not open for writing)"},
  };
  for (auto& c : cases) EXPECT_EQ(failureOf(c.op), c.text);
}

TEST(Handle, StandardStreams) {
  struct Case {
    rt::Handle& h;
    const char* name;
    int fd;
    StreamDirection direction;
  } cases[] = {
      {rt::stdinHandle(), "<stdin>", 0, StreamDirection::Read},
      {rt::stdoutHandle(), "<stdout>", 1, StreamDirection::Write},
      {rt::stderrHandle(), "<stderr>", 2, StreamDirection::Write},
  };
  for (auto& c : cases) {
    EXPECT_EQ(utf8(rt::handleName(c.h)), c.name);
    EXPECT_EQ(rt::handleDescriptor(c.h), c.fd);
    EXPECT_EQ(rt::handleDirection(c.h), c.direction);
    BufferMode expected = c.fd == 2             ? BufferMode::NoBuffering
                          : ::isatty(c.fd) == 1 ? BufferMode::LineBuffering
                                                : BufferMode::BlockBuffering;
    EXPECT_EQ(rt::handleBufferMode(c.h), expected) << c.name;
  }
  EXPECT_EQ(&rt::stdoutHandle(), &rt::stdoutHandle());
}

TEST(Handle, FailureWithStreamButNoFileNameNamesTheHandle) {
  FdPair p = FdPair::pipe();
  auto out = stdoutOver(p.writer, BufferMode::LineBuffering);
  IOError e(IOErrorKind::UserError, U"", U"boom", std::nullopt, std::nullopt, out.get(),
            rt::handleName(*out));
  EXPECT_EQ(utf8(e.render()), "{handle: <stdout>}: user error (boom)");
}

// ---------------------------------------------------------------------------------------
// Tasks

TEST(HandleTasks, ConcurrentWritersInterleaveOnlyBetweenLines) {
  constexpr int kTasks = 4, kLines = 300;
  for (int workers : {1, 3}) {
    FdPair p = FdPair::packets();
    auto out = stdoutOver(p.writer, BufferMode::LineBuffering);
    std::vector<std::string> packets;
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        ssize_t r = ::recv(p.reader, buf, sizeof buf, 0);
        if (r <= 0) return;
        packets.emplace_back(buf, static_cast<std::size_t>(r));
      }
    });
    testsupport::runInScheduler(
        [&] {
          std::vector<rt::Slot<int>> done;
          for (int t = 0; t < kTasks; ++t) {
            done.push_back(rt::newEmptySlot<int>());
            rt::forkTask([&, t, slot = done.back()] {
              for (int i = 0; i < kLines; ++i) {
                std::string line = "task " + std::to_string(t) + " line " + std::to_string(i);
                rt::hPutStr(*out, rt::textFromLatin1(line + "\n"));
              }
              rt::putSlot(slot, 0);
            });
          }
          for (auto& slot : done) rt::takeSlot(slot);
        },
        workers);
    ::shutdown(p.writer, SHUT_WR);
    reader.join();

    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kTasks * kLines)) << workers;
    std::vector<int> next(kTasks, 0);
    for (const std::string& packet : packets) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(packet.c_str(), "task %d line %d", &t, &i), 2) << packet;
      ASSERT_TRUE(t >= 0 && t < kTasks) << packet;
      EXPECT_EQ(i, next[t]++) << packet;
      EXPECT_EQ(packet, "task " + std::to_string(t) + " line " + std::to_string(i) + "\r\n");
    }
  }
}

TEST(HandleTasks, TaskWaitingForTheLockLeavesItsWorkerFree) {
  // One worker: reader A blocks in the read holding the lock, reader B waits for the lock,
  // and the feeder must still get the worker to supply the lines both are waiting for.
  FdPair p = FdPair::pipe();
  auto in = stdinOver(p.reader);
  std::string first, second;
  testsupport::runInScheduler(
      [&] {
        auto aDone = rt::newEmptySlot<std::string>();
        auto bDone = rt::newEmptySlot<std::string>();
        rt::forkTask([&, aDone] { rt::putSlot(aDone, utf8(rt::hGetLine(*in))); });
        rt::forkTask([&, bDone] { rt::putSlot(bDone, utf8(rt::hGetLine(*in))); });
        rt::forkTask([&] {
          for (int i = 0; i < 3; ++i) rt::yieldTask();
          p.send("one\ntwo\n");
        });
        std::string a = rt::takeSlot(aDone), b = rt::takeSlot(bDone);
        first = a;
        second = b;
      },
      1);
  // Either reader may win the lock; each gets one whole line.
  std::vector<std::string> got{first, second};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST(Handle, OnlyATerminalIsAConsole) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int null = ::open("/dev/null", O_RDWR);
  char fileName[] = "/tmp/qsortt-handletest-XXXXXX";
  int file = ::mkstemp(fileName);
  ::unlink(fileName);
  FdPair p = FdPair::pipe();

  EXPECT_TRUE(rt::platform::isConsole(terminal));
  for (int fd : {null, file, p.reader, p.writer, -1})
    EXPECT_FALSE(rt::platform::isConsole(fd)) << fd;
  for (int fd : {terminal, master, null, file}) ::close(fd);
}
