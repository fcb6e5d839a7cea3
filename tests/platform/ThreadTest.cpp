// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QThread>
#include <stdexcept>
#include <thread>

#include "AutoResetEvent.h"
#include "LatestSlot.h"
#include "TThread.h"
#include "TickCount.h"
#include "Wait.h"

using namespace std::chrono_literals;

namespace {

// Runs a scripted body on the worker; the body may call Synchronize through Sync().
class ScriptedThread : public TThread {
 public:
  std::function<void(ScriptedThread&)> body;
  void Sync(const std::function<void()>& f) { Synchronize(f); }
  void Post(std::function<void()> f) { Queue(std::move(f)); }

 protected:
  void Execute() override { body(*this); }
};

TEST(TThread, SynchronizeRunsOnTheGuiThreadAndBlocksUntilDone) {
  const auto gui = std::this_thread::get_id();
  std::thread::id ranOn;
  bool afterSync = false;
  ScriptedThread t;
  t.body = [&](ScriptedThread& self) {
    self.Sync([&] { ranOn = std::this_thread::get_id(); });
    afterSync = ranOn == gui;  // the method has run by the time Synchronize returns
  };
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return t.Finished(); }));
  t.WaitForServing();
  EXPECT_EQ(ranOn, gui);
  EXPECT_TRUE(afterSync);
  EXPECT_FALSE(t.FatalException());
}

TEST(TThread, ExceptionInASynchronizedMethodIsThrownInTheWorker) {
  std::string caught;
  ScriptedThread t;
  t.body = [&](ScriptedThread& self) {
    try {
      self.Sync([] { throw std::runtime_error("drawn badly"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    self.Sync([] { throw std::logic_error("second"); });  // uncaught: ends the worker
  };
  bool reported = false;
  t.Start([&] { reported = true; });
  ASSERT_TRUE(WaitUntil([&] { return reported; }));
  EXPECT_EQ(caught, "drawn badly");
  EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::logic_error);
}

TEST(TThread, WaitForServingServesCallsWithoutTheEventLoop) {
  int served = 0;
  ScriptedThread t;
  t.body = [&](ScriptedThread& self) {
    for (int i = 0; i < 50; ++i) self.Sync([&] { ++served; });
  };
  t.Start();
  t.WaitForServing();  // no processEvents here: the calls are served from this wait
  EXPECT_EQ(served, 50);
  EXPECT_TRUE(t.Finished());
}

TEST(TThread, QueuedMethodsRunInOrderBeforeALaterSynchronizeWithoutTheWorkerWaiting) {
  std::vector<int> order;
  AutoResetEvent queuedAll;
  ScriptedThread t;
  t.body = [&](ScriptedThread& self) {
    for (int i = 0; i < 100; ++i) self.Post([&order, i] { order.push_back(i); });
    queuedAll.Set();  // reached while this thread serves nothing
    self.Sync([&] { order.push_back(-1); });
  };
  t.Start();
  ASSERT_TRUE(queuedAll.WaitFor(5s)) << "Queue waited for the GUI thread";
  EXPECT_TRUE(order.empty());
  t.WaitForServing();
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(order.back(), -1);
}

TEST(TThread, ExceptionInAQueuedMethodEndsTheWorkerAtItsNextHandOver) {
  ScriptedThread t;
  bool laterRan = false;
  int handOversAfter = 0;
  AutoResetEvent bothPosted;
  t.body = [&](ScriptedThread& self) {
    self.Post([] { throw std::runtime_error("chart gone"); });
    self.Post([&] { laterRan = true; });  // dropped with the batch that failed
    bothPosted.Set();
    self.Sync([] {});  // serves the batch first, then itself
    ++handOversAfter;
    self.Sync([] {});  // throws what the batch threw
    ++handOversAfter;
  };
  bool reported = false;
  t.Start([&] { reported = true; });
  // One batch: the GUI thread serves nothing until both are queued.
  ASSERT_TRUE(bothPosted.WaitFor(5s));
  ASSERT_TRUE(WaitUntil([&] { return reported; }));
  EXPECT_FALSE(laterRan);
  // The batch ran either as the first Sync served it (which then returns, and the second
  // throws) or before that Sync came (which then throws): no hand-over after that goes through.
  EXPECT_LE(handOversAfter, 1);
  EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::runtime_error);
}

// The newest value goes across whole, however the two threads interleave; what was replaced
// untaken is counted exactly.
TEST(LatestSlot, ConsumerTakesOnlyWholeNewerValuesAndSkipsAreCounted) {
  struct Value {
    int64_t a = 0;
    int64_t b = 0;  // always -a: a torn value shows
  };
  LatestSlot<Value> slot;
  constexpr int64_t kCount = 200000;
  int64_t skipped = 0;
  std::thread producer([&] {
    for (int64_t i = 1; i <= kCount; ++i) {
      slot.Back() = {i, -i};
      skipped += slot.Publish() ? 1 : 0;
    }
  });
  int64_t last = 0;
  int64_t taken = 0;
  bool whole = true;
  while (last != kCount) {
    if (const Value* v = slot.TakeNewest()) {
      whole = whole && v->b == -v->a && v->a > last;
      last = v->a;
      ++taken;
    }
  }
  producer.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(slot.TakeNewest(), nullptr);  // nothing new after the last
  EXPECT_EQ(taken + skipped, kCount);
}

TEST(TThread, TerminateIsSeenByTheWorker) {
  AutoResetEvent go;
  ScriptedThread t;
  bool sawTerminated = false;
  t.body = [&](ScriptedThread& self) {
    go.Wait();
    sawTerminated = self.Terminated();
  };
  t.Start();
  t.Terminate();
  go.Set();
  t.WaitForServing();
  EXPECT_TRUE(sawTerminated);
}

TEST(AutoResetEvent, TwoSignalsBeforeAWaitCountAsOne) {
  AutoResetEvent e;
  EXPECT_FALSE(e.WaitFor(0ms));  // created not signalled
  e.Set();
  e.Set();
  EXPECT_TRUE(e.WaitFor(0ms));
  EXPECT_FALSE(e.WaitFor(20ms));
}

TEST(AutoResetEvent, SetReleasesAWaiterOnAnotherThread) {
  AutoResetEvent e;
  std::thread waiter([&] { e.Wait(); });
  e.Set();
  waiter.join();
  EXPECT_FALSE(e.WaitFor(0ms));  // the wait consumed the signal
}

TEST(TickCount, DifferenceIsTakenModulo32Bits) {
  EXPECT_EQ(TickDifference(0xFFFFFF00u, 0x00000100u), 0x200u);
  EXPECT_EQ(TickDifference(100, 994), 894u);
}

}  // namespace
