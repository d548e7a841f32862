/*
 * Counts each kind of platform call and fails the one armed by QSORTT_FAULT. nextCall numbers
 * calls per kind in an atomic counter and compares that number with the setting, which is parsed
 * once on first use. writeFaultCounts dumps the counters at exit. None of this is compiled unless
 * QSORTT_FAULT_INJECTION is defined.
 */
#include "runtime/platform/FaultInjection.h"

#if defined(QSORTT_FAULT_INJECTION)

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace rt::platform {

namespace {

// Indexed by FaultSite's value, so the order must match the enum.
constexpr const char* kSiteNames[kFaultSiteCount] = {"read", "write",  "open",
                                                     "mmap", "thread", "futex"};

struct Armed {
  int site = -1;         // none
  long call = 0;         // the call that fails, counted from 1
  bool onwards = false;  // and every later one
  InjectedFault fault;
};

struct ErrorName {
  const char* name;
  int error;
};
constexpr ErrorName kErrors[] = {
    {"EINTR", EINTR}, {"EAGAIN", EAGAIN}, {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"ENOMEM", ENOMEM}};

// QSORTT_FAULT=<kind>:<k>:<error>; anything malformed arms nothing (and says so, since a
// test that meant to inject a fault must not pass by injecting none).
Armed parse(const char* setting) {
  Armed a;
  if (setting == nullptr || *setting == '\0') return a;
  auto malformed = [&] {
    std::fprintf(stderr, "QSORTT_FAULT: malformed: %s\n", setting);
    return a;
  };
  std::string s(setting);
  const std::size_t c1 = s.find(':');
  // c2 is npos when either colon is missing, which rejects the setting.
  const std::size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
  if (c2 == std::string::npos) return malformed();
  const std::string kind = s.substr(0, c1), error = s.substr(c2 + 1);
  char* end = nullptr;
  // strtol stops at the first non-digit, and a '+' there sets onwards. For example, "write:3+:EIO"
  // gives site 1, call 3, onwards, error EIO.
  const long call = std::strtol(s.c_str() + c1 + 1, &end, 10);
  int site = -1;
  for (int i = 0; i < kFaultSiteCount; ++i)
    if (kind == kSiteNames[i]) site = i;
  Armed parsed;
  parsed.site = site;
  parsed.call = call;
  parsed.onwards = end != nullptr && *end == '+';
  if (error == "SHORT") {
    parsed.fault.short_ = true;
  } else {
    for (const ErrorName& e : kErrors)
      if (error == e.name) parsed.fault.error = e.error;
  }
  // An unknown kind, a call below 1 (an unparsable number gives 0) or an unknown error name leaves
  // the setting unarmed.
  if (site < 0 || call < 1 || (!parsed.fault.short_ && parsed.fault.error == 0))
    return malformed();
  return parsed;
}

const Armed& armed() {
  // The environment is read once, on the first call, under thread-safe static initialisation.
  static const Armed a = parse(std::getenv("QSORTT_FAULT"));
  return a;
}

std::atomic<long> gCounts[kFaultSiteCount];

}  // namespace

InjectedFault nextCall(FaultSite site) {
  const int i = static_cast<int>(site);
  // fetch_add gives each call a distinct number from 1, even across threads.
  const long n = gCounts[i].fetch_add(1, std::memory_order_relaxed) + 1;
  const Armed& a = armed();
  // With "write:3+:EIO", write calls 1 and 2 pass, and call 3 and every later one fail with EIO.
  if (a.site == i && (a.call == n || (a.onwards && n > a.call))) return a.fault;
  return {};
}

void writeFaultCounts() {
  const char* path = std::getenv("QSORTT_FAULT_COUNTS");
  if (path == nullptr || *path == '\0') return;
  std::string text;
  for (int i = 0; i < kFaultSiteCount; ++i)
    text += std::string(kSiteNames[i]) + " " + std::to_string(gCounts[i].load()) + "\n";
  // Straight to the system: the counts must not count themselves.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // Interrupted writes are retried; a zero-byte write or any other error abandons the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace rt::platform

#endif
