// Samples from a writer this library did not make: a plain Cyclone writer on
// the library's wire type, registered under "KeyedType" and "FlatRecord" as
// any process on the domain may do, sends payloads that do not decode and
// keys that are not the sample's own. The library's readers (keyed, keyless,
// content-filtered; reliable, keep all) deliver only what was sent whole,
// in order, and count the rest as lost samples; no instance has the nil
// handle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <dds/dds.h>

#include "bad_payloads.h"
#include "envelope.h"
#include "wire/domain.h"
#include "wire/sample_codec.h"
#include "wire_test_util.h"

using namespace QUORVELA;
using namespace wiretest;
using wire::KeyHash;

namespace {

// This file's domain: no other test file speaks on it.
constexpr DomainId_t kDomain = 39;
constexpr int32_t kValid = 100;  // the instance of the valid samples around each bad one

// What a reader delivered: the sample's fields and its instance.
struct Got {
  int32_t l = 0;
  int16_t s = 0;
  std::string sb;
  InstanceHandle_t instance;
  bool operator==(const Got& o) const { return l == o.l && s == o.s && sb == o.sb; }
};
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.l << ", " << g.s << ", \"" << g.sb << "\"}";
}
// Samples by instance (lVal), each instance's in the order they came.
using ByInstance = std::map<int32_t, std::vector<Got>>;

KeyedTypeTypeSupport* keyed_ts() { return KeyedTypeTypeSupport::get_instance(); }
FlatRecordTypeSupport* flat_ts() { return FlatRecordTypeSupport::get_instance(); }

std::vector<uint8_t> payload_of(int32_t l, int16_t s, const std::string& sb, bool is_keyed) {
  std::vector<uint8_t> out;
  if (is_keyed) {
    KeyedType k{l, s, sb};
    EXPECT_TRUE(wire::encode_sample(keyed_ts(), &k, out));
  } else {
    FlatRecord f;
    f.lVal = l;
    f.sVal = s;
    f.sbVal = sb;
    EXPECT_TRUE(wire::encode_sample(flat_ts(), &f, out));
  }
  return out;
}

// The key a writer of this library sends a KeyedType sample under.
KeyHash key_of_value(int32_t l) {
  KeyedType k{l, 0, ""};
  KeyHash key{};
  EXPECT_TRUE(wire::key_of(keyed_ts(), &k, key));
  return key;
}

// The plain Cyclone writer: RELIABLE, KEEP_ALL, on this process's Cyclone
// domain, which the library's participant made.
class ForeignWriter {
 public:
  ForeignWriter(const std::string& topic, bool is_keyed) : keyed_(is_keyed) {
    participant_ = dds_create_participant(static_cast<dds_domainid_t>(kDomain), nullptr, nullptr);
    if (participant_ <= 0) return;
    const dds_entity_t t = dds_create_topic(
        participant_, wire::descriptor_for(is_keyed ? "KeyedType" : "FlatRecord", is_keyed), topic.c_str(), nullptr,
        nullptr);
    dds_qos_t* q = dds_create_qos();
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
    dds_qset_history(q, DDS_HISTORY_KEEP_ALL, 0);
    if (t > 0) writer_ = dds_create_writer(participant_, t, q, nullptr);
    dds_delete_qos(q);
  }
  ~ForeignWriter() {
    if (participant_ > 0) dds_delete(participant_);
  }
  bool ok() const { return writer_ > 0; }
  bool matched(uint32_t readers) const {
    dds_publication_matched_status_t st;
    return dds_get_publication_matched_status(writer_, &st) == DDS_RETCODE_OK && st.current_count >= readers;
  }

  void send(const std::vector<uint8_t>& payload, const KeyHash& key = KeyHash{}) {
    dds_sequence_octet seq{static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(payload.size()),
                           const_cast<uint8_t*>(payload.data()), false};
    dds_return_t rc;
    if (keyed_) {
      qvwire_KeyedEnvelope e{};
      std::memcpy(e.key, key.data(), 16);
      e.lifespan = DDS_INFINITY;
      e.payload = seq;
      rc = dds_write(writer_, &e);
    } else {
      qvwire_KeylessEnvelope e{};
      e.lifespan = DDS_INFINITY;
      e.payload = seq;
      rc = dds_write(writer_, &e);
    }
    ASSERT_EQ(rc, DDS_RETCODE_OK);
  }
  void dispose(const KeyHash& key) {
    qvwire_KeyedEnvelope e{};
    std::memcpy(e.key, key.data(), 16);
    ASSERT_EQ(dds_dispose(writer_, &e), DDS_RETCODE_OK);
  }

