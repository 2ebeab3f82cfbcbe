/*
 * Matches incoming TCP connections to negative tests and runs each test as a child process. A
 * framed "sync" on a control connection puts a registered test's connection id into awaiting_; a
 * later connection whose leading bytes spell that id moves to deferred_ and is spawned once no
 * running test still holds its hold pipe. All work happens on one thread in run's poll loop: read
 * controls, accept, advance pending ids, reap children, start deferred tests, expire time-outs.
 * Every outcome becomes a Verdict that record appends to the verdict record before logging;
 * shutdown adds the counted ones, a summary and the JUnit report.
 */
#include "dispatcher.h"

#include "gtest_xml.h"
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


namespace peer {

namespace {

void log_out(const std::string& line) { std::cout << "[dds_peer] " << line << std::endl; }
void log_err(const std::string& line) { std::cerr << "[dds_peer] " << line << std::endl; }


// Local wall-clock time as "%Y-%m-%dT%H:%M:%S" followed by milliseconds padded to three digits;
// tv_nsec / 1000000 truncates, so 999999999 ns gives .999.
std::string iso_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03ld", buf, ts.tv_nsec / 1000000);
    return out;
}

// Printable form of connection bytes for log lines, cut after kLogBytes (a
// name may be as long as a whole frame).
constexpr std::size_t kLogBytes = 300;
// kept: the start of what was sent, sent_size bytes in all.
std::string printable(std::string_view kept, std::size_t sent_size) {
    // Each byte outside printable ASCII (0x20 to 0x7e) becomes a backslash, x and two hex digits;
    // when more was sent than is shown, the total follows: a 500-byte name prints its first 300
    // bytes and "... (500 bytes)".
    const std::string_view s = kept.substr(0, kLogBytes);
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (sent_size > s.size()) out += "... (" + std::to_string(sent_size) + " bytes)";
    return out;
}
// The whole string counts as sent, so only a string longer than kLogBytes gets the length suffix.
std::string printable(std::string_view whole) { return printable(whole, whole.size()); }






// Writes all of data at the end of fd (opened to append); false on an error.
bool append_whole(int fd, std::string_view data) {
    // Loops because write may take only part of the data; EINTR retries, and a write of 0 bytes is
    // reported as EIO so the caller's errno_text names an error.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A name the positive side sent, as a verdict keeps it: whole up to
// kMaxUnknownNameBytes, else its start and its length (name holds its first
// bytes, sent_size bytes were sent).
std::string bounded_name(const std::string& name, std::size_t sent_size) {
    // sent_size, not name.size(), decides, since name may already be only the start of what was
    // sent; the verdict then shows the first kMaxUnknownNameBytes bytes and the total.
    if (sent_size <= kMaxUnknownNameBytes) return name;
    return name.substr(0, kMaxUnknownNameBytes) + "... (" + std::to_string(sent_size) + " bytes)";
}

// True once the client of a connection has closed it (or shut down its
// sending side): whatever it sent is still to be read, but nobody is there
// to serve.
bool client_gone(int fd) {
    // Polls with a zero timeout, so it never blocks. POLLRDHUP reports the client's shutdown of
    // its sending side even while unread bytes remain; POLLHUP and POLLERR are reported whatever
    // was asked. A poll interrupted by a signal is repeated.
    pollfd p{fd, POLLRDHUP, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// Compares got with every expected id: Match when it equals one and begins no longer one,
// Ambiguous when it equals one and also begins a longer one, NeedMore when it only begins some,
// NoMatch otherwise. With ids {"a1", "a12"}: "a" gives NeedMore, "a1" Ambiguous, "a12" Match, "b"
// NoMatch. An empty got begins every id, so it is NeedMore unless an expected id is empty.
PreambleState classify_preamble(std::string_view got, const std::vector<std::string>& expected) {
    bool exact = false;
    bool longer = false;
    for (const auto& id : expected) {
        if (id.size() < got.size() || id.compare(0, got.size(), got) != 0) continue;
        if (id.size() == got.size()) {
            exact = true;
        } else {
            longer = true;
        }
    }
    if (exact) return longer ? PreambleState::Ambiguous : PreambleState::Match;
    return longer ? PreambleState::NeedMore : PreambleState::NoMatch;
}

Dispatcher::Dispatcher(DispatcherOptions options) : opt_(std::move(options)) {}

// Each running test is killed by its process group (the negative pid) and waited for, so no child
// outlives the dispatcher; the report directory is removed only when start created it.
Dispatcher::~Dispatcher() {
    for (auto& p : pending_) close_fd(p.fd);
    for (auto& d : deferred_) close_fd(d.fd);
    for (auto& c : controls_) close_fd(c.fd);
    for (auto& [pid, r] : running_) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        close_fd(r.hold_fd);
    }
    close_fd(listen_fd_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    close_fd(record_fd_);
    if (owns_report_dir_) {
        std::error_code ec;
        std::filesystem::remove_all(opt_.report_dir, ec);
    }
}

// The registry comes first so its names can be checked, then the report directory and its record
// file with the header, then the wake pipe and the listening socket. Any failure returns false
// with the reason in error; what was opened before it is closed by the destructor.
bool Dispatcher::start(std::string* error) {
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        return false;
    };
    if (opt_.tests_binary.empty()) return fail("no tests binary given");
    std::string listing;
    std::string why;
    if (!opt_.registry.empty()) {
        for (const auto& t : opt_.registry) listing += t.name + "\t" + t.connection_id + "\n";
    } else if (!capture_output({opt_.tests_binary, "--peer_list"}, 30000, listing, why)) {
        return fail("cannot list the negative tests: " + why);
    }
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        // A line with no tab or a second tab, a name without a '.', or an empty connection id is
        // skipped rather than failing the start.
        if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) continue;
        NegativeTest t{line.substr(0, tab), line.substr(tab + 1)};
        if (t.name.find('.') == std::string::npos || t.connection_id.empty()) continue;
        // on_sync matches a name only when it arrived whole, so a test whose name exceeds the
        // control field limit could never be started; start refuses it instead.
        if (t.name.size() > kControlFieldBytes) {
            return fail("negative test name longer than " + std::to_string(kControlFieldBytes) +
                        " bytes, which no sync can name: " + printable(t.name));
        }
        for (const auto& other : registry_) {
            if (other.name == t.name) return fail("negative test registered twice: " + t.name);
        }
        registry_.push_back(std::move(t));
    }

    if (opt_.report_dir.empty()) {
        // mkdtemp replaces the six X's with a unique suffix and creates the directory;
        // owns_report_dir_ then makes the destructor remove it.
        char tmpl[] = "/tmp/dds_peer.XXXXXX";
        if (!::mkdtemp(tmpl)) return fail("cannot create a report directory, error: " + errno_text(errno));
        opt_.report_dir = tmpl;
        owns_report_dir_ = true;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(opt_.report_dir, ec);
        if (ec) return fail("cannot create " + opt_.report_dir + ": " + ec.message());
    }
    // O_TRUNC starts each run's record afresh; O_APPEND keeps every write of append_whole at the
    // end.
    record_fd_ = ::open(record_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (record_fd_ < 0 || !append_whole(record_fd_, std::string(kVerdictRecordHeader) + "\n")) {
        return fail("cannot write " + record_path() + ", error: " + errno_text(errno));
    }

    // Non-blocking, so request_stop's write from a signal handler never waits on a full pipe; the
    // read end is fds[0] in run's poll.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe failed, error: " + errno_text(errno));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return fail("socket failed, error: " + errno_text(errno));
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // With port 0 the kernel picks a port; getsockname below reads the one bound into port_.
    addr.sin_port = htons(static_cast<std::uint16_t>(opt_.port));
    if (::inet_pton(AF_INET, opt_.host.c_str(), &addr.sin_addr) != 1) return fail("invalid address: " + opt_.host);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("bind to " + opt_.host + ":" + std::to_string(opt_.port) + " failed, error: " + errno_text(errno));
    }
    if (::listen(listen_fd_, 64) != 0) return fail("listen failed, error: " + errno_text(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    log_out(std::to_string(registry_.size()) + " negative tests registered; reports in " + opt_.report_dir +
            (owns_report_dir_ ? " (removed at exit)" : ""));
    log_out("listening on " + opt_.host + ":" + std::to_string(port_));
    return true;
}

// Called from the signal handler, so it does no more than write one byte; a failed write is
// ignored, since a full pipe already holds bytes that wake poll.
void Dispatcher::request_stop() {
    if (wake_[1] >= 0) {
        char c = 's';
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
}

// Peeks, without consuming, at what the parked connection holds beyond got, up to kMaxIdBytes in
// all, and asks whether those bytes and the control id or any registered id begin one another.
// With registered "a12", both "a1" and "a12x" count. A failed or empty peek adds nothing to got.
bool Dispatcher::may_be_registered(const Pending& p) const {
    char buf[kMaxIdBytes];
    const std::size_t want = p.got.size() < sizeof buf ? sizeof buf - p.got.size() : 1;
    const ssize_t n = ::recv(p.fd, buf, want, MSG_PEEK | MSG_DONTWAIT);
    const std::string got = p.got + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    auto continues = [&](const std::string& id) {
        const std::size_t common = std::min(id.size(), got.size());
        return id.compare(0, common, got, 0, common) == 0;  // one begins the other
    };
    return continues(kControlId) ||
           std::any_of(registry_.begin(), registry_.end(), [&](const NegativeTest& t) { return continues(t.connection_id); });
}

// Only the control id and the ids of tests whose sync has come; a registered id whose sync has not
// come is not expected, which is why a connection sending it parks.
std::vector<std::string> Dispatcher::expected_ids() const {
    std::vector<std::string> ids{kControlId};
    for (const auto& a : awaiting_) ids.push_back(a.connection_id);
    return ids;
}

// The listening socket is non-blocking, so the loop takes every queued connection until accept4
// reports EAGAIN. When pending_ is full and make_room cannot free a place, the new connection is
// closed at once.
void Dispatcher::accept_new() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) log_err("accept failed, error: " + errno_text(errno));
            return;
        }
        std::int64_t now = now_ms();
        if (pending_.size() >= kMaxPending && !make_room(now)) {
            log_err("too many connections on their way to an id; refusing one");
            ::close(fd);
            continue;
        }
        pending_.push_back(Pending{fd, {}, now, now});
    }
}

