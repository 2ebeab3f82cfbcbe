// Delivery policies at their boundaries: deadline misses counted per elapsed
// period on both sides, an exclusive owner's deletion handing the instance to
// the next strongest writer, a manual-by-participant assertion that renews
// only its own participant's writers, and late joiners in another process
// getting exactly what their durability asks for. The other process is this
// binary started with QV_WIRE_CHILD=<role>.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "wire_test_util.h"

using namespace QUORVELA;
using namespace wiretest;

namespace {

// ------------------------------------------------------------ child roles

std::string joined(const std::vector<std::pair<int32_t, SampleInfo>>& got) {
  std::string s;
  for (auto& g : got) s += " " + std::to_string(g.first);
  return s;
}

// On the parent's "go", a transient-local and a volatile reader join late;
// the first reports the history it got (the first two samples to arrive),
// the second what it holds then and 500 ms later.
int child_late_joiners() {
  Stack s;
  if (!s.make(env_or("QV_WIRE_TOPIC", "wp_durability"), false)) return 2;
  tell_parent("READY");
  if (parent_line(2 * kWaitMs) != "go") return 3;
  DataReaderQos tl = reader_qos();
  tl.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  tl.history.kind = KEEP_ALL_HISTORY_QOS;
  DataReaderQos vol = reader_qos();
  vol.history.kind = KEEP_ALL_HISTORY_QOS;
  DataReader* rtl = s.subscriber->create_datareader(s.topic, tl, nullptr, 0);
  DataReader* rv = s.subscriber->create_datareader(s.topic, vol, nullptr, 0);
  if (!rtl || !rv) return 4;
  if (!eventually([&] { return matched_pubs(rtl) == 1 && matched_pubs(rv) == 1; }, 30000)) return 5;
  tell_parent("MATCHED");
  tell_parent("TL" + joined(take_at_least<FlatRecord>(rtl, 2, 30000)));
  sleep_ms(500);
  tell_parent("V" + joined(take_all<FlatRecord>(rv)));
  // Live samples reach both once matched; history that came late would show
  // here too.
  if (parent_line(30000) != "live") return 6;
  std::vector<std::pair<int32_t, SampleInfo>> a = take_at_least<FlatRecord>(rtl, 1, 30000);
  std::vector<std::pair<int32_t, SampleInfo>> b = take_at_least<FlatRecord>(rv, 1, 30000);
  tell_parent("LIVE" + joined(a) + " |" + joined(b));
  parent_line(30000);  // "quit"
  return 0;
}

const bool g_child = [] {
  run_child_if_requested({{"late_joiners", child_late_joiners}});
  return true;
}();

class WirePolicy : public TwoStacks {};

// ---------------------------------------------------------------- deadline

// One miss per whole period of silence, none early, on the offering and the
// requesting side alike: gaps of 0.5, 1.5 and 2.5 periods, each count checked
// against the periods that passed by the test's clock between the moments
// that start and end it (the write, the reception, the reading of the
// status), so that the machine's delays cannot make a right count wrong.
TEST_F(WirePolicy, DeadlineMissesCountWholePeriodsOfSilence) {
  constexpr int kPeriodMs = 200;
  const std::chrono::milliseconds period(kPeriodMs);
  ASSERT_TRUE(a.make("wp_deadline", false));
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.deadline.period = ms_duration(kPeriodMs);
  DataReaderQos rq = reader_qos();
  rq.deadline.period = ms_duration(kPeriodMs);
  struct Case {
    int gap_ms;
    int misses;  // on a quiet machine
  };
  for (Case c : {Case{kPeriodMs / 2, 0}, Case{kPeriodMs * 3 / 2, 1}, Case{kPeriodMs * 5 / 2, 2}}) {
    SCOPED_TRACE("gap " + std::to_string(c.gap_ms) + " ms, " + std::to_string(c.misses) + " misses when quiet");
    DataWriter* w = a.publisher->create_datawriter(a.topic, wq, nullptr, 0);
    DataReader* r = a.subscriber->create_datareader(a.topic, rq, nullptr, 0);
    ASSERT_TRUE(w && r);
    ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1; }, 30000));
    FlatRecord f = flat(1);
    Span written = now_span();
    ASSERT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
    written = until_now(written);
    ASSERT_TRUE(eventually([&] { return !take_all<FlatRecord>(r).empty(); }, 30000));
    const Span received{written.first, std::chrono::steady_clock::now()};
    // Both clocks started at the write and its reception; what they counted
    // before (the writer's since it was enabled) is read away.
    OfferedDeadlineMissedStatus os;
    RequestedDeadlineMissedStatus rs;
    Span base = now_span();
    w->get_offered_deadline_missed_status(os);
    r->get_requested_deadline_missed_status(rs);
    base = until_now(base);
    const int before_w = os.total_count, before_r = rs.total_count;
    sleep_ms(c.gap_ms);
    Span written_again = now_span();
    ASSERT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
    written_again = until_now(written_again);
    ASSERT_TRUE(eventually([&] { return !take_all<FlatRecord>(r).empty(); }, 30000));
    const Span received_again{written_again.first, std::chrono::steady_clock::now()};
    EXPECT_EQ(w->get_offered_deadline_missed_status(os), RETCODE_OK);
    EXPECT_EQ(r->get_requested_deadline_missed_status(rs), RETCODE_OK);
    const Span read{written_again.first, std::chrono::steady_clock::now()};
    // The periods of silence, and those after the second write that may have
    // ended before the status was read (none on a quiet machine).
    Range ww = periods_between(written, base, written_again, period);
    Range wr = periods_between(received, base, received_again, period);
    // A period that ended before the counts were read away may still be
    // counted after, by a timer that ran late (none on a quiet machine).
    ww.hi = periods_between(written, {TimePoint{}, TimePoint{}}, written_again, period).hi;
    wr.hi = periods_between(received, {TimePoint{}, TimePoint{}}, received_again, period).hi;
    ww.hi += periods_between(written_again, {TimePoint{}, TimePoint{}}, read, period).hi;
    wr.hi += periods_between(received_again, {TimePoint{}, TimePoint{}}, read, period).hi;
    const int missed_w = os.total_count - before_w, missed_r = rs.total_count - before_r;
    EXPECT_TRUE(ww.holds(missed_w)) << "offered: " << missed_w << " misses, " << ww << " whole periods passed";
    EXPECT_EQ(os.total_count_change, missed_w);
    EXPECT_TRUE(wr.holds(missed_r)) << "requested: " << missed_r << " misses, " << wr << " whole periods passed";
    EXPECT_EQ(rs.total_count_change, missed_r);
    EXPECT_EQ(a.subscriber->delete_datareader(r), RETCODE_OK);
    EXPECT_EQ(a.publisher->delete_datawriter(w), RETCODE_OK);
  }
}

