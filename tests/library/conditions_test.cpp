// Guard, status, read and query conditions and wait sets: trigger values,
// wake-ups during a wait, time-outs, and the unlinking of conditions and wait
// sets destroyed in either order.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "conditions/condition_impl.h"
#include "conditions/read_condition_impl.h"
#include "conditions/status_condition_impl.h"
#include "quorvela/conditions.h"
#include "quorvela/entities.h"
#include "wire_test_util.h"

using namespace QUORVELA;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Converts a millisecond count into a Duration_t of whole seconds plus nanoseconds: ms(1500) gives
// {1, 500000000}, and ms(400) gives {0, 400000000}.
Duration_t ms(int32_t n) { return Duration_t{n / 1000, static_cast<uint32_t>(n % 1000) * 1000000u}; }

// Returns whole milliseconds since `since` on the steady clock, truncated toward zero. The tests
// compare it with lower bounds, to catch a wait that returned early, and with a loose 30000 ms
// upper bound, to catch a wait that sat out its 60 s time-out.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// Matches by pointer identity, so it tells which exact Condition objects a wait reported.
bool contains(const ConditionSeq& seq, const Condition* c) {
  return std::find(seq.begin(), seq.end(), c) != seq.end();
}

// Runs f on another thread after a delay; joined on destruction.
class Later {
 public:
  // The thread starts inside the constructor, and f is copied into the thread's lambda. Anything f
  // captures by reference must outlive the Later object.
  template <typename F>
  Later(int delay_ms, F f) : t_([delay_ms, f] {
      std::this_thread::sleep_for(milliseconds(delay_ms));
      f();
    }) {}
  // Joining here means that leaving the enclosing block waits until f has run. The tests rely on
  // this to check what f did right after the closing brace.
  ~Later() { t_.join(); }

 private:
  std::thread t_;
};

}  // namespace

// ------------------------------------------------------------ guard + wait set

TEST(WaitSetTest, UntriggeredGuardTimesOutAfterTheFullTimeout) {
  WaitSet ws;
  GuardCondition guard;
  EXPECT_FALSE(guard.get_trigger_value());
  ASSERT_EQ(ws.attach_condition(guard), RETCODE_OK);
  ConditionSeq active{&guard};  // stale content is replaced
  auto t0 = Clock::now();
  // Nothing triggers guard, so the wait must sit out the whole 400 ms and then report
  // RETCODE_TIMEOUT.
  EXPECT_EQ(ws.wait(active, ms(400)), RETCODE_TIMEOUT);
  long took = elapsed_ms(t0);
  EXPECT_GE(took, 400);
  EXPECT_LT(took, 30000) << "a 400 ms time-out taken for far longer";
  // After a time-out the active list comes back empty, even though it held &guard before the call.
  EXPECT_TRUE(active.empty());

  // Nothing attached: also a time-out, not an error. A zero time-out polls.
  WaitSet empty;
  EXPECT_EQ(empty.wait(active, ms(50)), RETCODE_TIMEOUT);
  // This poll is on ws, whose guard is attached but still untriggered, so it too reports a
  // time-out at once.
  EXPECT_EQ(ws.wait(active, DURATION_ZERO), RETCODE_TIMEOUT);
}

TEST(WaitSetTest, TriggeredGuardReturnsAtOnceAndStaysTriggered) {
  WaitSet ws;
  GuardCondition guard, other;
  ASSERT_EQ(ws.attach_condition(guard), RETCODE_OK);
  ASSERT_EQ(ws.attach_condition(other), RETCODE_OK);
  EXPECT_EQ(guard.set_trigger_value(true), RETCODE_OK);
  EXPECT_TRUE(guard.get_trigger_value());
  ConditionSeq active;
  for (int round = 0; round < 2; ++round) {  // wait does not reset the trigger
    auto t0 = Clock::now();
    // A 60 s time-out checked against a 30 s bound on the elapsed time proves that the return came
    // from the trigger and not from the clock.
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK);
    EXPECT_LT(elapsed_ms(t0), 30000) << "waited for the time-out";
    // Only the triggered guard is reported; other is attached but untriggered, so it is left out.
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0], &guard);
  }
  // Even a zero-time-out poll sees the trigger that is still set.
  EXPECT_EQ(ws.wait(active, DURATION_ZERO), RETCODE_OK);
  ASSERT_EQ(other.set_trigger_value(true), RETCODE_OK);
  // Both conditions are triggered now, so active holds both; they are checked by membership rather
  // than by order.
  EXPECT_EQ(ws.wait(active, ms(100)), RETCODE_OK);
  EXPECT_EQ(active.size(), 2u);
  EXPECT_TRUE(contains(active, &guard) && contains(active, &other));

  ASSERT_EQ(guard.set_trigger_value(false), RETCODE_OK);
  ASSERT_EQ(other.set_trigger_value(false), RETCODE_OK);
  // Once both triggers are cleared, the same wait set times out again.
  EXPECT_EQ(ws.wait(active, ms(100)), RETCODE_TIMEOUT);
}

TEST(WaitSetTest, TriggerDuringTheWaitWakesIt) {
  WaitSet ws;
  GuardCondition guard;
  ASSERT_EQ(ws.attach_condition(guard), RETCODE_OK);
  ConditionSeq active;
  auto t0 = Clock::now();
  {
    // Sets the trigger from another thread 150 ms into a 60 s wait. The end of the block joins
    // that thread before the timing is checked.
    Later trigger(150, [&] { guard.set_trigger_value(true); });
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK);
  }
  long took = elapsed_ms(t0);
  EXPECT_GE(took, 150) << "returned before the trigger";
  EXPECT_LT(took, 30000) << "waited for the time-out";
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], &guard);

  // A condition attached during the wait that is already triggered wakes it too.
  WaitSet ws2;
  GuardCondition late;
  // late is triggered before it is attached, so ws2 starts its wait with nothing attached, and
  // only the attach 150 ms later can end it.
  late.set_trigger_value(true);
  t0 = Clock::now();
  {
    // attach_condition runs on the helper thread while ws2.wait runs on this one.
    Later attach(150, [&] { ws2.attach_condition(late); });
    EXPECT_EQ(ws2.wait(active, ms(60000)), RETCODE_OK);
  }
  EXPECT_LT(elapsed_ms(t0), 30000) << "waited for the time-out";
  EXPECT_TRUE(contains(active, &late));
}

