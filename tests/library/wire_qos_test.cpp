// QoS behaviour of writers and readers in one process: deadline, liveliness,
// durability, history, lifespan, ownership, time-based filter, partitions,
// incompatible QoS, matched statuses with their listeners, resource limits,
// enable semantics and deletion with callbacks in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "wire_test_util.h"

using namespace QUORVELA;
using namespace wiretest;

namespace {

// Records every callback with the status the library passed, and what a
// get_*_status right after the callback sees.
class RecordingListener : public DataWriterListener {
 public:
  // The total_count passed in is ignored: lost counts callbacks, so one callback reporting several
  // losses still adds one.
  void on_liveliness_lost(DataWriter*, const LivelinessLostStatus& s) override { bump(lost, s.total_count); }
  // The whole status is stored under m before the counter is raised and waiters are woken, so a
  // wait() on deadline that succeeds has a last_deadline at least as new as the count it saw.
  void on_offered_deadline_missed(DataWriter*, const OfferedDeadlineMissedStatus& s) override {
    std::lock_guard<std::mutex> lk(m);
    last_deadline = s;
    ++deadline;
    cv.notify_all();
  }
  // Keeps only the policy of the latest incompatibility; earlier ones are overwritten.
  void on_offered_incompatible_qos(DataWriter*, const OfferedIncompatibleQosStatus& s) override {
    std::lock_guard<std::mutex> lk(m);
    last_policy = s.last_policy_id;
    ++incompatible;
    cv.notify_all();
  }
  // Counts callbacks rather than keeping current_count, so a match followed by an unmatch makes 2,
  // not 0.
  void on_publication_matched(DataWriter*, const PublicationMatchedStatus& s) override {
    bump(matched, s.current_count);
  }
  // Returns false on timeout. Each counter changes only under m, followed by notify_all, so a
  // change between the predicate check and the sleep is not missed; only this listener's own
  // counters are ever notified on cv.
  bool wait(std::atomic<int>& counter, int at_least, int timeout_ms) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return counter.load() >= at_least; });
  }
  std::mutex m;
  std::condition_variable cv;
  // Atomic so tests can load() them without taking m.
  std::atomic<int> lost{0}, deadline{0}, incompatible{0}, matched{0};
  OfferedDeadlineMissedStatus last_deadline;
  // Stays 0 until the first incompatibility callback.
  QosPolicyId_t last_policy = 0;

 private:
  // The second argument is unused; callers pass a status field only to match the callback's shape.
  void bump(std::atomic<int>& c, int) {
    std::lock_guard<std::mutex> lk(m);
    ++c;
    cv.notify_all();
  }
};

class WireQos : public TwoStacks {};

// Sleeps first so that samples already in flight can land, then takes everything. An empty result
// therefore means nothing arrived within settle_ms.
template <typename T>
std::vector<int32_t> values_after(DataReader* r, int settle_ms) {
  sleep_ms(settle_ms);
  std::vector<int32_t> v;
  for (auto& [x, info] : take_all<T>(r)) v.push_back(x);
  return v;
}

// ---------------------------------------------------------------- deadline

// Writes a tenth of a period apart miss nothing; a silence of one and a half
// periods misses one (each count checked against the whole periods that
// passed by the test's clock, so that a loaded machine widens what is right
// rather than failing it), and the listener takes each change.
TEST_F(WireQos, OfferedDeadlineCountsOncePerPeriodAndResetsAfterListener) {
  // The gaps below are fractions of this: 50 ms between quick writes, 750 ms for the silence.
  constexpr int kPeriodMs = 500;
  const std::chrono::milliseconds period(kPeriodMs);
  ASSERT_TRUE(a.make("wq_deadline", false));
  RecordingListener l;
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.deadline.period = ms_duration(kPeriodMs);
  DataWriter* w = a.publisher->create_datawriter(a.topic, wq, &l, STATUS_MASK_ALL);
  ASSERT_TRUE(w);
  FlatRecord f = flat(1);
  // The span brackets the write: the write happened somewhere between its two ends.
  Span written = now_span();
  ASSERT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
  written = until_now(written);
  // Every gap below is measured with first as the base passed to periods_between.
  const Span first = written;
  // What was counted before the first write (the clock runs from the
  // enabling) is left out.
  OfferedDeadlineMissedStatus st;
  EXPECT_EQ(w->get_offered_deadline_missed_status(st), RETCODE_OK);
  // Snapshots of the status count and of the listener calls; both are subtracted below, so misses
  // from enabling to the first write do not count.
  const int before = st.total_count, calls_before = l.deadline.load();
  // lo sums the periods that surely passed in each gap, hi those that may have passed given the
  // spans' width.
  Range missed;  // whole periods of silence, from the first write on
  // Eight writes 50 ms apart; on a quiet machine each gap adds 0 to both lo and hi.
  for (int i = 0; i < 8; ++i) {  // gaps well under the period: no miss
    sleep_ms(kPeriodMs / 10);
    Span next = now_span();
    EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
    next = until_now(next);
    // This gap runs from the end of the previous write's span to this write's span.
    const Range gap = periods_between(written, first, next, period);
    missed.lo += gap.lo;
    missed.hi += gap.hi;
    written = next;
  }
  // 750 ms of silence against a 500 ms period: lo normally gains 1 here, and hi gains 2 only if
  // the machine delays the write past 1000 ms.
  sleep_ms(kPeriodMs * 3 / 2);  // one period elapses, the next does not
  Span last = now_span();
  EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
  last = until_now(last);
  const Range gap = periods_between(written, first, last, period);
  missed.lo += gap.lo;
  missed.hi += gap.hi;
  // The listener is told (on the library's thread) of at least what surely passed.
  ASSERT_TRUE(l.wait(l.deadline, calls_before + std::min(missed.lo, 1), kWaitMs));
  ASSERT_TRUE(eventually([&] {
    // Each poll reads the status, which also clears total_count_change; st keeps the last value
    // read.
    w->get_offered_deadline_missed_status(st);
    return st.total_count - before >= missed.lo;
  }, kWaitMs));
  // Periods after the last write that may have passed by now.
  missed.hi += periods_between(last, first, now_span(), period).hi;
  const int counted = st.total_count - before;
  EXPECT_TRUE(missed.holds(counted)) << counted << " misses, " << missed << " whole periods passed";
  EXPECT_EQ(st.total_count_change, 0);  // the listener took the change
  EXPECT_EQ(st.last_instance_handle, HANDLE_NIL);
  // One call a miss; one for several when the library's thread came late.
  const int calls = l.deadline.load() - calls_before;
  // Several misses can arrive in one call, so calls may be fewer than counted but never more.
  EXPECT_TRUE(calls >= 1 && calls <= counted) << calls << " calls for " << counted << " misses";
  EXPECT_GE(l.last_deadline.total_count_change, 1);
}

