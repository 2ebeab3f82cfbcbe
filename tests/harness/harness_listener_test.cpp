// The data-writer listener base: event flags and bounded waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "BaseDataWriterListener.h"

using namespace QUORVELA;
using Clock = std::chrono::steady_clock;

namespace {

// How long a test waits for what must come: far beyond what it takes on a
// loaded machine. A wait that must return at once is given twice that, so
// that returning within it tells the two apart.
constexpr int kWaitMs = 30000;

// Whole milliseconds since start, truncated by duration_cast, measured on the steady clock so that
// changes to the wall clock cannot skew a timing check.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The four events: how the library reports one, and how a test waits for it.
struct Event {
    // Passed to SCOPED_TRACE and to failure messages so that a failure names the event it came
    // from.
    const char* name;
    std::function<void(DataWriterListener&)> report;
    // Takes a limit in milliseconds; the tests expect 0 once the event has been reported and 1
    // when the limit passes without it.
    std::function<int(BaseDataWriterListener&, int)> wait;
};

// Each row pairs a library callback with its matching wait, and every test loops over all four
// rows. The callbacks get a null writer and a default-constructed status because the tests check
// only that a report happened.
const Event kEvents[] = {
    {"liveliness lost", [](DataWriterListener& l) { l.on_liveliness_lost(nullptr, LivelinessLostStatus()); },
     [](BaseDataWriterListener& l, int ms) { return l.wait_liveliness_lost(ms); }},
    {"offered deadline missed",
     [](DataWriterListener& l) { l.on_offered_deadline_missed(nullptr, OfferedDeadlineMissedStatus()); },
     [](BaseDataWriterListener& l, int ms) { return l.wait_offered_deadline_missed(ms); }},
    {"offered incompatible qos",
     [](DataWriterListener& l) { l.on_offered_incompatible_qos(nullptr, OfferedIncompatibleQosStatus()); },
     [](BaseDataWriterListener& l, int ms) { return l.wait_offered_incompatible_qos(ms); }},
    {"publication matched",
     [](DataWriterListener& l) { l.on_publication_matched(nullptr, PublicationMatchedStatus()); },
     [](BaseDataWriterListener& l, int ms) { return l.wait_publication_matched(ms); }},
};

// A fresh listener has no event set, so each wait must run out its 100 ms and return 1.
TEST(WriterListener, UnreportedEventTimesOut) {
    BaseDataWriterListener listener;
    for (const Event& e : kEvents) {
        SCOPED_TRACE(e.name);
        const auto start = Clock::now();
        EXPECT_EQ(e.wait(listener, 100), 1);
        const auto elapsed = msSince(start);
        EXPECT_GE(elapsed, 100);
        EXPECT_LT(elapsed, kWaitMs) << "a 100 ms wait taken for far longer";
    }
    // A zero or negative limit on an unset event still returns 1.
    EXPECT_EQ(listener.wait_publication_matched(0), 1);
    EXPECT_EQ(listener.wait_publication_matched(-5), 1);
}

// Two reports followed by three waits check that a repeated report does no harm and that a wait
// does not clear the event. Limits of twice kWaitMs that all return within kWaitMs show that none
// of the waits blocked.
TEST(WriterListener, EarlierReportIsSeenAtOnceAndStays) {
    for (const Event& e : kEvents) {
        SCOPED_TRACE(e.name);
        BaseDataWriterListener listener;
        e.report(listener);
        e.report(listener);
        const auto start = Clock::now();
        EXPECT_EQ(e.wait(listener, 2 * kWaitMs), 0);
        EXPECT_EQ(e.wait(listener, 2 * kWaitMs), 0);
        // A zero limit still sees an event that is already set.
        EXPECT_EQ(e.wait(listener, 0), 0);
        EXPECT_LT(msSince(start), kWaitMs) << "waited for the limit";
    }
}

TEST(WriterListener, ReportDuringTheWaitEndsIt) {
    for (const Event& e : kEvents) {
        SCOPED_TRACE(e.name);
        BaseDataWriterListener listener;
        // The report comes from another thread about 100 ms into the wait, so the wait has to wake
        // on the report itself rather than on its limit.
        std::thread library([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            e.report(listener);
        });
        const auto start = Clock::now();
        const int result = e.wait(listener, 2 * kWaitMs);
        const auto elapsed = msSince(start);
        // Joined before the checks so that the thread never outlives the listener or the captured
        // event.
        library.join();
        EXPECT_EQ(result, 0);
        // The lower bound is 50 ms, not 100, because the thread's sleep starts before start is
        // read.
        EXPECT_GE(elapsed, 50);
        EXPECT_LT(elapsed, kWaitMs) << "waited for the limit";
    }
}

TEST(WriterListener, EventsAreIndependent) {
    for (std::size_t reported = 0; reported < std::size(kEvents); ++reported) {
        SCOPED_TRACE(kEvents[reported].name);
        BaseDataWriterListener listener;
        kEvents[reported].report(listener);
        for (std::size_t waited = 0; waited < std::size(kEvents); ++waited) {
            // Only the reported event's wait returns 0; each of the others times out after 20 ms,
            // so a report sets no other event.
            EXPECT_EQ(kEvents[waited].wait(listener, 20), waited == reported ? 0 : 1)
                << kEvents[waited].name;
        }
    }
}

TEST(WriterListener, DerivedListenersWorkThroughTheLibraryInterfaces) {
    std::unique_ptr<BaseDataWriterListener> all[] = {
        std::make_unique<DeadlineQosPolicyDataWriterListener>(),
        std::make_unique<LivelinessQosPolicyDataWriterListener>(),
        std::make_unique<LivelinessMatchDataWriterListener>(),
        std::make_unique<OwnershipMatchDataWriterListener>(),
        std::make_unique<DeadlineMatchDataWriterListener>(),
        std::make_unique<ReliabilityMatchDataWriterListener>(),
        std::make_unique<DurabilityMatchDataWriterListener>(),
    };
    for (auto& listener : all) {
        // The report goes through the library's DataWriterListener reference, as the library would
        // call it, so each derived listener must still reach the base's flags.
        DataWriterListener& asLibrarySees = *listener;
        asLibrarySees.on_offered_incompatible_qos(nullptr, OfferedIncompatibleQosStatus());
        EXPECT_EQ(listener->wait_offered_incompatible_qos(kWaitMs), 0);
        // An incompatible-qos report must leave publication matched unset.
        EXPECT_EQ(listener->wait_publication_matched(0), 1);
    }
    // Deleting through the library's base class runs the whole destructor.
    Listener* owned = new DurabilityMatchDataWriterListener();
    delete owned;
}

}  // namespace