 private:
  bool keyed_;
  dds_entity_t participant_ = 0, writer_ = 0;
};

class CountingListener : public DataReaderListener {
 public:
  void on_data_available(DataReader*) override { ++data; }
  void on_sample_lost(DataReader*, const SampleLostStatus& st) override {
    ++lost_calls;
    lost_total = st.total_count;
  }
  std::atomic<int> data{0}, lost_calls{0}, lost_total{0};
};

// The library's side: a participant of this file's domain with both types
// registered, and reliable keep-all readers.
class ForeignWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    participant_ = factory()->create_participant(kDomain, PARTICIPANT_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(participant_, nullptr);
    ASSERT_EQ(participant_->registe_type("KeyedType", keyed_ts()), RETCODE_OK);
    ASSERT_EQ(participant_->registe_type("FlatRecord", flat_ts()), RETCODE_OK);
    subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber_, nullptr);
  }
  void TearDown() override {
    writers_.clear();  // the plain Cyclone participants go before the library's domain
    participant_->delete_contained_entities();
    factory()->delete_participant(participant_);
    DomainParticipantFactory::finalize();
  }
  static DomainParticipantFactory* factory() { return DomainParticipantFactory::get_instance(); }
  static std::string topic_name(const char* what) {
    return std::string("foreign_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + what;
  }

  Topic* topic(const std::string& name, bool is_keyed) {
    return participant_->create_topic(name, is_keyed ? "KeyedType" : "FlatRecord", TOPIC_QOS_DEFAULT, nullptr, 0);
  }
  DataReader* reader(TopicDescription* t, DataReaderListener* l = nullptr, StatusMask mask = 0) {
    DataReaderQos q = DATAREADER_QOS_DEFAULT;
    q.reliability.kind = RELIABLE_RELIABILITY_QOS;
    q.history.kind = KEEP_ALL_HISTORY_QOS;
    return subscriber_->create_datareader(t, q, l, mask);
  }
  ForeignWriter& writer(const std::string& topic, bool is_keyed, uint32_t readers) {
    writers_.push_back(std::make_unique<ForeignWriter>(topic, is_keyed));
    ForeignWriter& w = *writers_.back();
    EXPECT_TRUE(w.ok());
    EXPECT_TRUE(eventually([&] { return w.matched(readers); }, kWaitMs)) << "the plain Cyclone writer never matched";
    return w;
  }

  // Takes what r holds into `got`, by instance; false when it held a notice
  // (a sample without data) or an instance handle that is HANDLE_NIL.
  template <typename T>
  static bool take_into(DataReader* r, ByInstance& got, std::vector<Got>* order = nullptr) {
    SequenceData<T> data;
    SampleInfoSeq infos;
    bool clean = true;
    if (r->take(data, infos, LENGTH_UNLIMITED, ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE) != RETCODE_OK)
      return clean;
    for (uint32_t i = 0; i < infos.length(); ++i) {
      if (!infos[i].valid_data) {
        clean = false;
        continue;
      }
      Got g{data[i].lVal, data[i].sVal, data[i].sbVal, infos[i].instance_handle};
      if (std::is_same_v<T, KeyedType> && infos[i].instance_handle == HANDLE_NIL) clean = false;
      got[g.l].push_back(g);
      if (order) order->push_back(g);
    }
    return clean;
  }
  // Takes from r until its instance `last` got a sample with sVal `last_s`.
  template <typename T>
  static ByInstance take_until(DataReader* r, int32_t last, int16_t last_s, bool& clean) {
    ByInstance got;
    clean = true;
    eventually([&] {
      clean = take_into<T>(r, got) && clean;
      auto it = got.find(last);
      return it != got.end() && !it->second.empty() && it->second.back().s == last_s;
    }, kWaitMs);
    return got;
  }
  static int32_t lost_of(DataReader* r) {
    SampleLostStatus st;
    r->get_sample_lost_status(st);
    return st.total_count;
  }

  CountingListener listener;  // outlives the readers, which go in TearDown
  DomainParticipant* participant_ = nullptr;
  Subscriber* subscriber_ = nullptr;
  std::vector<std::unique_ptr<ForeignWriter>> writers_;
};

