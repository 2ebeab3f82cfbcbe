// The library's points of legal variation (tools/variants.tsv): run with its
// variant on (QV_VARIANT=<variant>, in a build configured with
// -DQV_FAULTS=ON) each case shows the variant's course, and run without it
// the library's own, so that each variant is shown to change what the
// library does. tools/variant_check.py runs each case with its variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../../platform/peer/skeleton/timing.h"
#include "faults/variant.h"
#include "wire/endpoint.h"
#include "wire_test_util.h"

using namespace QUORVELA;
using namespace wiretest;

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kLate = std::chrono::nanoseconds(wire::kLateMatchNs);

// Whether this process runs with the variant `name` (only a build with the
// variant points has them).
bool variant_on(const char* name) {
#ifdef QV_FAULTS
  const char* v = std::getenv("QV_VARIANT");
  return v != nullptr && std::strcmp(v, name) == 0;
#else
  (void)name;
  return false;
#endif
}

// The lag a variant that takes one runs with: QV_VARIANT_ARG (ms) when it is
// given, else the variant's own, as the library reads it.
std::chrono::nanoseconds variant_lag(int64_t default_ns) {
  return std::chrono::nanoseconds(QV_VARIANT_ARG_NS(default_ns));
}

bool listed(const InstanceHandleSeq& list, const InstanceHandle_t& h) {
  return std::find(list.begin(), list.end(), h) != list.end();
}

double ms_since(SteadyClock::time_point t) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

std::string topic_name(const std::string& what) { return what + "_" + std::to_string(::getpid()); }

std::vector<int32_t> values(const std::vector<std::pair<int32_t, SampleInfo>>& got) {
  std::vector<int32_t> out;
  for (auto& g : got) out.push_back(g.first);
  return out;
}

// Whether r and w each come to show one match (the other), within kWaitMs.
bool shows_one_match(DataReader* r, DataWriter* w) {
  return eventually([&] { return matched_pubs(r) == 1 && matched_subs(w) == 1; }, kWaitMs);
}

// The first matched list of e (a writer's readers, a reader's writers) that
// is not empty, within kWaitMs: whether one came.
template <typename Endpoint>
bool first_matches(Endpoint* e, InstanceHandleSeq& first) {
  return eventually([&] {
    first.clear();
    if constexpr (std::is_same_v<Endpoint, DataWriter>) e->get_matched_subscriptions(first);
    else e->get_matched_publications(first);
    return !first.empty();
  }, kWaitMs);
}

// Source times `ms` after the moment p's clock read when this was made.
class SourceClock {
 public:
  explicit SourceClock(DomainParticipant* p) {
    Time now;
    p->get_current_time(now);
    base_ = static_cast<int64_t>(now.sec) * 1000000000 + now.nanosec;
  }
  Time at(int64_t ms) const {
    const int64_t t = base_ + ms * 1000000;
    return Time{static_cast<int32_t>(t / 1000000000), static_cast<uint32_t>(t % 1000000000)};
  }

 private:
  int64_t base_ = 0;
};

// Takes from r until n valid samples came (at most timeout_ms), then for a
// short grace more: everything taken.
template <typename T>
std::vector<std::pair<int32_t, SampleInfo>> collect(DataReader* r, size_t n, int timeout_ms) {
  auto got = take_at_least<T>(r, n, timeout_ms);
  sleep_ms(300);
  auto more = take_all<T>(r);
  got.insert(got.end(), more.begin(), more.end());
  return got;
}

// Writes 2 once w shows r, after 1 was written before it did. A volatile
// reader shown late (variant `on`, `conclusive` when w did not show r yet
// when it wrote 1) gets 2 alone, else 1 and 2; an inconclusive round only
// has 2 last.
void write_once_shown(DataWriter* w, DataReader* r, bool on, bool conclusive) {
  FlatRecord shown = flat(2);
  ASSERT_EQ(w->write(&shown, HANDLE_NIL), RETCODE_OK);
  const std::vector<int32_t> got = values(collect<FlatRecord>(r, on ? 1 : 2, kWaitMs));
  if (conclusive) {
    EXPECT_EQ(got, (on ? std::vector<int32_t>{2} : std::vector<int32_t>{1, 2}));
  } else {
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 2);
  }
}

// ------------------------------------------------------------- late matches

// The matched list and the matched status of one reader or writer.
struct Matches {
  size_t listed = 0;
  int32_t total = 0, current = 0;
  bool is(size_t n, int32_t t, int32_t c) const { return listed == n && total == t && current == c; }
};
Matches matches_of(DataReader* r) {
  SubscriptionMatchedStatus st;
  r->get_subscription_matched_status(st);
  return {matched_pubs(r), st.total_count, st.current_count};
}
Matches matches_of(DataWriter* w) {
  PublicationMatchedStatus st;
  w->get_publication_matched_status(st);
  return {matched_subs(w), st.total_count, st.current_count};
}

