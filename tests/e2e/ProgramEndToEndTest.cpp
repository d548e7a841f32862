// The program as a user runs it: prompt, one budget line, the sorted list or the
// no-parse report.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Subprocess.h"

namespace {

using testsupport::RunOptions;
using testsupport::runProgram;

const std::string kPrompt = "Digite o numero de threads\r\n";
const std::string kResult = "[1,2,3,4,5,6,7,8,9]\r\n";
const std::string kNoParse = "qsortt: Prelude.read: no parse\n";

// The line is passed as given, with no line end added; the fixed argv0 makes error lines start
// with "qsortt: ".
RunOptions input(const std::string& line) {
  RunOptions o;
  o.stdinData = line;
  o.argv0 = "qsortt";
  o.timeoutSeconds = 30;
  return o;
}

TEST(ProgramEndToEnd, AcceptedBudgetsSortTheList) {
  // Any value the reader accepts gives the same list: zero, negatives, both 32-bit limits, hex,
  // parentheses, an exponent and surrounding blanks, each tried with LF and CRLF endings.
  for (const char* line : {"2", "1", "0", "-7", "4", "10", "2147483647", "  7  ", "0x1F", "((-4))",
                           "1e3", "-2147483648"}) {
    for (const char* end : {"\n", "\r\n"}) {
      const auto r = runProgram({}, input(std::string(line) + end));
      EXPECT_EQ(r.out, kPrompt + kResult) << "line " << line;
      EXPECT_EQ(r.err, "") << "line " << line;
      EXPECT_EQ(r.status, 0) << "line " << line;
    }
  }
}

TEST(ProgramEndToEnd, TheLastLineMayLackItsLineEnd) {
  const auto r = runProgram({}, input("5"));
  EXPECT_EQ(r.out, kPrompt + kResult);
  EXPECT_EQ(r.status, 0);
}

TEST(ProgramEndToEnd, RefusedBudgetsReportNoParse) {
  // Refused forms include a leading "+", a fraction, a negative exponent, a sign before
  // parentheses and an empty line; each leaves only the prompt on stdout.
  for (const char* line : {"two", "+2", "2.0", "1e-3", "-(2)", "0x", "", "1 2", "(2", "- -2"}) {
    const auto r = runProgram({}, input(std::string(line) + "\n"));
    EXPECT_EQ(r.out, kPrompt) << "line " << line;
    EXPECT_EQ(r.err, kNoParse) << "line " << line;
    EXPECT_EQ(r.status, 1) << "line " << line;
  }
}

TEST(ProgramEndToEnd, EndOfInputBeforeTheLineEndsTheRunWithoutAResult) {
  const auto r = runProgram({}, input(""));
  EXPECT_EQ(r.out, kPrompt);
  EXPECT_EQ(r.err, "qsortt: <stdin>: hGetLine: end of file\n");
  EXPECT_EQ(r.status, 1);
}

TEST(ProgramEndToEnd, OnlyTheFirstLineIsRead) {
  // The second line is never parsed, so its text cannot cause a failure.
  const auto r = runProgram({}, input("3\nnot a number\n"));
  EXPECT_EQ(r.out, kPrompt + kResult);
  EXPECT_EQ(r.status, 0);
}

// The output does not depend on the worker count or the budget.
TEST(ProgramEndToEnd, ManyWorkersAndBudgetsGiveTheSameLine) {
  for (const char* workers : {"-N1", "-N2", "-N4", "-N8"}) {
    for (const char* line : {"1\n", "3\n", "6\n", "100\n"}) {
      const auto r = runProgram({"+RTS", workers, "-RTS"}, input(line));
      EXPECT_EQ(r.out, kPrompt + kResult) << workers << " " << line;
      EXPECT_EQ(r.err, "") << workers << " " << line;
      EXPECT_EQ(r.status, 0) << workers << " " << line;
    }
  }
}

}  // namespace
