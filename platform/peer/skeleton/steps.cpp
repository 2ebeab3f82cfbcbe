// The positive side's steps and the bounded waits.
#include "steps.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "peer/peer_link.h"

namespace cp {

namespace {

// Each line is prefixed with the peer link's connection id, or "-" while there is no link, so
// logging works before a link exists; std::endl flushes every line.
void log(const std::string& line) {
    std::cout << "[peer " << (peer::has_link() ? peer::link().connection_id() : std::string("-")) << "] " << line
              << std::endl;
}

}  // namespace

// ---- the positive side ----------------------------------------------------------

bool ready() { return peer::link().ready(); }

// EXPECT_TRUE records a non-fatal failure, so the test goes on after a missing key; the message
// says whether the connection had already ended.
bool await(const std::string& key, int timeout_ms, std::string* value) {
    const bool got = peer::link().wait(key, timeout_ms, value);
    EXPECT_TRUE(got) << "the positive side's \"" << key << "\" did not come within " << timeout_ms << " ms"
                     << (peer::link().ended() ? " (connection closed)" : "");
    return got;
}

// The check is logged whether it passed or not. When the key is withheld, the positive side's own
// wait for it runs out. A send that fails is recorded as a failure, but the call still returns
// true because the check passed.
bool report(const std::string& key, bool passed, const std::string& value) {
    log_line(std::string("check ") + key + ": " + (passed ? "passed" : "FAILED, key withheld"));
    if (!passed) {
        ADD_FAILURE() << "check \"" << key << "\" failed: the key is withheld";
        return false;
    }
    EXPECT_TRUE(peer::link().send(key, value)) << "sending \"" << key << "\" failed";
    return true;
}

namespace {
// Steady-clock nanoseconds of the last noted match and announced change; 0 means nothing has been
// noted yet.
std::atomic<int64_t> last_match_ns{0};
std::atomic<int64_t> last_change_ns{0};
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
// The last key report_before_writes sent: how long after the match (or
// announced change) noted last it went out, and how long of that it waited
// (-1: none noted).
struct DiscoveryWait {
    std::string key;
    int64_t after_match_ms = -1;
    bool after_change = false;  // counted from an announced change, later than the match
    bool waited = false;
    int64_t waited_ms = 0;
};
// Guards last_discovery_wait only; the two timestamps above are atomics read on their own.
std::mutex discovery_mutex;
std::optional<DiscoveryWait> last_discovery_wait;

// Lets writer_discovery_ms() pass since the match or the announced change
// noted last, whichever came later; what it waited.
DiscoveryWait let_discovery_pass() {
    // Worked example: with writer_discovery_ms() = 500 and the later of the match and the change
    // 120.3 ms ago, due - start is 379.7 ms, which rounds up to 380 ms, so it pauses for 380 ms.
    // If that moment was 600 ms ago, left_ms is 0 or less and there is no wait. If nothing was
    // noted, there is no wait.
    const int64_t changed = last_change_ns.load();
    const int64_t matched = std::max(last_match_ns.load(), changed);
    const int64_t start = steady_ns();
    const int64_t due = matched + int64_t{writer_discovery_ms()} * 1000000;
    const int64_t left_ms = (due - start + 999999) / 1000000;  // rounded up: never less than the wait
    const bool waits = matched != 0 && left_ms > 0;
    // pause may end early when the positive side goes, so waited_ms is measured from the clock
    // rather than taken from left_ms.
    if (waits) pause(static_cast<int>(left_ms));
    const int64_t now = steady_ns();
    DiscoveryWait w;
    w.after_match_ms = matched == 0 ? -1 : (now - matched) / 1000000;
    // After the max, changed == matched holds only when the change was noted no earlier than the
    // match.
    w.after_change = changed != 0 && changed == matched;
    w.waited = waits;
    w.waited_ms = waits ? (now - start) / 1000000 : 0;
    return w;
}
}  // namespace

// A setting of 0 or less from the peer means none was given, so the constant default applies.
int writer_discovery_ms() {
    const int set = peer::writer_discovery_ms();
    return set > 0 ? set : kWriterDiscoveryMs;
}

void note_matched() { last_match_ns = steady_ns(); }

void note_announced_change() { last_change_ns = steady_ns(); }

bool waited_for_writer_discovery() {
    std::lock_guard<std::mutex> lock(discovery_mutex);
    return last_discovery_wait.has_value();
}

// Unlike report_before_writes, nothing is stored in last_discovery_wait here. first_sample_note
// and waited_for_writer_discovery therefore reflect only keys sent by report_before_writes.
bool await_writer_discovery() {
    const DiscoveryWait w = let_discovery_pass();
    log_line("waited " + std::to_string(w.waited_ms) + " ms for the positive side's discovery of this side's " +
             "endpoints (writer_discovery_ms() = " + std::to_string(writer_discovery_ms()) +
             " ms since the last match)");
    return !positive_gone();
}

bool report_before_writes(const std::string& key, bool passed, const std::string& value) {
    // A failed check withholds its key, so there is nothing to wait before. Each passed call
    // overwrites the previous record.
    if (passed) {
        DiscoveryWait w = let_discovery_pass();
        w.key = key;
        std::lock_guard<std::mutex> lock(discovery_mutex);
        last_discovery_wait = w;
    }
    return report(key, passed, value);
}

std::string first_sample_note() {
    std::optional<DiscoveryWait> w;
    {
        // The record is copied under the lock, and the text is built outside it.
        std::lock_guard<std::mutex> lock(discovery_mutex);
        w = last_discovery_wait;
    }
    if (!w) return "";
    std::string when = "without a match noted before it";
    // Example: after_match_ms 500, waited_ms 380 gives "500 ms after this side last saw a match it
    // waited for, of which it waited 380 ms".
    if (w->after_match_ms >= 0) {
        when = std::to_string(w->after_match_ms) + " ms after this side last " +
               (w->after_change ? "changed what its reader announces, " : "saw a match it waited for, ");
        when += w->waited ? "of which it waited " + std::to_string(w->waited_ms) + " ms"
                          : std::string("without waiting");
    }
    return " (the key \"" + w->key + "\" before it went out " + when + "; the wait for a writer's discovery of a " +
           "new reader is " + std::to_string(writer_discovery_ms()) + " ms (cp::kWriterDiscoveryMs = " +
           std::to_string(kWriterDiscoveryMs) + " ms unless the run sets another, run_suite.sh " +
           "--writer-discovery-ms): a writer that had not discovered this side's reader by then may have dropped " +
           "what it wrote to it)";
}

bool await_close(int timeout_ms) {
    // With no link there is nothing to close. ended() is checked first so that a connection that
    // has already closed needs no wait.
    if (!peer::has_link()) return true;
    const bool closed = peer::link().ended() || peer::link().wait_closed(timeout_ms);
    if (!closed) log_line("the positive side did not close the connection within " + std::to_string(timeout_ms) + " ms");
    return closed;
}

bool positive_gone() { return peer::has_link() && peer::link().closed_now(); }

bool arrived(const std::string& key) { return peer::has_link() && peer::link().queued(key); }

// ---- bounded waits ---------------------------------------------------------------

bool wait_until(const std::function<bool()>& holds, int timeout_ms, int poll_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // holds is tried before the deadline check, so it runs once even with a time-out of 0. A
        // positive side that has gone ends the wait as false.
        if (holds()) return true;
        if (Clock::now() >= deadline || positive_gone()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}

bool pause(int ms) {
    // A predicate that is never true turns wait_until into a sleep in poll_ms steps that still
    // ends when the positive side goes.
    wait_until([] { return false; }, ms);
    return !positive_gone();
}

std::size_t matched_count(DataReader* reader) {
    // A null endpoint or a failed query counts as 0 matches, so a wait on it simply runs out.
    InstanceHandleSeq handles;
    if (reader == nullptr || reader->get_matched_publications(handles) != RETCODE_OK) return 0;
    return handles.size();
}

std::size_t matched_count(DataWriter* writer) {
    InstanceHandleSeq handles;
    if (writer == nullptr || writer->get_matched_subscriptions(handles) != RETCODE_OK) return 0;
    return handles.size();
}

bool wait_matched(DataReader* reader, std::size_t n, int timeout_ms) {
    const bool ok = reader != nullptr && wait_until([&] { return matched_count(reader) >= n; }, timeout_ms);
    // Only a successful match restarts the discovery clock that report_before_writes counts from.
    if (ok) note_matched();
    return ok;
}

bool wait_matched(DataWriter* writer, std::size_t n, int timeout_ms) {
    const bool ok = writer != nullptr && wait_until([&] { return matched_count(writer) >= n; }, timeout_ms);
    if (ok) note_matched();
    return ok;
}


void log_line(const std::string& line) { log(line); }

}  // namespace cp