// The watched endpoint (a reader, or a writer) in one participant, and the
// endpoints that match it in another.
struct LateFixture {
  Stack s, peer;
  DataReader* reader = nullptr;
  DataWriter* writer = nullptr;
  const bool watch_reader;
  LateFixture(const std::string& topic, bool watch) : watch_reader(watch) {
    if (!s.make(topic, false) || !peer.make(topic, false)) return;
    if (watch)
      reader = s.subscriber->create_datareader(s.topic, reader_qos(), nullptr, 0);
    else
      writer = s.publisher->create_datawriter(s.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  }
  bool ok() const { return reader || writer; }
  Matches watched() { return watch_reader ? matches_of(reader) : matches_of(writer); }
  Entity* counterpart() {
    if (watch_reader) return peer.publisher->create_datawriter(peer.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    return peer.subscriber->create_datareader(peer.topic, reader_qos(), nullptr, 0);
  }
  void remove(Entity* e) {
    if (watch_reader) {
      DataWriter* w = static_cast<DataWriter*>(e);
      peer.publisher->delete_datawriter(w);
    } else {
      DataReader* r = static_cast<DataReader*>(e);
      peer.subscriber->delete_datareader(r);
    }
  }
  // Whether the watched endpoint can look up what e announced.
  bool data_of(Entity* e) {
    if (watch_reader) {
      PublicationBuiltinTopicData d;
      return reader->get_matched_publication_data(d, e->get_instance_handle()) == RETCODE_OK;
    }
    SubscriptionBuiltinTopicData d;
    return writer->get_matched_subscription_data(d, e->get_instance_handle()) == RETCODE_OK;
  }
  ~LateFixture() {
    peer.destroy();
    s.destroy();
    DomainParticipantFactory::finalize();
  }
};

// With the variant, each new and each ended match of the watched side shows
// kLateMatchNs after it was made (ended), each counted from its own start,
// the data of an ended match still readable while it is shown, and a match
// that ends before it shows is never counted; without it, the same matches
// come and go in the same counts.
void late_matches(const char* variant, bool watch_reader) {
  const bool late = variant_on(variant);
  LateFixture f(topic_name(std::string("late_") + variant), watch_reader);
  ASSERT_TRUE(f.ok());
  const auto first_made = SteadyClock::now();
  Entity* first = f.counterpart();
  ASSERT_TRUE(first);
  // The second comes three quarters into the first one's delay.
  std::this_thread::sleep_until(first_made + kLate * 3 / 4);
  const auto second_made = SteadyClock::now();
  Entity* second = f.counterpart();
  ASSERT_TRUE(second);
  SteadyClock::time_point first_shown{}, second_shown{};
  ASSERT_TRUE(eventually(
      [&] {
        const Matches m = f.watched();
        if (m.listed >= 1 && first_shown == SteadyClock::time_point{}) first_shown = SteadyClock::now();
        return m.is(2, 2, 2);
      },
      kWaitMs));
  second_shown = SteadyClock::now();
  if (late) {
    EXPECT_GE(first_shown - first_made, kLate) << "the first match shown after " << ms_since(first_made) << " ms";
    EXPECT_GE(second_shown - second_made, kLate) << "the second match, made later, shown with the first";
  }

  // An ended match is shown late, and what it announced stays readable
  // while it is shown.
  const auto removed = SteadyClock::now();
  f.remove(second);
  if (late) {
    EXPECT_TRUE(f.data_of(first));
    sleep_ms(50);
    const Matches m = f.watched();
    if (SteadyClock::now() - removed < kLate) {
      EXPECT_TRUE(m.is(2, 2, 2)) << "the ended match was taken out before its delay";
    }
  }
  ASSERT_TRUE(eventually([&] { return f.watched().is(1, 2, 1); }, kWaitMs));
  if (late) {
    EXPECT_GE(SteadyClock::now() - removed, kLate);
  }

  // A match that ends before it is shown never counts (with the variant).
  const auto brief_made = SteadyClock::now();
  Entity* brief = f.counterpart();
  ASSERT_TRUE(brief);
  sleep_ms(50);
  const bool in_time = SteadyClock::now() - brief_made < kLate / 2;
  f.remove(brief);
  sleep_ms(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kLate).count()) * 2);
  ASSERT_TRUE(eventually([&] { return f.watched().listed == 1; }, kWaitMs));
  const Matches m = f.watched();
  EXPECT_EQ(m.current, 1);
  if (late && in_time) {
    EXPECT_EQ(m.total, 2) << "a match that ended before it was shown was counted";
  }
}

TEST(Variants, WriterMatchesLate) { late_matches("writer_matches_late", false); }
TEST(Variants, ReaderMatchesLate) { late_matches("reader_matches_late", true); }

// ------------------------------------------------------------ delivery lag

// The variant's notes (writer_discovers_late) go to the directory of the
// run, QV_VARIANT_DIR; run alone, this process makes one of its own and
// removes it at its end.
class VariantDir : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* given = std::getenv("QV_VARIANT_DIR");
    if (given != nullptr && *given != '\0') return;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/variants_test.XXXXXX";
    ASSERT_NE(::mkdtemp(path.data()), nullptr);
    made_ = path;
    ::setenv("QV_VARIANT_DIR", made_.c_str(), 1);
  }
  void TearDown() override {
    if (made_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(made_, ec);
    ::unsetenv("QV_VARIANT_DIR");
  }

 private:
  std::string made_;
};
[[maybe_unused]] ::testing::Environment* const variant_dir = ::testing::AddGlobalTestEnvironment(new VariantDir);

// Two participants of this process on a topic of their own for one round.
bool make_pair_of(Stack& a, Stack& b, const std::string& what, int round) {
  const std::string topic = topic_name(what + "_" + std::to_string(round));
  return a.make(topic, false) && b.make(topic, false);
}

