// dds_peer: the negative side of the suite. Listens for the positive side's
// connections and runs the negative test named by each "sync".
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include "dispatcher.h"
#include "peer/peer_link.h"

namespace {

// Set only after start succeeded and cleared once run returns, so a signal outside that span does
// nothing.
peer::Dispatcher* g_dispatcher = nullptr;

// Stops nothing itself: request_stop writes one byte to the dispatcher's wake pipe, run's poll
// sees it and shuts down, giving running tests at most 3000 ms.
void on_signal(int) {
    if (g_dispatcher) g_dispatcher->request_stop();
}

void usage() {
    std::cerr << "usage: dds_peer [options]\n"
                 "  --port=N               TCP port on 127.0.0.1 (default 12345; 0 picks one)\n"
                 "  --tests=PATH           binary holding the negative tests (default: dds_peer_tests beside dds_peer)\n"
                 "  --report-dir=DIR       per-test googletest XML reports and the record of the verdicts,\n"
                 "                         verdicts.tsv (default: a new directory in /tmp)\n"
                 "  --junit=FILE           JUnit XML report of the whole run\n"
                 "  --max-seconds=N        lifetime of the peer (default 3600)\n"
                 "  --test-timeout=N       lifetime of one negative test in seconds (default 300)\n"
                 "  --connect-timeout-ms=N time from a sync to its test's connection (default 15000)\n"
                 "  --keep-running         do not stop when the control connection closes\n"
                 "  --writer-discovery-ms=N the counterparts' wait for a writer's discovery of a new reader,\n"
                 "                         1 to 4000 (default: theirs, cp::kWriterDiscoveryMs); raise it for a\n"
                 "                         library that discovers more slowly\n";
}

// Returns false when arg does not begin with name and '=', so main can try the next option. A
// matching option with an empty value, trailing characters, a negative number or one above INT_MAX
// ends the process with status 2: "--port=12x" leaves end at 'x' and exits.
bool int_arg(const std::string& arg, const char* name, int& out) {
    std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) != 0) return false;
    char* end = nullptr;
    long v = std::strtol(arg.c_str() + prefix.size(), &end, 10);
    if (end == arg.c_str() + prefix.size() || *end != '\0' || v < 0 || v > INT_MAX) {
        std::cerr << "dds_peer: bad value in " << arg << std::endl;
        std::exit(2);
    }
    out = static_cast<int>(v);
    return true;
}

// Replaces the last component of the running executable's path, read from /proc/self/exe, with
// name; readlink writes no terminating NUL, so n alone gives the length. If readlink fails the
// bare name is returned; if the path holds no slash, rfind gives npos, npos + 1 wraps to 0 and the
// bare name results as well.
std::string beside_self(const char* name) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return name;
    std::string self(buf, static_cast<std::size_t>(n));
    auto slash = self.rfind('/');
    return self.substr(0, slash + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
    peer::DispatcherOptions opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Integer options are tried first; int_arg exits on a malformed value, so such a value
        // never reaches the unknown-option branch.
        if (int_arg(a, "--port", opt.port) || int_arg(a, "--max-seconds", opt.max_seconds) ||
            int_arg(a, "--test-timeout", opt.test_timeout_s) ||
            int_arg(a, "--connect-timeout-ms", opt.connect_timeout_ms)) {
            continue;
        }
        // Checked apart from the others: zero, which int_arg accepts, is what spawn treats as not
        // given (leaving the tests' own default), so an explicit value must be at least 1.
        if (int_arg(a, "--writer-discovery-ms", opt.writer_discovery_ms)) {
            if (opt.writer_discovery_ms < 1 || opt.writer_discovery_ms > peer::kMaxWriterDiscoveryMs) {
                std::cerr << "dds_peer: --writer-discovery-ms must be 1 to " << peer::kMaxWriterDiscoveryMs
                          << std::endl;
                return 2;
            }
            std::cout << "[dds_peer] the counterparts wait " << opt.writer_discovery_ms
                      << " ms for a writer's discovery of a new reader" << std::endl;
            continue;
        }
        if (a.rfind("--tests=", 0) == 0) {
            opt.tests_binary = a.substr(8);
        } else if (a.rfind("--report-dir=", 0) == 0) {
            opt.report_dir = a.substr(13);
        } else if (a.rfind("--junit=", 0) == 0) {
            opt.junit_path = a.substr(8);
        } else if (a == "--keep-running") {
            opt.exit_when_control_closes = false;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "dds_peer: unknown option " << a << std::endl;
            usage();
            return 2;
        }
    }
    // int_arg bounds values only by INT_MAX; the port must also fit 16 bits. Zero is kept and lets
    // bind choose a port.
    if (opt.port > 65535) {
        std::cerr << "dds_peer: port out of range" << std::endl;
        return 2;
    }
    if (opt.tests_binary.empty()) opt.tests_binary = beside_self("dds_peer_tests");

    peer::Dispatcher dispatcher(opt);
    std::string error;
    if (!dispatcher.start(&error)) {
        std::cerr << "[dds_peer] " << error << std::endl;
        return 2;
    }
    // Handlers are installed only after start succeeded, so an earlier signal still ends the
    // process the default way.
    g_dispatcher = &dispatcher;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a socket whose reader has gone then returns an error instead of ending the peer.
    std::signal(SIGPIPE, SIG_IGN);
    // 0 when every verdict passed, 1 otherwise; argument and start errors above return 2.
    int rc = dispatcher.run();
    g_dispatcher = nullptr;
    return rc;
}