// A change that comes after the waiter read a condition's trigger value but
// before it sleeps still wakes it: the condition below changes (and notifies,
// from another thread) while its old value is being read.
TEST(WaitSetTest, ChangeDuringTheReadOfTheTriggerWakesTheWaiter) {
  // A Condition whose first false read flips it to true and notifies. The wake-up therefore falls
  // between the waiter's read of the old value and its going to sleep.
  class ChangesWhileRead : public Condition {
   public:
    bool get_trigger_value() override {
      // The value to return is captured before the change, so this read reports false even though
      // the condition is true by the time it returns.
      const bool seen = value_.load();
      // exchange clears the flag, so only the first false read causes the change. Later reads find
      // value_ true and return it.
      if (!seen && change_during_read_.exchange(false)) {
        // The change and its notify run on their own thread. join makes both finish before the
        // stale false goes back to the waiter.
        std::thread([this] {
          value_ = true;
          detail::notify_condition(*this);
        }).join();
      }
      return seen;
    }
    // A direct Condition subclass unlinks itself here. c is declared after ws, so it is destroyed
    // first, while ws still holds it.
    ~ChangesWhileRead() override { detail::unlink_condition(*this); }
    std::atomic<bool> value_{false}, change_during_read_{true};
  };
  // Round 0 checks the race on a fresh wait set. Round 1 first runs one wait that times out, then
  // checks the race.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    WaitSet ws;
    ChangesWhileRead c;
    GuardCondition unrelated;
    // unrelated is attached first, so c is not the only condition the wait set has to check.
    ASSERT_EQ(ws.attach_condition(unrelated), RETCODE_OK);
    ASSERT_EQ(ws.attach_condition(c), RETCODE_OK);
    if (round == 1) {
      // A wait that timed out before leaves nothing behind that would hide
      // the change.
      c.change_during_read_ = false;
      ConditionSeq none;
      // With the change switched off, c reads false throughout, so this wait times out after 20
      // ms.
      EXPECT_EQ(ws.wait(none, ms(20)), RETCODE_TIMEOUT);
      // Re-arms the change for the wait below.
      c.change_during_read_ = true;
    }
    ConditionSeq active;
    const auto t0 = Clock::now();
    // This must return as soon as the change is noticed. A waiter that slept through the notify
    // would stay until the 60 s time-out.
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK);
    EXPECT_LT(elapsed_ms(t0), 30000) << "waited for the time-out";
    EXPECT_TRUE(contains(active, &c));
  }
}

TEST(WaitSetTest, OneConditionWakesEveryWaitSetItIsAttachedTo) {
  WaitSet a, b;
  GuardCondition guard;
  ASSERT_EQ(a.attach_condition(guard), RETCODE_OK);
  ASSERT_EQ(b.attach_condition(guard), RETCODE_OK);
  // Starts at a value b.wait is not expected to return, so the check below sees b.wait's own
  // result.
  std::atomic<ReturnCode_t> rb{RETCODE_ERROR};
  std::thread waiter([&] {
    ConditionSeq active;
    rb = b.wait(active, ms(60000));
  });
  ConditionSeq active;
  ReturnCode_t ra;
  {
    // One trigger must end both the wait on a here and the wait on b in the waiter thread.
    Later trigger(150, [&] { guard.set_trigger_value(true); });
    ra = a.wait(active, ms(60000));
  }
  // Joined before the checks, so rb already holds b.wait's result.
  waiter.join();
  EXPECT_EQ(ra, RETCODE_OK);
  EXPECT_EQ(rb.load(), RETCODE_OK);
}