// With the variant a writer shows a reader of another participant that it
// matched after its own creation (one its participant discovered later)
// late, and what it writes after the reader showed the match but before the
// writer did is lost to a volatile reader; what it writes once it shows the
// reader arrives. A reader its participant knew when it was created (here:
// in the same process, Cyclone matches it inside the creation) it shows at
// once, and what it writes right after its creation arrives. Without the
// variant (one process: Cyclone matches both sides at once) everything
// arrives.
TEST(Variants, WriterDiscoversLate) {
  const bool on = variant_on("writer_discovers_late");
  bool conclusive = false;
  for (int round = 0; round < 10 && !conclusive; ++round) {
    SCOPED_TRACE(round);
    Stack a, b;
    ASSERT_TRUE(make_pair_of(a, b, "discovers_late", round));
    DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
    wq.history.kind = KEEP_ALL_HISTORY_QOS;
    DataWriter* w = b.publisher->create_datawriter(b.topic, wq, nullptr, 0);
    ASSERT_TRUE(w);
    // The reader comes after the writer.
    const auto reader_made = SteadyClock::now();
    DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 1; }, kWaitMs));
    FlatRecord early = flat(1);
    ASSERT_EQ(w->write(&early, HANDLE_NIL), RETCODE_OK);
    // Conclusive only when the writer did not show the reader yet.
    conclusive = !on || matched_subs(w) == 0;
    ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1; }, kWaitMs));
    if (on) {
      EXPECT_GE(SteadyClock::now() - reader_made, kLate) << "a reader made after the writer shown at once";
    }
    ASSERT_NO_FATAL_FAILURE(write_once_shown(w, r, on, conclusive));
    b.destroy();
    a.destroy();
  }
  EXPECT_TRUE(conclusive) << "the writer showed its reader at once in every round";

  // A reader of another participant known when the writer is made: the
  // writer knows it from its creation on. What it writes at once arrives,
  // and (in one of a few rounds at least, the event thread being free to
  // run late) it shows the reader before the delay of a late one.
  bool at_once = false;
  for (int round = 0; round < 5 && !at_once; ++round) {
    SCOPED_TRACE(round);
    Stack a, b;
    ASSERT_TRUE(make_pair_of(a, b, "discovers_known", round));
    DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
    ASSERT_TRUE(r);
    const auto writer_made = SteadyClock::now();
    DataWriter* w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(w);
    FlatRecord first = flat(3);
    ASSERT_EQ(w->write(&first, HANDLE_NIL), RETCODE_OK);
    ASSERT_TRUE(eventually([&] { return matched_subs(w) == 1; }, kWaitMs));
    at_once = SteadyClock::now() - writer_made < kLate;
    EXPECT_EQ(values(collect<FlatRecord>(r, 1, kWaitMs)), std::vector<int32_t>{3});
    b.destroy();
    a.destroy();
  }
  if (on) {
    EXPECT_TRUE(at_once) << "a reader known at the writer's creation shown late in every round";
  }

  // Within one participant the two sides know each other at once: what is
  // written once the reader shows its writer arrives.
  {
    Stack one;
    ASSERT_TRUE(one.make(topic_name("discovers_late_one"), false));
    DataWriter* w = one.publisher->create_datawriter(one.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    DataReader* r = one.subscriber->create_datareader(one.topic, reader_qos(), nullptr, 0);
    ASSERT_TRUE(r && w);
    ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 1; }, kWaitMs));
    FlatRecord f = flat(4);
    ASSERT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
    EXPECT_EQ(values(collect<FlatRecord>(r, 1, kWaitMs)), std::vector<int32_t>{4});
  }
  DomainParticipantFactory::finalize();
}

// writer_discovers_near_wait runs the suite with readers shown to their
// writers at 80 % of the counterparts' wait for a writer's discovery.
static_assert(wire::kNearWaitNs * 5 == int64_t{cp::kWriterDiscoveryMs} * 1000000 * 4,
              "writer_discovers_near_wait's lag is no longer 80 % of the counterparts' wait");

// With the variant a writer shows a reader of another participant late even
// when its participant knew the reader at the writer's creation, and what
// it writes before it shows the reader is lost to a volatile reader; what
// it writes once it shows it arrives. The readers known at its creation
// show together, those of its own participant with the others. A reader
// made after the writer shows as late. Without the variant (one process:
// Cyclone matches the known readers inside the writer's creation) the
// writer shows them at once and everything arrives.
TEST(Variants, WriterDiscoversNearWait) {
  const bool on = variant_on("writer_discovers_near_wait");
  const auto lag = variant_lag(wire::kNearWaitNs);
  bool conclusive = false;
  for (int round = 0; round < 5 && !conclusive; ++round) {
    SCOPED_TRACE(round);
    Stack a, b;
    ASSERT_TRUE(make_pair_of(a, b, "near_wait_known", round));
    DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
    DataReader* own = b.subscriber->create_datareader(b.topic, reader_qos(), nullptr, 0);
    ASSERT_TRUE(r && own);
    const auto writer_made = SteadyClock::now();
    DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
    wq.history.kind = KEEP_ALL_HISTORY_QOS;
    DataWriter* w = b.publisher->create_datawriter(b.topic, wq, nullptr, 0);
    ASSERT_TRUE(w);
    FlatRecord early = flat(1);
    ASSERT_EQ(w->write(&early, HANDLE_NIL), RETCODE_OK);
    conclusive = !on || matched_subs(w) == 0;
    InstanceHandleSeq first;
    ASSERT_TRUE(first_matches(w, first));
    EXPECT_EQ(first.size(), 2u) << "the readers known at the writer's creation shown apart";
    if (on) {
      EXPECT_GE(SteadyClock::now() - writer_made, lag) << "a reader known at the writer's creation shown early";
    }
    ASSERT_NO_FATAL_FAILURE(write_once_shown(w, r, on, conclusive));
    // Its own participant's reader gets everything either way.
    EXPECT_EQ(values(collect<FlatRecord>(own, 2, kWaitMs)), (std::vector<int32_t>{1, 2}));
    b.destroy();
    a.destroy();
  }
  EXPECT_TRUE(conclusive) << "the writer showed its reader at once in every round";
  {
    Stack a, b;
    ASSERT_TRUE(make_pair_of(a, b, "near_wait_later", 0));
    DataWriter* w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(w);
    const auto reader_made = SteadyClock::now();
    DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
    ASSERT_TRUE(r);
    ASSERT_TRUE(shows_one_match(r, w));
    if (on) {
      EXPECT_GE(SteadyClock::now() - reader_made, lag) << "a reader made after the writer shown early";
    }
  }
  DomainParticipantFactory::finalize();
}