// A missed deadline or a lost lease is reported to the listener never before
// it is due, period after period: the k-th miss not before k periods after
// the write. How soon after is the machine's (the benchmark's business);
// that each whole period is counted once is DeadlineMissesCountWholePeriods-
// OfSilence's.
class Stamps : public DataWriterListener {
 public:
  using Clock = std::chrono::steady_clock;
  void on_offered_deadline_missed(DataWriter*, const OfferedDeadlineMissedStatus&) override { note(); }
  void on_liveliness_lost(DataWriter*, const LivelinessLostStatus&) override { note(); }
  std::vector<Clock::time_point> wait(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return at_.size() >= n; });
    return at_;
  }

 private:
  void note() {
    std::lock_guard<std::mutex> lk(m_);
    at_.push_back(Clock::now());
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> at_;
};

TEST_F(WirePolicy, DeadlineAndLeaseTimersAreNeverEarly) {
  constexpr int kPeriodMs = 300;
  ASSERT_TRUE(a.make("wp_timers", false));
  DataWriterQos deadline = DATAWRITER_QOS_DEFAULT;
  deadline.deadline.period = ms_duration(kPeriodMs);
  DataWriterQos lease = DATAWRITER_QOS_DEFAULT;
  lease.liveliness.kind = MANUAL_BY_TOPIC_LIVELINESS_QOS;
  lease.liveliness.lease_duration = ms_duration(kPeriodMs);
  struct Case {
    const char* what;
    const DataWriterQos& qos;
    size_t events;  // a deadline is missed once per period; a lease is lost once
  };
  for (const Case& c : {Case{"deadline", deadline, 3}, Case{"lease", lease, 1}}) {
    SCOPED_TRACE(c.what);
    Stamps stamps;
    DataWriter* w = a.publisher->create_datawriter(a.topic, c.qos, &stamps, STATUS_MASK_ALL);
    ASSERT_TRUE(w);
    FlatRecord f = flat(1);
    sleep_ms(50);  // not right at creation
    const auto before = Stamps::Clock::now();
    ASSERT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);  // restarts the deadline, asserts the lease
    const std::vector<Stamps::Clock::time_point> at = stamps.wait(c.events, 30000);
    ASSERT_GE(at.size(), c.events);
    for (size_t k = 0; k < c.events; ++k) {
      SCOPED_TRACE("event " + std::to_string(k + 1));
      EXPECT_GE(at[k] - before, std::chrono::milliseconds(kPeriodMs * (k + 1)));
    }
    EXPECT_EQ(a.publisher->delete_datawriter(w), RETCODE_OK);
  }
}