// Writer enabled but never written, 300 ms deadline; the wait gives up only after 60 s.
TEST_F(WireQos, DeadlineOfWriterThatNeverWritesTriggersStatusCondition) {
  ASSERT_TRUE(a.make("wq_deadline_idle", false));
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.deadline.period = ms_duration(300);
  // A null listener with STATUS_MASK_ALL: the change is seen only through the status condition and
  // get_status_changes.
  DataWriter* w = a.publisher->create_datawriter(a.topic, wq, nullptr, STATUS_MASK_ALL);
  ASSERT_TRUE(w);
  StatusCondition& sc = w->get_statuscondition();
  EXPECT_EQ(sc.get_entity(), w);
  WaitSet ws;
  ASSERT_EQ(ws.attach_condition(sc), RETCODE_OK);
  ConditionSeq active;
  EXPECT_EQ(ws.wait(active, Duration_t{60, 0}), RETCODE_OK);
  EXPECT_TRUE(sc.get_trigger_value());
  EXPECT_TRUE(w->get_status_changes() & OFFERED_DEADLINE_MISSED_STATUS);
  OfferedDeadlineMissedStatus st;
  w->get_offered_deadline_missed_status(st);
  EXPECT_GE(st.total_count, 1);
  // The first read since creation, so every miss counted so far is still counted as a change.
  EXPECT_EQ(st.total_count, st.total_count_change);  // no listener: changes accumulate
  // Reading the status clears its changed flag, and with it the condition's trigger for this
  // status.
  EXPECT_FALSE(w->get_status_changes() & OFFERED_DEADLINE_MISSED_STATUS);
  ws.detach_condition(sc);
}

TEST_F(WireQos, KeyedDeadlineReportsTheLateInstanceOnBothSides) {
  constexpr int kPeriodMs = 1000;
  // A keyed topic: the two instances below are tracked separately by the deadline.
  ASSERT_TRUE(a.make("wq_deadline_keyed", true));
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.deadline.period = ms_duration(kPeriodMs);
  DataReaderQos rq = reader_qos();
  rq.deadline.period = ms_duration(kPeriodMs);
  DataWriter* w = a.publisher->create_datawriter(a.topic, wq, nullptr, 0);
  DataReader* r = a.subscriber->create_datareader(a.topic, rq, nullptr, 0);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1; }, kWaitMs));
  KeyedType k1 = keyed(1), k2 = keyed(2);
  // Instance 2 is registered and written once here, then never again.
  InstanceHandle_t h2 = w->register_instance(&k2);
  w->write(&k2, h2);
  // Instance 1 stays fresh (written every twentieth of a period), instance 2
  // goes quiet, until both sides counted two misses.
  OfferedDeadlineMissedStatus os;
  RequestedDeadlineMissedStatus rs;
  auto longest = std::chrono::steady_clock::duration::zero();  // between writes of instance 1
  auto last = std::chrono::steady_clock::now();
  // Each round writes instance 1 and sleeps 50 ms, a twentieth of the 1000 ms period.
  ASSERT_TRUE(eventually([&] {
    w->write(&k1, HANDLE_NIL);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
    sleep_ms(kPeriodMs / 20);
    w->get_offered_deadline_missed_status(os);
    r->get_requested_deadline_missed_status(rs);
    return os.total_count >= 2 && rs.total_count >= 2;
  }, kWaitMs)) << "offered " << os.total_count << ", requested " << rs.total_count << " misses";
  // Unless the machine stalled this thread for a whole period, every miss
  // was instance 2's.
  if (longest < std::chrono::milliseconds(kPeriodMs)) {
    EXPECT_EQ(os.last_instance_handle, h2);
    EXPECT_EQ(rs.last_instance_handle, h2);
  }
}

TEST_F(WireQos, DeadlineChangedOnEnabledEndpointsCoversInstancesWrittenBefore) {
  ASSERT_TRUE(a.make("wq_deadline_change", true));
  // Both endpoints start with the default QoS, whose deadline the test treats as infinite (it
  // switches back to DURATION_INFINITE below).
  DataWriter* w = a.publisher->create_datawriter(a.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1; }, kWaitMs));
  // Written while the period is infinite, and never again.
  KeyedType k = keyed(4);
  EXPECT_EQ(w->write(&k, HANDLE_NIL), RETCODE_OK);
  // Waits until the reader holds the sample, so the reader side knows the instance before its
  // deadline is set.
  ASSERT_TRUE(eventually([&] { return !take_all<KeyedType>(r, nullptr, false).empty(); }, kWaitMs));
  const InstanceHandle_t h = w->lookup_instance(&k);

  DataWriterQos wq;
  w->get_qos(wq);
  wq.deadline.period = ms_duration(200);
  // Changed in the same set_qos as the deadline and read back below, so both changes are checked
  // together.
  wq.latency_budget.duration = ms_duration(20);
  EXPECT_EQ(w->set_qos(wq), RETCODE_OK);
  DataReaderQos rq;
  r->get_qos(rq);
  rq.deadline.period = ms_duration(200);
  EXPECT_EQ(r->set_qos(rq), RETCODE_OK);
  DataWriterQos back;
  w->get_qos(back);
  EXPECT_EQ(back.deadline.period, ms_duration(200));
  EXPECT_EQ(back.latency_budget.duration, ms_duration(20));

  OfferedDeadlineMissedStatus os;
  RequestedDeadlineMissedStatus rs;
  EXPECT_TRUE(eventually([&] { w->get_offered_deadline_missed_status(os); return os.total_count > 0; }, kWaitMs));
  // The reader's status is expected to name the same handle h that the writer returned.
  EXPECT_EQ(os.last_instance_handle, h);
  EXPECT_TRUE(eventually([&] { r->get_requested_deadline_missed_status(rs); return rs.total_count > 0; }, kWaitMs));
  EXPECT_EQ(rs.last_instance_handle, h);

  // Back to infinite: the clocks stop.
  wq.deadline.period = DURATION_INFINITE;
  rq.deadline.period = DURATION_INFINITE;
  EXPECT_EQ(w->set_qos(wq), RETCODE_OK);
  EXPECT_EQ(r->set_qos(rq), RETCODE_OK);
  // These reads clear total_count_change, so the check below counts only misses after the switch
  // to infinite.
  w->get_offered_deadline_missed_status(os);
  r->get_requested_deadline_missed_status(rs);
  // Three of the old 200 ms periods; any running clock would add a miss.
  sleep_ms(600);
  w->get_offered_deadline_missed_status(os);
  r->get_requested_deadline_missed_status(rs);
  EXPECT_EQ(os.total_count_change, 0);
  EXPECT_EQ(rs.total_count_change, 0);
}