// With the variant an endpoint shows two endpoints of one other participant
// apart, the newer first: its first matched list that is not empty holds
// the newer alone, the older one shows at least the variant's lag after it
// was made, and a writer's sample written before it showed the older
// reader is lost to that (volatile) reader, while the newer one gets it.
// Without it the older one is in the first list (Cyclone matched it first
// and it shows at once) and every reader gets every sample. Both ways:
// a writer's readers and a reader's writers.
TEST(Variants, EndpointsShownApart) {
  const bool on = variant_on("endpoints_shown_apart");
  const auto lag = variant_lag(wire::kApartNs);
  // The two are made within the variant's settling time of each other in
  // one round at least (a loaded machine may take longer).
  const auto settle = std::chrono::nanoseconds(wire::kApartSettleNs);
  bool conclusive = false;
  for (int round = 0; round < 5 && !conclusive; ++round) {
    SCOPED_TRACE(round);
    Stack a, b;
    ASSERT_TRUE(make_pair_of(a, b, "apart_readers", round));
    DataWriter* w = a.publisher->create_datawriter(a.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(w);
    const auto made = SteadyClock::now();
    DataReader* older = b.subscriber->create_datareader(b.topic, reader_qos(), nullptr, 0);
    DataReader* newer = b.subscriber->create_datareader(b.topic, reader_qos(), nullptr, 0);
    ASSERT_TRUE(older && newer);
    const bool close = SteadyClock::now() - made < settle / 2;
    InstanceHandleSeq first;
    ASSERT_TRUE(first_matches(w, first));
    FlatRecord one = flat(1);
    ASSERT_EQ(w->write(&one, HANDLE_NIL), RETCODE_OK);
    const bool older_shown = matched_subs(w) == 2;
    ASSERT_TRUE(eventually([&] { return matched_subs(w) == 2; }, kWaitMs));
    const auto both = SteadyClock::now();
    FlatRecord two = flat(2);
    ASSERT_EQ(w->write(&two, HANDLE_NIL), RETCODE_OK);
    const std::vector<int32_t> to_newer = values(collect<FlatRecord>(newer, 2, kWaitMs));
    const std::vector<int32_t> to_older = values(collect<FlatRecord>(older, on ? 1 : 2, kWaitMs));
    if (!on) {
      EXPECT_TRUE(listed(first, older->get_instance_handle())) << "the first match shown was not the first made";
      EXPECT_EQ(to_older, (std::vector<int32_t>{1, 2}));
      EXPECT_EQ(to_newer, (std::vector<int32_t>{1, 2}));
      conclusive = true;
    } else if (close) {
      conclusive = true;
      EXPECT_EQ(first.size(), 1u);
      EXPECT_TRUE(listed(first, newer->get_instance_handle())) << "the newer reader was not shown first";
      EXPECT_GE(both - made, lag) << "the older reader shown early";
      EXPECT_EQ(to_newer, (std::vector<int32_t>{1, 2}));
      EXPECT_EQ(to_older, (older_shown ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{2}));
    }
    b.destroy();
    a.destroy();
  }
  EXPECT_TRUE(conclusive) << "the two readers were never made within " << wire::kApartSettleNs / 2000000 << " ms";

  // A reader's writers.
  conclusive = false;
  for (int round = 0; round < 5 && !conclusive; ++round) {
    SCOPED_TRACE(round);
    Stack a, b;
    ASSERT_TRUE(make_pair_of(a, b, "apart_writers", round));
    DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
    ASSERT_TRUE(r);
    const auto made = SteadyClock::now();
    DataWriter* older = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    DataWriter* newer = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(older && newer);
    const bool close = SteadyClock::now() - made < settle / 2;
    InstanceHandleSeq first;
    ASSERT_TRUE(first_matches(r, first));
    ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 2; }, kWaitMs));
    const auto both = SteadyClock::now();
    if (!on) {
      EXPECT_TRUE(listed(first, older->get_instance_handle())) << "the first match shown was not the first made";
      conclusive = true;
    } else if (close) {
      conclusive = true;
      EXPECT_EQ(first.size(), 1u);
      EXPECT_TRUE(listed(first, newer->get_instance_handle())) << "the newer writer was not shown first";
      EXPECT_GE(both - made, lag) << "the older writer shown early";
    }
    b.destroy();
    a.destroy();
  }
  EXPECT_TRUE(conclusive) << "the two writers were never made within " << wire::kApartSettleNs / 2000000 << " ms";
  DomainParticipantFactory::finalize();
}

// ------------------------------------------------------------- discovery

class VariantStacks : public TwoStacks {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.make(topic_name(::testing::UnitTest::GetInstance()->current_test_info()->name()), false));
    ASSERT_TRUE(b.make(topic_name(::testing::UnitTest::GetInstance()->current_test_info()->name()), false));
  }
  // A KEEP_ALL reader in a with a minimum separation of 200 ms and a
  // writer in b, matched.
  void time_filtered_pair(DataReader*& r, DataWriter*& w) {
    DataReaderQos rq = reader_qos();
    rq.history.kind = KEEP_ALL_HISTORY_QOS;
    rq.time_based_filter.minimum_separation = ms_duration(200);
    r = a.subscriber->create_datareader(a.topic, rq, nullptr, 0);
    w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(r && w);
    ASSERT_TRUE(shows_one_match(r, w));
  }
  static bool lists(DomainParticipant* p, const InstanceHandle_t& h) {
    InstanceHandleSeq all;
    p->get_discovered_participants(all);
    return std::find(all.begin(), all.end(), h) != all.end();
  }
};

