// Reading side of the liveliness test: one reader per writer kind, each with
// a 2 s lease, on "liveliness_topic_name_1/2/3" (automatic, manual by
// participant, manual by topic). Their liveliness-changed statuses and
// matches are followed every 50 ms from before "wait_for_completion" to
// "write_finish", so that every time on this clock is at least as late as
// the same moment on the positive side's clock, which starts when it gets
// "wait_for_completion".
//
// The positive side, from t = 0 at "wait_for_completion" (the earliest
// times; a loaded machine only makes them later):
//   0 s .. 9 s     asserts writer2 every second (manual by participant, so
//                  writer2dup, never asserted itself, is kept alive too);
//   11 s           both manual-by-participant writers lose their lease;
//   15 s .. 24 s   asserts writer3 every second (manual by topic);
//   26 s           writer3 loses its lease;
//   then "write_finish".
// So:
// - each writer announces its kind and its 2 s lease;
// - r1 (automatic) has its writer alive throughout: never a not-alive one;
// - r2 sees both writers alive together, and loses them not before 11 s
//   (not before their lease ran out from their last assertion), and before
//   r3's writer is alive again (at least 6 s after that assertion);
// - r3's writer is never asserted before 15 s. Whether a writer that never
//   asserted its liveliness counts as alive at first (and is lost one lease
//   later) or not alive from the start is not fixed: either way it is not
//   alive, matched, at the last look before 15 s; it is alive again while it
//   asserts, and lost again not before 26 s;
// - at "write_finish": matched 1/2/1, alive/not alive 1/0, 0/2, 0/1.
// After "dp_deleted" every match ends, and the alive and not-alive counts
// fall to 0 within 5 s.
// Every read of a status, the watch's too, reports the changes since the
// read before (which reset them): each of alive_count_change and
// not_alive_count_change is what its count moved since that read, and a read
// that reports a change names one of the reader's writers as its last
// publication handle. The manual-by-participant writers change together (one
// assertion, one lease), so their changes come two at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "counterpart.h"
#include "delivery_checks.h"
#include "peer/peer_link.h"
#include "quorvela/quorvela.h"

using namespace QUORVELA;

namespace {

constexpr int kWriteFinishMs = 60000;
constexpr int kPollEveryMs = 50;
// Lower bounds on the positive side's clock, so on this side's too.
constexpr int64_t kNoLossBeforeMs = 11000;        // r2: its last assertion (9 s at the earliest) and the lease
constexpr int64_t kFirstTopicAssertMs = 15000;    // r3: its first assertion, at the earliest
constexpr int64_t kNoSecondLossBeforeMs = 26000;  // r3: its last assertion (24 s at the earliest) and the lease

DataReaderQos liveliness_reader(LivelinessQosPolicyKind kind) {
    DataReaderQos qos = cp::reliable_reader();
    qos.liveliness.kind = kind;
    qos.liveliness.lease_duration = {2, 0};
    return qos;
}

DataWriterQos liveliness_writer(LivelinessQosPolicyKind kind) {
    DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
    qos.liveliness.kind = kind;
    qos.liveliness.lease_duration = {2, 0};
    return qos;
}

// Every read of one reader's liveliness-changed status, each checked
// against the read before it: a read reports (and resets) the changes since
// then. What a read that reported a change names as its last writer is kept,
// to be checked once the reader's writers are known (after the watch, whose
// thread makes most of the reads, has stopped).
class LivelinessReads {
public:
    explicit LivelinessReads(DataReader* reader) : reader_(reader) {}

    LivelinessChangedStatus read() {
        LivelinessChangedStatus s;
        if (reader_ == nullptr) return s;
        const ReturnCode_t rc = reader_->get_liveliness_changed_status(s);
        if (rc != RETCODE_OK) {
            note("get_liveliness_changed_status returned " + std::to_string(rc));
            return s;
        }
        const int32_t alive_moved = s.alive_count - previous_.alive_count;
        const int32_t not_alive_moved = s.not_alive_count - previous_.not_alive_count;
        if (s.alive_count_change != alive_moved || s.not_alive_count_change != not_alive_moved) {
            note("alive " + std::to_string(previous_.alive_count) + " then " + std::to_string(s.alive_count) +
                 ", not alive " + std::to_string(previous_.not_alive_count) + " then " +
                 std::to_string(s.not_alive_count) + " between two reads, reported as changes of " +
                 std::to_string(s.alive_count_change) + " and " + std::to_string(s.not_alive_count_change));
        }
        if (s.alive_count_change != 0 || s.not_alive_count_change != 0) {
            last_handles_.push_back(s.last_publication_handle);
        }
        previous_ = s;
        return s;
    }