// Bytes already arrived may complete ids and hand connections over, so every pending connection is
// advanced first; only if pending_ is still full is one closed.
bool Dispatcher::make_room(std::int64_t now) {
    // What has arrived may complete some ids and free their places.
    for (std::size_t i = 0; i < pending_.size(); ++i) advance_pending(pending_[i], now);
    std::erase_if(pending_, [](const Pending& p) { return p.fd < 0; });
    if (pending_.size() < kMaxPending) return true;
    // The oldest that sent nothing at all, else the oldest whose bytes match
    // nothing, else the one whose last byte came longest ago: a part of an
    // expected id that then stalls holds no claim over a newcomer.
    auto victim = pending_.end();
    // Among connections that sent no byte yet, an unparked one is taken before a parked one, the
    // earliest accepted first.
    for (bool parked : {false, true}) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->got.empty() && it->parked == parked &&
                (victim == pending_.end() || it->accepted_at < victim->accepted_at)) {
                victim = it;
            }
        }
        if (victim != pending_.end()) break;
    }
    if (victim == pending_.end()) {
        // The comparator orders parked connections before unparked ones and, within each, by the
        // time of their last byte, so the first element is the parked one, else the unparked one,
        // that sent last longest ago.
        victim = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
            return a.parked != b.parked ? a.parked : a.last_byte_at < b.last_byte_at;
        });
    }
    if (victim == pending_.end()) return false;
    // Logs the first eviction and every hundredth after it: evicted_ is tested before it is
    // incremented, so the lines say 1, 101, 201 so far.
    if (evicted_++ % 100 == 0) {
        log_err("pending connections full; closing the one idle longest without an id (" +
                std::to_string(evicted_) + " so far)");
    }
    close_fd(victim->fd);
    pending_.erase(victim);
    return true;
}