// -------------------------------------------------------------- liveliness

TEST_F(WireQos, ManualLivelinessLostOncePerTransitionAndOnlyAfterFirstAssertion) {
  // 1000 ms lease; assertions every 100 ms keep writers well inside it.
  constexpr int kLeaseMs = 1000;
  ASSERT_TRUE(a.make("wq_liveliness", false));
  RecordingListener l1, l3;
  DataWriterQos mbp = DATAWRITER_QOS_DEFAULT;
  mbp.liveliness.kind = MANUAL_BY_PARTICIPANT_LIVELINESS_QOS;
  mbp.liveliness.lease_duration = ms_duration(kLeaseMs);
  DataWriterQos mbt = mbp;
  mbt.liveliness.kind = MANUAL_BY_TOPIC_LIVELINESS_QOS;
  DataWriter* w1 = a.publisher->create_datawriter(a.topic, mbp, &l1, STATUS_MASK_ALL);
  // One listener for w1 and w2, so l1.lost sums the losses of both writers.
  DataWriter* w2 = a.publisher->create_datawriter(a.topic, mbp, &l1, STATUS_MASK_ALL);  // shared listener
  // w3 is manual-by-topic with its own listener, so assertions of w1 do not touch it.
  DataWriter* w3 = a.publisher->create_datawriter(a.topic, mbt, &l3, STATUS_MASK_ALL);
  ASSERT_TRUE(w1 && w2 && w3);
  // Asserting w1 alone (every tenth of a lease, for two leases) keeps both
  // manual-by-participant writers alive, and does not make the
  // manual-by-topic writer alive.
  auto longest = std::chrono::steady_clock::duration::zero();  // between assertions
  auto last = std::chrono::steady_clock::now();
  // 20 rounds of 100 ms: two leases of assertion through w1 alone.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(w1->assert_liveliness(), RETCODE_OK);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
    sleep_ms(kLeaseMs / 10);
  }
  // Unless the machine stalled this thread for a whole lease.
  if (longest < std::chrono::milliseconds(kLeaseMs)) {
    EXPECT_EQ(l1.lost.load(), 0);
  }
  // w3 has never been asserted, so it was never alive and has nothing to lose.
  EXPECT_EQ(l3.lost.load(), 0);
  // Silence for several leases: one loss per writer, not one per lease.
  const int before = l1.lost.load();
  // Two losses: one each for w1 and w2, whose liveliness lapses together.
  EXPECT_TRUE(l1.wait(l1.lost, before + 2, kWaitMs));
  // Two and a half further leases of silence must add no further loss.
  sleep_ms(kLeaseMs * 5 / 2);
  EXPECT_EQ(l1.lost.load(), before + 2);
  EXPECT_EQ(l3.lost.load(), 0);
  LivelinessLostStatus st;
  w1->get_liveliness_lost_status(st);
  EXPECT_EQ(st.total_count, 1);
  // Zero because the listener's call consumed the change.
  EXPECT_EQ(st.total_count_change, 0);
  // A later assertion revives; a further silence counts again.
  EXPECT_EQ(w3->assert_liveliness(), RETCODE_OK);
  // First assertion of w3: alive, then lost once a lease later with nothing renewing it.
  EXPECT_TRUE(l3.wait(l3.lost, 1, kWaitMs));
  w3->get_liveliness_lost_status(st);
  EXPECT_EQ(st.total_count, 1);
  FlatRecord f = flat(1);
  EXPECT_EQ(w3->write(&f, HANDLE_NIL), RETCODE_OK);  // a write asserts too
  // The write revived w3, so the next lapse makes the second loss.
  EXPECT_TRUE(l3.wait(l3.lost, 2, kWaitMs));
}

// -------------------------------------------------------------- durability

TEST_F(WireQos, TransientLocalServesLateJoinersVolatileDoesNot) {
  ASSERT_TRUE(a.make("wq_durability", false));
  // Two stacks on the same topic name, so the readers below are on another participant.
  ASSERT_TRUE(b.make("wq_durability", false));
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  DataWriter* w = a.publisher->create_datawriter(a.topic, wq, nullptr, 0);
  ASSERT_TRUE(w);
  FlatRecord f = flat(0);
  EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);  // no reader yet: at once OK
  f.lVal = 1;
  EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
  DataReaderQos late = reader_qos();
  late.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  DataReader* r = b.subscriber->create_datareader(b.topic, late, nullptr, 0);
  // v keeps reader_qos()'s durability, used here as the volatile reader.
  DataReader* v = b.subscriber->create_datareader(b.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(r && v);
  std::vector<SampleInfo> infos;
  std::vector<std::pair<int32_t, SampleInfo>> got;
  ASSERT_TRUE(eventually([&] { got = take_all<FlatRecord>(r, &infos); return !got.empty(); }, kWaitMs));
  ASSERT_EQ(got.size(), 1u);  // keep last 1: only the newest
  EXPECT_EQ(got[0].first, 1);
  EXPECT_EQ(got[0].second.instance_state, ALIVE_INSTANCE_STATE);
  // NEW because this is the first sample the reader sees for the instance.
  EXPECT_EQ(got[0].second.view_state, NEW_VIEW_STATE);
  // 200 ms with nothing: the volatile reader gets none of the history written before it existed.
  EXPECT_TRUE(values_after<FlatRecord>(v, 200).empty());
}