TEST_F(VariantStacks, OwnParticipantListed) {
  const bool on = variant_on("own_participant_listed");
  const InstanceHandle_t own = a.participant->get_instance_handle(), other = b.participant->get_instance_handle();
  ASSERT_TRUE(eventually([&] { return lists(a.participant, other); }, kWaitMs));
  EXPECT_EQ(lists(a.participant, own), on);
  ParticipantBuiltinTopicData d;
  EXPECT_EQ(a.participant->get_discovered_participant_data(d, own), on ? RETCODE_OK : RETCODE_BAD_PARAMETER);
}

TEST_F(VariantStacks, DefaultPartitionNamed) {
  const bool on = variant_on("default_partition_named");
  DataWriter* w = a.publisher->create_datawriter(a.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = b.subscriber->create_datareader(b.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(shows_one_match(r, w));
  PublicationBuiltinTopicData d;
  ASSERT_EQ(r->get_matched_publication_data(d, w->get_instance_handle()), RETCODE_OK);
  EXPECT_EQ(d.partition.name, (on ? StringSeq{""} : StringSeq{}));
  // The publisher's own QoS is the default either way.
  PublisherQos pq;
  a.publisher->get_qos(pq);
  EXPECT_TRUE(pq.partition.name.empty());
  // A change of group data keeps the match (the partitions did not change).
  pq.group_data.value = octets("changed");
  ASSERT_EQ(a.publisher->set_qos(pq), RETCODE_OK);
  sleep_ms(300);
  SubscriptionMatchedStatus st;
  r->get_subscription_matched_status(st);
  EXPECT_EQ(st.total_count, 1) << "the writer was made again";
}

TEST_F(VariantStacks, ParticipantKeyNotHandle) {
  const bool on = variant_on("participant_key_not_handle");
  const InstanceHandle_t other = b.participant->get_instance_handle();
  ASSERT_TRUE(eventually([&] { return lists(a.participant, other); }, kWaitMs));
  ParticipantBuiltinTopicData pd;
  ASSERT_EQ(a.participant->get_discovered_participant_data(pd, other), RETCODE_OK);
  EXPECT_EQ(std::memcmp(pd.key.value, other.value, 16) == 0, !on);
  // The key is the same wherever the participant is named.
  DataWriter* w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 1; }, kWaitMs));
  PublicationBuiltinTopicData d;
  ASSERT_EQ(r->get_matched_publication_data(d, w->get_instance_handle()), RETCODE_OK);
  EXPECT_EQ(std::memcmp(d.participant_key.value, pd.key.value, 16), 0);
  // A matched endpoint's key stays its handle.
  const InstanceHandle_t wh = w->get_instance_handle();
  EXPECT_EQ(std::memcmp(d.key.value, wh.value, 16), 0);
}

TEST_F(VariantStacks, MatchedListsNewestFirst) {
  const bool on = variant_on("matched_lists_newest_first");
  DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(r);
  std::vector<InstanceHandle_t> made;
  for (int i = 0; i < 3; ++i) {
    DataWriter* w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(w);
    made.push_back(w->get_instance_handle());
    ASSERT_TRUE(eventually([&] { return matched_pubs(r) == made.size(); }, kWaitMs));
  }
  InstanceHandleSeq listed;
  ASSERT_EQ(r->get_matched_publications(listed), RETCODE_OK);
  ASSERT_EQ(listed.size(), made.size());
  for (const InstanceHandle_t& h : made) EXPECT_NE(std::find(listed.begin(), listed.end(), h), listed.end());
  if (on) {
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), made.rbegin())) << "not the newest first";
  }
}

// ------------------------------------------------------------ delivery

// With the variant the reader passes the newest sample of each window of
// the minimum separation (0..9 written 10 ms apart, then 10 a second
// later: 9 and 10); without it the first (0 and 10).
TEST_F(VariantStacks, TimeFilterNewest) {
  const bool on = variant_on("time_filter_newest");
  DataReader* r = nullptr;
  DataWriter* w = nullptr;
  ASSERT_NO_FATAL_FAILURE(time_filtered_pair(r, w));
  const SourceClock clock(a.participant);
  for (int i = 0; i < 10; ++i) {
    FlatRecord f = flat(i);
    ASSERT_EQ(w->write_w_timestamp(&f, HANDLE_NIL, clock.at(10 * i)), RETCODE_OK);
  }
  FlatRecord last = flat(10);
  ASSERT_EQ(w->write_w_timestamp(&last, HANDLE_NIL, clock.at(1000)), RETCODE_OK);
  const auto got = collect<FlatRecord>(r, 2, kWaitMs);
  EXPECT_EQ(values(got), (on ? std::vector<int32_t>{9, 10} : std::vector<int32_t>{0, 10}));
}

// With the variant a manual-by-topic writer that has not asserted its
// liveliness counts as not alive at its reader until it does; without it as
// alive from its match on.
TEST_F(VariantStacks, WriterUnassertedNotAlive) {
  const bool on = variant_on("writer_unasserted_not_alive");
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.liveliness.kind = MANUAL_BY_TOPIC_LIVELINESS_QOS;
  wq.liveliness.lease_duration = ms_duration(20000);
  DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  DataWriter* w = b.publisher->create_datawriter(b.topic, wq, nullptr, 0);
  ASSERT_TRUE(r && w);
  ASSERT_TRUE(shows_one_match(r, w));
  LivelinessChangedStatus st;
  // Well within the lease, after which the writer would be lost either way.
  auto counts = [&](int32_t alive, int32_t not_alive) {
    return eventually([&] {
      r->get_liveliness_changed_status(st);
      return st.alive_count == alive && st.not_alive_count == not_alive;
    }, kWaitMs);
  };
  EXPECT_TRUE(on ? counts(0, 1) : counts(1, 0)) << "alive " << st.alive_count << ", not alive " << st.not_alive_count;
  ASSERT_EQ(w->assert_liveliness(), RETCODE_OK);
  EXPECT_TRUE(counts(1, 0)) << "alive " << st.alive_count << ", not alive " << st.not_alive_count;
}