TEST(WaitSetTest, AttachDetachAndGetConditions) {
  WaitSet ws;
  GuardCondition g1, g2, g3;
  // The list starts with three copies of &g3, which is not attached, so any leftover entry would
  // show.
  ConditionSeq list{&g3, &g3, &g3};
  EXPECT_EQ(ws.get_conditions(list), RETCODE_OK);
  EXPECT_TRUE(list.empty()) << "the list is replaced, not appended to";

  EXPECT_EQ(ws.attach_condition(g1), RETCODE_OK);
  EXPECT_EQ(ws.attach_condition(g2), RETCODE_OK);
  // Attaching g1 a second time adds no entry. The next check expects exactly {g1, g2}, in attach
  // order.
  EXPECT_EQ(ws.attach_condition(g1), RETCODE_OK) << "attaching twice is harmless";
  EXPECT_EQ(ws.get_conditions(list), RETCODE_OK);
  EXPECT_EQ(list, (ConditionSeq{&g1, &g2}));

  // Detaching a condition that was never attached is refused with RETCODE_PRECONDITION_NOT_MET,
  // and so is detaching one a second time.
  EXPECT_EQ(ws.detach_condition(g3), RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(ws.detach_condition(g1), RETCODE_OK);
  EXPECT_EQ(ws.detach_condition(g1), RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(ws.get_conditions(list), RETCODE_OK);
  EXPECT_EQ(list, (ConditionSeq{&g2}));

  // A detached condition no longer counts, even when triggered.
  g1.set_trigger_value(true);
  ConditionSeq active;
  // g1 is triggered but detached, and g2 is attached but untriggered, so the wait times out.
  EXPECT_EQ(ws.wait(active, ms(100)), RETCODE_TIMEOUT);
  // attached_waitset_count gives the number of wait sets a condition is linked to. Detaching also
  // drops the link on the condition's side.
  EXPECT_EQ(detail::attached_waitset_count(g1), 0u);
  EXPECT_EQ(detail::attached_waitset_count(g2), 1u);
}

TEST(WaitSetTest, WaitArgumentsAndSingleWaiter) {
  WaitSet ws;
  GuardCondition guard;
  // The result is not checked here; the attach itself is tested elsewhere.
  ws.attach_condition(guard);
  ConditionSeq active;
  // A negative seconds field is refused as a bad parameter, and so is a nanoseconds field of
  // 1000000000, which is a full second.
  EXPECT_EQ(ws.wait(active, Duration_t{-1, 0}), RETCODE_BAD_PARAMETER);
  EXPECT_EQ(ws.wait(active, Duration_t{0, 1000000000u}), RETCODE_BAD_PARAMETER);

  // A second thread may not wait on a wait set that is being waited on: the
  // second thread polls (every 10 ms) until the first one waits, however late
  // that is, and its poll is refused then. Should the first one come in the
  // instant of a poll, it is the one refused, and the round is tried again.
  for (int round = 0;; ++round) {
    // RETCODE_ERROR marks that the first waiter has not returned yet.
    std::atomic<ReturnCode_t> first{RETCODE_ERROR};
    std::thread waiter([&] {
      ConditionSeq a;
      first = ws.wait(a, ms(60000));
    });
    ReturnCode_t second = RETCODE_ERROR;
    // Each poll from this thread uses DURATION_ZERO and returns at once. Until the first thread is
    // waiting, a poll finds the guard untriggered and only times out.
    const bool refused = wiretest::eventually([&] {
      std::this_thread::sleep_for(milliseconds(10));
      ConditionSeq b;
      second = ws.wait(b, DURATION_ZERO);
      // Polling stops when a poll is refused, or when the first waiter has returned, which happens
      // only if it was the one refused.
      return second == RETCODE_PRECONDITION_NOT_MET || first.load() != RETCODE_ERROR;
    }, 30000);
    // Releases the first waiter, which would otherwise sit out its 60 s.
    guard.set_trigger_value(true);
    waiter.join();
    // Clears the trigger for the next round and for the infinite wait below.
    guard.set_trigger_value(false);
    // A refused first thread means it came in during a poll and the roles swapped, so the round is
    // repeated. After round 10 the expectations below report the failure instead.
    if (first.load() == RETCODE_PRECONDITION_NOT_MET && round < 10) continue;
    EXPECT_TRUE(refused);
    EXPECT_EQ(second, RETCODE_PRECONDITION_NOT_MET);
    EXPECT_EQ(first.load(), RETCODE_OK);
    break;
  }

  // An infinite time-out returns when the trigger comes.
  {
    Later trigger(100, [&] { guard.set_trigger_value(true); });
    // DURATION_INFINITE is accepted, unlike the malformed durations above, and the wait returns on
    // the trigger set 100 ms in.
    EXPECT_EQ(ws.wait(active, DURATION_INFINITE), RETCODE_OK);
  }
}

// ---------------------------------------------------------- destruction order

TEST(WaitSetLifetimeTest, ConditionDeletedWhileAttached) {
  auto ws = std::make_unique<WaitSet>();
  auto guard = std::make_unique<GuardCondition>();
  GuardCondition keep;
  ASSERT_EQ(ws->attach_condition(*guard), RETCODE_OK);
  ASSERT_EQ(ws->attach_condition(keep), RETCODE_OK);
  // Destroying an attached condition takes it out of the wait set. get_conditions then lists only
  // keep, and the wait below does not touch the freed guard.
  guard.reset();
  ConditionSeq list;
  EXPECT_EQ(ws->get_conditions(list), RETCODE_OK);
  EXPECT_EQ(list, (ConditionSeq{&keep}));
  ConditionSeq active;
  EXPECT_EQ(ws->wait(active, ms(50)), RETCODE_TIMEOUT);
  // Destroying the wait set removes its link from keep, which outlives it.
  ws.reset();
  EXPECT_EQ(detail::attached_waitset_count(keep), 0u);
}

TEST(WaitSetLifetimeTest, WaitSetDestroyedWhileConditionsAttached) {
  GuardCondition guard;
  {
    WaitSet a, b;
    ASSERT_EQ(a.attach_condition(guard), RETCODE_OK);
    ASSERT_EQ(b.attach_condition(guard), RETCODE_OK);
    // One condition can be linked to two wait sets at the same time.
    EXPECT_EQ(detail::attached_waitset_count(guard), 2u);
  }
  // Both wait sets were destroyed at the end of the block, and each removed its link from guard.
  EXPECT_EQ(detail::attached_waitset_count(guard), 0u);
  // The condition goes on working and can join a new wait set.
  EXPECT_EQ(guard.set_trigger_value(true), RETCODE_OK);
  WaitSet c;
  ASSERT_EQ(c.attach_condition(guard), RETCODE_OK);
  ConditionSeq active;
  EXPECT_EQ(c.wait(active, ms(100)), RETCODE_OK);
}

TEST(WaitSetLifetimeTest, ConditionDeletedDuringAWaitOnAnotherThread) {
  WaitSet ws;
  auto doomed = std::make_unique<GuardCondition>();
  GuardCondition survivor;
  ASSERT_EQ(ws.attach_condition(*doomed), RETCODE_OK);
  ASSERT_EQ(ws.attach_condition(survivor), RETCODE_OK);
  ConditionSeq active;
  ReturnCode_t rc;
  {
    // At 100 ms the doomed condition is destroyed under the running wait. At 200 ms survivor is
    // triggered, and that must end the wait.
    Later act(100, [&] {
      doomed.reset();
      std::this_thread::sleep_for(milliseconds(100));
      survivor.set_trigger_value(true);
    });
    rc = ws.wait(active, ms(60000));
  }
  EXPECT_EQ(rc, RETCODE_OK);
  // Exactly one entry, survivor, is reported, so the destroyed condition left nothing behind.
  EXPECT_EQ(active, (ConditionSeq{&survivor}));
}

// Many threads creating, triggering and destroying conditions while a wait
// set waits: nothing dangles (run under the sanitizers).
TEST(WaitSetLifetimeTest, ConcurrentChurn) {
  WaitSet ws;
  GuardCondition stop;
  ws.attach_condition(stop);
  std::atomic<int> wakeups{0};
  std::thread waiter([&] {
    // A 60 s deadline bounds the waiter's loop in case stop is never seen.
    auto until = Clock::now() + std::chrono::seconds(60);
    ConditionSeq active;
    while (Clock::now() < until) {
      // Short 1 s waits: a time-out just loops again. An OK counts a wake-up, and ends the loop
      // once stop is among the active conditions.
      if (ws.wait(active, ms(1000)) == RETCODE_OK) {
        ++wakeups;
        if (contains(active, &stop)) return;
      }
    }
  });
  std::vector<std::thread> churners;
  // Four threads of 300 iterations each attach, trigger and destroy 1200 conditions while the
  // waiter runs.
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // g lives for one iteration only. Odd iterations detach it first; even ones leave it
        // attached, so its destructor has to unlink it.
        GuardCondition g;
        ws.attach_condition(g);
        g.set_trigger_value(true);
        if (i % 2) ws.detach_condition(g);
      }
    });
  }
  for (auto& t : churners) t.join();
  // Triggered only after every churner has been joined, so the waiter's exit shows it survived the
  // whole churn.
  stop.set_trigger_value(true);
  waiter.join();
  EXPECT_GT(wakeups.load(), 0);
  ConditionSeq list;
  ws.get_conditions(list);
  // None of the 1200 churned conditions remains, whichever way it left; only stop is still listed.
  EXPECT_EQ(list, (ConditionSeq{&stop}));
}

// ------------------------------------------------------------ status condition

namespace {

// An Entity whose pending status changes are a mask that raise sets and clear resets, both under
// mutex_. A StatusConditionImpl is bound to it.
class FakeEntity : public Entity {
 public:
  ReturnCode_t enable() override { return RETCODE_OK; }
  bool is_enabled() override { return true; }
  StatusCondition& get_statuscondition() override { return condition_; }
  // Read by the status condition, under the same mutex_ that raise holds while it notifies.
  StatusMask get_status_changes() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  InstanceHandle_t get_instance_handle() override { return HANDLE_NIL; }

  void raise(StatusMask s) {
    std::lock_guard<std::mutex> lock(mutex_);  // notify with the entity's lock held
    changes_ |= s;
    // mutex_ is not recursive, so this notify must not lead to get_status_changes on this thread
    // while the lock is held.
    condition_.notify();
  }
  // Clears without notifying; the next get_trigger_value sees the cleared mask.
  void clear(StatusMask s) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_ &= ~s;
  }