TEST_F(WireQos, TransientAndPersistentWritersServeLateJoinersToo) {
  ASSERT_TRUE(a.make("wq_durability_t", false));
  // Each round builds its own writer and reader and deletes both, so a round's reader can only
  // receive that round's sample.
  for (DurabilityQosPolicyKind kind : {TRANSIENT_DURABILITY_QOS, PERSISTENT_DURABILITY_QOS}) {
    SCOPED_TRACE(int(kind));
    DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
    wq.durability.kind = kind;
    DataWriter* w = a.publisher->create_datawriter(a.topic, wq, nullptr, 0);
    ASSERT_TRUE(w);
    // The durability kind's value becomes lVal, so the value received tells which writer it came
    // from.
    FlatRecord f = flat(kind);
    EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
    DataReaderQos rq = reader_qos();
    rq.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
    DataReader* r = a.subscriber->create_datareader(a.topic, rq, nullptr, 0);
    ASSERT_TRUE(r);
    std::vector<std::pair<int32_t, SampleInfo>> got;
    EXPECT_TRUE(eventually([&] { got = take_all<FlatRecord>(r); return !got.empty(); }, kWaitMs));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, kind);
    a.subscriber->delete_datareader(r);
    a.publisher->delete_datawriter(w);
  }
}

// A reader requesting transient is checked against each offered kind; only weaker offers fail.
TEST_F(WireQos, TransientRequestsNeedAtLeastTransientOffers) {
  ASSERT_TRUE(a.make("wq_durability_rules", false));
  ASSERT_TRUE(b.make("wq_durability_rules", false));
  DataReaderQos rq = reader_qos();
  rq.durability.kind = TRANSIENT_DURABILITY_QOS;
  // One reader serves every round, so its incompatibility count grows only with the
  // transient-local case, which comes first.
  DataReader* r = b.subscriber->create_datareader(b.topic, rq, nullptr, 0);
  ASSERT_TRUE(r);
  struct Case {
    DurabilityQosPolicyKind offered;
    bool matches;
  };
  for (Case c : {Case{TRANSIENT_LOCAL_DURABILITY_QOS, false}, Case{TRANSIENT_DURABILITY_QOS, true},
                 Case{PERSISTENT_DURABILITY_QOS, true}}) {
    SCOPED_TRACE(int(c.offered));
    RecordingListener l;
    DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
    wq.durability.kind = c.offered;
    DataWriter* w = a.publisher->create_datawriter(a.topic, wq, &l, STATUS_MASK_ALL);
    ASSERT_TRUE(w);
    FlatRecord f = flat(c.offered);
    // The write's result is unchecked: for the incompatible case there is no reader to reach.
    w->write(&f, HANDLE_NIL);
    if (c.matches) {
      EXPECT_TRUE(l.wait(l.matched, 1, kWaitMs));
      std::vector<std::pair<int32_t, SampleInfo>> got;
      EXPECT_TRUE(eventually([&] { got = take_all<FlatRecord>(r); return !got.empty(); }, kWaitMs));
    } else {
      EXPECT_TRUE(l.wait(l.incompatible, 1, kWaitMs));
      EXPECT_EQ(l.last_policy, DURABILITY_QOS_POLICY_ID);
      EXPECT_EQ(matched_subs(w), 0u);
      RequestedIncompatibleQosStatus st;
      // total_count reaches exactly 1 because this case is the only incompatible one and runs
      // first.
      EXPECT_TRUE(eventually([&] { r->get_requested_incompatible_qos_status(st); return st.total_count == 1; }, kWaitMs));
      EXPECT_EQ(st.last_policy_id, DURABILITY_QOS_POLICY_ID);
      EXPECT_EQ(matched_pubs(r), 0u);
      EXPECT_TRUE(values_after<FlatRecord>(r, 300).empty());
    }
    a.publisher->delete_datawriter(w);
  }
}

// ----------------------------------------------------------------- history