// A deadline period too short for the missed periods to be counted is
// refused wherever a deadline is set (creation, set_qos, a topic's QoS),
// changing nothing; the shortest one taken works: a writer and a reader
// with an instance miss their deadlines, and are deleted (the periods
// refused would keep Cyclone's timer thread busy for ever and make that
// deletion hang).
TEST_F(WirePolicy, DeadlinePeriodsTooShortToCountAreRefusedAndTheShortestTakenWorks) {
  ASSERT_TRUE(a.make("wp_short_deadline", false));
  DataWriter* enabled_w = a.publisher->create_datawriter(a.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* enabled_r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(enabled_w && enabled_r);
  for (const Duration_t period : {Duration_t{0, 0}, Duration_t{0, 1}, Duration_t{0, 10}, Duration_t{0, 999}}) {
    SCOPED_TRACE("period of " + std::to_string(period.nanosec) + " ns");
    DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
    wq.deadline.period = period;
    DataReaderQos rq = reader_qos();
    rq.deadline.period = period;
    TopicQos tq = TOPIC_QOS_DEFAULT;
    tq.deadline.period = period;
    EXPECT_EQ(a.publisher->create_datawriter(a.topic, wq, nullptr, 0), nullptr);
    EXPECT_EQ(a.subscriber->create_datareader(a.topic, rq, nullptr, 0), nullptr);
    EXPECT_EQ(a.participant->create_topic("wp_short_deadline_t", "FlatRecord", tq, nullptr, 0), nullptr);
    EXPECT_EQ(enabled_w->set_qos(wq), RETCODE_BAD_PARAMETER);
    EXPECT_EQ(enabled_r->set_qos(rq), RETCODE_BAD_PARAMETER);
    EXPECT_EQ(a.publisher->set_default_datawriter_qos(wq), RETCODE_BAD_PARAMETER);
    DataWriterQos now;
    ASSERT_EQ(enabled_w->get_qos(now), RETCODE_OK);
    EXPECT_TRUE(now.deadline.period == DURATION_INFINITE);
  }
  ASSERT_EQ(a.publisher->delete_datawriter(enabled_w), RETCODE_OK);
  ASSERT_EQ(a.subscriber->delete_datareader(enabled_r), RETCODE_OK);

  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.deadline.period = Duration_t{0, 1000};
  DataReaderQos rq = reader_qos();
  rq.deadline.period = Duration_t{0, 1000};
  DataWriter* w = a.publisher->create_datawriter(a.topic, wq, nullptr, 0);
  DataReader* r = a.subscriber->create_datareader(a.topic, rq, nullptr, 0);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1; }, kWaitMs));
  FlatRecord f = flat(1);
  ASSERT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
  ASSERT_TRUE(eventually([&] { return !take_all<FlatRecord>(r).empty(); }, kWaitMs));
  OfferedDeadlineMissedStatus offered;
  RequestedDeadlineMissedStatus requested;
  EXPECT_TRUE(eventually([&] {
    return w->get_offered_deadline_missed_status(offered) == RETCODE_OK && offered.total_count > 0;
  }, kWaitMs));
  EXPECT_TRUE(eventually([&] {
    return r->get_requested_deadline_missed_status(requested) == RETCODE_OK && requested.total_count > 0;
  }, kWaitMs));
  EXPECT_EQ(a.subscriber->delete_datareader(r), RETCODE_OK);
  EXPECT_EQ(a.publisher->delete_datawriter(w), RETCODE_OK);
}