 private:
  std::mutex mutex_;
  StatusMask changes_ = 0;
  // Declared last, so it is built after mutex_ and changes_ and destroyed before them.
  detail::StatusConditionImpl condition_{this};
};

}  // namespace

TEST(StatusConditionTest, TriggerFollowsEnabledStatusChanges) {
  FakeEntity entity;
  StatusCondition& sc = entity.get_statuscondition();
  EXPECT_EQ(sc.get_entity(), &entity);
  // By default every status is enabled.
  EXPECT_EQ(sc.get_enabled_statuses(), STATUS_MASK_ALL);
  EXPECT_TRUE(sc.get_enabled_statuses() & OFFERED_DEADLINE_MISSED_STATUS);
  EXPECT_FALSE(sc.get_trigger_value());

  entity.raise(PUBLICATION_MATCHED_STATUS);
  // A raised status that is also enabled sets the trigger; here that is the match status under the
  // default of all enabled.
  EXPECT_TRUE(sc.get_trigger_value());
  EXPECT_EQ(sc.set_enabled_statuses(OFFERED_DEADLINE_MISSED_STATUS), RETCODE_OK);
  EXPECT_EQ(sc.get_enabled_statuses(), OFFERED_DEADLINE_MISSED_STATUS);
  // PUBLICATION_MATCHED is still pending but no longer enabled. The trigger is the AND of the
  // pending changes and the enabled mask.
  EXPECT_FALSE(sc.get_trigger_value()) << "a change of a status that is not enabled";
  entity.raise(OFFERED_DEADLINE_MISSED_STATUS);
  EXPECT_TRUE(sc.get_trigger_value());
  entity.clear(OFFERED_DEADLINE_MISSED_STATUS);  // the status was read
  EXPECT_FALSE(sc.get_trigger_value());
  // With nothing enabled, no change can set the trigger.
  sc.set_enabled_statuses(0);
  entity.raise(OFFERED_DEADLINE_MISSED_STATUS);
  EXPECT_FALSE(sc.get_trigger_value());
}

TEST(StatusConditionTest, ChangesFromAFunction) {
  FakeEntity entity;
  std::atomic<StatusMask> internal{0};
  // This constructor takes a function that supplies the changes; the entity is still the one
  // get_entity reports.
  detail::StatusConditionImpl sc(&entity, [&] { return internal.load(); });
  entity.raise(LIVELINESS_LOST_STATUS);
  EXPECT_FALSE(sc.get_trigger_value()) << "the function, not get_status_changes, decides";
  internal = SUBSCRIPTION_MATCHED_STATUS;
  EXPECT_TRUE(sc.get_trigger_value());
  // The enabled mask still applies to the function's result: SUBSCRIPTION_MATCHED is pending, but
  // only LIVELINESS_LOST is enabled.
  sc.set_enabled_statuses(LIVELINESS_LOST_STATUS);
  EXPECT_FALSE(sc.get_trigger_value());
  EXPECT_EQ(sc.get_entity(), &entity);
}

TEST(StatusConditionTest, StatusChangeDuringAWaitWakesIt) {
  FakeEntity entity;
  WaitSet ws;
  ASSERT_EQ(ws.attach_condition(entity.get_statuscondition()), RETCODE_OK);
  ConditionSeq active;
  // Baseline: nothing has been raised yet, so a short wait times out.
  EXPECT_EQ(ws.wait(active, ms(100)), RETCODE_TIMEOUT);
  auto t0 = Clock::now();
  {
    Later raise(150, [&] { entity.raise(OFFERED_DEADLINE_MISSED_STATUS); });
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK);
  }
  EXPECT_LT(elapsed_ms(t0), 30000) << "waited for the time-out";
  EXPECT_EQ(active, (ConditionSeq{&entity.get_statuscondition()}));

  // Enabling a status that already has a change wakes a waiter too.
  entity.get_statuscondition().set_enabled_statuses(0);
  // With everything disabled, the OFFERED_DEADLINE_MISSED change is still pending but hidden, so
  // the wait times out.
  EXPECT_EQ(ws.wait(active, ms(50)), RETCODE_TIMEOUT);
  {
    // Re-enabling from another thread during the wait must wake it, although no new change is
    // raised.
    Later enable(150, [&] { entity.get_statuscondition().set_enabled_statuses(STATUS_MASK_ALL); });
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK);
  }
}

TEST(StatusConditionTest, EntityAndWaitSetDestroyedInEitherOrder) {
  // Wait set first, then the entity with its condition (the order the
  // suite's tests use), and the other way round.
  {
    FakeEntity entity;
    auto ws = std::make_unique<WaitSet>();
    GuardCondition guard;
    ws->attach_condition(guard);
    ws->attach_condition(entity.get_statuscondition());
    // ws is destroyed first, after which the entity's status condition is linked to no wait set.
    ws.reset();
    EXPECT_EQ(detail::attached_waitset_count(entity.get_statuscondition()), 0u);
  }
  WaitSet ws;
  {
    FakeEntity entity;
    // The entity, its condition and a raised change all die at the end of the block, while ws
    // lives on.
    ws.attach_condition(entity.get_statuscondition());
    entity.raise(LIVELINESS_LOST_STATUS);
  }
  ConditionSeq list;
  ws.get_conditions(list);
  // Destroying the entity took its condition out of ws.
  EXPECT_TRUE(list.empty());
  ConditionSeq active;
  EXPECT_EQ(ws.wait(active, ms(50)), RETCODE_TIMEOUT);
}

// ------------------------------------------------------- read/query conditions

namespace {

// For each sample, the three states a read condition selects on and the serialized bytes a query
// evaluates.
struct StoredSample {
  SampleStateKind sample_state;
  ViewStateKind view_state;
  InstanceStateKind instance_state;
  std::vector<uint8_t> cdr;
};

// Lays out a sample in host byte order: l at offset 0, s at 4, two zero padding bytes, and at 8
// the string length counting its terminator, then the characters and a 0. encode_keyed(5, 0,
// "test") is 12 + 5 = 17 bytes with a length field of 5. No encapsulation header is written.
std::vector<uint8_t> encode_keyed(int32_t l, int16_t s, const std::string& sb) {
  std::vector<uint8_t> out(8, 0);
  std::memcpy(out.data(), &l, 4);
  std::memcpy(out.data() + 4, &s, 2);
  // For "" this gives n = 1, a string made of its terminator alone.
  uint32_t n = static_cast<uint32_t>(sb.size() + 1);
  out.resize(12);
  std::memcpy(out.data() + 8, &n, 4);
  out.insert(out.end(), sb.begin(), sb.end());
  out.push_back(0);
  return out;
}

// Tells selects_data that the bytes are in the host's order, which is what encode_keyed's memcpy
// calls produce.
constexpr bool kHostLittle = std::endian::native == std::endian::little;

// A reader's sample store, as far as conditions see it.
class FakeReader : public detail::ReadConditionOwner {
 public:
  // Answers a condition's trigger question: true if any stored sample passes both the state masks
  // and the data selection. Each call is counted in queries_.
  bool holds_matching_sample(const detail::ReadConditionSelector& sel) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++queries_;
    for (const StoredSample& s : samples_) {
      if (sel.selects_states(s.sample_state, s.view_state, s.instance_state) &&
          sel.selects_data(s.cdr.data(), s.cdr.size(), kHostLittle)) {
        return true;
      }
    }
    return false;
  }