TEST_F(WireQos, KeepLastKeepsNewestPerInstanceOnBothSides) {
  // Writer keeps 3 per instance for late joiners; the live reader keeps 4 per instance.
  ASSERT_TRUE(a.make("wq_history", true));
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.history.depth = 3;
  wq.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  DataWriter* w = a.publisher->create_datawriter(a.topic, wq, nullptr, 0);
  DataReader* live = a.subscriber->create_datareader(a.topic, reader_qos(RELIABLE_RELIABILITY_QOS, 4), nullptr, 0);
  ASSERT_TRUE(w && live);
  ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1; }, kWaitMs));
  for (int i = 0; i < 10; ++i) {
    // keyed(i % 2, i): instance 0 gets 0, 2, 4, 6, 8 and instance 1 gets 1, 3, 5, 7, 9.
    KeyedType k = keyed(i % 2, static_cast<int16_t>(i));
    EXPECT_EQ(w->write(&k, HANDLE_NIL), RETCODE_OK);  // never blocks
  }
  // Once the last of each instance is there, so is all that was kept before it.
  ASSERT_TRUE(eventually([&] {
    bool last[2] = {false, false};
    SequenceData<KeyedType> d;
    SampleInfoSeq i;
    // read leaves the samples in place for the take below.
    if (live->read(d, i, LENGTH_UNLIMITED, ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE) == RETCODE_OK)
      for (uint32_t n = 0; n < d.length(); ++n) last[d[n].lVal & 1] |= d[n].sVal >= 8;
    return last[0] && last[1];
  }, kWaitMs));
  // Reader depth 4 per instance: 5 written per instance, 4 kept, oldest first.
  SequenceData<KeyedType> d;
  SampleInfoSeq i;
  ASSERT_EQ(live->take(d, i, LENGTH_UNLIMITED, ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE), RETCODE_OK);
  std::map<int32_t, std::vector<int16_t>> per;
  for (uint32_t n = 0; n < d.length(); ++n) per[d[n].lVal].push_back(d[n].sVal);
  // 5 written, depth 4: the oldest, 0 and 1, are dropped.
  EXPECT_EQ(per[0], (std::vector<int16_t>{2, 4, 6, 8}));
  EXPECT_EQ(per[1], (std::vector<int16_t>{3, 5, 7, 9}));
  // Writer depth 3 per instance for a late joiner.
  DataReaderQos late = reader_qos();
  late.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  DataReader* r = a.subscriber->create_datareader(a.topic, late, nullptr, 0);
  ASSERT_TRUE(r);
  // 3 kept per instance by the writer times 2 instances gives 6.
  ASSERT_TRUE(eventually([&] { return take_all<KeyedType>(r, nullptr, false).size() >= 6; }, kWaitMs));
  sleep_ms(300);  // more would come with it
  SequenceData<KeyedType> d2;
  SampleInfoSeq i2;
  ASSERT_EQ(r->take(d2, i2, LENGTH_UNLIMITED, ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE), RETCODE_OK);
  EXPECT_EQ(d2.length(), 6u);
}

// ---------------------------------------------------------------- lifespan

// A sample is returned before its lifespan ends (a writer whose lifespan no
// loaded machine outlasts), never after (a writer of 400 ms, read 900 ms
// after the write: whenever it arrived, it expired).
TEST_F(WireQos, ExpiredSamplesAreNeverReturned) {
  ASSERT_TRUE(a.make("wq_lifespan", false));
  ASSERT_TRUE(b.make("wq_lifespan", false));
  DataWriterQos lasting = DATAWRITER_QOS_DEFAULT;
  // 60 s: a lifespan no delay in this test outlasts.
  lasting.lifespan.duration = Duration_t{60, 0};
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.lifespan.duration = ms_duration(400);
  DataWriter* wl = a.publisher->create_datawriter(a.topic, lasting, nullptr, 0);
  DataWriter* w = a.publisher->create_datawriter(a.topic, wq, nullptr, 0);
  DataReader* r = b.subscriber->create_datareader(b.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(wl && w && r);
  // The reader must see both writers before the first write, or w's sample could be sent before
  // matching.
  ASSERT_TRUE(eventually([&] { return matched_subs(wl) == 1 && matched_subs(w) == 1 && matched_pubs(r) == 2; },
                         kWaitMs));
  FlatRecord f = flat(1);
  wl->write(&f, HANDLE_NIL);
  std::vector<std::pair<int32_t, SampleInfo>> got;
  ASSERT_TRUE(eventually([&] { got = take_all<FlatRecord>(r); return !got.empty(); }, kWaitMs));
  EXPECT_EQ(got[0].first, 1);  // before expiry: normal delivery
  f.lVal = 2;
  // 400 ms lifespan; after 900 ms it has expired whenever it arrived.
  w->write(&f, HANDLE_NIL);
  sleep_ms(900);
  EXPECT_TRUE(take_all<FlatRecord>(r).empty());
}

TEST_F(WireQos, LifespanChangedOnEnabledWriterAppliesToLaterSamples) {
  ASSERT_TRUE(a.make("wq_lifespan_change", true));
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  // Transient-local so the late joiner r2 below can be served history.
  wq.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  DataWriter* w = a.publisher->create_datawriter(a.topic, wq, nullptr, 0);
  DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1; }, kWaitMs));
  KeyedType k1 = keyed(1), k2 = keyed(2);
  EXPECT_EQ(w->write(&k1, HANDLE_NIL), RETCODE_OK);  // infinite lifespan
  // Only the samples written after this change get the 300 ms lifespan.
  wq.lifespan.duration = ms_duration(300);
  EXPECT_EQ(w->set_qos(wq), RETCODE_OK);
  // Stamped just before the write, so the wake-up at written+800 ms comes well past k2's 300 ms
  // lifespan.
  const auto written = std::chrono::steady_clock::now();
  EXPECT_EQ(w->write(&k2, HANDLE_NIL), RETCODE_OK);  // 300 ms
  // The first one arrives (the second may have too, and be read)...
  ASSERT_TRUE(eventually([&] {
    KeyedType k = keyed(1);
    // Looking up k1 at the reader confirms its instance has arrived.
    return r->lookup_instance(&k) != HANDLE_NIL;
  }, kWaitMs));
  // ... and once the second one's lifespan is well past, only the first is returned.
  std::this_thread::sleep_until(written + std::chrono::milliseconds(800));
  auto values = [](const std::vector<std::pair<int32_t, SampleInfo>>& got) {
    std::vector<int32_t> v;
    for (auto& g : got) v.push_back(g.first);
    return v;
  };
  // Only 1, k1's value, remains; k2's sample has expired if it ever arrived.
  EXPECT_EQ(values(take_all<KeyedType>(r)), std::vector<int32_t>{1});
  // Nor does a late joiner get the expired one.
  DataReaderQos late = reader_qos();
  late.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  DataReader* r2 = a.subscriber->create_datareader(a.topic, late, nullptr, 0);
  ASSERT_TRUE(r2);
  std::vector<std::pair<int32_t, SampleInfo>> got;
  // The late joiner gathers all it is given over 200 ms after the first arrival; k2 must not be in
  // it.
  EXPECT_TRUE(eventually([&] { got = take_all<KeyedType>(r2); return !got.empty(); }, kWaitMs));
  sleep_ms(200);
  auto more = take_all<KeyedType>(r2);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(values(got), std::vector<int32_t>{1});
}