// Holds the library's event thread, where the deadline timers run and the
// statuses are raised, in the data-available listener of a reader of its own
// until released, so that a timer due meanwhile runs late. sync() returns once
// the event thread has run everything queued before it.
class EventThreadHold : public DataReaderListener {
 public:
  explicit EventThreadHold(const std::string& topic) {
    ok_ = s_.make(topic, false);
    if (ok_) w_ = s_.publisher->create_datawriter(s_.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    if (w_) r_ = s_.subscriber->create_datareader(s_.topic, reader_qos(), this, DATA_AVAILABLE_STATUS);
    ok_ = r_ != nullptr && eventually([&] { return matched_subs(w_) == 1; }, kWaitMs);
  }
  ~EventThreadHold() {
    release();
    s_.destroy();
  }
  bool ok() const { return ok_; }
  // True once the event thread is in the listener.
  bool hold() { return ok_ && call(); }
  void release() {
    std::lock_guard<std::mutex> lk(m_);
    released_ = true;
    cv_.notify_all();
  }
  bool sync() { return ok_ && call(); }
  void on_data_available(DataReader* r) override {
    take_all<FlatRecord>(r);
    std::unique_lock<std::mutex> lk(m_);
    ++calls_;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return released_; });
  }

 private:
  // A sample written, and its listener call begun.
  bool call() {
    std::unique_lock<std::mutex> lk(m_);
    const int before = calls_;
    lk.unlock();
    FlatRecord f = flat(1);
    if (w_->write(&f, HANDLE_NIL) != RETCODE_OK) return false;
    lk.lock();
    return cv_.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return calls_ > before; });
  }
  Stack s_;
  DataWriter* w_ = nullptr;
  DataReader* r_ = nullptr;
  bool ok_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

// A deadline timer that runs late loses no miss: an update of the instance
// that comes after its due time (a write or an unregister at the writer, a
// sample or a dispose arriving at the reader, a new period set on either)
// counts the periods that ended without one before it starts the clock anew
// or stops it. The event thread is held from before the first write until
// the instance's clock has stopped (unregistered at the writer, disposed at
// the reader), so no timer counts anything meanwhile and the count is the
// updates' own: at least the whole periods that surely ended before the late
// update, at most those that may have ended by then and, when the stop came
// after it, by the stop.
TEST_F(WirePolicy, AnUpdateAfterTheDueTimeCountsTheMissesOfALateTimer) {
  constexpr int kPeriodMs = 200;
  const std::chrono::milliseconds period(kPeriodMs);
  // The late update: a write (a sample arriving), the stop itself, or a new
  // period (twice the first); the stop comes after the first and the last.
  enum class Late { write, stop, new_period };
  struct Case {
    const char* what;
    bool at_reader;  // the requested deadline (else the offered one)
    Late late;
  };
  const Case cases[] = {
      {"a write after the due time", false, Late::write},
      {"an unregister after the due time", false, Late::stop},
      {"a new period set after the due time, at the writer", false, Late::new_period},
      {"a sample arriving after the due time", true, Late::write},
      {"a dispose arriving after the due time", true, Late::stop},
      {"a new period set after the due time, at the reader", true, Late::new_period},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stack s;
    ASSERT_TRUE(s.make("wp_late_timer_" + std::to_string(n++), true));
    DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
    wq.deadline.period = ms_duration(kPeriodMs);
    DataReaderQos rq = reader_qos();
    rq.deadline.period = ms_duration(kPeriodMs);
    DataWriter* w = s.publisher->create_datawriter(s.topic, wq, nullptr, 0);
    DataReader* r = c.at_reader ? s.subscriber->create_datareader(s.topic, rq, nullptr, 0) : nullptr;
    ASSERT_TRUE(w && (r || !c.at_reader));
    if (r) {
      ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1 && matched_pubs(r) == 1; }, kWaitMs));
    }
    EventThreadHold hold("wp_late_timer_hold_" + std::to_string(n));
    ASSERT_TRUE(hold.ok());
    ASSERT_TRUE(hold.hold()) << "the event thread was not held";

    const KeyedType k = keyed(7);
    InstanceHandle_t h = HANDLE_NIL;
    // The moment the reader has the sample or the dispose lies between the
    // write and its taking.
    auto arrived = [&](InstanceStateKind state) {
      return eventually([&] {
        std::vector<SampleInfo> all;
        take_all<KeyedType>(r, &all);
        for (const SampleInfo& i : all) {
          if (i.instance_state == state && (state == ALIVE_INSTANCE_STATE) == i.valid_data) {
            h = i.instance_handle;
            return true;
          }
        }
        return false;
      }, kWaitMs);
    };
    auto update = [&](bool write) {
      Span at = now_span();
      if (write) {
        EXPECT_EQ(w->write(&k, HANDLE_NIL), RETCODE_OK);
        if (!c.at_reader) h = w->lookup_instance(&k);
      } else if (c.at_reader) {
        EXPECT_EQ(w->dispose(&k, HANDLE_NIL), RETCODE_OK);
      } else {
        EXPECT_EQ(w->unregister_instance(&k, HANDLE_NIL), RETCODE_OK);
      }
      if (c.at_reader) {
        EXPECT_TRUE(arrived(write ? ALIVE_INSTANCE_STATE : NOT_ALIVE_DISPOSED_INSTANCE_STATE));
      }
      return until_now(at);
    };
    const Span first = update(true);
    const auto due = first.second + period;
    while (std::chrono::steady_clock::now() <= due) sleep_ms(10);
    Span late = now_span();
    if (c.late == Late::new_period) {
      if (c.at_reader) {
        ASSERT_EQ(r->get_qos(rq), RETCODE_OK);
        rq.deadline.period = ms_duration(2 * kPeriodMs);
        ASSERT_EQ(r->set_qos(rq), RETCODE_OK);
      } else {
        ASSERT_EQ(w->get_qos(wq), RETCODE_OK);
        wq.deadline.period = ms_duration(2 * kPeriodMs);
        ASSERT_EQ(w->set_qos(wq), RETCODE_OK);
      }
      late = until_now(late);
    } else {
      late = update(c.late == Late::write);
    }
    const Span stop = c.late == Late::stop ? late : update(false);
    hold.release();
    ASSERT_TRUE(hold.sync()) << "the event thread did not come back";

    const Range before_late = periods_between(first, {TimePoint{}, TimePoint{}}, late, period);
    Range expected = before_late;
    const std::chrono::milliseconds period_after = c.late == Late::new_period ? 2 * period : period;
    if (c.late != Late::stop) expected.hi += periods_between(late, {TimePoint{}, TimePoint{}}, stop, period_after).hi;
    ASSERT_GE(expected.lo, 1);
    int missed = 0, change = 0;
    InstanceHandle_t last;
    if (c.at_reader) {
      RequestedDeadlineMissedStatus st;
      ASSERT_EQ(r->get_requested_deadline_missed_status(st), RETCODE_OK);
      missed = st.total_count, change = st.total_count_change, last = st.last_instance_handle;
    } else {
      OfferedDeadlineMissedStatus st;
      ASSERT_EQ(w->get_offered_deadline_missed_status(st), RETCODE_OK);
      missed = st.total_count, change = st.total_count_change, last = st.last_instance_handle;
    }
    EXPECT_TRUE(expected.holds(missed)) << missed << " misses, " << expected << " whole periods passed";
    EXPECT_EQ(change, missed);
    EXPECT_EQ(last, h);
  }
}

