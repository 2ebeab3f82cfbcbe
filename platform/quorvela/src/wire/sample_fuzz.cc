// libFuzzer target for the path of a received sample: its payload, its
// decoding by the type support, and the check of the key it came with (not
// part of the library; the .cc suffix keeps it out of the library's sources).
//
// Input: one octet of flags, then (flag 2) the 16 octets of the key the
// sample is sent under, then the payload as it travels (header and CDR
// bytes). Flag 1: a sample of the keyed KeyedType, else of the keyless
// FlatRecord. Without flag 2 a keyed sample is sent under the key of what
// its bytes say, as a writer would. Every input must be handled without a
// crash, a leak or undefined behaviour, and:
//   - the payload is decoded whole or refused: accepted exactly when a
//     decoder of the layout written here (header {0, 0 or 1, any, any}, a
//     32-bit and a 16-bit integer, a string with its length counting the
//     terminating NUL) reads a whole sample from it, and then with the same
//     values;
//   - an accepted keyed sample's key is its own, the key a writer computes
//     from it, and never names the nil handle; a whole sample under any other
//     key is refused for its key;
//   - what an accepted sample re-encodes to is accepted and decodes back to
//     the same sample, and encodes again to the same bytes.
//
// Build: clang++ -std=c++20 -fsanitize=fuzzer,address,undefined
//        -I<library>/src -I<library>/include -I<types> sample_fuzz.cc
//        sample_codec.cpp <library>/src/cdr.cpp <types>/KeyedType.cpp <types>/FlatRecord.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FlatRecord.h"
#include "KeyedType.h"
#include "wire/sample_codec.h"

namespace sample_fuzz {

struct Fields {
  int32_t l = 0;
  int16_t s = 0;
  std::string sb;
  bool operator==(const Fields& o) const { return l == o.l && s == o.s && sb == o.sb; }
};

inline void check(bool ok) {
  if (!ok) std::abort();
}

// The layout both test types share, read without the library's decoder.
inline std::optional<Fields> reference_decode(const uint8_t* p, size_t n) {
  if (n < 4 || p[0] != 0 || p[1] > 1) return std::nullopt;
  const bool le = p[1] == 1;
  const uint8_t* d = p + 4;
  const size_t len = n - 4;
  size_t pos = 0;
  auto scalar = [&](size_t size, uint64_t& v) {
    pos = (pos + size - 1) / size * size;
    if (pos > len || len - pos < size) return false;
    v = 0;
    for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(d[pos + i]) << (8 * (le ? i : size - 1 - i));
    pos += size;
    return true;
  };
  Fields f;
  uint64_t v = 0;
  if (!scalar(4, v)) return std::nullopt;
  f.l = static_cast<int32_t>(static_cast<uint32_t>(v));
  if (!scalar(2, v)) return std::nullopt;
  f.s = static_cast<int16_t>(static_cast<uint16_t>(v));
  if (!scalar(4, v)) return std::nullopt;
  if (v == 0 || v > len - pos || d[pos + v - 1] != 0) return std::nullopt;
  f.sb.assign(reinterpret_cast<const char*>(d + pos), v - 1);
  return f;
}

template <typename T>
Fields fields_of(const void* sample) {
  const T& t = *static_cast<const T*>(sample);
  return Fields{t.lVal, t.sVal, t.sbVal};
}

// The key a writer sends a KeyedType sample with these values under.
inline QUORVELA::wire::KeyHash key_of(const Fields& f, bool& ok) {
  KeyedType k{f.l, f.s, f.sb};
  QUORVELA::wire::KeyHash key{};
  ok = QUORVELA::wire::key_of(KeyedTypeTypeSupport::get_instance(), &k, key);
  return key;
}

inline int one_input(const uint8_t* data, size_t size) {
  using namespace QUORVELA;
  using wire::SampleVerdict;
  if (size < 1) return 0;
  const bool keyed = (data[0] & 1) != 0, key_given = (data[0] & 2) != 0;
  size_t at = 1;
  wire::KeyHash sent{};
  if (key_given) {
    if (size < at + 16) return 0;
    std::memcpy(sent.data(), data + at, 16);
    at += 16;
  }
  // The payload in memory of its own size, so that a read past it is seen.
  const std::vector<uint8_t> payload(data + at, data + size);
  TypeSupport* ts = keyed ? static_cast<TypeSupport*>(KeyedTypeTypeSupport::get_instance())
                          : static_cast<TypeSupport*>(FlatRecordTypeSupport::get_instance());
  auto fields = [&](const void* s) { return keyed ? fields_of<KeyedType>(s) : fields_of<FlatRecord>(s); };

  const std::optional<Fields> expected = reference_decode(payload.data(), payload.size());
  bool own_ok = false;
  const wire::KeyHash own = expected ? key_of(*expected, own_ok) : wire::KeyHash{};
  if (keyed && !key_given) sent = own;

  void* sample = ts->create_data();
  const SampleVerdict v = wire::judge_sample(ts, payload.data(), payload.size(), keyed ? &sent : nullptr, sample);
  // Decoded whole or refused, as the layout says.
  check((v == SampleVerdict::undecodable) == !expected);
  if (expected) {
    check(fields(sample) == *expected);
    // KeyedType's key, the direct form of its 4 octets, never names the nil handle.
    check(!keyed || own_ok);
    check(!keyed || !(wire::instance_handle_of(own) == HANDLE_NIL));
    check(v == (!keyed || sent == own ? SampleVerdict::whole : SampleVerdict::key_mismatch));
  }
  if (v == SampleVerdict::whole) {
    // Re-encoded, it is accepted under the same key and decodes back the same.
    std::vector<uint8_t> again;
    check(wire::encode_sample(ts, sample, again));
    void* back = ts->create_data();
    check(wire::judge_sample(ts, again.data(), again.size(), keyed ? &sent : nullptr, back) == SampleVerdict::whole);
    check(fields(back) == fields(sample));
    std::vector<uint8_t> twice;
    check(wire::encode_sample(ts, back, twice) && twice == again);
    ts->delete_data(back);
  }
  ts->delete_data(sample);
  return 0;
}

}  // namespace sample_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return sample_fuzz::one_input(data, size); }