// --------------------------------------------------------------- ownership

TEST_F(WireQos, ExclusiveOwnershipDeliversOnlyTheStrongestWriter) {
  ASSERT_TRUE(a.make("wq_ownership", true));
  ASSERT_TRUE(b.make("wq_ownership", true));
  DataWriterQos weak = DATAWRITER_QOS_DEFAULT;
  weak.ownership.kind = EXCLUSIVE_OWNERSHIP_QOS;
  weak.ownership_strength.value = 1;
  DataWriterQos strong = weak;
  strong.ownership_strength.value = 10;
  DataReaderQos rq = reader_qos();
  rq.ownership.kind = EXCLUSIVE_OWNERSHIP_QOS;
  // Strengths 10 and 1: ws owns every instance while it writes.
  DataWriter* ws = a.publisher->create_datawriter(a.topic, strong, nullptr, 0);
  DataWriter* ww = a.publisher->create_datawriter(a.topic, weak, nullptr, 0);
  DataReader* r = b.subscriber->create_datareader(b.topic, rq, nullptr, 0);
  RecordingListener shared_l;
  // Default QoS here is shared ownership, against the exclusive reader below.
  DataWriter* wshared = a.publisher->create_datawriter(a.topic, DATAWRITER_QOS_DEFAULT, &shared_l, STATUS_MASK_ALL);
  ASSERT_TRUE(ws && ww && r && wshared);
  // 2, not 3: the shared writer never matches.
  ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 2; }, kWaitMs));
  std::vector<int16_t> seen;
  auto take_seen = [&] {
    SequenceData<KeyedType> d;
    SampleInfoSeq i;
    if (r->take(d, i, LENGTH_UNLIMITED, ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE) == RETCODE_OK)
      for (uint32_t n = 0; n < d.length(); ++n)
        if (i[n].valid_data) seen.push_back(d[n].sVal);
  };
  // Same instance 5 throughout; sVal tags each write (1 and 3 from ws, 2 from ww).
  KeyedType k = keyed(5, 1);
  EXPECT_EQ(ws->write(&k, HANDLE_NIL), RETCODE_OK);
  ASSERT_TRUE(eventually([&] { take_seen(); return !seen.empty(); }, kWaitMs));  // the owner is known
  k.sVal = 2;
  EXPECT_EQ(ww->write(&k, HANDLE_NIL), RETCODE_OK);  // weaker non-owner: OK, dropped
  k.sVal = 3;
  EXPECT_EQ(ws->write(&k, HANDLE_NIL), RETCODE_OK);
  // seen cannot be empty here: the wait above put value 1 in it.
  EXPECT_TRUE(eventually([&] { take_seen(); return seen.back() == 3; }, kWaitMs));
  // 2 is absent: the weaker writer's sample was dropped while ws owned the instance.
  EXPECT_EQ(seen, (std::vector<int16_t>{1, 3}));
  // A shared writer against an exclusive reader: incompatible, ownership id.
  EXPECT_TRUE(shared_l.wait(shared_l.incompatible, 1, kWaitMs));
  EXPECT_EQ(shared_l.last_policy, OWNERSHIP_QOS_POLICY_ID);
}

// ------------------------------------------------------- time-based filter

TEST_F(WireQos, TimeBasedFilterPerInstanceAndChangeableWhenEnabled) {
  ASSERT_TRUE(a.make("wq_tbf", true));
  DataReaderQos rq = reader_qos();
  // Far longer than the writes below take on a loaded machine.
  rq.time_based_filter.minimum_separation = Duration_t{60, 0};
  DataWriter* w = a.publisher->create_datawriter(a.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = a.subscriber->create_datareader(a.topic, rq, nullptr, 0);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1; }, kWaitMs));
  // 5 rounds, 50 ms apart, of one write to each of instances 1 and 2.
  for (int i = 0; i < 5; ++i) {
    KeyedType k1 = keyed(1, static_cast<int16_t>(i)), k2 = keyed(2, static_cast<int16_t>(i));
    EXPECT_EQ(w->write(&k1, HANDLE_NIL), RETCODE_OK);
    EXPECT_EQ(w->write(&k2, HANDLE_NIL), RETCODE_OK);
    sleep_ms(50);
  }
  // The samples stay in the reader, as the read below expects them.
  ASSERT_TRUE(eventually([&] { return take_all<KeyedType>(r, nullptr, false).size() >= 2; }, kWaitMs));
  sleep_ms(200);  // more would come with them
  SequenceData<KeyedType> d;
  SampleInfoSeq i;
  ASSERT_EQ(r->read(d, i, LENGTH_UNLIMITED, ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE), RETCODE_OK);
  // One per instance: sVal 0 for both, the rest filtered.
  ASSERT_EQ(d.length(), 2u);  // the first of each instance
  EXPECT_EQ(d[0].sVal, 0);
  EXPECT_EQ(d[1].sVal, 0);

  DataReaderQos changed = rq;
  // A zero separation lets every sample through.
  changed.time_based_filter.minimum_separation = ms_duration(0);
  EXPECT_EQ(r->set_qos(changed), RETCODE_OK);
  DataReaderQos back;
  r->get_qos(back);
  EXPECT_EQ(back.time_based_filter.minimum_separation, ms_duration(0));
  for (int n = 10; n < 13; ++n) {
    KeyedType k1 = keyed(1, static_cast<int16_t>(n));
    w->write(&k1, HANDLE_NIL);
  }
  ASSERT_TRUE(eventually([&] { return take_all<KeyedType>(r, nullptr, false).size() >= 5; }, kWaitMs));
  SequenceData<KeyedType> d2;
  SampleInfoSeq i2;
  ASSERT_EQ(r->take(d2, i2, LENGTH_UNLIMITED, ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE), RETCODE_OK);
  // The read above left the 2 earlier samples, so the take returns them with the 3 new ones.
  EXPECT_EQ(d2.length(), 5u);  // the 2 cached ones kept, 3 new ones all accepted

  DataReaderQos inconsistent = changed;
  inconsistent.deadline.period = ms_duration(100);
  // A 200 ms separation against a 100 ms deadline: set_qos refuses the pair.
  inconsistent.time_based_filter.minimum_separation = ms_duration(200);
  EXPECT_EQ(r->set_qos(inconsistent), RETCODE_INCONSISTENT_POLICY);
}