  void add(StoredSample s) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(std::move(s));
    // Notifies every registered condition while mutex_ is held. Only conditions the test put into
    // conditions_ are notified.
    for (detail::ReadConditionSelector* c : conditions_) c->notify();
  }

  // Public, so the tests register and clear conditions directly; nothing in the class removes
  // them.
  std::vector<detail::ReadConditionSelector*> conditions_;
  int queries_ = 0;

 private:
  std::mutex mutex_;
  std::vector<StoredSample> samples_;
};

}  // namespace

TEST(ReadConditionTest, TriggerFollowsTheStatesOfHeldSamples) {
  FakeReader reader;
  // c1 wants not-read samples in any view or instance state. c2 wants read samples of alive
  // instances. c3 wants new views of disposed instances, in any sample state.
  auto c1 = detail::ReadConditionImpl::create(nullptr, &reader, NOT_READ_SAMPLE_STATE, ANY_VIEW_STATE,
                                              ANY_INSTANCE_STATE);
  auto c2 = detail::ReadConditionImpl::create(nullptr, &reader, READ_SAMPLE_STATE, ANY_VIEW_STATE,
                                              ALIVE_INSTANCE_STATE);
  auto c3 = detail::ReadConditionImpl::create(nullptr, &reader, ANY_SAMPLE_STATE, NEW_VIEW_STATE,
                                              NOT_ALIVE_DISPOSED_INSTANCE_STATE);
  ASSERT_TRUE(c1 && c2 && c3);
  EXPECT_EQ(c2->get_sample_state_mask(), READ_SAMPLE_STATE);
  EXPECT_EQ(c2->get_view_state_mask(), ANY_VIEW_STATE);
  EXPECT_EQ(c2->get_instance_state_mask(), ALIVE_INSTANCE_STATE);
  // selector_of returns the condition as its ReadConditionSelector. Its owner is the FakeReader it
  // was created with, and a plain read condition has no query.
  EXPECT_EQ(detail::selector_of(c1.get()), static_cast<detail::ReadConditionSelector*>(c1.get()));
  EXPECT_EQ(detail::selector_of(c1.get())->owner(), &reader);
  EXPECT_FALSE(detail::selector_of(c1.get())->has_query());

  for (auto* c : {c1.get(), c2.get(), c3.get()}) EXPECT_FALSE(c->get_trigger_value());
  // No condition is in conditions_, so add notifies nothing. Each get_trigger_value below asks the
  // reader directly.
  reader.add({NOT_READ_SAMPLE_STATE, NEW_VIEW_STATE, ALIVE_INSTANCE_STATE, encode_keyed(1, 0, "")});
  // The first sample is not read, new and alive, so only c1 matches.
  EXPECT_TRUE(c1->get_trigger_value());
  EXPECT_FALSE(c2->get_trigger_value());
  EXPECT_FALSE(c3->get_trigger_value());
  // This sample is read, not new and disposed: c2 fails on the instance state and c3 on the view
  // state.
  reader.add({READ_SAMPLE_STATE, NOT_NEW_VIEW_STATE, NOT_ALIVE_DISPOSED_INSTANCE_STATE, encode_keyed(2, 0, "")});
  EXPECT_FALSE(c2->get_trigger_value()) << "read, but not alive";
  EXPECT_FALSE(c3->get_trigger_value()) << "disposed, but not new";
  reader.add({READ_SAMPLE_STATE, NEW_VIEW_STATE, NOT_ALIVE_DISPOSED_INSTANCE_STATE, encode_keyed(3, 0, "")});
  // This sample is read, new and disposed, so every mask of c3 passes.
  EXPECT_TRUE(c3->get_trigger_value());
}

TEST(ReadConditionTest, ArrivalDuringAWaitWakesIt) {
  FakeReader reader;
  auto c = detail::ReadConditionImpl::create(nullptr, &reader, ANY_SAMPLE_STATE, ANY_VIEW_STATE,
                                             ANY_INSTANCE_STATE);
  // Registered so that reader.add notifies c.
  reader.conditions_.push_back(c.get());
  WaitSet ws;
  ASSERT_EQ(ws.attach_condition(*c), RETCODE_OK);
  ConditionSeq active;
  EXPECT_EQ(ws.wait(active, ms(50)), RETCODE_TIMEOUT);
  auto t0 = Clock::now();
  {
    Later arrive(150, [&] {
      reader.add({NOT_READ_SAMPLE_STATE, NEW_VIEW_STATE, ALIVE_INSTANCE_STATE, encode_keyed(1, 0, "")});
    });
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK);
  }
  EXPECT_LT(elapsed_ms(t0), 30000) << "waited for the time-out";
  EXPECT_EQ(active, (ConditionSeq{c.get()}));
  // The condition goes with its reader; the wait set no longer lists it.
  reader.conditions_.clear();
  c.reset();
  ConditionSeq list;
  ws.get_conditions(list);
  EXPECT_TRUE(list.empty());
}

