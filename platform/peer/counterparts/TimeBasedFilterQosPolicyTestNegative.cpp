// Reading side of the time-based filter tests: reliable keep-all readers with
// a minimum separation, which want at most one sample of an instance per
// separation. Which clock measures it is the library's: of two samples of an
// instance passed, the later was written (by source time) at least the
// separation after the earlier, or, for a filter that measures at reception,
// the reader delivered it at least the separation after the earlier (which
// this side bounds by when it looked: see separated()). Which sample of a
// burst passes is the library's choice too (the first, or the newest once
// the separation has run, or another); what it may not drop is a sample
// written the separation or more after and before every other sample of its
// instance: no sample it passed can stand in for that one. Each burst of the
// positive side passes at least one sample. Samples are judged by what they
// are (lVal, key) and their times, not by the step they came in: each
// phase's verdict is given once what must come has come and a window for the
// rest has passed, and what of it comes later is judged with the next phase.
// Each reader's minimum separation is what it announces: a second
// participant of this side with a writer on the topic (a decoy beside the
// positive writer) finds the reader as the positive writer does, and sees
// it, and in the dynamic test its change.
//
// Basic, 250 ms: 100, 200, 300, 400 written 50 ms apart (at least) pass one
// or more, 250 ms apart by source time; 500, 600, 700 written 300 ms apart
// all pass.
// Dynamic, 1 s, then 0 set on the enabled reader: 10 ... 50, 100 ms apart,
// pass one or more, 1 s apart; after the change 60 ... 100 all pass.
// Keyed, 300 ms: A at 0, 50, 100 ms, B at 150, 200, 250 ms, then A and B at
// about 600 ms, one right after the other. Each instance passes one or more
// of its burst, 300 ms apart, and its last sample (350 ms and more after its
// burst). By source time what passed is then some of A's burst, some of B's,
// A's last, B's last: A..A B..B A B. The order across instances in which
// they come is not fixed ([1, 1, 2, 2] is as right as [1, 2, 1, 2]).
// Every writer is the positive side's default one; every sample comes from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FlatRecord.h"
#include "KeyedType.h"
#include "counterpart.h"
#include "delivery_checks.h"
#include "peer/peer_link.h"
#include "quorvela/quorvela.h"

using namespace QUORVELA;

namespace {

// Source times go on the wire in units of 2^-32 s, which may truncate them.
constexpr int64_t kResolutionNs = 1;
// A filter that measures at reception hands a sample out a little after it
// took it in: within this much of the separation, samples delivered apart
// keep it.
constexpr int64_t kHandOutNs = 10000000;
// Two writes one right after the other, by their source times.
constexpr int64_t kBackToBackNs = 20000000;

DataReaderQos filtering_reader(Duration_t minimum_separation) {
    DataReaderQos qos = cp::reliable_reader();
    qos.time_based_filter.minimum_separation = minimum_separation;
    return qos;
}

// A second participant of this side with a writer on the topic: it finds
// this side's filtering reader as any other participant does, so it sees
// what the reader announces. Its writer writes nothing; the reader matches
// it beside the positive writer, a decoy of other user data.
class Watch {
public:
    static DataWriterQos writer_qos() {
        DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
        qos.user_data.value = cp::octets("watching writer");
        return qos;
    }