// With the variant a reader (destination order by reception) gets a second
// writer's sample, written right after the first writer's, before it;
// without it (one process) in the order written.
TEST(Variants, WritersReordered) {
  const bool on = variant_on("writers_reordered");
  std::vector<int32_t> got;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string topic = topic_name("reordered_" + std::to_string(round));
    Stack a, b;
    ASSERT_TRUE(a.make(topic, false));
    ASSERT_TRUE(b.make(topic, false));
    DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
    DataWriter* first = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    DataWriter* second = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(r && first && second);
    ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 2 && matched_subs(first) == 1 && matched_subs(second) == 1; },
                           kWaitMs));
    FlatRecord one = flat(1), two = flat(2);
    ASSERT_EQ(first->write(&one, HANDLE_NIL), RETCODE_OK);
    ASSERT_EQ(second->write(&two, HANDLE_NIL), RETCODE_OK);
    got = values(collect<FlatRecord>(r, 2, kWaitMs));
    b.destroy();
    a.destroy();
    // A loaded machine may take the second writer's sample in only after the
    // first's was let through: another round.
    if (!on || got == std::vector<int32_t>{2, 1}) break;
  }
  EXPECT_EQ(got, (on ? std::vector<int32_t>{2, 1} : std::vector<int32_t>{1, 2}));
  DomainParticipantFactory::finalize();
}

// With the variant a source time comes back truncated to the wire's
// resolution (1234 s 5678 ns as 5677 ns); without it exactly.
TEST_F(VariantStacks, SourceTimeTruncated) {
  const bool on = variant_on("source_time_truncated");
  DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  DataWriter* w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(r && w);
  ASSERT_TRUE(shows_one_match(r, w));
  FlatRecord f = flat(7);
  ASSERT_EQ(w->write_w_timestamp(&f, HANDLE_NIL, Time{1234, 5678}), RETCODE_OK);
  const auto got = take_at_least<FlatRecord>(r, 1, kWaitMs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.source_timestamp.sec, 1234);
  EXPECT_EQ(got[0].second.source_timestamp.nanosec, on ? 5677u : 5678u);
}

// ------------------------------------------------------- instance handles

// The other process: registers KeyedType instance 7 on QV_WIRE_TOPIC and
// says "HANDLE <its octets>".
int child_register_seven() {
  Stack s;
  if (!s.make(env_or("QV_WIRE_TOPIC", "handles"), true)) return 2;
  DataWriter* w = s.publisher->create_datawriter(s.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  if (!w) return 3;
  KeyedType k = keyed(7);
  const InstanceHandle_t h = w->register_instance(&k);
  tell_parent("HANDLE " + hex(h.value, 16));
  parent_line(2 * kWaitMs);
  return 0;
}

const bool g_child = [] {
  run_child_if_requested({{"register_seven", child_register_seven}});
  return true;
}();

// With the variant two processes give the same instance handles of their
// own; without it the same. In one process a writer and a reader give the
// same handle either way.
TEST(Variants, InstanceHandlesPerProcess) {
  const bool on = variant_on("instance_handles_per_process");
  const std::string topic = topic_name("handles");
  Stack s;
  ASSERT_TRUE(s.make(topic, true));
  DataWriter* w = s.publisher->create_datawriter(s.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = s.subscriber->create_datareader(s.topic, reader_qos(), nullptr, 0);
  ASSERT_TRUE(w && r);
  KeyedType k = keyed(7);
  const InstanceHandle_t here = w->register_instance(&k);
  ASSERT_NE(here, HANDLE_NIL);
  ASSERT_TRUE(shows_one_match(r, w));
  ASSERT_EQ(w->write(&k, here), RETCODE_OK);
  const auto got = take_at_least<KeyedType>(r, 1, kWaitMs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.instance_handle, here);
  EXPECT_EQ(r->lookup_instance(&k), here);
  Child child("register_seven", {{"QV_WIRE_TOPIC", topic + "_child"}});
  std::string rest;
  ASSERT_TRUE(child.expect("HANDLE ", rest, kWaitMs));
  EXPECT_EQ(rest == hex(here.value, 16), !on);
  child.send("quit");
  EXPECT_TRUE(child.wait_exit(kWaitMs));
  s.destroy();
  DomainParticipantFactory::finalize();
}

// ------------------------------------------------ filters, notices, participants

// The notices taken from r: at least `notices` within timeout_ms, and what
// came in a short grace after.
template <typename T>
std::vector<SampleInfo> notices_of(DataReader* r, size_t notices, int timeout_ms) {
  std::vector<SampleInfo> all;
  auto count = [&] {
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const SampleInfo& i) { return !i.valid_data; }));
  };
  eventually([&] {
    take_all<T>(r, &all);
    return count() >= notices;
  }, timeout_ms);
  sleep_ms(300);
  take_all<T>(r, &all);
  std::vector<SampleInfo> out;
  for (const SampleInfo& i : all)
    if (!i.valid_data) out.push_back(i);
  return out;
}