TEST(QueryConditionTest, CreationExpressionAndParameters) {
  FakeReader reader;
  std::string error;
  // &error is passed so that the ASSERT below can print the reason if creation fails.
  auto qc1 = detail::QueryConditionImpl::create(nullptr, &reader, ANY_SAMPLE_STATE, ANY_VIEW_STATE,
                                                ANY_INSTANCE_STATE, "KeyedType", "lVal > %0", {"5"}, &error);
  ASSERT_NE(qc1, nullptr) << error;
  auto qc2 = detail::QueryConditionImpl::create(nullptr, &reader, ANY_SAMPLE_STATE, ANY_VIEW_STATE,
                                                ANY_INSTANCE_STATE, "KeyedType", "lVal BETWEEN %0 AND %1",
                                                {"10", "20"}, &error);
  ASSERT_NE(qc2, nullptr) << error;
  EXPECT_TRUE(detail::selector_of(qc1.get())->has_query());
  EXPECT_EQ(qc1->get_query_expression(), "lVal > %0");

  // Starts with two stale entries; the check expects exactly {"5"}, so get replaces the content.
  StringSeq params{"stale", "stale"};
  EXPECT_EQ(qc1->get_query_parameters(params), RETCODE_OK);
  EXPECT_EQ(params, (StringSeq{"5"}));
  // One parameter for one placeholder is accepted and reads back.
  EXPECT_EQ(qc1->set_query_parameters({"8"}), RETCODE_OK);
  params.clear();
  EXPECT_EQ(qc1->get_query_parameters(params), RETCODE_OK);
  EXPECT_EQ(params, (StringSeq{"8"}));
  // qc2 uses %0 and %1, so a single parameter is too few. "two" is not a number for lVal. Both
  // sets are refused.
  EXPECT_EQ(qc2->set_query_parameters({"1"}), RETCODE_BAD_PARAMETER);
  EXPECT_EQ(qc2->set_query_parameters({"1", "two"}), RETCODE_BAD_PARAMETER);
  EXPECT_EQ(qc2->get_query_parameters(params), RETCODE_OK);
  EXPECT_EQ(params, (StringSeq{"10", "20"})) << "a refused set keeps the old parameters";

  struct Refused {
    const char* type;
    const char* expr;
    StringSeq params;
  };
  // In order: no type description for the name, an incomplete expression, an unknown field, a %1
  // with only one parameter, and a non-numeric parameter for an integer field. Each create must
  // return nullptr, with no error string passed.
  const Refused refused[] = {
      {"test_type_name", "lVal > 1", {}},  // no description for that registered name
      {"KeyedType", "lVal >", {}},
      {"KeyedType", "nosuch > 1", {}},
      {"KeyedType", "lVal > %0 AND lVal < %1", {"1"}},
      {"KeyedType", "lVal > %0", {"x"}},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(detail::QueryConditionImpl::create(nullptr, &reader, ANY_SAMPLE_STATE, ANY_VIEW_STATE,
                                                 ANY_INSTANCE_STATE, r.type, r.expr, r.params, nullptr),
              nullptr)
        << r.type << ": " << r.expr;
  }
  // A LIKE pattern on sbVal for the FlatRecord type, with no placeholders, is accepted with no
  // parameters.
  EXPECT_NE(detail::QueryConditionImpl::create(nullptr, &reader, ANY_SAMPLE_STATE, ANY_VIEW_STATE,
                                               ANY_INSTANCE_STATE, "FlatRecord", "sbVal LIKE 'a%'", {}, nullptr),
            nullptr);
}

TEST(QueryConditionTest, TriggerNeedsStatesAndQuery) {
  FakeReader reader;
  // The trigger needs a sample that is not read, has lVal > 10 and has an sbVal containing "test".
  auto qc = detail::QueryConditionImpl::create(nullptr, &reader, NOT_READ_SAMPLE_STATE, ANY_VIEW_STATE,
                                               ANY_INSTANCE_STATE, "KeyedType",
                                               "lVal > %0 AND sbVal LIKE '%test%'", {"10"}, nullptr);
  ASSERT_NE(qc, nullptr);
  reader.conditions_.push_back(qc.get());
  EXPECT_FALSE(qc->get_trigger_value());
  // (5, "test") fails lVal > 10. (50, "abc") fails the LIKE. (50, "a test") passes the query but
  // is already read.
  reader.add({NOT_READ_SAMPLE_STATE, NEW_VIEW_STATE, ALIVE_INSTANCE_STATE, encode_keyed(5, 0, "test")});
  reader.add({NOT_READ_SAMPLE_STATE, NEW_VIEW_STATE, ALIVE_INSTANCE_STATE, encode_keyed(50, 0, "abc")});
  reader.add({READ_SAMPLE_STATE, NEW_VIEW_STATE, ALIVE_INSTANCE_STATE, encode_keyed(50, 0, "a test")});
  EXPECT_FALSE(qc->get_trigger_value()) << "no not-read sample passes the query";

  // New parameters apply to the next evaluation, and wake a waiting wait set.
  WaitSet ws;
  ws.attach_condition(*qc);
  ConditionSeq active;
  EXPECT_EQ(ws.wait(active, ms(50)), RETCODE_TIMEOUT);
  {
    // Lowering the bound to 1 lets (5, "test") pass. The new parameter alone, with no new sample,
    // must wake the wait.
    Later change(150, [&] { qc->set_query_parameters({"1"}); });
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK);
  }
  EXPECT_TRUE(qc->get_trigger_value());
  // An empty list leaves %0 without a value, so it is refused.
  EXPECT_EQ(qc->set_query_parameters({}), RETCODE_BAD_PARAMETER);
  EXPECT_TRUE(qc->get_trigger_value()) << "the refused set left the parameters alone";
  // Unregistered before qc is destroyed at the end of the test.
  reader.conditions_.clear();
}

// ------------------------------------------- conditions of real entities

namespace {

// Appends the POSIX process id, so runs in different processes use different names.
std::string unique_name(const std::string& base) { return base + "_" + std::to_string(getpid()); }

class EntityConditionsTest : public ::testing::Test {
 protected:
  // The stack's entities are destroyed before the factory is finalized.
  void TearDown() override {
    st.destroy();
    DomainParticipantFactory::finalize();
  }
  wiretest::Stack st;
};

// A reliable, keep-all reader, so every written sample is delivered and kept, not just the latest
// one of each instance.
DataReaderQos reliable_reader() {
  DataReaderQos q = DATAREADER_QOS_DEFAULT;
  q.reliability.kind = RELIABLE_RELIABILITY_QOS;
  q.history.kind = KEEP_ALL_HISTORY_QOS;
  return q;
}

}  // namespace