// True when got begins or equals a registered id, whether or not that test's sync has come.
bool Dispatcher::begins_registered(std::string_view got) const {
    return std::any_of(registry_.begin(), registry_.end(),
                       [&](const NegativeTest& t) { return t.connection_id.starts_with(got); });
}

// Only a strictly longer registered id counts: an id complete as sent may still be the start of
// another test's id.
bool Dispatcher::longer_registered(std::string_view got) const {
    return std::any_of(registry_.begin(), registry_.end(), [&](const NegativeTest& t) {
        return t.connection_id.size() > got.size() && t.connection_id.starts_with(got);
    });
}

// Reads the id a byte at a time with MSG_PEEK and consumes a byte only once it extends an expected
// id, so the first byte of the first frame stays in the socket for whoever takes the connection
// over. A connection whose bytes stop matching is parked: its byte stays unread until a sync adds
// an id it may spell, or until it is refused or times out.
void Dispatcher::advance_pending(Pending& p, std::int64_t now) {
    if (p.fd < 0) return;
    // A parked connection is waiting for a sync that may make its bytes an
    // expected id; one whose client has gone meanwhile is nobody's.
    if (p.parked && client_gone(p.fd)) {
        log_err("connection closed by its client before its id was expected (got \"" + printable(p.got) +
                "\"); closing");
        close_fd(p.fd);
        return;
    }
    // Computed once per call; a sync that arrives later is taken into account on the next turn of
    // run.
    const auto expected = expected_ids();
    std::string seen;  // the byte that matched nothing, for the log
    for (;;) {
        // Checked before each byte, so got never grows past kMaxIdBytes.
        if (p.got.size() >= kMaxIdBytes) {
            log_err("connection id longer than " + std::to_string(kMaxIdBytes) + " bytes; closing");
            close_fd(p.fd);
            return;
        }
        char c = 0;
        ssize_t n = ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        // recv returns 0 only after the client closed its side with nothing left to read.
        if (n == 0) {
            log_err("connection closed before its id was complete (got \"" + printable(p.got) + "\")");
            close_fd(p.fd);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            log_err("receive of a connection id failed, error: " + errno_text(errno));
            close_fd(p.fd);
            return;
        }
        std::string next = p.got + c;
        PreambleState st = classify_preamble(next, expected);
        if (st == PreambleState::NoMatch) {
            PreambleState cur = classify_preamble(p.got, expected);
            // The id is complete and the byte begins the first frame, unless
            // the bytes go on into a longer registered id: then they are
            // that test's connection, come before its sync.
            if ((cur == PreambleState::Match || cur == PreambleState::Ambiguous) && !begins_registered(next)) {
                // Example: expected {"a1"}, got "a1" and the next byte 'M': "a1M" is NoMatch, "a1"
                // is Match, and with no registered id beginning "a1M" the id ends at "a1", 'M'
                // left in the socket.
                finish_preamble(p, p.got);
                return;
            }
            seen.assign(1, c);
            p.parked = true;
            break;
        }
        ::recv(p.fd, &c, 1, MSG_DONTWAIT);
        p.got = std::move(next);
        p.last_byte_at = now;
        // A byte that matches ends any parking, since a sync may have made the bytes expected.
        p.parked = false;
        // An expected id that no registered id continues is finished at once, with no wait for
        // more bytes.
        if (st == PreambleState::Match && !longer_registered(p.got)) {
            finish_preamble(p, p.got);
            return;
        }
    }
    // Reached when no more bytes are waiting or the connection parked; a sync since the last call
    // may have made got a complete id, which the checks below settle.
    PreambleState st = classify_preamble(p.got, expected);
    if (!p.parked && st == PreambleState::Match && !longer_registered(p.got)) {
        finish_preamble(p, p.got);
        return;
    }
    // An expected id that a longer one may continue (expected, or registered
    // and its sync on its way): the id ends when no more bytes come.
    if (!p.parked && (st == PreambleState::Ambiguous || st == PreambleState::Match) &&
        now - p.last_byte_at >= opt_.ambiguity_grace_ms) {
        // Example: expected "a1", registered "a12", and after "a1" nothing arrives for
        // ambiguity_grace_ms: the connection becomes a1's.
        finish_preamble(p, p.got);
        return;
    }
    // A connection refused for an unknown test's sync is one whose bytes
    // start no registered id: one that does may be a known test's whose sync
    // is still on its way, and waits for it (within the preamble time-out).
    if (p.parked && !orphans_.empty() && !may_be_registered(p)) {
        // Each refusal uses up one orphan, the oldest, so one sync naming an unknown test refuses
        // at most one connection; unused orphans lapse in expire after connect_timeout_ms.
        orphans_.erase(orphans_.begin());
        log_err("refusing connection \"" + printable(p.got + seen) +
                "\": the negative test named for it is unknown");
        close_fd(p.fd);
        return;
    }
    // Counted from accept, not from the last byte, so a client that trickles bytes cannot keep its
    // place past preamble_timeout_ms.
    if (now - p.accepted_at >= opt_.preamble_timeout_ms) {
        log_err("no expected connection id within " + std::to_string(opt_.preamble_timeout_ms) + " ms (got \"" +
                printable(p.got + seen) + "\"); closing");
        close_fd(p.fd);
    }
}