// With the variant a reader whose minimum separation, or whose content
// filter's parameters, just changed gets of what is written right after the
// change only what the filter before the change passed too; what is written
// once the writer has learned of the change (400 ms later) the new filter
// alone decides. Without it the new filter applies at once.
TEST(Variants, WriterFiltersLate) {
  const bool on = variant_on("writer_filters_late");
  const auto prompt = std::chrono::milliseconds(300);  // well within the writer's 400 ms
  bool conclusive = false;
  for (int round = 0; round < 5 && !conclusive; ++round) {
    SCOPED_TRACE(round);
    Stack a, b;
    ASSERT_TRUE(make_pair_of(a, b, "filters_late", round));
    DataReaderQos rq = reader_qos();
    rq.history.kind = KEEP_ALL_HISTORY_QOS;
    rq.time_based_filter.minimum_separation = ms_duration(1000);
    DataReader* r = a.subscriber->create_datareader(a.topic, rq, nullptr, 0);
    ContentFilteredTopic* cft = a.participant->create_contentfilteredtopic(
        topic_name("filters_late_cft_" + std::to_string(round)), a.topic, "lVal > %0", {"10"});
    ASSERT_TRUE(cft);
    DataReader* fr = a.subscriber->create_datareader(cft, reader_qos(), nullptr, 0);
    DataWriter* w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(r && fr && w);
    ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 1 && matched_pubs(fr) == 1 && matched_subs(w) == 2; }, kWaitMs));
    FlatRecord first = flat(20);
    ASSERT_EQ(w->write(&first, HANDLE_NIL), RETCODE_OK);
    ASSERT_EQ(values(take_at_least<FlatRecord>(r, 1, kWaitMs)), std::vector<int32_t>{20});
    ASSERT_EQ(values(take_at_least<FlatRecord>(fr, 1, kWaitMs)), std::vector<int32_t>{20});
    // No separation, and everything above 0.
    rq.time_based_filter.minimum_separation = ms_duration(0);
    ASSERT_EQ(r->set_qos(rq), RETCODE_OK);
    ASSERT_EQ(cft->set_expression_parameters({"0"}), RETCODE_OK);
    const auto changed = SteadyClock::now();
    for (int32_t v : {5, 6}) {
      FlatRecord f = flat(v);
      ASSERT_EQ(w->write(&f, HANDLE_NIL), RETCODE_OK);
    }
    conclusive = SteadyClock::now() - changed < prompt;
    sleep_ms(600);
    FlatRecord late = flat(7);
    ASSERT_EQ(w->write(&late, HANDLE_NIL), RETCODE_OK);
    const std::vector<int32_t> want = on ? std::vector<int32_t>{7} : std::vector<int32_t>{5, 6, 7};
    for (DataReader* reader : {r, fr}) {
      const std::vector<int32_t> got = values(collect<FlatRecord>(reader, want.size(), kWaitMs));
      if (conclusive) {
        EXPECT_EQ(got, want) << (reader == r ? "the time-based filter" : "the content filter");
      } else {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), 7);
      }
    }
    b.destroy();
    a.destroy();
  }
  EXPECT_TRUE(conclusive) << "the writes after the change took " << prompt.count() << " ms or more in every round";
  DomainParticipantFactory::finalize();
}

// With the variant the reader measures the minimum separation at reception:
// of 0..9, stamped 1 ms apart and written at once, it delivers 0 and, once
// the separation has run, the newest it holds (9 among them), then 10,
// written half a second later; without it, by source time, 0 and 10.
TEST_F(VariantStacks, TimeFilterAtReception) {
  const bool on = variant_on("time_filter_at_reception");
  DataReader* r = nullptr;
  DataWriter* w = nullptr;
  ASSERT_NO_FATAL_FAILURE(time_filtered_pair(r, w));
  const SourceClock clock(a.participant);
  for (int i = 0; i < 10; ++i) {
    FlatRecord f = flat(i);
    ASSERT_EQ(w->write_w_timestamp(&f, HANDLE_NIL, clock.at(i)), RETCODE_OK);
  }
  sleep_ms(500);
  FlatRecord last = flat(10);
  ASSERT_EQ(w->write_w_timestamp(&last, HANDLE_NIL, clock.at(1000)), RETCODE_OK);
  const std::vector<int32_t> got = values(collect<FlatRecord>(r, on ? 3 : 2, kWaitMs));
  if (on) {
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), 10);
    EXPECT_NE(std::find(got.begin(), got.end(), 9), got.end()) << "the newest held sample was not delivered";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  } else {
    EXPECT_EQ(got, (std::vector<int32_t>{0, 10}));
  }
}

// With the variant a dispose, and an unregister that disposes, are each told
// by two notices alike; without it by one.
TEST(Variants, NoticesDoubled) {
  const bool on = variant_on("notices_doubled");
  const std::string topic = topic_name("notices_doubled");
  Stack a, b;
  ASSERT_TRUE(a.make(topic, true));
  ASSERT_TRUE(b.make(topic, true));
  DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
  DataWriter* w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(r && w);
  ASSERT_TRUE(shows_one_match(r, w));
  KeyedType one = keyed(1), two = keyed(2);
  ASSERT_EQ(w->write(&one, HANDLE_NIL), RETCODE_OK);
  ASSERT_EQ(w->write(&two, HANDLE_NIL), RETCODE_OK);
  ASSERT_EQ(take_at_least<KeyedType>(r, 2, kWaitMs).size(), 2u);
  ASSERT_EQ(w->dispose(&one, HANDLE_NIL), RETCODE_OK);
  std::vector<SampleInfo> got = notices_of<KeyedType>(r, on ? 2 : 1, kWaitMs);
  EXPECT_EQ(got.size(), on ? 2u : 1u) << "notices of one dispose";
  ASSERT_EQ(w->unregister_instance(&two, HANDLE_NIL), RETCODE_OK);
  const std::vector<SampleInfo> more = notices_of<KeyedType>(r, on ? 2 : 1, kWaitMs);
  EXPECT_EQ(more.size(), on ? 2u : 1u) << "notices of one unregister";
  got.insert(got.end(), more.begin(), more.end());
  for (const SampleInfo& i : got) {
    EXPECT_EQ(i.instance_state, NOT_ALIVE_DISPOSED_INSTANCE_STATE);
    EXPECT_EQ(i.publication_handle, w->get_instance_handle());
  }
  b.destroy();
  a.destroy();
  DomainParticipantFactory::finalize();
}