    Watch(const std::string& topic_name, const std::string& type) {
        factory_ = DomainParticipantFactory::get_instance();
        participant_ = factory_ == nullptr ? nullptr : factory_->create_participant(0, PARTICIPANT_QOS_DEFAULT, nullptr, 0);
        EXPECT_NE(participant_, nullptr) << "the watching participant";
        if (participant_ == nullptr) return;
        TypeSupport* support = type == "KeyedType" ? static_cast<TypeSupport*>(KeyedTypeTypeSupport::get_instance())
                                                   : static_cast<TypeSupport*>(FlatRecordTypeSupport::get_instance());
        EXPECT_EQ(participant_->registe_type(type, support), RETCODE_OK);
        Topic* topic = participant_->create_topic(topic_name, type, TOPIC_QOS_DEFAULT, nullptr, 0);
        Publisher* publisher = participant_->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
        if (topic != nullptr && publisher != nullptr)
            writer_ = publisher->create_datawriter(topic, writer_qos(), nullptr, 0);
        EXPECT_NE(writer_, nullptr) << "the watching writer on \"" << topic_name << "\"";
    }
    ~Watch() { close(); }
    // Gone before the test releases its hold, as its entities are.
    void close() {
        if (participant_ == nullptr) return;
        EXPECT_EQ(participant_->delete_contained_entities(), RETCODE_OK) << "the watching participant's entities";
        EXPECT_EQ(factory_->delete_participant(participant_), RETCODE_OK) << "the watching participant";
        participant_ = nullptr;
        writer_ = nullptr;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The writer as the filtering reader matches it.
    std::vector<std::pair<InstanceHandle_t, PublicationBuiltinTopicData>> own(const std::string& topic,
                                                                              const std::string& type) const {
        if (writer_ == nullptr) return {};
        return {{writer_->get_instance_handle(), cp::announced_writer(topic, type, writer_qos())}};
    }
    InstanceHandleSeq handles() const {
        if (writer_ == nullptr) return {};
        return {writer_->get_instance_handle()};
    }

    // What `reader` announces, as the watching writer finds it, once its
    // minimum separation is `separation` (bounded, and ended when the
    // positive side has gone); every field of it against `want`. True when
    // all held.
    bool expect_announced(cp::Verdict& v, DataReader* reader, const SubscriptionBuiltinTopicData& want,
                          const std::string& what) const {
        if (!(v.check(writer_ != nullptr && reader != nullptr) << what << ": no watching writer or no reader"))
            return false;
        const InstanceHandle_t handle = reader->get_instance_handle();
        std::optional<SubscriptionBuiltinTopicData> seen;
        cp::wait_until(
            [&] {
                SubscriptionBuiltinTopicData d;
                if (writer_->get_matched_subscription_data(d, handle) != RETCODE_OK) return false;
                seen = d;
                return d.time_based_filter.minimum_separation == want.time_based_filter.minimum_separation;
            },
            cp::kMatchMs);
        if (!(v.check(seen.has_value()) << what << ": a writer of another participant of this side never found "
                                                   "the reader"))
            return false;
        cp::log_line(what + ": announced minimum separation " +
                     std::to_string(seen->time_based_filter.minimum_separation.sec) + " s " +
                     std::to_string(seen->time_based_filter.minimum_separation.nanosec) + " ns");
        return cp::expect_announced(v, cp::Matched<SubscriptionBuiltinTopicData>{handle, *seen}, want, what);
    }

private:
    DomainParticipantFactory* factory_ = nullptr;
    DomainParticipant* participant_ = nullptr;
    DataWriter* writer_ = nullptr;
};

// The positive writer on `topic`, matched beside the watching writer, and
// the reader's minimum separation as announced; the positive writer's handle.
InstanceHandle_t writer_and_announced(cp::Verdict& v, cp::Matches& m, DataReader* reader, const Watch& watch,
                                      const std::string& topic, const DataReaderQos& qos,
                                      const std::string& type = "FlatRecord") {
    const InstanceHandle_t writer = delivery::only(
        cp::expect_matched(v, m, reader, {cp::announced_writer(topic, type)}, watch.own(topic, type), "the writer"));
    watch.expect_announced(v, reader, cp::announced_reader(topic, type, qos), "the reader as announced");
    return writer;
}

// Whether the samples of one instance that passed (in the order taken) keep
// the separation. On the writer's clock: each was written the separation or
// more after the one before. Or, for a filter that measures at reception and
// may pass samples written closer together (holding the newest of a window
// and delivering it once the separation has run): each was delivered the
// separation or more after the one before. This side knows when the reader
// delivered a sample only within bounds: after `unseen` (it was not there
// then) and by `taken`; so the i-th and the j-th passed are delivered too
// close only when even from the i-th's `unseen` to the j-th's `taken` less
// than j - i separations passed. A reader that does not filter shows that
// within its bursts, however this side's looks fall. True when either held.
template <class T>
bool separated(cp::Verdict& v, const cp::Samples<T>& passed, int64_t separation_ns, const std::string& what) {
    std::string by_source;
    for (std::size_t i = 1; i < passed.size() && by_source.empty(); ++i) {
        const int64_t gap =
            delivery::ns(passed[i].info.source_timestamp) - delivery::ns(passed[i - 1].info.source_timestamp);
        if (gap < separation_ns - kResolutionNs)
            by_source = std::to_string(passed[i - 1].data.lVal) + " and " + std::to_string(passed[i].data.lVal) + " " +
                        std::to_string(gap / 1000000) + " ms apart by source time";
    }
    if (by_source.empty()) return true;
    std::string as_delivered;
    for (std::size_t i = 0; i < passed.size() && as_delivered.empty(); ++i) {
        if (delivery::ns(passed[i].unseen) == 0) continue;
        for (std::size_t j = i + 1; j < passed.size() && as_delivered.empty(); ++j) {
            const int64_t widest = delivery::ns(passed[j].taken) - delivery::ns(passed[i].unseen);
            const int64_t want = static_cast<int64_t>(j - i) * separation_ns - kHandOutNs;
            if (widest < want)
                as_delivered = std::to_string(passed[i].data.lVal) + " and " + std::to_string(passed[j].data.lVal) +
                               " delivered within " + std::to_string(widest / 1000000) + " ms with " +
                               std::to_string(j - i - 1) + " passed between them";
        }
    }
    if (as_delivered.empty()) {
        cp::log_line(what + ": passed " + by_source + ", delivered at least the separation apart (a filter that "
                                                      "measures at reception)");
        return true;
    }
    return v.fail() << what << ": passed " << by_source << " and " << as_delivered << ", under the minimum separation of "
                    << separation_ns / 1000000 << " ms by either clock";
}

// One phase of the positive side on a keyless topic: what it writes, in
// order, those of it that no other sample can stand in for, the separation
// in force, and the least time between two of its writes (the positive
// side's pauses).
struct Phase {
    std::string name;
    std::vector<int32_t> wrote;
    std::vector<int32_t> isolated;
    int64_t separation_ns;
    int64_t spacing_ns;