    // The failures of every read so far; and, the reader's writers known,
    // a last publication handle of a read that reported a change that names
    // none of them (the nil handle among them).
    void check(cp::Verdict& v, const char* name, const std::vector<InstanceHandle_t>& writers) {
        for (const std::string& f : failures_) v.fail() << name << ": liveliness-changed status: " << f;
        if (dropped_ > 0) v.fail() << name << ": and " << dropped_ << " more such reads";
        failures_.clear();
        dropped_ = 0;
        std::size_t strangers = 0, nil = 0;
        for (const InstanceHandle_t& h : last_handles_) {
            if (std::find(writers.begin(), writers.end(), h) != writers.end()) continue;
            ++strangers;
            nil += h == HANDLE_NIL ? 1 : 0;
        }
        v.check(strangers == 0) << name << ": " << strangers << " of " << last_handles_.size()
                                << " reads of the liveliness-changed status that reported a change name none of the "
                                << writers.size() << " matched writer(s) as the last publication handle (" << nil
                                << " the nil handle)";
        last_handles_.clear();
    }

private:
    void note(std::string failure) {
        if (failures_.size() < 8)
            failures_.push_back(std::move(failure));
        else
            ++dropped_;
    }

    DataReader* reader_;
    LivelinessChangedStatus previous_{};  // none yet: every count 0
    std::vector<std::string> failures_;
    std::size_t dropped_ = 0;
    std::vector<InstanceHandle_t> last_handles_;
};

// One change of a reader's counts, in ms since the start: when it was seen,
// the change itself having come before.
struct Change {
    int64_t ms;
    std::size_t matched;
    int32_t alive;
    int32_t not_alive;
};

// Follows the liveliness-changed statuses of the three readers every 50 ms on
// a thread of its own, while the test thread waits for the positive side.
// Each reader's changes are logged and kept; read them after stop().
class LivelinessWatch {
public:
    explicit LivelinessWatch(std::vector<DataReader*> readers)
        : readers_(std::move(readers)), changes(readers_.size()), start_(cp::Clock::now()) {
        for (DataReader* r : readers_) reads.emplace_back(r);
        thread_ = std::thread([this] { run(); });
    }
    ~LivelinessWatch() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int64_t since_start_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(cp::Clock::now() - start_).count();
    }

private:
    void run() {
        while (!stop_) {
            for (std::size_t i = 0; i < readers_.size(); ++i) {
                const LivelinessChangedStatus s = reads[i].read();
                const std::size_t matched = cp::matched_count(readers_[i]);
                const int64_t ms = since_start_ms();  // after the reads: no later than what they saw
                std::vector<Change>& c = changes[i];
                if (!c.empty() && c.back().matched == matched && c.back().alive == s.alive_count &&
                    c.back().not_alive == s.not_alive_count)
                    continue;
                c.push_back({ms, matched, s.alive_count, s.not_alive_count});
                std::cout << "[liveliness] +" << ms << " ms r" << i + 1 << " matched " << matched << ", alive "
                          << s.alive_count << ", not alive " << s.not_alive_count << std::endl;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollEveryMs));
        }
    }

    std::vector<DataReader*> readers_;

public:
    std::vector<std::vector<Change>> changes;
    // Each reader's reads, on the watch's thread until stop(), then on the
    // caller's.
    std::vector<LivelinessReads> reads;

private:
    const cp::Clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The first change at or after `from_ms` for which `holds` is true; null when none.