// Returns true when the connection was handed over. Setting p.fd to -1 moves the socket out of the
// Pending entry, so the erase_if in run or make_room drops the entry without closing it. A control
// connection may still be refused by admit_control; had_control_ lets run stop once every control
// has closed.
bool Dispatcher::finish_preamble(Pending& p, const std::string& id) {
    if (id == kControlId) {
        const int fd = p.fd;
        p.fd = -1;
        if (!admit_control(fd)) return false;
        log_out("control connection \"" + id + "\" accepted");
        had_control_ = true;
        return true;
    }
    auto it = std::find_if(awaiting_.begin(), awaiting_.end(),
                           [&](const Awaiting& a) { return a.connection_id == id; });
    if (it == awaiting_.end()) {  // cannot happen: only expected ids complete
        close_fd(p.fd);
        return false;
    }
    if (client_gone(p.fd)) {
        // Its test stays awaited: the connection that follows gets it.
        log_err("connection \"" + id + "\" closed by its client before its test started; closing");
        close_fd(p.fd);
        return false;
    }
    // Copied before erase, which invalidates it.
    Awaiting a = *it;
    awaiting_.erase(it);
    int fd = p.fd;
    p.fd = -1;
    deferred_.push_back(Deferred{a.name, a.connection_id, fd, now_ms(), a.control});
    // Starts at once when no running test holds its hold pipe; otherwise the test waits in
    // deferred_ and is retried on each turn of run.
    start_deferred(now_ms());
    return true;
}

// At kMaxControls, only a control that never named a test may be closed for a newcomer, the one
// whose last byte came longest ago; when every control has named one, the new connection is
// refused instead. The first refusal or eviction and every hundredth after it is logged.
bool Dispatcher::admit_control(int fd) {
    const std::int64_t now = now_ms();
    if (controls_.size() >= kMaxControls) {
        auto victim = controls_.end();
        for (auto it = controls_.begin(); it != controls_.end(); ++it) {
            if (it->fd >= 0 && !it->named_test &&
                (victim == controls_.end() || it->last_byte_at < victim->last_byte_at)) {
                victim = it;
            }
        }
        if (controls_refused_++ % 100 == 0) {
            log_err(std::to_string(kMaxControls) + " control connections open; " +
                    (victim == controls_.end() ? std::string("refusing the new one")
                                               : "closing the one idle longest that named no test") +
                    " (" + std::to_string(controls_refused_) + " so far)");
        }
        if (victim == controls_.end()) {
            close_fd(fd);
            return false;
        }
        // It named no test: nothing of it is awaited, deferred or running.
        close_fd(victim->fd);
        controls_.erase(victim);
    }
    // ++controls_seen_ gives each control a distinct id, which Awaiting, Deferred and Running keep
    // so on_control_closed can find the tests a control started.
    controls_.push_back(Control{fd, FrameDecoder{kMaxFieldBytes, kControlFieldBytes}, ++controls_seen_, now});
    return true;
}

// Reads and discards whatever a test wrote to its hold pipe: end of file or a hard error means the
// test released it (closed it or exited), and the fd is closed so later calls skip it; data or
// EAGAIN means it still holds.
bool Dispatcher::any_holding() {
    bool holding = false;
    for (auto& [pid, r] : running_) {
        if (r.hold_fd < 0) continue;
        char buf[64];
        ssize_t n = ::read(r.hold_fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close_fd(r.hold_fd);  // released: closed by the test, or by its exit
            continue;
        }
        holding = true;
    }
    return holding;
}