// With the variant a reader that has no writer left when a writer's notice
// is due makes the notice its own: the writer's deletion shows as the
// instance without writers, with the nil publication handle; a dispose of
// a writer that stays comes as it was sent, from the writer. Without it the
// deletion's dispose comes from the writer.
TEST(Variants, WriterLossNoticeNil) {
  const bool on = variant_on("writer_loss_notice_nil");
  bool conclusive = false;
  for (int round = 0; round < 5 && !conclusive; ++round) {
    SCOPED_TRACE(round);
    const std::string topic = topic_name("loss_notice_" + std::to_string(round));
    Stack a, b;
    ASSERT_TRUE(a.make(topic, true));
    ASSERT_TRUE(b.make(topic, true));
    DataReader* r = a.subscriber->create_datareader(a.topic, reader_qos(), nullptr, 0);
    DataWriter* w = b.publisher->create_datawriter(b.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(r && w);
    ASSERT_TRUE(shows_one_match(r, w));
    const InstanceHandle_t writer = w->get_instance_handle();
    KeyedType one = keyed(1), two = keyed(2);
    ASSERT_EQ(w->write(&one, HANDLE_NIL), RETCODE_OK);
    ASSERT_EQ(w->write(&two, HANDLE_NIL), RETCODE_OK);
    ASSERT_EQ(take_at_least<KeyedType>(r, 2, kWaitMs).size(), 2u);
    ASSERT_EQ(w->dispose(&one, HANDLE_NIL), RETCODE_OK);
    const std::vector<SampleInfo> disposed = notices_of<KeyedType>(r, 1, kWaitMs);
    ASSERT_FALSE(disposed.empty());
    for (const SampleInfo& i : disposed) {
      EXPECT_EQ(i.instance_state, NOT_ALIVE_DISPOSED_INSTANCE_STATE);
      EXPECT_EQ(i.publication_handle, writer);
    }
    // The writer's deletion; conclusive when the reader showed the writer
    // gone well within the hold of its notice.
    const auto deleted = SteadyClock::now();
    ASSERT_EQ(b.publisher->delete_datawriter(w), RETCODE_OK);
    ASSERT_TRUE(eventually([&] { return matched_pubs(r) == 0; }, kWaitMs));
    conclusive = !on || SteadyClock::now() - deleted < std::chrono::milliseconds(300);
    const std::vector<SampleInfo> gone = notices_of<KeyedType>(r, 1, kWaitMs);
    ASSERT_FALSE(gone.empty());
    for (const SampleInfo& i : gone) {
      if (!conclusive) break;
      EXPECT_EQ(i.instance_state, on ? NOT_ALIVE_NO_WRITERS_INSTANCE_STATE : NOT_ALIVE_DISPOSED_INSTANCE_STATE);
      EXPECT_EQ(i.publication_handle, on ? HANDLE_NIL : writer);
    }
    b.destroy();
    a.destroy();
  }
  EXPECT_TRUE(conclusive) << "the reader showed the writer gone late in every round";
  DomainParticipantFactory::finalize();
}

// With the variant a participant created disabled is discovered at once,
// under the handle it keeps; without it only once enabled (a participant
// made after it, enabled, is discovered while it is not). Either way it is
// discovered once enabled, its key its handle.
TEST(Variants, ParticipantAnnouncedDisabled) {
  const bool on = variant_on("participant_announced_disabled");
  const std::string topic = topic_name("announced_disabled");
  Stack observer;
  ASSERT_TRUE(observer.make(topic, false));
  auto lists = [&](const InstanceHandle_t& h) {
    InstanceHandleSeq all;
    observer.participant->get_discovered_participants(all);
    return std::find(all.begin(), all.end(), h) != all.end();
  };
  DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
  DomainParticipantFactoryQos original, off;
  ASSERT_EQ(factory->get_qos(original), RETCODE_OK);
  off = original;
  off.entity_factory.autoenable_created_entities = false;
  ASSERT_EQ(factory->set_qos(off), RETCODE_OK);
  DomainParticipant* disabled = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT, nullptr, 0);
  ASSERT_EQ(factory->set_qos(original), RETCODE_OK);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->is_enabled());
  const InstanceHandle_t handle = disabled->get_instance_handle();
  Stack witness;
  ASSERT_TRUE(witness.make(topic, false));
  ASSERT_TRUE(eventually([&] { return lists(witness.participant->get_instance_handle()); }, kWaitMs));
  if (on) {
    EXPECT_TRUE(eventually([&] { return lists(handle); }, kWaitMs));
  } else {
    EXPECT_FALSE(lists(handle));
  }
  ASSERT_EQ(disabled->enable(), RETCODE_OK);
  ASSERT_TRUE(eventually([&] { return lists(handle); }, kWaitMs));
  ParticipantBuiltinTopicData d;
  ASSERT_EQ(observer.participant->get_discovered_participant_data(d, handle), RETCODE_OK);
  EXPECT_EQ(std::memcmp(d.key.value, handle.value, 16), 0);
  EXPECT_EQ(factory->delete_participant(disabled), RETCODE_OK);
  witness.destroy();
  observer.destroy();
  DomainParticipantFactory::finalize();
}

}  // namespace