template <class Pred>
const Change* first(const std::vector<Change>& changes, int64_t from_ms, Pred holds) {
    for (const Change& c : changes)
        if (c.ms >= from_ms && holds(c)) return &c;
    return nullptr;
}

void expect_counts(cp::Verdict& v, LivelinessReads& reads, DataReader* reader, const char* name, std::size_t matched,
                   int32_t alive, int32_t not_alive) {
    const LivelinessChangedStatus s = reads.read();
    v.equal(cp::matched_count(reader), matched) << name << ": matched writers";
    v.equal(s.alive_count, alive) << name << ": alive writers";
    v.equal(s.not_alive_count, not_alive) << name << ": not-alive writers";
}

}  // namespace

PEER_TEST(LivelinessQosPolicyTestNegative, ENABLED_LivelinessQosPolicyNegative, "LivelinessQosPolicy") {
    cp::Entities e;
    DataReader* r1 = e.reader("liveliness_topic_name_1", liveliness_reader(AUTOMATIC_LIVELINESS_QOS));
    DataReader* r2 = e.reader("liveliness_topic_name_2", liveliness_reader(MANUAL_BY_PARTICIPANT_LIVELINESS_QOS));
    DataReader* r3 = e.reader("liveliness_topic_name_3", liveliness_reader(MANUAL_BY_TOPIC_LIVELINESS_QOS));
    ASSERT_TRUE(e.ok());
    // Started before "wait_for_completion": this side's times are then no
    // earlier than the positive side's.
    LivelinessWatch watch({r1, r2, r3});
    ASSERT_TRUE(cp::ready());

    cp::Verdict v("liveliness");
    cp::Matches m1(r1), m2(r2), m3(r3);
    const auto writer = [](int topic, LivelinessQosPolicyKind kind) {
        return cp::announced_writer("liveliness_topic_name_" + std::to_string(topic), "FlatRecord",
                                    liveliness_writer(kind));
    };
    const auto handles = [](const auto& matched) {
        std::vector<InstanceHandle_t> out;
        for (const auto& m : matched) out.push_back(m.handle);
        return out;
    };
    const std::vector<std::vector<InstanceHandle_t>> writers = {
        handles(cp::expect_matched(v, m1, r1, {writer(1, AUTOMATIC_LIVELINESS_QOS)}, {}, "the automatic writer")),
        handles(cp::expect_matched(
            v, m2, r2,
            {writer(2, MANUAL_BY_PARTICIPANT_LIVELINESS_QOS), writer(2, MANUAL_BY_PARTICIPANT_LIVELINESS_QOS)}, {},
            "the manual-by-participant writers")),
        handles(cp::expect_matched(v, m3, r3, {writer(3, MANUAL_BY_TOPIC_LIVELINESS_QOS)}, {},
                                   "the manual-by-topic writer"))};
    const char* names[] = {"r1 (automatic)", "r2 (manual by participant)", "r3 (manual by topic)"};
    const bool finished = cp::await("write_finish", kWriteFinishMs);
    watch.stop();
    if (!finished) return;
    const std::vector<Change>& c1 = watch.changes[0];
    const std::vector<Change>& c2 = watch.changes[1];
    const std::vector<Change>& c3 = watch.changes[2];

    const Change* r1_lost = first(c1, 0, [](const Change& c) { return c.not_alive > 0; });
    // A message is built whether or not its check passed: no dereference of a null change in it.
    v.check(r1_lost == nullptr) << "the automatic writer was reported not alive at +" << (r1_lost ? r1_lost->ms : -1)
                                << " ms";

    // Before their first assertion reached this side the two may have
    // counted as not alive: their loss is the first after both were alive.
    const Change* r2_both = first(c2, 0, [](const Change& c) { return c.alive == 2; });
    const Change* r2_lost = r2_both ? first(c2, r2_both->ms, [](const Change& c) { return c.not_alive > 0; }) : nullptr;
    const Change* r2_all_lost =
        r2_both ? first(c2, r2_both->ms, [](const Change& c) { return c.not_alive == 2; }) : nullptr;

    // r3 at the last look before its writer's first assertion, then alive
    // again, then lost again.
    const Change* r3_quiet = nullptr;
    for (const Change& c : c3)
        if (c.ms < kFirstTopicAssertMs) r3_quiet = &c;
    const Change* r3_revived =
        r3_quiet ? first(c3, r3_quiet->ms + 1, [](const Change& c) { return c.alive == 1; }) : nullptr;
    const Change* r3_lost_again =
        r3_revived ? first(c3, r3_revived->ms + 1, [](const Change& c) { return c.not_alive == 1; }) : nullptr;

    if (v.check(r2_both != nullptr) << "the two manual-by-participant writers were never alive together") {
        v.check(r2_lost != nullptr && r2_all_lost != nullptr && r2_lost->ms >= kNoLossBeforeMs)
            << "the manual-by-participant writers must be lost, not before +" << kNoLossBeforeMs
            << " ms: alive together at +" << r2_both->ms << " ms, first lost at +" << (r2_lost ? r2_lost->ms : -1)
            << " ms, both at +" << (r2_all_lost ? r2_all_lost->ms : -1) << " ms";
        v.check(r2_all_lost == nullptr || r3_revived == nullptr || r2_all_lost->ms <= r3_revived->ms)
            << "the manual-by-participant writers were lost at +" << (r2_all_lost ? r2_all_lost->ms : -1)
            << " ms, after the manual-by-topic writer was alive again (+" << (r3_revived ? r3_revived->ms : -1)
            << " ms), six seconds and more after their last assertion";
    }

    v.check(r3_quiet != nullptr && r3_quiet->matched == 1 && r3_quiet->alive == 0)
        << "the manual-by-topic writer, never asserted, is "
        << (r3_quiet == nullptr ? std::string("not seen")
                                : "matched " + std::to_string(r3_quiet->matched) + ", alive " +
                                      std::to_string(r3_quiet->alive) + ", not alive " +
                                      std::to_string(r3_quiet->not_alive))
        << " at the last look before its first assertion (+" << (r3_quiet ? r3_quiet->ms : -1)
        << " ms), expected matched and not alive";
    v.check(r3_revived != nullptr) << "the manual-by-topic writer was not alive again while it asserted";
    v.check(r3_revived == nullptr || (r3_lost_again != nullptr && r3_lost_again->ms >= kNoSecondLossBeforeMs))
        << "the manual-by-topic writer must stay alive from its revival (+" << (r3_revived ? r3_revived->ms : -1)
        << " ms) to its loss after +" << kNoSecondLossBeforeMs << " ms; lost again at +"
        << (r3_lost_again ? r3_lost_again->ms : -1) << " ms";

    expect_counts(v, watch.reads[0], r1, names[0], 1, 1, 0);
    expect_counts(v, watch.reads[1], r2, names[1], 2, 0, 2);
    expect_counts(v, watch.reads[2], r3, names[2], 1, 0, 1);
    for (std::size_t i = 0; i < 3; ++i) watch.reads[i].check(v, names[i], writers[i]);
    cp::report("reader_check_finish", v);

    // The positive side closes the connection right after "dp_deleted", so
    // this last bounded wait does not end with the connection.
    if (!cp::await("dp_deleted", 15000)) return;
    cp::Verdict after("after the deletion");
    m1.gone(after);
    m2.gone(after);
    m3.gone(after);
    // No writer counts as alive or not alive any more either. The positive
    // side has closed the connection by now: this wait is bounded by itself.
    // (The manual-by-participant writers leave together: their changes come
    // two at a time in the first read after their matches ended.)
    const auto deadline = cp::Clock::now() + std::chrono::milliseconds(5000);
    for (std::size_t i = 0; i < 3; ++i) {
        LivelinessChangedStatus s = watch.reads[i].read();
        while ((s.alive_count != 0 || s.not_alive_count != 0) && cp::Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(cp::kPollMs));
            s = watch.reads[i].read();
        }
        after.check(s.alive_count == 0 && s.not_alive_count == 0)
            << names[i] << ": writers still counted 5 s after their deletion: alive " << s.alive_count
            << ", not alive " << s.not_alive_count;
        watch.reads[i].check(after, names[i], writers[i]);
    }
    e.release();
}