// A deferred test starts only when no running test holds its hold pipe. Once the oldest deferred
// connection has waited hold_grace_ms, each holder is killed by process group, once, and marked
// held_too_long so reap reports why; the deferred tests start on a later turn, after reap has
// closed the exited tests' hold fds.
void Dispatcher::start_deferred(std::int64_t now) {
    if (deferred_.empty()) return;
    if (any_holding()) {
        if (now - deferred_.front().since < opt_.hold_grace_ms) return;
        for (auto& [pid, r] : running_) {
            if (r.hold_fd < 0 || r.held_too_long) continue;
            r.held_too_long = true;
            log_err(r.name + " still holds its entities " + std::to_string(opt_.hold_grace_ms) +
                    " ms after the next test's connection arrived; stopping it");
            ::kill(-pid, SIGKILL);
        }
        return;  // started once the stopped tests are reaped
    }
    // Swapped out so that spawn and record work on a list nothing else changes; every waiting test
    // starts in this one call.
    std::vector<Deferred> ready;
    ready.swap(deferred_);
    for (auto& d : ready) {
        // A test whose client has left is not started; it gets a FAILED verdict with no duration.
        if (client_gone(d.fd)) {
            record(Verdict{d.name, d.connection_id, "FAILED",
                           "its connection was closed by its client before the test started",
                           0, iso_now()});
            close_fd(d.fd);
            continue;
        }
        const std::int64_t waited = now - d.since;
        // Only a wait of 100 ms or more is logged.
        if (waited >= 100) {
            log_out("started " + d.name + " after " + std::to_string(waited) +
                    " ms: an earlier test still held entities");
        }
        spawn(d.name, d.connection_id, d.fd, d.control);
    }
}

void Dispatcher::read_control(Control& c) {
    // A bounded share per turn: a control connection that sends without end
    // cannot keep the others, and the tests' connections, waiting.
    for (int turn = 0; turn < 16; ++turn) {
        // 16 turns of up to 16384 bytes: at most 256 KiB per control per turn of run.
        char buf[16384];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            log_err("control connection receive failed, error: " + errno_text(errno) + "; closing");
            close_fd(c.fd);
            return;
        }
        if (n == 0) {
            if (c.decoder.mid_message()) log_err("control connection ended inside a message");
            log_out("control connection closed");
            close_fd(c.fd);
            return;
        }
        c.last_byte_at = now_ms();
        // feed's result is looked at only after the loop, so every whole message decoded before a
        // bad frame is still handled.
        bool ok = c.decoder.feed(buf, static_cast<std::size_t>(n));
        while (c.decoder.has_message()) {
            Message m = c.decoder.pop();
            if (m.key == "sync") {
                // value_dropped counts the bytes the decoder did not keep, so sent_size is the
                // length the positive side sent.
                on_sync(m.value, m.value.size() + m.value_dropped, c);
            } else {
                log_out("ignoring key \"" + printable(m.key, m.key.size() + m.key_dropped) +
                        "\" on the control connection");
            }
        }
        if (!ok) {
            log_err("control connection: bad frame (" + c.decoder.error() + "); closing");
            close_fd(c.fd);
            return;
        }
    }
}

// A name matches only when it arrived whole. An unknown name records an orphan time, letting one
// parked connection be refused, and a verdict for the first kMaxUnknownVerdicts of them; later
// ones are only counted for one verdict at shutdown. A known name replaces every awaited entry
// with the same connection id, failing each as superseded, so at most one test awaits each id.
void Dispatcher::on_sync(const std::string& name, std::size_t sent_size, Control& control) {
    log_out("sync " + printable(name, sent_size));
    auto it = registry_.end();
    if (sent_size == name.size()) {
        it = std::find_if(registry_.begin(), registry_.end(), [&](const NegativeTest& t) { return t.name == name; });
    }
    if (it == registry_.end()) {
        if (orphans_.size() < kMaxPending) orphans_.push_back(now_ms());
        if (unknown_listed_ < kMaxUnknownVerdicts) {
            ++unknown_listed_;
            record(Verdict{bounded_name(name, sent_size), "", "FAILED",
                           "unknown negative test: no test of that name is registered", 0, iso_now()});
        } else if (unknown_unlisted_++ == 0) {
            first_unlisted_ = bounded_name(name, sent_size);
            log_err("more than " + std::to_string(kMaxUnknownVerdicts) +
                    " syncs named unknown tests; the rest are counted in one verdict");
        }
        return;
    }
    // Marks this control as one admit_control must never close for a newcomer.
    control.named_test = true;
    for (const auto& a : awaiting_) {
        if (a.connection_id != it->connection_id) continue;
        if (superseded_listed_ < kMaxSupersededVerdicts) {
            ++superseded_listed_;
            record(Verdict{a.name, a.connection_id, "FAILED",
                           "superseded by a new sync before its connection arrived", 0, a.sync_timestamp});
            continue;
        }
        if (superseded_unlisted_.empty()) {
            log_err("more than " + std::to_string(kMaxSupersededVerdicts) +
                    " syncs were superseded before their connections arrived; the rest are counted in one verdict "
                    "per test");
        }
        // Past kMaxSupersededVerdicts, supersessions are counted per test name; the first keeps
        // its connection id and sync time, and count includes it, hence count - 1 "more" at
        // shutdown.
        Counted& counted = superseded_unlisted_[a.name];
        if (counted.count++ == 0) {
            counted.connection_id = a.connection_id;
            counted.first_timestamp = a.sync_timestamp;
        }
    }
    std::erase_if(awaiting_, [&](const Awaiting& a) { return a.connection_id == it->connection_id; });
    // The sync time in ms drives expire; the text timestamp goes into any verdict about this wait.
    awaiting_.push_back(Awaiting{it->name, it->connection_id, now_ms(), iso_now(), control.id});
}