// Every bad case between two valid samples: the valid ones arrive, in order,
// at the keyed, the content-filtered and the keyless reader; the bad ones at
// none, and each counts as a lost sample at each of them. A valid sample
// under another instance's key neither enters nor changes that instance, a
// dispose under the all-zero key touches nothing, and no instance has the
// nil handle.
TEST_F(ForeignWriterTest, UndecodableSamplesAndForeignKeysAreRefusedAndCounted) {
  const std::string keyed_name = topic_name("keyed"), flat_name = topic_name("flat");
  Topic* kt = topic(keyed_name, true);
  Topic* ft = topic(flat_name, false);
  ASSERT_TRUE(kt && ft);
  ContentFilteredTopic* cft =
      participant_->create_contentfilteredtopic(keyed_name + "_cft", kt, "lVal > 0 OR sbVal LIKE 'a%'", {});
  ASSERT_NE(cft, nullptr);
  DataReader* kr = reader(kt);
  DataReader* cr = reader(cft);
  DataReader* fr = reader(ft);
  ASSERT_TRUE(kr && cr && fr);
  ForeignWriter& kw = writer(keyed_name, true, 2);
  ForeignWriter& fw = writer(flat_name, false, 1);

  // The valid samples: instance 1 once, then instance 100 with sVal counting
  // up, one before and after each bad case.
  int16_t seq = 0;
  ByInstance expected, expected_f;
  auto valid = [&](ForeignWriter& w, bool is_keyed, int32_t l = kValid) {
    const int16_t s = l == kValid ? seq : 0;
    w.send(payload_of(l, s, "ok", is_keyed), is_keyed ? key_of_value(l) : KeyHash{});
    (is_keyed ? expected : expected_f)[l].push_back(Got{l, s, "ok", {}});
  };
  valid(kw, true, 1);
  int32_t bad_keyed = 0, bad_flat = 0;
  for (const BadPayload& b : bad_payloads()) {
    SCOPED_TRACE(b.what);
    valid(kw, true);
    valid(fw, false);
    ++seq;
    kw.send(b.bytes, key_of_value(b.claims));
    fw.send(b.bytes);
    ++bad_keyed;
    ++bad_flat;
  }
  // Whole samples under keys that are not their own.
  const KeyHash zero{}, of_one = key_of_value(1);
  KeyHash all_ff;
  all_ff.fill(0xff);
  for (const auto& [l, key] : std::vector<std::pair<int32_t, KeyHash>>{{7, zero}, {20, of_one}, {8, all_ff}}) {
    valid(kw, true);
    ++seq;
    kw.send(payload_of(l, 0, "forged", true), key);
    ++bad_keyed;
  }
  // A dispose under the all-zero key names no instance, nor does one under
  // the key of an instance the reader never had: neither changes anything.
  valid(kw, true);
  ++seq;
  kw.dispose(zero);
  kw.dispose(key_of_value(999));
  valid(kw, true);
  valid(fw, false);
  const int16_t last = seq;

  bool clean = true;
  const ByInstance got_k = take_until<KeyedType>(kr, kValid, last, clean);
  EXPECT_TRUE(clean) << "the keyed reader delivered a notice or a nil instance handle";
  EXPECT_EQ(got_k, expected);
  const ByInstance got_c = take_until<KeyedType>(cr, kValid, last, clean);
  EXPECT_TRUE(clean) << "the filtered reader delivered a notice or a nil instance handle";
  EXPECT_EQ(got_c, expected);
  const ByInstance got_f = take_until<FlatRecord>(fr, kValid, last, clean);
  EXPECT_TRUE(clean) << "the keyless reader delivered a notice";
  EXPECT_EQ(got_f, expected_f);

  for (DataReader* r : {kr, cr}) {
    // Each sample's instance is its own key's, and no other exists.
    for (const auto& [l, samples] : got_k) {
      const KeyedType k{l, 0, ""};
      const InstanceHandle_t h = r->lookup_instance(&k);
      EXPECT_NE(h, HANDLE_NIL) << "lVal " << l;
      KeyedType back{};
      EXPECT_EQ(r->get_key_value(&back, h), RETCODE_OK);
      EXPECT_EQ(back.lVal, l) << "the instance of lVal " << l << " took another sample's key";
    }
    for (int32_t l : {0, 3, 4, 5, 6, 7, 8, 9, 20, 999}) {
      const KeyedType k{l, 0, ""};
      EXPECT_EQ(r->lookup_instance(&k), HANDLE_NIL) << "an instance of lVal " << l;
    }
    KeyedType nil_key{};
    EXPECT_NE(r->get_key_value(&nil_key, HANDLE_NIL), RETCODE_OK);
    // Nothing came after the last valid sample, the dispose under the
    // all-zero key included.
    ByInstance more;
    EXPECT_TRUE(take_into<KeyedType>(r, more)) << "a notice was delivered";
    EXPECT_TRUE(more.empty());
  }

  // Each refusal counted at each reader (not waited for once the test has
  // failed: a wrong library must not hold the run to the bound).
  if (HasFailure()) return;
  const auto counts = [&] {
    return std::to_string(lost_of(kr)) + ", " + std::to_string(lost_of(cr)) + ", " + std::to_string(lost_of(fr));
  };
  EXPECT_TRUE(eventually([&] { return lost_of(kr) == bad_keyed && lost_of(cr) == bad_keyed && lost_of(fr) == bad_flat; },
                         kWaitMs))
      << "lost samples counted (keyed, filtered, keyless): " << counts() << "; refused: " << bad_keyed << ", "
      << bad_keyed << ", " << bad_flat;
}