// --------------------------------------------------------------- ownership

// The owner's deletion hands the instance to the strongest remaining writer:
// its next sample gets through.
TEST_F(WirePolicy, DeletingTheOwnerLetsTheWeakerWriterThrough) {
  ASSERT_TRUE(a.make("wp_ownership", false));
  ASSERT_TRUE(b.make("wp_ownership", false));
  DataWriterQos weak = DATAWRITER_QOS_DEFAULT;
  weak.ownership.kind = EXCLUSIVE_OWNERSHIP_QOS;
  weak.ownership_strength.value = 50;
  DataWriterQos strong = weak;
  strong.ownership_strength.value = 100;
  DataReaderQos rq = reader_qos();
  rq.ownership.kind = EXCLUSIVE_OWNERSHIP_QOS;
  rq.history.kind = KEEP_ALL_HISTORY_QOS;
  DataWriter* ws = a.publisher->create_datawriter(a.topic, strong, nullptr, 0);
  DataWriter* ww = a.publisher->create_datawriter(a.topic, weak, nullptr, 0);
  DataReader* r = b.subscriber->create_datareader(b.topic, rq, nullptr, 0);
  ASSERT_TRUE(ws && ww && r);
  ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 2 && matched_subs(ws) == 1 && matched_subs(ww) == 1; },
                         30000));
  FlatRecord f = flat(1);
  EXPECT_EQ(ws->write(&f, HANDLE_NIL), RETCODE_OK);
  // The owner is known once its sample is there (samples of two writers may
  // arrive in either order); the weaker writer's sample is dropped then.
  std::vector<int32_t> got;
  for (auto& [v, info] : take_at_least<FlatRecord>(r, 1, 30000)) got.push_back(v);
  f.lVal = 2;
  EXPECT_EQ(ww->write(&f, HANDLE_NIL), RETCODE_OK);
  sleep_ms(200);
  for (auto& [v, info] : take_all<FlatRecord>(r)) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int32_t>{1}));

  EXPECT_EQ(a.publisher->delete_datawriter(ws), RETCODE_OK);
  ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 1; }, 30000));
  f.lVal = 3;
  EXPECT_EQ(ww->write(&f, HANDLE_NIL), RETCODE_OK);
  got.clear();
  for (auto& [v, info] : take_at_least<FlatRecord>(r, 1, 30000)) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int32_t>{3}));
}