    bool holds(int32_t value) const { return std::find(wrote.begin(), wrote.end(), value) != wrote.end(); }
    // The samples of this phase among `got`.
    cp::Samples<FlatRecord> of(const cp::Samples<FlatRecord>& got) const {
        cp::Samples<FlatRecord> out;
        for (const auto& s : got)
            if (s.info.valid_data && holds(s.data.lVal)) out.push_back(s);
        return out;
    }
    // Some sample of this phase is among `got`.
    std::function<bool(const cp::Samples<FlatRecord>&)> any() const {
        return [this](const cp::Samples<FlatRecord>& got) { return !of(got).empty(); };
    }
};

// What a reader passed of one instance: in the order written (each once), at
// least one, every sample that nothing can stand in for, the separation kept
// (separated).
// A filter on the reader's clock may drop even such a sample: when it
// reached the reader within the separation after the reader delivered the
// sample before it (a reader stalled, then took in several at once). So an
// isolated sample that did not pass is excused when that may have been:
// written (at the earliest, by the phase's spacing) less than the
// separation after the last sample passed before it was taken here.
bool filtered(cp::Verdict& v, const cp::Samples<FlatRecord>& passed, const Phase& phase, const std::string& what) {
    const std::vector<int32_t> values = cp::lvals(passed);
    cp::log_line(what + ": passed " + cp::describe(values));
    bool ok = delivery::kept_tail(v, values, phase.wrote, 0, what);
    ok = (v.check(!values.empty()) << what << ": nothing passed of " << cp::describe(phase.wrote)
                                   << cp::first_sample_note()) &&
         ok;
    const auto index = [&](int32_t value) {
        return std::find(phase.wrote.begin(), phase.wrote.end(), value) - phase.wrote.begin();
    };
    for (int32_t value : phase.isolated) {
        if (std::find(values.begin(), values.end(), value) != values.end()) continue;
        const cp::Sample<FlatRecord>* before = nullptr;
        for (const auto& s : passed)
            if (index(s.data.lVal) < index(value)) before = &s;
        if (before != nullptr && phase.separation_ns > 0) {
            const int64_t earliest = delivery::ns(before->info.source_timestamp) +
                                     (index(value) - index(before->data.lVal)) * phase.spacing_ns;
            if (earliest < delivery::ns(before->taken) + phase.separation_ns) {
                cp::log_line(what + ": " + std::to_string(value) + " did not pass; it was written " +
                             std::to_string((earliest - delivery::ns(before->info.source_timestamp)) / 1000000) +
                             " ms or more after " + std::to_string(before->data.lVal) + ", which was taken " +
                             std::to_string(delivery::ms_between(delivery::ns(before->info.source_timestamp),
                                                                 delivery::ns(before->taken))) +
                             " ms after it was written: a filter on the reader's clock may have had it within the "
                             "separation");
                continue;
            }
        }
        ok = (v.fail() << what << ": " << value << " did not pass, though it was written "
                       << phase.separation_ns / 1000000 << " ms or more after and before every other sample (passed: "
                       << cp::describe(values) << ")" << cp::first_sample_note()) &&
             ok;
    }
    return separated(v, passed, phase.separation_ns, what) && ok;
}

// Takes until some sample of `phase` came (at most timeout_ms), then on
// until window_ms after `from`, each sample as it comes (woken by a wait
// set), so that when the reader delivered it is known within a short span
// (see separated()).
cp::Samples<FlatRecord> burst(cp::Verdict& v, DataReader* reader, const Phase& phase, cp::Clock::time_point from,
                              int window_ms, int timeout_ms) {
    cp::Samples<FlatRecord> got = cp::collect<FlatRecord>(v, reader, phase.any(), timeout_ms, 0);
    const auto end = from + std::chrono::milliseconds(window_ms);
    cp::DataWait wait(reader);
    while (cp::detail::within_bound(v, got, cp::take<FlatRecord>(reader))) {
        const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(end - cp::Clock::now()).count();
        if (left <= 0 || !wait.ok() || !wait.wait(v, static_cast<int>(left))) {
            cp::detail::within_bound(v, got, cp::take<FlatRecord>(reader));
            break;
        }
    }
    return got;
}

// What came of the first phase of a test (the reader's first samples): each
// of that phase, from the writer, with its sample info, and passed as the
// filter may.
void judge_first(cp::Verdict& v, const cp::Samples<FlatRecord>& came, const Phase& phase,
                 const InstanceHandle_t& writer) {
    cp::expect_samples(v, came, delivery::written(cp::lvals(came), writer), phase.name);
    for (const auto& s : came)
        v.check(!s.info.valid_data || phase.holds(s.data.lVal)) << phase.name << ": lVal " << s.data.lVal
                                                                  << " is not of this phase";
    filtered(v, phase.of(came), phase, phase.name);
}

// The samples of `earlier` and of `phase` (the later one) among what came
// since `earlier` was judged: each from the writer, with its sample info
// (the instance taken from before), `earlier` judged again with what came of
// it late, `phase` on its own. And nothing else.
void judge_later(cp::Verdict& v, const cp::Samples<FlatRecord>& came, const Phase& earlier,
                 const cp::Samples<FlatRecord>& judged_before, const Phase& phase, const InstanceHandle_t& writer) {
    cp::expect_samples(v, came, delivery::written(cp::lvals(came), writer, false, NOT_NEW_VIEW_STATE),
                       "after \"" + earlier.name + "\"");
    for (const auto& s : came)
        v.check(!s.info.valid_data || earlier.holds(s.data.lVal) || phase.holds(s.data.lVal))
            << "lVal " << s.data.lVal << " is of neither phase";
    const cp::Samples<FlatRecord> late = earlier.of(came);
    if (!late.empty()) {
        cp::Samples<FlatRecord> whole = earlier.of(judged_before);
        whole.insert(whole.end(), late.begin(), late.end());
        filtered(v, whole, earlier, earlier.name + ", with what came late");
    }
    filtered(v, phase.of(came), phase, phase.name);
}

}  // namespace

PEER_TEST(TimeBasedFilterQosPolicyTestNegative, ENABLED_TimeBasedFilterQosPolicyBasicTestNegative,
          "TimeBasedFilterQosPolicyBasicTest") {
    cp::Entities e;
    const std::string topic = "time_filter_topic_name";
    const DataReaderQos qos = filtering_reader({0, 250000000});
    DataReader* reader = e.reader(topic, qos);
    Watch watch(topic, "FlatRecord");
    ASSERT_TRUE(cp::ready());
    cp::Verdict ready("reader ready"), fast("fast phase"), slow("slow phase");
    cp::Matches m(reader);
    const InstanceHandle_t writer = writer_and_announced(ready, m, reader, watch, topic, qos);
    const Phase fast_phase{"50 ms apart", {100, 200, 300, 400}, {}, 250000000, 50000000};
    const Phase slow_phase{"300 ms apart", {500, 600, 700}, {500, 600, 700}, 250000000, 300000000};
    cp::report_before_writes("reader_ready", ready.ok());
    const auto keyed = cp::Clock::now();

    const cp::Samples<FlatRecord> first = burst(fast, reader, fast_phase, keyed, 1000, cp::kStageMs);
    judge_first(fast, first, fast_phase, writer);
    cp::report_before_writes("fast_send_check", fast.ok());
    // A key held back costs the positive side its 10 s wait before the next phase.
    const int held_back = fast.ok() ? 0 : 1;
    const cp::Samples<FlatRecord> later =
        cp::collect<FlatRecord>(slow, reader, cp::has_lval<FlatRecord>(700), cp::kStageMs + held_back * peer::kWaitMs);
    judge_later(slow, later, fast_phase, first, slow_phase, writer);
    cp::report("slow_send_check", slow);
    m.gone(slow, watch.handles());
    watch.close();
    e.release();
}

PEER_TEST(TimeBasedFilterQosPolicyTestNegative, ENABLED_TimeBasedFilterQosPolicyDynamicTestNegative,
          "TimeBasedFilterQosPolicyDynamicTest") {
    cp::Entities e;
    const std::string topic = "dynamic_time_filter_topic_name";
    const DataReaderQos qos = filtering_reader({1, 0});
    DataReader* reader = e.reader(topic, qos);
    Watch watch(topic, "FlatRecord");
    ASSERT_TRUE(cp::ready());
    cp::Verdict ready("reader ready"), first("first phase"), change("filter change"), second("second phase");
    cp::Matches m(reader);
    const InstanceHandle_t writer = writer_and_announced(ready, m, reader, watch, topic, qos);
    const Phase first_phase{"1 s apart", {10, 20, 30, 40, 50}, {}, 1000000000, 100000000};
    const Phase second_phase{"no separation", {60, 70, 80, 90, 100}, {60, 70, 80, 90, 100}, 0, 100000000};
    cp::report_before_writes("reader_ready", ready.ok());
    const auto keyed = cp::Clock::now();

    const cp::Samples<FlatRecord> early = burst(first, reader, first_phase, keyed, 1500, cp::kStageMs);
    judge_first(first, early, first_phase, writer);
    cp::report("first_phase_check", first);

    if (reader != nullptr) {
        DataReaderQos changed;
        change.equal(reader->get_qos(changed), RETCODE_OK) << "get_qos";
        changed.time_based_filter.minimum_separation = {0, 0};
        change.equal(reader->set_qos(changed), RETCODE_OK) << "set_qos with no separation";
        cp::note_announced_change();
        DataReaderQos back;
        change.equal(reader->get_qos(back), RETCODE_OK) << "get_qos after set_qos";
        change.check(back.time_based_filter.minimum_separation == Duration_t{0, 0})
            << "the separation read back is not 0";
        // Announced again: the positive writer may filter for this reader by
        // what it announced.
        watch.expect_announced(change, reader, cp::announced_reader(topic, "FlatRecord", changed),
                               "the reader as announced after the change");
    }
    // The positive side writes the second phase once it has both keys; a
    // writer may learn of the change as late as of a match, so the key goes
    // out through the named wait, counted from the change.
    cp::report_before_writes("filter_param_changed", change.ok());

    const int held_back = (first.ok() ? 0 : 1) + (change.ok() ? 0 : 1);
    const cp::Samples<FlatRecord> later = cp::collect<FlatRecord>(second, reader, cp::has_lval<FlatRecord>(100),
                                                                  cp::kStageMs + held_back * peer::kWaitMs);
    judge_later(second, later, first_phase, early, second_phase, writer);
    cp::report("second_phase_check", second);
    m.gone(second, watch.handles());
    watch.close();
    e.release();
}

PEER_TEST(TimeBasedFilterQosPolicyTestNegative, ENABLED_TimeBasedFilterQosPolicyKeyedTypeTestNegative,
          "TimeBasedFilterQosPolicyKeyedTypeTest") {
    cp::Entities e;
    const std::string topic = "keyed_time_filter_topic_name";
    const DataReaderQos qos = filtering_reader({0, 300000000});
    DataReader* reader = e.reader(topic, qos, nullptr, "KeyedType");
    Watch watch(topic, "KeyedType");
    ASSERT_TRUE(cp::ready());
    cp::Verdict ready("reader ready"), v("per instance");
    cp::Matches m(reader);
    const InstanceHandle_t writer = writer_and_announced(ready, m, reader, watch, topic, qos, "KeyedType");
    cp::report_before_writes("reader_ready", ready.ok());

    // Until the last sample of each instance came: one of A and one of B
    // written one right after the other (their bursts' samples are 50 ms
    // apart or more), each the separation or more after the first of its
    // instance that passed. (Two of each are not enough: a reader that
    // delivers the newest of a window once the separation has run may
    // deliver a last sample after two of its instance came.)
    const auto both_last = [](const cp::Samples<KeyedType>& got) {
        std::optional<int64_t> first[2], newest[2];
        for (const auto& s : got) {
            if (!s.info.valid_data || (s.data.lVal != 1 && s.data.lVal != 2)) continue;
            const int k = s.data.lVal == 1 ? 0 : 1;
            const int64_t t = delivery::ns(s.info.source_timestamp);
            if (!first[k]) first[k] = t;
            newest[k] = std::max(newest[k].value_or(t), t);
        }
        if (!first[0] || !first[1]) return false;
        const bool each_last = *newest[0] - *first[0] >= 300000000 - kResolutionNs &&
                               *newest[1] - *first[1] >= 300000000 - kResolutionNs;
        return each_last && std::abs(*newest[0] - *newest[1]) <= kBackToBackNs;
    };
    const cp::Samples<KeyedType> got = cp::collect<KeyedType>(v, reader, both_last, cp::kStageMs);
    cp::log_line("received " + cp::describe(cp::lvals(got)));
    std::vector<cp::Want> want;
    for (const auto& s : got)
        if (s.info.valid_data && (s.data.lVal == 1 || s.data.lVal == 2))
            want.push_back(cp::Want::data(s.data.lVal).from(writer).text("").view(ANY_VIEW_STATE));
    cp::expect_samples(v, got, want, "keyed filter");
    cp::expect_instances(v, reader, got, "keyed filter");
    // Each instance in the order written, the separation kept, its burst and
    // its last sample there.
    for (int32_t key : {1, 2}) {
        cp::Samples<KeyedType> passed;
        for (const auto& s : got)
            if (s.info.valid_data && s.data.lVal == key) passed.push_back(s);
        const std::string what = "instance " + std::to_string(key);
        bool in_order = true;
        for (std::size_t i = 1; i < passed.size(); ++i)
            in_order = in_order && delivery::ns(passed[i - 1].info.source_timestamp) <
                                       delivery::ns(passed[i].info.source_timestamp);
        v.check(in_order) << what << ": its samples came out of their source-time order";
        separated(v, passed, 300000000, what);
    }
    // By source time: A's burst, B's burst, A's last, B's last.
    cp::Samples<KeyedType> by_time;
    for (const auto& s : got)
        if (s.info.valid_data) by_time.push_back(s);
    std::stable_sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) {
        return delivery::ns(a.info.source_timestamp) < delivery::ns(b.info.source_timestamp);
    });
    std::string pattern;
    for (const auto& s : by_time) pattern += s.data.lVal == 1 ? 'A' : 'B';
    std::size_t i = 0;
    while (i < pattern.size() && pattern[i] == 'A') ++i;
    const std::size_t a_burst = i;
    while (i < pattern.size() && pattern[i] == 'B') ++i;
    const std::size_t b_burst = i - a_burst;
    const bool shape = a_burst >= 1 && b_burst >= 1 && pattern.substr(i) == "AB";
    v.check(shape) << "by source time the samples passed are " << pattern
                   << ", expected some of A's burst, some of B's, then A's last and B's last (A..AB..BAB)";
    cp::report("keyed_filter_check", v);
    m.gone(v, watch.handles());
    watch.close();
    e.release();
}
