// Checks of values, and the small conversions the counterparts share.
#include "checks.h"

#include <sstream>

#include <gtest/gtest.h>

#include "steps.h"

namespace cp {

// ---- checks -------------------------------------------------------------------------

std::string describe(const std::vector<int32_t>& values) {
    // At most kListedValues values are printed, then a count of the rest. If kListedValues were 3,
    // the values 1 to 5 would give [1, 2, 3, and 2 more].
    std::ostringstream out;
    out << "[";
    for (std::size_t i = 0; i < values.size() && i < kListedValues; ++i) out << (i ? ", " : "") << values[i];
    if (values.size() > kListedValues) out << ", and " << values.size() - kListedValues << " more";
    out << "]";
    return out.str();
}

bool expect_lvals(Verdict& v, const std::vector<int32_t>& got, const std::vector<int32_t>& want,
                  const std::string& what) {
    // Vector equality needs the same values in the same order, with the same count.
    const bool equal = v.check(got == want) << what << ": received lVal " << describe(got) << ", expected exactly "
                                            << describe(want);
    // The received values are logged whether or not the check passed. The expected values are
    // added only on a mismatch.
    log_line(what + ": " + describe(got) + (equal ? "" : " (expected " + describe(want) + ")"));
    return equal;
}

std::string handle_bytes(const InstanceHandle_t& handle) {
    // The handle's bytes are copied raw, so the build stops if its size is not the 24 bytes the
    // positive side reads.
    static_assert(sizeof(InstanceHandle_t) == 24, "the positive side reads 24 bytes");
    return std::string(reinterpret_cast<const char*>(&handle), sizeof handle);
}

OctetSeq octets(const std::string& text) { return OctetSeq(text.begin(), text.end()); }

// Both ends are included, so range(2, 4) gives 2, 3, 4, and a > b gives an empty list.
std::vector<int32_t> range(int32_t a, int32_t b) {
    std::vector<int32_t> out;
    for (int32_t v = a; v <= b; ++v) out.push_back(v);
    return out;
}

}  // namespace cp