// Read and query conditions follow the reader's samples: arrival wakes a
// wait set, reading and taking change the trigger values, and
// take_w_condition takes only what the condition selects.
TEST_F(EntityConditionsTest, ReadAndQueryConditionsFollowTheReader) {
  ASSERT_TRUE(st.make(unique_name("cond_reader"), true));
  DataWriter* w = st.publisher->create_datawriter(st.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = st.subscriber->create_datareader(st.topic, reliable_reader(), nullptr, 0);
  ASSERT_TRUE(w && r);
  ReadCondition* not_read = r->create_readcondition(NOT_READ_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE);
  ReadCondition* was_read = r->create_readcondition(READ_SAMPLE_STATE, ANY_VIEW_STATE, ALIVE_INSTANCE_STATE);
  ReadCondition* disposed =
      r->create_readcondition(ANY_SAMPLE_STATE, NEW_VIEW_STATE, NOT_ALIVE_DISPOSED_INSTANCE_STATE);
  // query selects lVal > 8, and range selects lVal between 10 and 20 inclusive.
  QueryCondition* query = r->create_querycondition(ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE,
                                                   "lVal > %0", {"8"});
  QueryCondition* range = r->create_querycondition(ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE,
                                                   "lVal BETWEEN %0 AND %1", {"10", "20"});
  ASSERT_TRUE(not_read && was_read && disposed && query && range);
  EXPECT_EQ(query->get_datareader(), r);
  // A truncated expression is refused with nullptr, and so is a placeholder %1 with only one
  // parameter.
  EXPECT_EQ(r->create_querycondition(ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE, "lVal >", {}), nullptr);
  EXPECT_EQ(r->create_querycondition(ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE, "lVal > %1", {"1"}),
            nullptr);
  for (Condition* c : std::initializer_list<Condition*>{not_read, was_read, disposed, query, range}) {
    EXPECT_FALSE(c->get_trigger_value());
  }
  // Waits until the writer has matched the reader before anything is written.
  ASSERT_TRUE(wiretest::eventually([&] { return wiretest::matched_subs(w) == 1; }, 30000));

  WaitSet ws;
  ASSERT_EQ(ws.attach_condition(*query), RETCODE_OK);
  ConditionSeq active;
  {
    // Writes lVal 1 to 10 from another thread. Only 9 and 10 pass lVal > 8, and the query
    // condition is the only one attached.
    Later write(150, [&] {
      for (int32_t v = 1; v <= 10; ++v) {
        KeyedType k = wiretest::keyed(v);
        w->write(&k, HANDLE_NIL);
      }
    });
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK);
  }
  EXPECT_EQ(active, (ConditionSeq{query}));
  // Polls until all ten samples are seen.
  ASSERT_TRUE(wiretest::eventually([&] { return wiretest::take_all<KeyedType>(r, nullptr, false).size() == 10; },
                                   30000));
  // The read above marked every sample read.
  EXPECT_FALSE(not_read->get_trigger_value());
  EXPECT_TRUE(was_read->get_trigger_value());
  EXPECT_FALSE(disposed->get_trigger_value());
  EXPECT_TRUE(range->get_trigger_value()) << "10 is in [10, 20]";

  SequenceData<KeyedType> data;
  SampleInfoSeq infos;
  // Takes only the samples the query selects, 9 and 10. They are sorted because their order is not
  // part of the check.
  EXPECT_EQ(r->take_w_condition(data, infos, LENGTH_UNLIMITED, query), RETCODE_OK);
  std::vector<int32_t> taken;
  for (uint32_t i = 0; i < data.length(); ++i) taken.push_back(data[i].lVal);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<int32_t>{9, 10}));
  EXPECT_FALSE(query->get_trigger_value()) << "what the query selected is gone";
  EXPECT_FALSE(range->get_trigger_value()) << "10 was taken with it";
  // With the bound at 0, the remaining samples 1 to 8 pass again.
  EXPECT_EQ(query->set_query_parameters({"0"}), RETCODE_OK);
  EXPECT_TRUE(query->get_trigger_value()) << "1..8 remain";
  // An empty list is refused, and the parameters stay {"0"}.
  EXPECT_EQ(query->set_query_parameters({}), RETCODE_BAD_PARAMETER);
  StringSeq params;
  query->get_query_parameters(params);
  EXPECT_EQ(params, (StringSeq{"0"}));

  // Deleting a condition that is attached unlinks it. A reader that still
  // has a read or a query condition is not deleted, and keeps them working;
  // the last one deleted, it is; its subscriber's delete_contained_entities
  // takes a reader with its conditions, unlinking them.
  ReadCondition* victim = query;
  // victim is the query condition seen as a ReadCondition*. Deleting it takes it out of ws, so the
  // list is empty.
  EXPECT_EQ(r->delete_readcondition(victim), RETCODE_OK);
  ConditionSeq list;
  ws.get_conditions(list);
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(ws.attach_condition(*not_read), RETCODE_OK);
  ASSERT_EQ(ws.attach_condition(*range), RETCODE_OK);
  // In each round the reader still holds conditions, so deleting it is refused and leaves both the
  // pointer and the reader in place. Then one more condition is deleted.
  for (ReadCondition* left : std::initializer_list<ReadCondition*>{not_read, was_read, disposed}) {
    DataReader* still = r;
    EXPECT_EQ(st.subscriber->delete_datareader(still), RETCODE_PRECONDITION_NOT_MET);
    EXPECT_EQ(still, r) << "the pointer of a reader not deleted stays";
    EXPECT_EQ(st.subscriber->lookup_datareader(st.topic->get_name()), r);
    EXPECT_EQ(left->get_datareader(), r);
    EXPECT_EQ(r->delete_readcondition(left), RETCODE_OK);
  }
  DataReader* only_a_query = r;
  EXPECT_EQ(st.subscriber->delete_datareader(only_a_query), RETCODE_PRECONDITION_NOT_MET) << "range is left";
  // 10 was taken and 15 is not written yet, so no sample lies in [10, 20].
  EXPECT_FALSE(range->get_trigger_value());
  {
    Later write(150, [&] {
      KeyedType k = wiretest::keyed(15);
      w->write(&k, HANDLE_NIL);
    });
    // 15 falls in [10, 20], so it wakes ws through range.
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK) << "the condition of a reader not deleted still works";
  }
  EXPECT_EQ(active, (ConditionSeq{range}));
  ReadCondition* last = range;
  EXPECT_EQ(r->delete_readcondition(last), RETCODE_OK);
  // With no condition left, the reader is deleted and the pointer passed in comes back as nullptr.
  EXPECT_EQ(st.subscriber->delete_datareader(r), RETCODE_OK);
  EXPECT_EQ(r, nullptr);

  // A new reader whose condition stays attached to ws while the subscriber's
  // delete_contained_entities removes both.
  DataReader* r2 = st.subscriber->create_datareader(st.topic, reliable_reader(), nullptr, 0);
  ASSERT_NE(r2, nullptr);
  ReadCondition* kept = r2->create_readcondition(ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(ws.attach_condition(*kept), RETCODE_OK);
  EXPECT_EQ(st.subscriber->delete_contained_entities(), RETCODE_OK);
  EXPECT_EQ(st.subscriber->lookup_datareader(st.topic->get_name()), nullptr);
  ws.get_conditions(list);
  EXPECT_TRUE(list.empty());
  // Nothing is attached any more, so the wait times out.
  EXPECT_EQ(ws.wait(active, ms(50)), RETCODE_TIMEOUT);
}