// Called for each control connection found closed. Its awaited tests fail at once; its deferred
// ones fail and their sockets are closed; its running ones get gone_at stamped the first time
// only, and expire kills any still running gone_grace_ms later.
void Dispatcher::on_control_closed(int control) {
    const std::int64_t now = now_ms();
    std::erase_if(awaiting_, [&](const Awaiting& a) {
        if (a.control != control) return false;
        record(Verdict{a.name, a.connection_id, "FAILED",
                       "its positive side closed the control connection before the test's connection arrived", 0,
                       a.sync_timestamp});
        return true;
    });
    std::erase_if(deferred_, [&](Deferred& d) {
        if (d.control != control) return false;
        record(Verdict{d.name, d.connection_id, "FAILED",
                       "its positive side went before the test could start (an earlier test held its entities)", 0,
                       iso_now()});
        close_fd(d.fd);
        return true;
    });
    for (auto& [pid, r] : running_) {
        if (r.control == control && r.gone_at < 0) r.gone_at = now;
    }
}

void Dispatcher::spawn(const std::string& name, const std::string& connection_id, int fd, int control) {
    // sequence_ makes each report file name unique, even for a test run twice: a third spawn, of
    // A.b, writes "3-A.b.xml" in the report directory.
    ++sequence_;
    const std::string xml = opt_.report_dir + "/" + std::to_string(sequence_) + "-" + name + ".xml";
    std::vector<std::string> args{opt_.tests_binary, "--gtest_filter=" + name, "--gtest_output=xml:" + xml,
                                  "--peer_fd=3", "--peer_connection_id=" + connection_id,
                                  // Its own bound too, should this dispatcher be killed.
                                  "--peer_max_seconds=" + std::to_string(opt_.test_timeout_s + 10)};
    // Passed only when a value above zero was given; otherwise the tests use their own default.
    if (opt_.writer_discovery_ms > 0)
        args.push_back("--peer_writer_discovery_ms=" + std::to_string(opt_.writer_discovery_ms));
    const std::string timestamp = iso_now();
    TestProcess t = start_test_process(std::move(args), fd);
    if (t.hold_failed) log_err(t.hold_error + "; " + name + " runs without a hold pipe");
    // A process that could not start gets a FAILED verdict with the starter's error and no Running
    // entry.
    if (t.pid < 0) {
        record(Verdict{name, connection_id, "FAILED", t.error, 0, timestamp});
        return;
    }
    const pid_t pid = t.pid;
    // Keyed by pid, the value waitpid returns in reap.
    Running& run = running_[pid] = Running{name, connection_id, xml, now_ms(), timestamp, t.hold_fd, control};
    run.sequence = sequence_;
    run.report = std::filesystem::path(xml).filename();
    log_out("running " + name + " on connection \"" + connection_id + "\" (pid " + std::to_string(pid) + ")");
}

