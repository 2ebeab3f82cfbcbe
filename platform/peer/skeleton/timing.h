// The counterparts' time bounds, in one place.
#pragma once

#include <quorvela/quorvela.h>

namespace cp {

using namespace QUORVELA;

inline constexpr int kMatchMs = 8000;   // a match the positive side is waiting for
inline constexpr int kStageMs = 9000;   // one step of the positive side, under its own 10000 ms waits
inline constexpr int kPollMs = 10;
inline constexpr int kGraceMs = 300;    // listening on for samples that must not come
inline constexpr int kGoneMs = 8000;    // a match ending after the positive side deleted its endpoint
// A source timestamp the writer did not give is the writer's clock when it
// wrote: at most this long before the sample was taken here (same machine)...
inline constexpr int kStampBeforeMs = 10000;
// ...and not after it (the clocks are one; a little for rounding).
inline constexpr int kStampAfterMs = 1000;

// The suite's one timing assumption. Discovery runs on its own in each
// direction: once this side's reader shows a positive writer as matched,
// that writer may not have discovered the reader yet, and a volatile writer
// sends nothing to a reader it has not discovered (the same holds the other
// way: a positive endpoint may show this side's one later than this side
// shows it). So before a key after which the positive side writes, or
// otherwise needs to have discovered this side's endpoints, at least this
// long passes since this side last saw a match it waited for
// (report_before_writes, await_writer_discovery). Sized from the lag
// measured between the two sides' matches; see platform/peer/README.md.
// This is the default: a run sets another for a library that discovers
// more slowly (run_suite.sh --writer-discovery-ms, dds_peer
// --writer-discovery-ms), and writer_discovery_ms() is the wait in force.
inline constexpr int kWriterDiscoveryMs = 500;
int writer_discovery_ms();

}  // namespace cp