// Conditions belong to the reader that made them: another reader refuses
// them, and delete_contained_entities removes the leftovers, unlinking them
// from their wait sets. The reader's status condition follows its unread
// changes: data available until the data is taken, matched until read.
TEST_F(EntityConditionsTest, ConditionsBelongToTheirReaderAndStatusConditionFollowsChanges) {
  ASSERT_TRUE(st.make(unique_name("cond_owner"), true));
  DataWriter* w = st.publisher->create_datawriter(st.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r1 = st.subscriber->create_datareader(st.topic, reliable_reader(), nullptr, 0);
  // Two readers on the same topic; the conditions are made on r1 only.
  DataReader* r2 = st.subscriber->create_datareader(st.topic, reliable_reader(), nullptr, 0);
  ASSERT_TRUE(w && r1 && r2);
  ReadCondition* any = r1->create_readcondition(ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE);
  QueryCondition* big =
      r1->create_querycondition(ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE, "lVal > %0", {"100"});
  ASSERT_TRUE(any && big);
  // Both readers are matched, and r1's subscription-matched change is pending before its status
  // condition is checked.
  ASSERT_TRUE(wiretest::eventually([&] { return wiretest::matched_subs(w) == 2; }, 30000));
  ASSERT_TRUE(wiretest::eventually([&] { return (r1->get_status_changes() & SUBSCRIPTION_MATCHED_STATUS) != 0; },
                                   30000));

  StatusCondition& sc = r1->get_statuscondition();
  EXPECT_EQ(sc.get_entity(), static_cast<Entity*>(r1));
  // With only the match status enabled, the trigger follows that one pending change.
  ASSERT_EQ(sc.set_enabled_statuses(SUBSCRIPTION_MATCHED_STATUS), RETCODE_OK);
  EXPECT_TRUE(sc.get_trigger_value()) << "the match is an unread change";
  SubscriptionMatchedStatus matched;
  // Reading the status clears the pending change, so the trigger falls. current_count_change is 1
  // on this first read and 0 on the next.
  EXPECT_EQ(r1->get_subscription_matched_status(matched), RETCODE_OK);
  EXPECT_EQ(matched.current_count, 1);
  EXPECT_EQ(matched.current_count_change, 1);
  EXPECT_FALSE(r1->get_status_changes() & SUBSCRIPTION_MATCHED_STATUS);
  EXPECT_FALSE(sc.get_trigger_value());
  r1->get_subscription_matched_status(matched);
  EXPECT_EQ(matched.current_count, 1);
  EXPECT_EQ(matched.current_count_change, 0) << "reset by the first read";

  // From here on, only data available counts.
  ASSERT_EQ(sc.set_enabled_statuses(DATA_AVAILABLE_STATUS), RETCODE_OK);
  WaitSet ws;
  ASSERT_EQ(ws.attach_condition(sc), RETCODE_OK);
  ASSERT_EQ(ws.attach_condition(*any), RETCODE_OK);
  ASSERT_EQ(ws.attach_condition(*big), RETCODE_OK);
  ConditionSeq active;
  {
    // 7 passes any but not big (lVal > 100), so the wait ends on sc and any.
    Later write(150, [&] {
      KeyedType k = wiretest::keyed(7);
      w->write(&k, HANDLE_NIL);
    });
    EXPECT_EQ(ws.wait(active, ms(60000)), RETCODE_OK);
  }
  EXPECT_FALSE(contains(active, big));
  EXPECT_TRUE(sc.get_trigger_value());
  EXPECT_TRUE(any->get_trigger_value());
  EXPECT_FALSE(big->get_trigger_value());

  SequenceData<KeyedType> data;
  SampleInfoSeq infos;
  // r2 refuses conditions made by r1, for read, take and delete alike.
  EXPECT_EQ(r2->read_w_condition(data, infos, LENGTH_UNLIMITED, any), RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(r2->take_w_condition(data, infos, LENGTH_UNLIMITED, big), RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(r2->delete_readcondition(any), RETCODE_PRECONDITION_NOT_MET);
  // big selects nothing, so r1's read through it reports no data.
  EXPECT_EQ(r1->read_w_condition(data, infos, LENGTH_UNLIMITED, big), RETCODE_NO_DATA);
  // Taking through any removes the only sample, which clears both the data-available change and
  // any's trigger.
  ASSERT_EQ(r1->take_w_condition(data, infos, LENGTH_UNLIMITED, any), RETCODE_OK);
  ASSERT_EQ(data.length(), 1u);
  EXPECT_EQ(data[0].lVal, 7);
  EXPECT_FALSE(sc.get_trigger_value()) << "nothing unread is left";
  EXPECT_FALSE(any->get_trigger_value());

  DataReader* holding = r1;
  EXPECT_EQ(st.subscriber->delete_datareader(holding), RETCODE_PRECONDITION_NOT_MET) << "it has two conditions";
  // Deletes any and big, which also takes them out of ws. sc is the reader's own status condition
  // and stays attached.
  EXPECT_EQ(r1->delete_contained_entities(), RETCODE_OK);
  ConditionSeq list;
  ws.get_conditions(list);
  EXPECT_EQ(list, (ConditionSeq{&sc})) << "the read and query conditions left the wait set";
  // Nothing unread is left, so sc is untriggered and the wait times out.
  EXPECT_EQ(ws.wait(active, ms(50)), RETCODE_TIMEOUT);
  EXPECT_EQ(ws.detach_condition(sc), RETCODE_OK);
  EXPECT_EQ(st.subscriber->delete_datareader(r1), RETCODE_OK) << "none is left";
}

// A writer with a deadline that never writes raises offered-deadline-missed
// and so triggers its status condition, with no listener installed; the
// wait set is destroyed while the condition is attached, and the condition
// later dies with its writer.
TEST_F(EntityConditionsTest, WriterStatusConditionWakesAWaitSet) {
  ASSERT_TRUE(st.make(unique_name("cond_status"), false));
  DataWriterQos q = DATAWRITER_QOS_DEFAULT;
  // A one-second deadline on a writer that never writes, so the offered deadline is missed after
  // about a second.
  q.deadline.period = Duration_t{1, 0};
  // The listener is null, so the missed deadline is seen only through sc.
  DataWriter* w = st.publisher->create_datawriter(st.topic, q, nullptr, 0xffffffff);
  ASSERT_NE(w, nullptr);
  StatusCondition& sc = w->get_statuscondition();
  EXPECT_EQ(sc.get_entity(), static_cast<Entity*>(w));
  // This status is enabled by default.
  EXPECT_TRUE(sc.get_enabled_statuses() & OFFERED_DEADLINE_MISSED_STATUS);
  auto ws = std::make_unique<WaitSet>();
  GuardCondition guard;
  ASSERT_EQ(ws->attach_condition(guard), RETCODE_OK);
  ASSERT_EQ(ws->attach_condition(sc), RETCODE_OK);
  ConditionSeq active;
  // guard is never triggered, so only sc can end this wait, well before the 60 s time-out.
  EXPECT_EQ(ws->wait(active, ms(60000)), RETCODE_OK);
  EXPECT_EQ(active, (ConditionSeq{&sc}));
  // The change is still pending, because the wait did not read the status.
  EXPECT_TRUE(w->get_status_changes() & OFFERED_DEADLINE_MISSED_STATUS);
  // ws is destroyed while both conditions are still attached, and each of them loses its link.
  ws.reset();
  EXPECT_EQ(detail::attached_waitset_count(sc), 0u);
  EXPECT_EQ(detail::attached_waitset_count(guard), 0u);
}
