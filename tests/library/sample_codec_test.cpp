// The judgement of a received payload: decoded whole by the type support,
// and, for a keyed type, sent under its own key. The fuzz target of that path
// (sample_fuzz.cc) is replayed here on seeded mutations of whole samples.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bad_payloads.h"
#include "wire/sample_fuzz.cc"

using namespace QUORVELA;
using wire::KeyHash;
using wire::SampleVerdict;

namespace {

std::vector<uint8_t> encoded(int32_t l, int16_t s, const std::string& sb) {
  KeyedType k{l, s, sb};
  std::vector<uint8_t> out;
  EXPECT_TRUE(wire::encode_sample(KeyedTypeTypeSupport::get_instance(), &k, out));
  return out;
}

KeyHash key_of(int32_t l) {
  KeyedType k{l, 0, ""};
  KeyHash key{};
  EXPECT_TRUE(wire::key_of(KeyedTypeTypeSupport::get_instance(), &k, key));
  return key;
}

const char* name(SampleVerdict v) {
  switch (v) {
    case SampleVerdict::whole: return "whole";
    case SampleVerdict::undecodable: return "undecodable";
    case SampleVerdict::no_key: return "no_key";
    case SampleVerdict::key_mismatch: return "key_mismatch";
  }
  return "?";
}

// A type support whose key is all zero: the nil handle.
class NilKeyTypeSupport : public KeyedTypeTypeSupport {
 public:
  int32_t MakeKey(const void*, InstanceHandle_t& handle, bool) override {
    handle = HANDLE_NIL;
    return 0;
  }
};

}  // namespace

TEST(SampleJudgementTest, EachPayloadAndKeyAsTheReaderJudgesIt) {
  KeyHash all_ff;
  all_ff.fill(0xff);
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    KeyHash key;
    SampleVerdict expected;
  };
  std::vector<Case> cases = {
      {"a whole sample under its own key", encoded(1, 2, "abc"), key_of(1), SampleVerdict::whole},
      {"all-zero key", encoded(7, 0, ""), KeyHash{}, SampleVerdict::key_mismatch},
      {"another instance's key", encoded(20, 0, ""), key_of(1), SampleVerdict::key_mismatch},
      {"all-ff key", encoded(8, 0, ""), all_ff, SampleVerdict::key_mismatch},
  };
  for (const BadPayload& b : bad_payloads())
    cases.push_back({b.what, b.bytes, key_of(b.claims), SampleVerdict::undecodable});
  for (const Case& c : cases) {
    KeyedType out;
    const SampleVerdict v =
        wire::judge_sample(KeyedTypeTypeSupport::get_instance(), c.payload.data(), c.payload.size(), &c.key, &out);
    EXPECT_EQ(name(v), std::string(name(c.expected))) << c.what;
  }
}

TEST(SampleJudgementTest, AKeyThatWouldBeTheNilHandleIsNoKey) {
  NilKeyTypeSupport ts;
  KeyedType k{1, 0, ""};
  KeyHash key;
  EXPECT_FALSE(wire::key_of(&ts, &k, key));
  const std::vector<uint8_t> p = encoded(1, 0, "");
  KeyedType out;
  const KeyHash zero{};
  EXPECT_EQ(name(wire::judge_sample(&ts, p.data(), p.size(), &zero, &out)), std::string("no_key"));
}

// Seeded mutations (truncations, bit flips in the payload or the key) of
// whole samples of both types through the fuzz target's checks, which abort
// the test on a broken property.
TEST(SampleJudgementTest, FuzzPropertiesHoldOnSeededMutations) {
  // The type supports write a line to standard error for each sample they
  // refuse: not for these thousands.
  const int saved = dup(2), null = open("/dev/null", O_WRONLY);
  ASSERT_TRUE(saved >= 0 && null >= 0);
  dup2(null, 2);
  std::mt19937 rng(39);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int i = 0; i < 20000; ++i) {
    std::string sb;
    for (uint32_t n = pick(10); n > 0; --n) sb.push_back(static_cast<char>(pick(256)));
    std::vector<uint8_t> in = {static_cast<uint8_t>(pick(4))};
    if (in[0] & 2) {
      const KeyHash k = key_of(static_cast<int32_t>(pick(4)));
      in.insert(in.end(), k.begin(), k.end());
    }
    const std::vector<uint8_t> p = encoded(static_cast<int32_t>(pick(4)), static_cast<int16_t>(pick(3)), sb);
    in.insert(in.end(), p.begin(), p.end());
    if (pick(2) == 0) in.resize(1 + pick(static_cast<uint32_t>(in.size())));
    for (uint32_t n = pick(3); n > 0; --n) in[pick(static_cast<uint32_t>(in.size()))] ^= 1u << pick(8);
    sample_fuzz::one_input(in.data(), in.size());
  }
  dup2(saved, 2);
  close(saved);
  close(null);
}