// A refused sample alone wakes nothing that waits for data: no data
// listener call, no read condition, no data-available status; the lost
// status is raised as for any lost sample, and its listener called.
TEST_F(ForeignWriterTest, ARefusedSampleWakesOnlyTheLostStatus) {
  const std::string name = topic_name("keyed");
  Topic* t = topic(name, true);
  ASSERT_NE(t, nullptr);
  DataReader* r = reader(t, &listener, DATA_AVAILABLE_STATUS | SAMPLE_LOST_STATUS);
  ASSERT_NE(r, nullptr);
  ReadCondition* rc = r->create_readcondition(ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE);
  ASSERT_NE(rc, nullptr);
  ForeignWriter& w = writer(name, true, 1);

  w.send(payload_of(2, 0, "forged", true), key_of_value(1));
  w.send(bad_payloads()[0].bytes, key_of_value(bad_payloads()[0].claims));
  ASSERT_TRUE(eventually([&] { return listener.lost_total.load() == 2; }, kWaitMs))
      << "lost samples counted: " << listener.lost_total.load();
  EXPECT_GE(listener.lost_calls.load(), 1);
  EXPECT_EQ(listener.data.load(), 0);
  EXPECT_FALSE(rc->get_trigger_value());
  EXPECT_EQ(r->get_status_changes() & DATA_AVAILABLE_STATUS, 0u);
  SequenceData<KeyedType> data;
  SampleInfoSeq infos;
  EXPECT_EQ(r->read(data, infos, LENGTH_UNLIMITED, ANY_SAMPLE_STATE, ANY_VIEW_STATE, ANY_INSTANCE_STATE),
            RETCODE_NO_DATA);
  for (int32_t l : {1, 2, 3}) {
    const KeyedType k{l, 0, ""};
    EXPECT_EQ(r->lookup_instance(&k), HANDLE_NIL) << "an instance of lVal " << l;
  }

  // The next valid sample wakes them as always.
  w.send(payload_of(1, 0, "ok", true), key_of_value(1));
  EXPECT_TRUE(eventually([&] { return listener.data.load() >= 1 && rc->get_trigger_value(); }, kWaitMs));
  EXPECT_EQ(listener.lost_total.load(), 2);
}