// -------------------------------------------------------------- partitions

TEST_F(WireQos, PartitionsMustIntersectAndCanChangeWhenEnabled) {
  PublisherQos pq = PUBLISHER_QOS_DEFAULT;
  // Publisher in "wq_partition", subscriber in "other": no common name, so no match.
  pq.partition.name = {"wq_partition"};  // may equal a topic name
  SubscriberQos sq = SUBSCRIBER_QOS_DEFAULT;
  sq.partition.name = {"other"};
  ASSERT_TRUE(a.make("wq_partition", false, PARTICIPANT_QOS_DEFAULT, pq, sq));
  DataWriter* w = a.publisher->create_datawriter(a.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(w && r);
  // Gives discovery time to produce a match, so the zero below means none was made.
  sleep_ms(300);
  EXPECT_EQ(matched_subs(w), 0u);
  // "wq_partition" is now common to both, so matching follows without recreating anything.
  sq.partition.name = {"x", "wq_partition"};
  EXPECT_EQ(a.subscriber->set_qos(sq), RETCODE_OK);
  ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1 && matched_pubs(r) == 1; }, kWaitMs));
  FlatRecord f = flat(3);
  EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
  std::vector<std::pair<int32_t, SampleInfo>> got;
  EXPECT_TRUE(eventually([&] { got = take_all<FlatRecord>(r); return !got.empty(); }, kWaitMs));
}

// ------------------------------------------- incompatible QoS and matching

TEST_F(WireQos, IncompatibleOffersReportPolicyAndMatchesResetAfterListener) {
  ASSERT_TRUE(a.make("wq_compat", false));
  ASSERT_TRUE(b.make("wq_compat", false));
  DataReaderQos rq = reader_qos();
  rq.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  // The reader asks for TL durability, a 1 s deadline and a 10 s manual-by-participant lease.
  rq.deadline.period = ms_duration(1000);
  rq.liveliness.kind = MANUAL_BY_PARTICIPANT_LIVELINESS_QOS;
  rq.liveliness.lease_duration = Duration_t{10, 0};
  ASSERT_TRUE(b.subscriber->create_datareader(b.topic, rq, nullptr, 0));

  DataWriterQos good = DATAWRITER_QOS_DEFAULT;
  good.durability.kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  good.deadline.period = ms_duration(500);
  good.liveliness.kind = MANUAL_BY_TOPIC_LIVELINESS_QOS;
  // good offers at least what the reader asks: 500 ms deadline, manual-by-topic, 5 s lease.
  good.liveliness.lease_duration = Duration_t{5, 0};
  struct Case {
    const char* what;
    std::function<void(DataWriterQos&)> change;
    QosPolicyId_t policy;  // 0: compatible
  };
  // Each case spoils one policy of good, so its policy id is the one reported: a 2 s deadline
  // exceeds the 1 s asked, a 20 s lease the 10 s asked.
  std::vector<Case> cases = {
      {"all compatible", [](DataWriterQos&) {}, 0},
      {"volatile offered", [](DataWriterQos& q) { q.durability.kind = VOLATILE_DURABILITY_QOS; },
       DURABILITY_QOS_POLICY_ID},
      {"best effort offered", [](DataWriterQos& q) { q.reliability.kind = BEST_EFFORT_RELIABILITY_QOS; },
       RELIABILITY_QOS_POLICY_ID},
      {"longer deadline", [](DataWriterQos& q) { q.deadline.period = Duration_t{2, 0}; }, DEADLINE_QOS_POLICY_ID},
      {"automatic liveliness", [](DataWriterQos& q) { q.liveliness.kind = AUTOMATIC_LIVELINESS_QOS; },
       LIVELINESS_QOS_POLICY_ID},
      {"longer lease", [](DataWriterQos& q) { q.liveliness.lease_duration = Duration_t{20, 0}; },
       LIVELINESS_QOS_POLICY_ID},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataWriterQos q = good;
    c.change(q);
    RecordingListener l;
    DataWriter* w = a.publisher->create_datawriter(a.topic, q, &l, STATUS_MASK_ALL);
    ASSERT_TRUE(w);
    if (c.policy == 0) {
      EXPECT_TRUE(l.wait(l.matched, 1, kWaitMs));
      PublicationMatchedStatus st;
      w->get_publication_matched_status(st);
      EXPECT_EQ(st.total_count, 1);
      EXPECT_EQ(st.current_count, 1);
      // The listener's call consumed the change, leaving none to read.
      EXPECT_EQ(st.total_count_change, 0);
      EXPECT_EQ(l.incompatible.load(), 0);
    } else {
      EXPECT_TRUE(l.wait(l.incompatible, 1, kWaitMs));
      OfferedIncompatibleQosStatus st;
      w->get_offered_incompatible_qos_status(st);
      EXPECT_EQ(st.total_count, 1);
      EXPECT_EQ(st.total_count_change, 0);
      EXPECT_EQ(st.last_policy_id, c.policy);
      EXPECT_EQ(l.last_policy, c.policy);
      EXPECT_EQ(matched_subs(w), 0u);
      EXPECT_EQ(l.matched.load(), 0);
    }
    // Each writer is deleted before the next case, so matching is judged one writer at a time.
    a.publisher->delete_datawriter(w);
  }
}

// ---------------------------------------------------------- resource limits