// -------------------------------------------------------------- liveliness

// Asserting a manual-by-participant writer renews its own participant's
// writers of that kind, not those of another participant.
TEST_F(WirePolicy, ParticipantAssertionRenewsOnlyItsOwnParticipant) {
  constexpr int kLeaseMs = 1000;
  ASSERT_TRUE(a.make("wp_liveliness", false));
  ASSERT_TRUE(b.make("wp_liveliness", false));
  DataWriterQos mbp = DATAWRITER_QOS_DEFAULT;
  mbp.liveliness.kind = MANUAL_BY_PARTICIPANT_LIVELINESS_QOS;
  mbp.liveliness.lease_duration = ms_duration(kLeaseMs);
  DataWriter* wa = a.publisher->create_datawriter(a.topic, mbp, nullptr, 0);
  DataWriter* wb = b.publisher->create_datawriter(b.topic, mbp, nullptr, 0);
  ASSERT_TRUE(wa && wb);
  // Both alive from one assertion each; then only a's is asserted, every
  // 100 ms (a tenth of the lease), until b's is lost and two leases passed.
  EXPECT_EQ(wa->assert_liveliness(), RETCODE_OK);
  EXPECT_EQ(wb->assert_liveliness(), RETCODE_OK);
  const auto asserted_b = std::chrono::steady_clock::now();
  LivelinessLostStatus la, lb;
  auto longest = std::chrono::steady_clock::duration::zero();  // between a's assertions
  auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    sleep_ms(100);
    EXPECT_EQ(wa->assert_liveliness(), RETCODE_OK);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
    EXPECT_EQ(wb->get_liveliness_lost_status(lb), RETCODE_OK);
    return lb.total_count >= 1 && now - asserted_b > std::chrono::milliseconds(2 * kLeaseMs);
  }, 30000)) << "b's writer, asserted once, never lost its liveliness";
  EXPECT_EQ(wa->get_liveliness_lost_status(la), RETCODE_OK);
  EXPECT_EQ(wb->get_liveliness_lost_status(lb), RETCODE_OK);
  // Unless the machine stalled this thread for a whole lease.
  if (longest < std::chrono::milliseconds(kLeaseMs)) {
    EXPECT_EQ(la.total_count, 0);
  }
  EXPECT_EQ(lb.total_count, 1);
}

// -------------------------------------------------------------- durability

class WirePolicyCrossProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    s.destroy();
    DomainParticipantFactory::finalize();
  }
  Stack s;
};

// A transient-local writer keeping the last 2 samples has written 1, 2, 3
// before any reader exists. A transient-local late joiner in another process
// gets 2 and 3; a volatile one gets nothing of that history, but what is
// written after it matched.
TEST_F(WirePolicyCrossProcess, LateJoinersGetTheHistoryTheirDurabilityAsksFor) {
  ASSERT_TRUE(s.make("wp_durability", false));
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  wq.history.depth = 2;
  DataWriter* w = s.publisher->create_datawriter(s.topic, wq, nullptr, 0);
  ASSERT_TRUE(w);
  Child child("late_joiners");
  std::string rest;
  ASSERT_TRUE(child.expect("READY", rest, 30000));
  for (int i = 1; i <= 3; ++i) {
    FlatRecord f = flat(i);
    EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
  }
  child.send("go");
  ASSERT_TRUE(child.expect("MATCHED", rest, 30000));
  ASSERT_TRUE(child.expect("TL", rest, 40000));
  EXPECT_EQ(rest, " 2 3");
  ASSERT_TRUE(child.expect("V", rest, kWaitMs));
  EXPECT_EQ(rest, "");
  // The writer lists both readers before it writes what both must get.
  ASSERT_TRUE(eventually([&] { return matched_subs(w) == 2; }, 30000));
  FlatRecord f = flat(4);
  EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
  child.send("live");
  ASSERT_TRUE(child.expect("LIVE", rest, 70000));
  EXPECT_EQ(rest, " 4 | 4");
  child.send("quit");
  EXPECT_TRUE(child.wait_exit(kWaitMs));
}

}  // namespace