// Checks each child with WNOHANG: 0 means still running. The order of the cases makes a kill the
// dispatcher sent itself (hold, positive side gone, time-out, stop) show its cause rather than
// CRASHED; then come a signal, exit 127, kExitNeverReady, a report with no completed test, and
// PASSED only for exit 0 with no failed test. With block_until_all it repeats every 20 ms until no
// child is left or deadline passes.
void Dispatcher::reap(bool block_until_all, std::int64_t deadline) {
    for (;;) {
        for (auto it = running_.begin(); it != running_.end();) {
            int status = 0;
            pid_t r = ::waitpid(it->first, &status, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            const Running& run = it->second;
            Verdict v{run.name, run.connection_id, "", "", (now_ms() - run.started_ms) / 1000.0, run.timestamp,
                      run.sequence, run.report};
            XmlResult xml = read_gtest_xml(run.xml_path);
            if (r < 0) {
                v.status = "FAILED";
                v.message = "lost track of the test process, error: " + errno_text(errno);
            } else if (run.held_too_long) {
                v.status = "FAILED";
                v.message = "still held its entities " + std::to_string(opt_.hold_grace_ms) +
                            " ms after the next test's connection arrived; stopped";
            } else if (run.outlived_positive) {
                v.status = "FAILED";
                v.message = "still running " + std::to_string(opt_.gone_grace_ms) +
                            " ms after its positive side went (its control connection closed); stopped";
            } else if (run.timed_out) {
                v.status = "TIMEOUT";
                v.message = "did not end within " + std::to_string(opt_.test_timeout_s) + " s";
            } else if (run.aborted) {
                v.status = "ABORTED";
                v.message = "still running when the peer stopped";
            } else if (WIFSIGNALED(status)) {
                v.status = "CRASHED";
                v.message = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                            strsignal(WTERMSIG(status)) + ")";
            } else if (WEXITSTATUS(status) == 127) {
                v.status = "FAILED";
                v.message = "could not execute " + opt_.tests_binary;
            } else if (WEXITSTATUS(status) == kExitNeverReady) {
                v.status = "FAILED";
                v.message = std::string("the test never sent \"") + kReadyKey + "\" on its connection";
            } else if (xml.completed == 0) {
                v.status = "FAILED";
                v.message = "the test did not run to its end (its report holds no completed test); exit status " +
                            std::to_string(WEXITSTATUS(status));
            } else if (WEXITSTATUS(status) == 0 && xml.failed == 0) {
                v.status = "PASSED";
            } else {
                v.status = "FAILED";
                v.message = "exit status " + std::to_string(WEXITSTATUS(status));
            }
            // The report's failure messages follow after a newline; record logs only the first
            // line.
            if (!v.passed() && !xml.messages.empty()) v.message += "\n" + xml.messages;
            close_fd(it->second.hold_fd);
            it = running_.erase(it);
            record(std::move(v));
        }
        if (!block_until_all || running_.empty() || now_ms() >= deadline) return;
        ::usleep(20000);
    }
}

void Dispatcher::record(Verdict v) {
    // On record before anything else says it: should the peer die, the
    // record holds every verdict its log shows.
    if (record_fd_ >= 0 && !append_whole(record_fd_, verdict_record_line(v))) {
        log_err("cannot append to " + record_path() + ", error: " + errno_text(errno) +
                "; the verdicts from here on are only in the JUnit report");
        // The record file is given up after one failed append, so later verdicts do not retry it.
        close_fd(record_fd_);
    }
    if (v.passed()) {
        log_out("PASSED " + v.name + " (" + seconds_text(v.seconds) + " s)");
    } else {
        // A message without a newline is logged whole, as find's npos makes substr take the rest.
        std::string first = v.message.substr(0, v.message.find('\n'));
        log_out(v.status + " " + printable(v.name) + ": " + first);
    }
    verdicts_.push_back(std::move(v));
}

// Awaited tests past connect_timeout_ms fail with their sync's time, and orphans past it lapse. A
// running test is killed once gone_grace_ms after its positive side went, and once test_timeout_s
// after it started; each flag is set before the kill so reap names the cause, and when both are
// set reap reports the positive side's going.
void Dispatcher::expire(std::int64_t now) {
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
        if (now - it->sync_at < opt_.connect_timeout_ms) {
            ++it;
            continue;
        }
        record(Verdict{it->name, it->connection_id, "FAILED",
                       "its connection \"" + it->connection_id + "\" did not arrive within " +
                           std::to_string(opt_.connect_timeout_ms) + " ms of the sync",
                       0, it->sync_timestamp});
        it = awaiting_.erase(it);
    }
    std::erase_if(orphans_, [&](std::int64_t t) { return now - t >= opt_.connect_timeout_ms; });
    for (auto& [pid, r] : running_) {
        if (r.gone_at >= 0 && !r.outlived_positive && now - r.gone_at >= opt_.gone_grace_ms) {
            r.outlived_positive = true;
            log_err(r.name + " still runs " + std::to_string(opt_.gone_grace_ms) +
                    " ms after its positive side went; stopping it");
            ::kill(-pid, SIGKILL);
        }
        if (!r.timed_out && now - r.started_ms >= std::int64_t(opt_.test_timeout_s) * 1000) {
            r.timed_out = true;
            ::kill(-pid, SIGKILL);
        }
    }
}

// Each turn: poll up to 100 ms, stop on the wake pipe, read controls and settle closed ones,
// accept, advance pending ids, reap, start deferred tests, expire time-outs. Reaping before
// start_deferred lets a test that exited release its hold in the same turn.
int Dispatcher::run() {
    started_ms_ = now_ms();
    std::string reason;
    // How long shutdown waits for running tests: none after the lifetime or a poll failure, at
    // most 3000 ms on a stop request, the full drain_ms when the last control closed.
    int drain = opt_.drain_ms;
    while (!stopping_) {
        std::int64_t now = now_ms();
        if (now - started_ms_ >= std::int64_t(opt_.max_seconds) * 1000) {
            reason = "lifetime of " + std::to_string(opt_.max_seconds) + " s reached";
            drain = 0;
            break;
        }
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const auto& c : controls_) fds.push_back({c.fd, POLLIN, 0});
        // A parked connection's bytes stay unread until a sync makes them an
        // id: it is watched only for its client's close.
        for (const auto& p : pending_) fds.push_back({p.fd, static_cast<short>(p.parked ? POLLRDHUP : POLLIN), 0});
        // Hold fds are watched only while a test waits for them, so a release wakes the loop then
        // and costs nothing otherwise.
        if (!deferred_.empty()) {
            for (const auto& [pid, r] : running_) {
                if (r.hold_fd >= 0) fds.push_back({r.hold_fd, POLLIN, 0});
            }
        }
        int r = ::poll(fds.data(), fds.size(), 100);
        if (r < 0 && errno != EINTR) {
            reason = "poll failed, error: " + errno_text(errno);
            drain = 0;
            break;
        }
        // The wake byte is not read: the loop ends here either way.
        if (r > 0 && (fds[0].revents & POLLIN)) {
            reason = "stop requested";
            drain = std::min(drain, 3000);
            break;
        }
        // on_control_closed runs before the erase, while each closed control's id is still at
        // hand.
        for (auto& c : controls_) read_control(c);
        for (const auto& c : controls_) {
            if (c.fd < 0) on_control_closed(c.id);
        }
        std::erase_if(controls_, [](const Control& c) { return c.fd < 0; });
        if (r > 0 && (fds[1].revents & POLLIN)) accept_new();
        now = now_ms();
        // advance_pending may hand connections over; iterate by index over a stable vector.
        for (std::size_t i = 0; i < pending_.size(); ++i) advance_pending(pending_[i], now);
        std::erase_if(pending_, [](const Pending& p) { return p.fd < 0; });
        reap(false, 0);
        start_deferred(now_ms());
        expire(now_ms());
        // Only after a control was once admitted, so a peer started before its positive side waits
        // for it.
        if (opt_.exit_when_control_closes && had_control_ && controls_.empty()) {
            reason = "control connection closed";
            break;
        }
    }
    shutdown(reason, drain);
    // 1 when any verdict failed, including those shutdown has just recorded.
    return std::all_of(verdicts_.begin(), verdicts_.end(), [](const Verdict& v) { return v.passed(); }) ? 0 : 1;
}