TEST_F(WireQos, WriterResourceLimits) {
  ASSERT_TRUE(a.make("wq_limits", true));
  DataWriterQos bad = DATAWRITER_QOS_DEFAULT;
  // 5 samples in all but 10 per instance: refused, so creation fails.
  bad.resource_limits.max_samples = 5;
  bad.resource_limits.max_samples_per_instance = 10;
  EXPECT_EQ(a.publisher->create_datawriter(a.topic, bad, nullptr, 0), nullptr);
  DataWriterQos q = DATAWRITER_QOS_DEFAULT;
  // History keep-all, default depth left alone, which the comment notes is valid.
  q.history.kind = KEEP_ALL_HISTORY_QOS;  // with depth 1: valid
  q.resource_limits.max_instances = 2;
  q.resource_limits.max_samples = 10;
  q.resource_limits.max_samples_per_instance = 10;
  DataWriter* w = a.publisher->create_datawriter(a.topic, q, nullptr, 0);
  ASSERT_TRUE(w);
  KeyedType k1 = keyed(1), k2 = keyed(2), k3 = keyed(3);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(w->write(&k1, HANDLE_NIL), RETCODE_OK);  // nothing unacknowledged
  EXPECT_EQ(w->write(&k2, HANDLE_NIL), RETCODE_OK);
  // A third instance exceeds max_instances = 2.
  EXPECT_EQ(w->write(&k3, HANDLE_NIL), RETCODE_OUT_OF_RESOURCES);
  // Registering is refused too, returning HANDLE_NIL.
  EXPECT_EQ(w->register_instance(&k3), HANDLE_NIL);
  // A second writer keeps limits of its own.
  DataWriter* w2 = a.publisher->create_datawriter(a.topic, q, nullptr, 0);
  ASSERT_TRUE(w2);
  // w2's count starts empty, so instance 3 fits there.
  EXPECT_EQ(w2->write(&k3, HANDLE_NIL), RETCODE_OK);
}

// ------------------------------------------------------------------ enable

TEST_F(WireQos, DisabledEndpointsAreNeitherAnnouncedNorMatched) {
  PublisherQos pq = PUBLISHER_QOS_DEFAULT;
  // Entities created by these publisher and subscriber start disabled and need enable().
  pq.entity_factory.autoenable_created_entities = false;
  SubscriberQos sq = SUBSCRIBER_QOS_DEFAULT;
  sq.entity_factory.autoenable_created_entities = false;
  ASSERT_TRUE(a.make("wq_enable", false, PARTICIPANT_QOS_DEFAULT, pq, sq));
  DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  DataWriter* w = a.publisher->create_datawriter(a.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  // Enabled endpoints on another participant.
  ASSERT_TRUE(b.make("wq_enable", false));
  DataReader* remote_r = b.subscriber->create_datareader(b.topic, reader_qos(), nullptr, 0);
  DataWriter* remote_w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(r && w && remote_r && remote_w);
  EXPECT_FALSE(r->is_enabled());
  EXPECT_FALSE(w->is_enabled());
  FlatRecord f = flat(1);
  // A disabled writer refuses to write.
  EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_NOT_ENABLED);
  // The remote endpoints match each other only.
  ASSERT_TRUE(eventually([&] { return matched_subs(remote_w) == 1 && matched_pubs(remote_r) == 1; }, kWaitMs));
  // Waits, then rechecks that the disabled endpoints still do not match.
  sleep_ms(300);
  EXPECT_EQ(matched_subs(remote_w), 1u);
  EXPECT_EQ(matched_pubs(remote_r), 1u);

  EXPECT_EQ(r->enable(), RETCODE_OK);
  // r now matches remote_w; w is still disabled, so remote_r still has only remote_w.
  ASSERT_TRUE(eventually([&] { return matched_subs(remote_w) == 2 && matched_pubs(r) == 1; }, kWaitMs));
  EXPECT_EQ(matched_pubs(remote_r), 1u);
  EXPECT_EQ(w->enable(), RETCODE_OK);
  EXPECT_TRUE(w->is_enabled());
  ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 2 && matched_pubs(remote_r) == 2; }, kWaitMs));
  InstanceHandleSeq pubs;
  remote_r->get_matched_publications(pubs);
  // remote_r's matched set contains the newly enabled writer's own handle.
  EXPECT_NE(std::find(pubs.begin(), pubs.end(), w->get_instance_handle()), pubs.end());
  EXPECT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
}

// ------------------------------------------------- deletion during callbacks

class SlowListener : public DataWriterListener {
 public:
  void on_offered_deadline_missed(DataWriter* w, const OfferedDeadlineMissedStatus&) override {
    OfferedDeadlineMissedStatus st;
    // Calls back into the writer while inside its callback, then sleeps 30 ms to hold the callback
    // open.
    w->get_offered_deadline_missed_status(st);  // calls back into the writer
    sleep_ms(30);
    ++calls;
  }
  // Atomic: raised on the library's thread, read by the test.
  std::atomic<int> calls{0};
};

TEST_F(WireQos, NoCallbackAfterDeletionReturns) {
  // Round 0 deletes through the participant; rounds 1 and 2 finalize the factory instead.
  for (int round = 0; round < 3; ++round) {
    // On the heap so it is deleted only after the check below, after deletion has returned.
    auto* l = new SlowListener();
    Stack s;
    ASSERT_TRUE(s.make("wq_delete", false));
    DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
    // A 5 ms deadline on four writers keeps callbacks coming constantly.
    wq.deadline.period = ms_duration(5);
    std::vector<DataWriter*> ws;
    for (int i = 0; i < 4; ++i) ws.push_back(s.publisher->create_datawriter(s.topic, wq, l, STATUS_MASK_ALL));
    FlatRecord f = flat(1);
    for (auto* w : ws) w->write(&f, HANDLE_NIL);
    // More than two calls shows the callbacks are running when deletion starts.
    ASSERT_TRUE(eventually([&] { return l->calls.load() > 2; }, kWaitMs));
    if (round == 0) {
      EXPECT_EQ(s.participant->delete_contained_entities(), RETCODE_OK);
    } else {
      DomainParticipantFactory::finalize();
      s.participant = nullptr;
    }
    // The count at the return of deletion must stay the same over the next 100 ms.
    const int after = l->calls.load();
    sleep_ms(100);
    EXPECT_EQ(l->calls.load(), after);
    delete l;  // as the suite does right after finalize()
  }
}

}  // namespace
