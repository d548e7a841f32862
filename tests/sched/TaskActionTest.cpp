// TaskAction: closures kept in place or on the heap run once, move with their owner and
// are destroyed exactly once, whichever way the action ends.
#include "runtime/sched/TaskAction.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

// Counts the live copies of a closure's captured state and the calls made through it.
struct Probe {
  int live = 0;
  int calls = 0;
};

template <std::size_t Padding>
struct Counted {
  Probe* probe;
  std::array<char, Padding> padding{};
  explicit Counted(Probe* p) : probe(p) { ++probe->live; }
  Counted(Counted&& o) noexcept : probe(o.probe), padding(o.padding) { ++probe->live; }
  Counted(const Counted& o) : probe(o.probe), padding(o.padding) { ++probe->live; }
  ~Counted() { --probe->live; }
  void operator()() { ++probe->calls; }
};

// A closure too big to be kept in place, one that just fits, and a small one.
template <class F>
void runsMovesAndDestroysOnce() {
  Probe probe;
  {
    rt::TaskAction a{F(&probe)};
    EXPECT_TRUE(static_cast<bool>(a));
    EXPECT_EQ(probe.live, 1);
    rt::TaskAction b = std::move(a);
    EXPECT_FALSE(static_cast<bool>(a));  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_EQ(probe.live, 1);
    b();
    EXPECT_EQ(probe.calls, 1);
    rt::TaskAction c{F(&probe)};
    EXPECT_EQ(probe.live, 2);
    c = std::move(b);  // the closure c held is destroyed, b's moves in
    EXPECT_EQ(probe.live, 1);
    c();
    EXPECT_EQ(probe.calls, 2);
    c = nullptr;
    EXPECT_EQ(probe.live, 0);
    EXPECT_FALSE(static_cast<bool>(c));
    rt::TaskAction d{F(&probe)};
    EXPECT_EQ(probe.live, 1);
  }
  EXPECT_EQ(probe.live, 0);  // d's closure went with d
}

TEST(TaskAction, RunsMovesAndDestroysClosuresOnceWhereverTheyAreKept) {
  runsMovesAndDestroysOnce<Counted<8>>();
  runsMovesAndDestroysOnce<Counted<rt::TaskAction::kInlineBytes - sizeof(Probe*)>>();
  runsMovesAndDestroysOnce<Counted<rt::TaskAction::kInlineBytes + 64>>();
}

TEST(TaskAction, KeepsMoveOnlyCapturesAndReleasesThemWithTheAction) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  int seen = 0;
  {
    rt::TaskAction a{[p = std::make_unique<std::shared_ptr<int>>(std::move(owned)), &seen] {
      seen = **p;
    }};
    rt::TaskAction b = std::move(a);
    b();
    EXPECT_EQ(seen, 7);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