// Stops taking connections, closes pending and control connections without verdicts (closing a
// control here does not set gone_at), fails what was awaited or deferred, then gives running tests
// drain_ms to end. Those still running are killed, marked outlived_positive if their positive side
// had gone, else aborted, and reaped for up to 10 s. The counted superseded and unknown syncs get
// one verdict each last, before the summary and the JUnit report.
void Dispatcher::shutdown(const std::string& reason, int drain_ms) {
    stopping_ = true;
    log_out("stopping: " + reason);
    close_fd(listen_fd_);
    for (auto& p : pending_) close_fd(p.fd);
    pending_.clear();
    for (auto& c : controls_) close_fd(c.fd);
    controls_.clear();
    for (const auto& a : awaiting_) {
        record(Verdict{a.name, a.connection_id, "FAILED", "the peer stopped before its connection arrived", 0,
                       a.sync_timestamp});
    }
    awaiting_.clear();
    for (auto& d : deferred_) {
        record(Verdict{d.name, d.connection_id, "FAILED",
                       "the peer stopped while an earlier test still held its entities", 0, iso_now()});
        close_fd(d.fd);
    }
    deferred_.clear();
    if (!running_.empty()) {
        // Tests whose positive side has gone get no longer than they would
        // while the peer kept running.
        if (std::all_of(running_.begin(), running_.end(), [](const auto& e) { return e.second.gone_at >= 0; })) {
            // Example: drain 3000 ms and gone_grace_ms 1000 give 1000 ms.
            drain_ms = std::min(drain_ms, opt_.gone_grace_ms);
        }
        log_out("waiting up to " + std::to_string(drain_ms) + " ms for " + std::to_string(running_.size()) +
                " running test(s)");
        reap(true, now_ms() + drain_ms);
    }
    // The flag chosen here decides which message reap gives the killed test.
    for (auto& [pid, r] : running_) {
        (r.gone_at >= 0 ? r.outlived_positive : r.aborted) = true;
        ::kill(-pid, SIGKILL);
    }
    reap(true, now_ms() + 10000);
    // A test superseded 4 times past the limit gets one verdict naming the first and "3 more".
    for (const auto& [name, counted] : superseded_unlisted_) {
        record(Verdict{name, counted.connection_id, "FAILED",
                       "superseded by a new sync before its connection arrived, and " +
                           std::to_string(counted.count - 1) +
                           " more syncs of it after this one were superseded so (after " +
                           std::to_string(kMaxSupersededVerdicts) +
                           " such verdicts, the rest are counted here, one verdict for each test)",
                       0, counted.first_timestamp});
    }
    // unknown_unlisted_ counts the first unlisted sync too, hence the minus one.
    if (unknown_unlisted_ > 0) {
        record(Verdict{first_unlisted_, "", "FAILED",
                       "unknown negative test, and " + std::to_string(unknown_unlisted_ - 1) +
                           " more syncs after it named tests that are not registered (after " +
                           std::to_string(kMaxUnknownVerdicts) + " such verdicts, the rest are counted here)",
                       0, iso_now()});
    }
    print_summary();
    if (!opt_.junit_path.empty() && !write_junit(opt_.junit_path)) {
        log_err("cannot write " + opt_.junit_path);
    }
}

// Failed verdicts are listed by status and name after the counts.
void Dispatcher::print_summary() const {
    std::size_t passed = std::count_if(verdicts_.begin(), verdicts_.end(), [](const Verdict& v) { return v.passed(); });
    log_out("summary: " + std::to_string(verdicts_.size()) + " negative test(s), " + std::to_string(passed) +
            " passed, " + std::to_string(verdicts_.size() - passed) + " failed");
    for (const auto& v : verdicts_) {
        if (!v.passed()) log_out("  " + v.status + " " + printable(v.name));
    }
}

bool Dispatcher::write_junit(const std::string& path) const { return peer::write_junit(verdicts_, path); }

// The verdict record lives in the report directory, so an owned directory takes it along when the
// destructor removes it.
std::string Dispatcher::record_path() const { return opt_.report_dir + "/" + kVerdictRecord; }

}  // namespace peer