// Whether a payload sent under `key` (keyed) is a whole sample with that key,
// by the type support itself; its fields in `out`.
bool sent_whole(const std::vector<uint8_t>& p, const KeyHash* key, Got& out) {
  if (p.size() < wire::kPayloadHeader || p[0] != 0 || p[1] > 1) return false;
  std::vector<uint8_t> body(p.begin() + wire::kPayloadHeader, p.end());
  SerializedBuffer buf(body.data(), static_cast<uint32_t>(body.size()));
  CdrDeserializer des(&buf, p[1] == 1);
  KeyedType k;
  if (keyed_ts()->deserialize_data(&k, &des, 0) != 0) return false;
  if (key != nullptr) {
    InstanceHandle_t h;
    if (keyed_ts()->MakeKey(&k, h, false) != 0 || std::memcmp(h.value, key->data(), 16) != 0) return false;
  }
  out = Got{k.lVal, k.sVal, k.sbVal, {}};
  return true;
}

// Random truncations and bit flips of whole samples and of their keys
// (seeded, so a failure repeats): what the readers deliver is exactly what
// was sent whole under its own key, each instance's in order, and every
// other sample is counted lost.
TEST_F(ForeignWriterTest, RandomTruncationsAndBitFlipsDeliverOnlyWholeSamples) {
  const uint32_t seed = 20390;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const int kSamples = 400;
  const int32_t kEnd = 1000000;  // the last sample, whole, in an instance of its own

  for (bool is_keyed : {true, false}) {
    SCOPED_TRACE(is_keyed ? "keyed" : "keyless");
    const std::string name = topic_name(is_keyed ? "keyed" : "flat");
    Topic* t = topic(name, is_keyed);
    ASSERT_NE(t, nullptr);
    DataReader* r = reader(t);
    ASSERT_NE(r, nullptr);
    ForeignWriter& w = writer(name, is_keyed, 1);

    ByInstance expected;
    int32_t refused = 0;
    for (int i = 0; i < kSamples; ++i) {
      std::string sb;
      for (uint32_t n = pick(12); n > 0; --n) sb.push_back(static_cast<char>('a' + pick(26)));
      const int32_t l = static_cast<int32_t>(pick(8));
      std::vector<uint8_t> p = payload_of(l, static_cast<int16_t>(i), sb, is_keyed);
      KeyHash key = is_keyed ? key_of_value(l) : KeyHash{};
      switch (pick(3)) {
        case 0:  // cut short
          p.resize(pick(static_cast<uint32_t>(p.size())));
          break;
        case 1:  // one to three bits flipped, in the payload or (keyed) the key
          for (uint32_t n = 1 + pick(3); n > 0; --n) {
            const uint32_t bit = pick(static_cast<uint32_t>(8 * (p.size() + (is_keyed ? 16 : 0))));
            uint8_t& b = bit / 8 < p.size() ? p[bit / 8] : key[bit / 8 - p.size()];
            b ^= static_cast<uint8_t>(1u << (bit % 8));
          }
          break;
        default:  // sent whole
          break;
      }
      Got g;
      if (sent_whole(p, is_keyed ? &key : nullptr, g))
        expected[is_keyed ? g.l : 0].push_back(g);
      else
        ++refused;
      w.send(p, key);
    }
    w.send(payload_of(kEnd, 0, "end", is_keyed), is_keyed ? key_of_value(kEnd) : KeyHash{});
    expected[is_keyed ? kEnd : 0].push_back(Got{kEnd, 0, "end", {}});

    ByInstance got;
    std::vector<Got> order;  // keyless: one instance, everything in the order it came
    bool clean = true;
    ASSERT_TRUE(eventually([&] {
      clean = (is_keyed ? take_into<KeyedType>(r, got) : take_into<FlatRecord>(r, got, &order)) && clean;
      return got.count(kEnd) != 0;
    }, kWaitMs)) << "the last sample never came";
    if (!is_keyed) {
      got.clear();
      got[0] = order;
    }
    EXPECT_TRUE(clean) << "a notice or a nil instance handle was delivered";
    ASSERT_EQ(got, expected);
    EXPECT_GT(refused, kSamples / 3) << "the mutations hardly ever broke a sample";
    EXPECT_TRUE(eventually([&] { return lost_of(r) == refused; }, kWaitMs))
        << "lost samples counted: " << lost_of(r) << ", refused: " << refused;
  }
}

}  // namespace
