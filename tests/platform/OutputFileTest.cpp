/*
 * Exercises rt::platform's output-file calls: createOutputFile truncates an existing file, sets
 * close-on-exec, applies the process umask, returns -1 when the path cannot be created, and never
 * takes descriptors 0 to 2. Each test gets its own temporary directory, and TearDown removes the
 * file and then the directory.
 */
#include "runtime/platform/OutputFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so each test runs in a fresh, unique
    // directory.
    char dirTemplate[] = "/tmp/qsortt-outputfile-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    path_ = dir_ + "/stats.txt";
  }
  void TearDown() override {
    // The file is unlinked first because rmdir fails on a directory that still has an entry.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string contents() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
};

TEST_F(OutputFile, CreatesTruncatesAndIsNotInherited) {
  {
    std::ofstream old(path_);
    old << "an older and much longer content";
  }
  // The mask is pinned to 022 around each create so that the mode checked later does not depend on
  // the mask the test runner inherited.
  mode_t oldMask = umask(022);
  int fd = rt::platform::createOutputFile(path_.c_str());
  umask(oldMask);
  ASSERT_GE(fd, 3);
  EXPECT_TRUE(rt::platform::writeFully(fd, "new\n"));
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  rt::platform::closeOutputFile(fd);
  // Only the new four bytes remain, so the longer old content was truncated rather than
  // overwritten in part.
  EXPECT_EQ(contents(), "new\n");

  unlink(path_.c_str());
  oldMask = umask(022);
  fd = rt::platform::createOutputFile(path_.c_str());
  umask(oldMask);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  // With the mask at 022, the group and others lose write permission, leaving 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  rt::platform::closeOutputFile(fd);

  // Both a missing parent directory and a path that names a directory must yield -1.
  EXPECT_EQ(rt::platform::createOutputFile((dir_ + "/missing/stats.txt").c_str()), -1);
  EXPECT_EQ(rt::platform::createOutputFile(dir_.c_str()), -1);  // a directory
}

TEST_F(OutputFile, StaysOffTheStandardDescriptors) {
  // With descriptor 0 closed, a plain open would hand it out, and the program's input
  // would then come from the statistics file.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  int fd = rt::platform::createOutputFile(path_.c_str());
  int zeroNow = fcntl(0, F_GETFD);
  dup2(saved, 0);
  close(saved);
  EXPECT_GE(fd, 3);
  EXPECT_EQ(zeroNow, -1) << "descriptor 0 stays closed";
  rt::platform::closeOutputFile(fd);
}

}  // namespace
