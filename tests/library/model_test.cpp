// The local entity model: factory life cycle, containment, deletion and
// registration rules, default-QoS objects, QoS consistency and immutability,
// and the CDR classes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvela/quorvela.h"

using namespace QUORVELA;

namespace {

// A minimal keyed type: { int32 id (key); string text; }.
struct Rec {
  // The key field: write_id puts it first, padded to a 4-byte boundary, and get_instancehandle
  // hashes only this field. Two Recs with the same id but different text get the same key hash, as
  // the key-hash test checks.
  int32_t id = 0;
  // Written as a CDR string after the id. The size functions count text.size() + 1 characters, so
  // the terminating NUL is included. Embedded NULs count too, because size() does.
  std::string text;
};

// Hand-written type support for Rec, built directly on the CDR classes. keyed_ decides whether
// get_instancehandle hashes the id or reports HANDLE_NIL. The same object can be registered under
// several type names, because get_typename always answers "Rec" whatever name it is registered
// under.
class RecTypeSupport : public TypeSupport {
 public:
  // constexpr so that g_keyed and g_other below can be constinit. This only compiles if
  // TypeSupport's own construction is constant, which the API-shape asserts rely on.
  constexpr explicit RecTypeSupport(bool keyed) : keyed_(keyed) {}
  // Each Rec returned here has to come back through delete_data, which deletes it as a Rec.
  void* create_data() override { return new Rec(); }
  void delete_data(void* d) override { delete static_cast<Rec*>(d); }
  // Plain assignment of the whole Rec. Both pointers must point to Rec objects. It always reports
  // 0.
  int32_t copy_data(void* dst, void* src) override {
    *static_cast<Rec*>(dst) = *static_cast<Rec*>(src);
    return 0;
  }
  // The size starts at offset off and includes alignment padding. Example with off 0 and text "a":
  // the id takes 4, then getStringSize(2, 4) gives 4 length bytes + 2 characters = 6, for 10 in
  // all. With off 1, the id alone takes 7 (3 pad + 4).
  uint32_t get_serialized_data_size(void* d, uint32_t off) override {
    uint32_t a = CdrSerializer::getBaseTypeSize(4, off);
    return a + CdrSerializer::getStringSize(static_cast<uint32_t>(static_cast<Rec*>(d)->text.size()) + 1, off + a);
  }
  // Does not look at the sample. It assumes text of at most 255 characters plus NUL. From offset 0
  // this gives 4 + (4 + 256) = 264.
  uint32_t get_max_serialized_data_size(void*, uint32_t off) override {
    uint32_t a = CdrSerializer::getBaseTypeSize(4, off);
    return a + CdrSerializer::getStringSize(256, off + a);
  }
  // The id goes first, then the string. Either write failing, for lack of room, makes the result
  // -1. The third argument is ignored.
  int32_t serialize_data(void* d, CdrSerializer* s, int32_t) override {
    if (!write_id(static_cast<Rec*>(d)->id, s)) return -1;
    return s->serializeString(static_cast<Rec*>(d)->text) ? 0 : -1;
  }
  // Mirrors write_id by hand. It skips the padding, reads the 4 id bytes as they lie, then
  // advances the counters and reads the string. If the string fails, r->id has already been
  // overwritten, but r->text keeps its old value.
  int32_t deserialize_data(void* d, CdrDeserializer* s, int32_t) override {
    Rec* r = static_cast<Rec*>(d);
    // Padding up to the next 4-byte position. At m_position 5 this is (4 - 1) % 4 = 3, so the id
    // starts at 8. At m_position 4 the outer % 4 turns 4 into 0.
    uint32_t pad = (4 - s->m_position % 4) % 4;
    // readData with a null destination skips bytes. It gives null when fewer than pad bytes are
    // left.
    SerializedBuffer* b = s->m_buffer->readData(nullptr, pad);
    if (b == nullptr) return -1;
    b = b->readData(&r->id, 4);
    if (b == nullptr) return -1;
    // The buffer pointer and the counters change only after both reads succeed. m_position must
    // stay in step with the buffer, or deserializeString would align its length word at the wrong
    // place.
    s->m_buffer = b;
    s->m_position += pad + 4;
    s->m_remaining -= pad + 4;
    // Reads the length word and the characters. On any failure r->text is left as it was, as the
    // CDR string tests check.
    return s->deserializeString(r->text) ? 0 : -1;
  }
  void* get_typeobject() override { return nullptr; }
  // For a keyless support, h becomes HANDLE_NIL and the serializer is not touched. For a keyed
  // one, the id is written into s and getKeyHash turns what was written into the 16 octets of
  // h.value. Failure is 1 here, and MakeKey maps that to -1.
  int32_t get_instancehandle(void* d, CdrSerializer* s, InstanceHandle_t& h, bool force) override {
    if (!has_key()) {
      h = HANDLE_NIL;
      return 0;
    }
    if (!write_id(static_cast<Rec*>(d)->id, s)) return 1;
    // force is passed through unchanged. The key-hash test shows that a forced hash of an id
    // differs from every unforced hash it produced.
    return s->getKeyHash(h.value, force) ? 0 : 1;
  }
  intptr_t get_typecode() override { return 0; }
  bool has_key() override { return keyed_; }
  // The support's own name, whatever names a participant registers it under ("A", "B", "KeyedType"
  // and so on in the tests).
  const char* get_typename() override { return "Rec"; }
  // Builds a scratch serializer so get_instancehandle has something to write the id into. The
  // const_casts are there because the size and handle calls take non-const pointers. Any nonzero
  // result from get_instancehandle becomes -1.
  int32_t MakeKey(const void* d, InstanceHandle_t& h, bool force) override {
    // The scratch buffer is sized for the whole sample from offset 0, more than the 4 id bytes the
    // key uses. For text "ignored" this is 4 + 4 + 8 = 16 bytes.
    std::vector<uint8_t> bytes(get_serialized_data_size(const_cast<void*>(d), 0));
    SerializedBuffer buf(bytes.data(), static_cast<uint32_t>(bytes.size()));
    CdrSerializer s(&buf, true);
    return get_instancehandle(const_cast<void*>(d), &s, h, force) == 0 ? 0 : -1;
  }

 private:
  // Shared by serialize_data and get_instancehandle, so a sample and its key write the id
  // identically: zero padding to a 4-byte boundary, then the 4 bytes as held in memory.
  static bool write_id(int32_t id, CdrSerializer* s) {
    // Static zeros so the padding bytes are always 0. The size test checks this in a buffer
    // pre-filled with 0xee.
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    uint32_t pad = (4 - s->m_position % 4) % 4;
    // pad may be 0. writeData with length 0 returns the buffer itself, so that case needs no
    // branch.
    SerializedBuffer* b = s->m_buffer->writeData(zeros, pad);
    if (b == nullptr) return false;
    b = b->writeData(&id, 4);
    if (b == nullptr) return false;
    // Counters advance only once both writes returned a buffer. m_remaining shrinks by the same
    // pad + 4 as m_position grows.
    s->m_buffer = b;
    s->m_position += pad + 4;
    s->m_remaining -= pad + 4;
    return true;
  }
  // Fixed at construction. It is the only thing has_key and get_instancehandle consult.
  bool keyed_;
};

// Type supports are constant-initialised statics: the base must allow it.
constinit RecTypeSupport g_keyed(true);
// A second support that behaves exactly like g_keyed but is a different object. Registration tests
// use it to show that a name already taken is refused for another support object even when the
// behaviour is identical.
constinit RecTypeSupport g_other(true);

// ------------------------------------------------------------- API shape

// Return codes, handle layout and the shape of the classes user code derives
// from are fixed; a change here breaks callers built against the API.
static_assert(RETCODE_OK == 0 && RETCODE_ERROR == 1 && RETCODE_UNSUPPORTED == 2 && RETCODE_BAD_PARAMETER == 3 &&
              RETCODE_PRECONDITION_NOT_MET == 4 && RETCODE_OUT_OF_RESOURCES == 5 && RETCODE_NOT_ENABLED == 6 &&
              RETCODE_IMMUTABLE_POLICY == 7 && RETCODE_INCONSISTENT_POLICY == 8 && RETCODE_ALREADY_DELETED == 9 &&
              RETCODE_TIMEOUT == 10 && RETCODE_NO_DATA == 11 && RETCODE_ILLEGAL_OPERATION == 12);
// Return codes travel as 4-byte values.
static_assert(sizeof(ReturnCode_t) == 4);
// Sixteen value octets, then length at byte 16 and trailing at byte 20, for 24 bytes in all. The
// equality test depends on these fields.
static_assert(sizeof(InstanceHandle_t) == 24 && offsetof(InstanceHandle_t, length) == 16 &&
              offsetof(InstanceHandle_t, trailing) == 20);
// Both durations and times fit in 8 bytes. kInf below shows the two 32-bit parts of a Duration_t.
static_assert(sizeof(Duration_t) == 8 && sizeof(Time) == 8);
// Without a virtual destructor, create_data sits in slot 0 of the vtable, as the slot test checks.
// A virtual destructor would put two slots in front, as it does for the listeners.
static_assert(!std::has_virtual_destructor_v<TypeSupport> && sizeof(TypeSupport) == sizeof(void*),
              "TypeSupport: a vtable and nothing else, no virtual destructor");
// Listeners have a virtual destructor, so deleting one through a Listener pointer runs the derived
// destructor.
static_assert(std::has_virtual_destructor_v<Listener> && std::is_base_of_v<Listener, DataWriterListener>);
static_assert(std::is_base_of_v<SequenceBase, SequenceData<SampleInfo>>);
// Topic is a TopicDescription, so topics and content-filtered topics both pass where a description
// is taken (readers, lookup_topicdescription).
static_assert(std::is_base_of_v<TopicDescription, Topic> && std::is_polymorphic_v<Topic>);
// HANDLE_NIL is a compile-time constant, so every source's copy exists before
// any code runs.
constinit InstanceHandle_t g_nil_copy = HANDLE_NIL;

// The vtable slot a virtual member function occupies (Itanium C++ ABI on
// x86-64: the pointer holds 1 + the byte offset into the vtable).
template <typename Pmf>
long vtable_slot(Pmf f) {
  // Two words, laid out as a pointer to member function is stored: a function pointer or vtable
  // offset, then a this-adjustment.
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } r;
  // Guards the memcpy below: if the member pointer were not two words, copying it into Rep would
  // be meaningless.
  static_assert(sizeof(Pmf) == sizeof(Rep));
  std::memcpy(&r, &f, sizeof r);
  // An odd ptr marks a virtual function, holding 1 + its byte offset into the vtable. On x86-64,
  // ptr 1 is slot 0 and ptr 17 is (17 - 1) / 8 = slot 2. An even ptr is a plain function address,
  // and -1 makes the slot check fail.
  return (r.ptr & 1) != 0 ? static_cast<long>((r.ptr - 1) / sizeof(void*)) : -1;
}

// The slot numbers are what code compiled against the API calls through, so a reordered or
// inserted virtual would dispatch to the wrong function.
TEST(ApiShape, VirtualSlotsInTheirFixedOrder) {
#if defined(__x86_64__)
  EXPECT_EQ(vtable_slot(&TypeSupport::create_data), 0);
  EXPECT_EQ(vtable_slot(&TypeSupport::delete_data), 1);
  EXPECT_EQ(vtable_slot(&TypeSupport::copy_data), 2);
  EXPECT_EQ(vtable_slot(&TypeSupport::get_serialized_data_size), 3);
  EXPECT_EQ(vtable_slot(&TypeSupport::get_max_serialized_data_size), 4);
  EXPECT_EQ(vtable_slot(&TypeSupport::serialize_data), 5);
  EXPECT_EQ(vtable_slot(&TypeSupport::deserialize_data), 6);
  EXPECT_EQ(vtable_slot(&TypeSupport::get_typeobject), 7);
  EXPECT_EQ(vtable_slot(&TypeSupport::get_instancehandle), 8);
  EXPECT_EQ(vtable_slot(&TypeSupport::get_typecode), 9);
  EXPECT_EQ(vtable_slot(&TypeSupport::has_key), 10);
  EXPECT_EQ(vtable_slot(&TypeSupport::get_typename), 11);
  EXPECT_EQ(vtable_slot(&TypeSupport::MakeKey), 12);
  // The two destructor slots come first, then the four events.
  EXPECT_EQ(vtable_slot(&DataWriterListener::on_liveliness_lost), 2);
  // The two destructor slots come before the listener events, so the events start at slot 2.
  EXPECT_EQ(vtable_slot(&DataWriterListener::on_offered_deadline_missed), 3);
  EXPECT_EQ(vtable_slot(&DataWriterListener::on_offered_incompatible_qos), 4);
  EXPECT_EQ(vtable_slot(&DataWriterListener::on_publication_matched), 5);
#else
  // vtable_slot decodes the x86-64 representation only, so other targets skip the test rather than
  // fail it.
  GTEST_SKIP() << "vtable layout checked on x86-64 only";
#endif
}

TEST(ApiShape, HandleEqualityAndNil) {
  // g_nil_copy was constant-initialised, so it matches even though no constructor ran for it.
  EXPECT_EQ(g_nil_copy, HANDLE_NIL);
  // A default-constructed handle is nil: 16 zero octets, length 16, trailing 0.
  EXPECT_EQ(InstanceHandle_t(), HANDLE_NIL);
  for (uint8_t b : HANDLE_NIL.value) EXPECT_EQ(b, 0);
  EXPECT_EQ(HANDLE_NIL.length, 16u);
  EXPECT_EQ(HANDLE_NIL.trailing, 0);

  // Both start as nil. A difference in the last octet matters while length is 16.
  InstanceHandle_t a, b;
  a.value[15] = 1;
  EXPECT_NE(a, b);
  a.length = b.length = 8;  // only the first `length` octets count
  EXPECT_EQ(a, b);
  // trailing takes part in equality even when the counted octets are equal.
  b.trailing = 1;
  EXPECT_NE(a, b);
  b.trailing = 0;
  // Different lengths make handles unequal even though the first 8 octets match.
  b.length = 9;
  EXPECT_NE(a, b);
  a.length = b.length = 1000;  // a length beyond the octets compares all 16
  EXPECT_NE(a, b);
}

// Every default-constructed QoS value, and every *_QOS_DEFAULT object, holds
// the documented defaults.
constexpr Duration_t kInf{0x7fffffff, 0xffffffffu};
// The zero duration used for latency budget, service cleanup delay and time-based filter.
constexpr Duration_t kZero{0, 0};
// 0 s and 100000000 ns: the default maximum blocking time for reliability.
constexpr Duration_t k100ms{0, 100000000};

// Publisher and subscriber QoS share this group of policies and their defaults.
template <typename Q>
void expect_group_defaults(const Q& q) {
  EXPECT_TRUE(q.partition.name.empty());
  EXPECT_TRUE(q.group_data.value.empty());
  EXPECT_EQ(q.presentation.access_scope, 0);
  EXPECT_FALSE(q.presentation.coherent_access);
  EXPECT_FALSE(q.presentation.ordered_access);
  EXPECT_TRUE(q.entity_factory.autoenable_created_entities);
}

// The rows topic, writer and reader QoS share.
template <typename Q>
void expect_endpoint_defaults(const Q& q, uint8_t reliability) {
  // Reliability is passed in because topic and reader default to best effort, while the writer
  // defaults to reliable.
  EXPECT_EQ(q.durability.kind, 0);
  EXPECT_EQ(q.deadline.period, kInf);
  EXPECT_EQ(q.latency_budget.duration, kZero);
  EXPECT_EQ(q.liveliness.kind, 0);
  EXPECT_EQ(q.liveliness.lease_duration, kInf);
  EXPECT_EQ(q.reliability.kind, reliability);
  EXPECT_EQ(q.reliability.max_blocking_time, k100ms);
  EXPECT_EQ(q.destination_order.kind, 0);
  EXPECT_EQ(q.history.kind, 0);
  EXPECT_EQ(q.history.depth, 1);
  // -1 in each resource limit. The consistency test accepts these together with depth 1.
  EXPECT_EQ(q.resource_limits.max_samples, -1);
  EXPECT_EQ(q.resource_limits.max_instances, -1);
  EXPECT_EQ(q.resource_limits.max_samples_per_instance, -1);
  EXPECT_EQ(q.ownership.kind, 0);
}

// Only topic and writer QoS carry the durability-service, transport-priority and lifespan
// policies, so readers skip this check.
template <typename Q>
void expect_durability_service_defaults(const Q& q) {
  EXPECT_EQ(q.durability_service.service_cleanup_delay, kZero);
  EXPECT_EQ(q.durability_service.history_kind, 0);
  EXPECT_EQ(q.durability_service.history_depth, 1);
  EXPECT_EQ(q.durability_service.max_samples, -1);
  EXPECT_EQ(q.durability_service.max_instances, -1);
  EXPECT_EQ(q.durability_service.max_samples_per_instance, -1);
  EXPECT_EQ(q.transport_priority.value, 0);
  EXPECT_EQ(q.lifespan.duration, kInf);
}

// One overload per QoS type, so expect_defaults_both picks the right checks from Q alone.
void expect_defaults(const DomainParticipantFactoryQos& q) { EXPECT_TRUE(q.entity_factory.autoenable_created_entities); }
void expect_defaults(const DomainParticipantQos& q) {
  EXPECT_TRUE(q.user_data.value.empty());
  EXPECT_TRUE(q.entity_factory.autoenable_created_entities);
  EXPECT_EQ(q.transport_mode, 0x11);
  EXPECT_TRUE(q.properties.value.empty());
}
void expect_defaults(const PublisherQos& q) { expect_group_defaults(q); }
void expect_defaults(const SubscriberQos& q) { expect_group_defaults(q); }
void expect_defaults(const TopicQos& q) {
  EXPECT_TRUE(q.topic_data.value.empty());
  expect_endpoint_defaults(q, BEST_EFFORT_RELIABILITY_QOS);
  expect_durability_service_defaults(q);
}
void expect_defaults(const DataWriterQos& q) {
  expect_endpoint_defaults(q, RELIABLE_RELIABILITY_QOS);
  expect_durability_service_defaults(q);
  EXPECT_TRUE(q.user_data.value.empty());
  EXPECT_EQ(q.ownership_strength.value, 0);
  EXPECT_TRUE(q.writer_data_lifecycle.autodispose_unregistered_instances);
  EXPECT_TRUE(q.properties.value.empty());
}
void expect_defaults(const DataReaderQos& q) {
  expect_endpoint_defaults(q, BEST_EFFORT_RELIABILITY_QOS);
  EXPECT_TRUE(q.user_data.value.empty());
  EXPECT_EQ(q.time_based_filter.minimum_separation, kZero);
  EXPECT_EQ(q.reader_data_lifecycle.autopurge_nowriter_samples_delay, kInf);
  EXPECT_EQ(q.reader_data_lifecycle.autopurge_disposed_samples_delay, kInf);
  EXPECT_TRUE(q.properties.value.empty());
}

// Checks a freshly constructed Q and the global default object together, so the constructor and
// the constant cannot drift apart. SCOPED_TRACE names the kind in any failure.
template <typename Q>
void expect_defaults_both(const Q& default_object, const char* what) {
  SCOPED_TRACE(what);
  expect_defaults(Q());
  expect_defaults(default_object);
}

TEST(QosDefaults, DefaultConstructedValuesAndDefaultObjects) {
  expect_defaults_both(PARTICIPANT_FACTORY_QOS_DEFAULT, "factory");
  expect_defaults_both(PARTICIPANT_QOS_DEFAULT, "participant");
  expect_defaults_both(PUBLISHER_QOS_DEFAULT, "publisher");
  expect_defaults_both(SUBSCRIBER_QOS_DEFAULT, "subscriber");
  expect_defaults_both(TOPIC_QOS_DEFAULT, "topic");
  expect_defaults_both(DATAWRITER_QOS_DEFAULT, "writer");
  expect_defaults_both(DATAREADER_QOS_DEFAULT, "reader");
}

// Gets the singleton factory before each test and finalizes it after. Every test therefore starts
// with reset factory QoS and no participants, as the finalize test shows finalize() gives.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = DomainParticipantFactory::get_instance();
    ASSERT_NE(factory, nullptr);
  }
  void TearDown() override { DomainParticipantFactory::finalize(); }

  // Passes PARTICIPANT_QOS_DEFAULT itself, so the participant takes whatever default the factory
  // holds at that moment.
  DomainParticipant* make_participant(DomainId_t domain = 0) {
    return factory->create_participant(domain, PARTICIPANT_QOS_DEFAULT, nullptr, 0);
  }

  DomainParticipantFactory* factory = nullptr;
};

// ------------------------------------------------------------------ factory

TEST_F(ModelTest, FinalizeResetsFactoryStateAndReclaimsParticipants) {
  // With autoenable off in the factory, participants it creates start disabled.
  DomainParticipantFactoryQos fq;
  fq.entity_factory.autoenable_created_entities = false;
  ASSERT_EQ(factory->set_qos(fq), RETCODE_OK);
  DomainParticipantQos dq;
  dq.user_data.value = {'x', 'y', 'z'};
  dq.entity_factory.autoenable_created_entities = false;
  // Changes the default participant QoS, so a participant made from PARTICIPANT_QOS_DEFAULT picks
  // up user_data "xyz".
  ASSERT_EQ(factory->set_default_participant_qos(dq), RETCODE_OK);

  DomainParticipant* p = make_participant();
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->is_enabled());  // the factory's autoenable was off
  DomainParticipantQos got;
  ASSERT_EQ(p->get_qos(got), RETCODE_OK);
  EXPECT_EQ(got.user_data.value, dq.user_data.value);
  ASSERT_NE(p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0), nullptr);

  DomainParticipantFactory::finalize();  // reclaims p with its publisher
  DomainParticipantFactory* again = DomainParticipantFactory::get_instance();
  // finalize() resets the factory but keeps the same object, so a held factory pointer stays
  // valid.
  EXPECT_EQ(again, factory);
  EXPECT_EQ(again->lookup_participant(0), nullptr);
  ASSERT_EQ(again->get_qos(fq), RETCODE_OK);
  EXPECT_TRUE(fq.entity_factory.autoenable_created_entities);
  ASSERT_EQ(again->get_default_participant_qos(got), RETCODE_OK);
  EXPECT_TRUE(got.user_data.value.empty());
  EXPECT_TRUE(got.entity_factory.autoenable_created_entities);
  EXPECT_EQ(got.transport_mode, 0x11);
  DomainParticipantFactory::finalize();  // twice, with nothing created, is harmless
}

// Domain ids 0 to 232 are taken; -1, 233 and larger are refused with a null participant.
TEST_F(ModelTest, DomainIdRange) {
  struct Case {
    DomainId_t id;
    bool accepted;
  } cases[] = {{-1, false}, {0, true}, {1, true}, {232, true}, {233, false}, {100000, false}};
  for (const Case& c : cases) {
    DomainParticipant* p = make_participant(c.id);
    EXPECT_EQ(p != nullptr, c.accepted) << "domain " << c.id;
    if (p != nullptr) {
      EXPECT_EQ(p->get_domain_id(), c.id);
      EXPECT_EQ(factory->delete_participant(p), RETCODE_OK);
      // delete_participant nulls the caller's pointer. That is why several tests copy a pointer
      // first, to try it again once stale.
      EXPECT_EQ(p, nullptr);
    }
  }
}

TEST_F(ModelTest, LookupParticipantFindsTheEarliestAlive) {
  DomainParticipant* a = make_participant(3);
  DomainParticipant* b = make_participant(3);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two participants on domain 3: the first created is found. Once it is deleted, the second is
  // found.
  EXPECT_EQ(factory->lookup_participant(3), a);
  EXPECT_EQ(factory->lookup_participant(4), nullptr);
  ASSERT_EQ(factory->delete_participant(a), RETCODE_OK);
  EXPECT_EQ(factory->lookup_participant(3), b);
}

// ------------------------------------------------------ default QoS objects

TEST_F(ModelTest, DefaultObjectsAreRecognisedByAddressNotValue) {
  // Passing the PUBLISHER_QOS_DEFAULT object itself means "use the participant's current default".
  // A copy of it, equal in value, is taken literally as the QoS to use.
  DomainParticipant* p = make_participant();
  ASSERT_NE(p, nullptr);
  PublisherQos custom;
  custom.group_data.value = {'x', 'y', 'z'};
  ASSERT_EQ(p->set_default_publisher_qos(custom), RETCODE_OK);

  Publisher* by_default = p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
  PublisherQos copy = PUBLISHER_QOS_DEFAULT;  // a copy is just a value
  Publisher* by_value = p->create_publisher(copy, nullptr, 0);
  ASSERT_NE(by_default, nullptr);
  ASSERT_NE(by_value, nullptr);
  PublisherQos got;
  ASSERT_EQ(by_default->get_qos(got), RETCODE_OK);
  EXPECT_EQ(got.group_data.value, custom.group_data.value);
  ASSERT_EQ(by_value->get_qos(got), RETCODE_OK);
  EXPECT_TRUE(got.group_data.value.empty());

  // The default taken at creation does not follow later changes.
  ASSERT_EQ(p->set_default_publisher_qos(PUBLISHER_QOS_DEFAULT), RETCODE_OK);
  ASSERT_EQ(by_default->get_qos(got), RETCODE_OK);
  EXPECT_EQ(got.group_data.value, custom.group_data.value);
  ASSERT_EQ(p->get_default_publisher_qos(got), RETCODE_OK);
  EXPECT_TRUE(got.group_data.value.empty());
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
}

// get_qos replaces the caller's sequence whole. Writing over the start of the 8-element sequence
// would leave {9, 7, 7, 7, 7, 7, 7, 7} instead of {9}.
TEST_F(ModelTest, GettersReplaceSequencesWhole) {
  DomainParticipantQos q;
  q.user_data.value = {1, 2, 3, 4, 5, 6};
  DomainParticipant* p = factory->create_participant(0, q, nullptr, 0);
  ASSERT_NE(p, nullptr);
  // user_data can change on an enabled participant, and a shorter sequence is accepted.
  q.user_data.value = {9};
  ASSERT_EQ(p->set_qos(q), RETCODE_OK);
  DomainParticipantQos got;
  got.user_data.value = {7, 7, 7, 7, 7, 7, 7, 7};
  ASSERT_EQ(p->get_qos(got), RETCODE_OK);
  EXPECT_EQ(got.user_data.value, std::vector<octet>({9}));
}

// -------------------------------------------------------- deletion rules

TEST_F(ModelTest, DeletionsRefuseNullForeignAndStalePointers) {
  DomainParticipant* p1 = make_participant();
  DomainParticipant* p2 = make_participant();
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  Publisher* pub = p1->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
  Subscriber* sub = p1->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(p1->registe_type("Rec", &g_keyed), RETCODE_OK);
  Topic* topic = p1->create_topic("t", "Rec", TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(topic, nullptr);

  Publisher* null_pub = nullptr;
  Topic* null_topic = nullptr;
  ContentFilteredTopic* null_cft = nullptr;
  DomainParticipant* null_p = nullptr;
  // Named null variables, because the deletions take the pointer and null it. Each null is
  // BAD_PARAMETER.
  EXPECT_EQ(p1->delete_publisher(null_pub), RETCODE_BAD_PARAMETER);
  EXPECT_EQ(p1->delete_topic(null_topic), RETCODE_BAD_PARAMETER);
  EXPECT_EQ(p1->delete_contentfilteredtopic(null_cft), RETCODE_BAD_PARAMETER);
  EXPECT_EQ(factory->delete_participant(null_p), RETCODE_BAD_PARAMETER);

  // Deleting through another participant is PRECONDITION_NOT_MET, and the pointer is left as it
  // was.
  Publisher* foreign = pub;
  EXPECT_EQ(p2->delete_publisher(foreign), RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(foreign, pub);

  // A participant with contents is not deleted.
  DomainParticipant* keep = p1;
  EXPECT_EQ(factory->delete_participant(keep), RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(keep, p1);

  // The copy made before deletion is stale afterwards. For a publisher that is
  // PRECONDITION_NOT_MET. For the factory, a stale participant gives BAD_PARAMETER further down.
  Publisher* stale = pub;
  EXPECT_EQ(p1->delete_publisher(pub), RETCODE_OK);
  EXPECT_EQ(pub, nullptr);
  EXPECT_EQ(p1->delete_publisher(stale), RETCODE_PRECONDITION_NOT_MET);

  // contains_entity covers the participant's own publishers, subscribers and topics. It does not
  // cover the participant itself, HANDLE_NIL, or another participant's entities.
  EXPECT_TRUE(p1->contains_entity(sub->get_instance_handle()));
  EXPECT_TRUE(p1->contains_entity(topic->get_instance_handle()));
  EXPECT_FALSE(p1->contains_entity(HANDLE_NIL));
  EXPECT_FALSE(p1->contains_entity(p1->get_instance_handle()));
  EXPECT_FALSE(p2->contains_entity(topic->get_instance_handle()));
  const InstanceHandle_t sub_handle = sub->get_instance_handle();
  // Removes every contained entity, and the topic name "t" is free again. Only after this can p1
  // be deleted.
  EXPECT_EQ(p1->delete_contained_entities(), RETCODE_OK);
  EXPECT_FALSE(p1->contains_entity(sub_handle));
  EXPECT_EQ(p1->lookup_topicdescription("t"), nullptr);
  EXPECT_EQ(factory->delete_participant(p1), RETCODE_OK);
  DomainParticipant* again = keep;
  EXPECT_EQ(factory->delete_participant(again), RETCODE_BAD_PARAMETER);
}

// Over three rounds of creating and deleting, each handle is non-nil, 16 octets long and never
// seen before. The set keys on the raw 16 octets.
TEST_F(ModelTest, EntityHandlesAreUniqueAndNeverReused) {
  std::set<std::vector<uint8_t>> seen;
  auto note = [&](const InstanceHandle_t& h) {
    EXPECT_EQ(h.length, 16u);
    EXPECT_NE(h, HANDLE_NIL);
    EXPECT_TRUE(seen.insert(std::vector<uint8_t>(h.value, h.value + 16)).second);
  };
  for (int round = 0; round < 3; ++round) {
    DomainParticipant* p = make_participant();
    ASSERT_NE(p, nullptr);
    note(p->get_instance_handle());
    for (int i = 0; i < 5; ++i) {
      note(p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0)->get_instance_handle());
      note(p->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0)->get_instance_handle());
    }
    EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
    EXPECT_EQ(factory->delete_participant(p), RETCODE_OK);
  }
}

// -------------------------------------------------- registration and topics

TEST_F(ModelTest, TypeRegistrationRules) {
  // Registrations are checked in table order, so each case sees what the earlier ones registered.
  DomainParticipant* p = make_participant();
  DomainParticipant* other = make_participant();
  ASSERT_NE(p, nullptr);
  struct Case {
    const char* name;
    TypeSupport* ts;
    ReturnCode_t expected;
  } cases[] = {
      {"A", &g_keyed, RETCODE_OK},
      {"A", &g_keyed, RETCODE_OK},                      // same support again
      {"B", &g_keyed, RETCODE_OK},                      // same support, second name
      {"A", &g_other, RETCODE_PRECONDITION_NOT_MET},    // taken by another support
      {"", &g_keyed, RETCODE_BAD_PARAMETER},
      {"C", nullptr, RETCODE_BAD_PARAMETER},
  };
  // "A" again with the same support is accepted. "A" with g_other is refused because the name is
  // bound to the g_keyed object. An empty name or a null support is a bad parameter.
  for (const Case& c : cases) EXPECT_EQ(p->registe_type(c.name, c.ts), c.expected) << c.name;
  // Registrations are per participant.
  EXPECT_EQ(other->registe_type("A", &g_other), RETCODE_OK);
  // They survive delete_contained_entities and never block deletion.
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
  // "B" was registered before delete_contained_entities and is still usable for a topic.
  EXPECT_NE(p->create_topic("t", "B", TOPIC_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
  EXPECT_EQ(factory->delete_participant(p), RETCODE_OK);
}

TEST_F(ModelTest, TopicNamesAndContentFilteredTopics) {
  DomainParticipant* p = make_participant();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->registe_type("KeyedType", &g_keyed), RETCODE_OK);
  // Same support as "KeyedType" under another name. Only the name differs when the filter over t2
  // is refused below.
  ASSERT_EQ(p->registe_type("no_description", &g_keyed), RETCODE_OK);
  // A topic needs its type name registered with this participant.
  EXPECT_EQ(p->create_topic("t", "unregistered", TOPIC_QOS_DEFAULT, nullptr, 0), nullptr);
  Topic* t = p->create_topic("t", "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->get_type_name(), "KeyedType");
  EXPECT_EQ(t->get_name(), "t");
  EXPECT_EQ(t->get_participant(), p);
  // A second topic named "t" is refused, even with the same type.
  EXPECT_EQ(p->create_topic("t", "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0), nullptr);

  // %0 is filled from the first parameter, "5".
  ContentFilteredTopic* cft = p->create_contentfilteredtopic("cft", t, "lVal > %0", {"5"});
  ASSERT_NE(cft, nullptr);
  EXPECT_EQ(cft->get_related_topic(), t);
  EXPECT_EQ(p->lookup_topicdescription("cft"), static_cast<TopicDescription*>(cft));
  // One name space for topics and content-filtered topics.
  EXPECT_EQ(p->create_topic("cft", "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(p->create_contentfilteredtopic("t", t, "lVal > 1", {}), nullptr);
  // Refusals leave nothing under the name.
  EXPECT_EQ(p->create_contentfilteredtopic("bad", t, "lVal >", {}), nullptr);
  // %1 names a second parameter, but only one is given, so this is refused like the incomplete
  // expression before it.
  EXPECT_EQ(p->create_contentfilteredtopic("bad", t, "lVal > %1", {"1"}), nullptr);
  EXPECT_EQ(p->create_contentfilteredtopic("bad", nullptr, "lVal > 1", {}), nullptr);
  // None of the refused creations took the name "bad".
  EXPECT_EQ(p->lookup_topicdescription("bad"), nullptr);
  Topic* t2 = p->create_topic("t2", "no_description", TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(t2, nullptr);
  // Refused over t2 although the same filter was accepted over t. The two topics differ only in
  // their registered type name.
  EXPECT_EQ(p->create_contentfilteredtopic("bad", t2, "lVal > 1", {}), nullptr);

  // Parameters: verbatim, in order; a refused change keeps the old ones.
  StringSeq params;
  ASSERT_EQ(cft->get_expression_parameters(params), RETCODE_OK);
  EXPECT_EQ(params, StringSeq({"5"}));
  // The expression refers to %0, so an empty list is refused, and the stored parameters stay
  // {"5"}.
  EXPECT_EQ(cft->set_expression_parameters({}), RETCODE_BAD_PARAMETER);
  ASSERT_EQ(cft->get_expression_parameters(params), RETCODE_OK);
  EXPECT_EQ(params, StringSeq({"5"}));

  // A topic in use by a content-filtered topic is not deleted.
  Topic* keep = t;
  // A topic with a content-filtered topic over it cannot be deleted. Deleting the filtered topic
  // first frees it.
  EXPECT_EQ(p->delete_topic(keep), RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(p->delete_contentfilteredtopic(cft), RETCODE_OK);
  EXPECT_EQ(cft, nullptr);
  EXPECT_EQ(p->delete_topic(t), RETCODE_OK);
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
}

// Topic and type names are 1 to 256 bytes without a NUL; others are
// refused before they reach Cyclone (which crashes on topic names of 65528
// bytes or more, and cuts a name at its first NUL).
TEST_F(ModelTest, NamesBeyondTheBoundOrWithANulAreRefused) {
  using namespace std::string_literals;
  DomainParticipant* p = make_participant();
  ASSERT_NE(p, nullptr);
  // The longest name taken: 256 bytes.
  const std::string at_bound(256, 'n');
  // Too long (257 and 65528 bytes), or holding a NUL at the start, in the middle, at the end or
  // twice. The last one is 256 bytes, within the length bound, and is refused only for its NUL.
  const std::string refused[] = {std::string(257, 'n'), std::string(65528, 'n'), "\0"s, "\0name"s, "na\0me"s,
                                 "name\0"s, "name\0\0"s, at_bound.substr(0, 255) + "\0"s};
  EXPECT_EQ(p->registe_type(at_bound, &g_keyed), RETCODE_OK);
  ASSERT_EQ(p->registe_type("KeyedType", &g_keyed), RETCODE_OK);
  Publisher* pub = p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
  Subscriber* sub = p->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(pub && sub);
  // At the bound both names go all the way to Cyclone.
  Topic* t = p->create_topic(at_bound, at_bound, TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(t, nullptr);
  // With both names at 256 bytes, writer and reader are still created.
  EXPECT_NE(pub->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_NE(sub->create_datareader(t, DATAREADER_QOS_DEFAULT, nullptr, 0), nullptr);
  Topic* keyed = p->create_topic("keyed", "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(keyed, nullptr);
  for (const std::string& name : refused) {
    // Prints the size and the NUL position. npos cast to int64_t prints as -1 for a name without
    // NUL.
    SCOPED_TRACE(testing::Message() << name.size() << " bytes, NUL at " << static_cast<int64_t>(name.find('\0')));
    EXPECT_EQ(p->registe_type(name, &g_keyed), RETCODE_BAD_PARAMETER);
    EXPECT_EQ(p->create_topic(name, "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0), nullptr);
    EXPECT_EQ(p->create_contentfilteredtopic(name, keyed, "lVal > 1", {}), nullptr);
    EXPECT_EQ(p->lookup_topicdescription(name), nullptr);
    // Such a topic can never come: no waiting for it.
    const auto start = std::chrono::steady_clock::now();
    // Given 30 s, find_topic must return well within 15 s, because no topic can ever bear such a
    // name.
    EXPECT_EQ(p->find_topic(name, {30, 0}), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "waited for the time-out";
  }
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
}

// Names that Cyclone would cut to the same C string never meet on the wire:
// with the part before the NUL in use, the longer names are no other topic
// or type of the same name, in this participant or another one.
TEST_F(ModelTest, NamesDifferingAfterANulDoNotMeet) {
  using namespace std::string_literals;
  DomainParticipant* a = make_participant();
  DomainParticipant* b = make_participant();
  ASSERT_TRUE(a && b);
  Topic* shared[2] = {};
  for (int i = 0; i < 2; ++i) {
    DomainParticipant* p = i == 0 ? a : b;
    // A type name that would be cut to "KeyedType" is refused, even though g_other is a different
    // support.
    EXPECT_EQ(p->registe_type("KeyedType\0other"s, &g_other), RETCODE_BAD_PARAMETER);
    ASSERT_EQ(p->registe_type("KeyedType", &g_keyed), RETCODE_OK);
    shared[i] = p->create_topic("shared", "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(shared[i], nullptr);
    // The filter is one this type takes: only the name is refused.
    ASSERT_NE(p->create_contentfilteredtopic("filtered", shared[i], "lVal > 1", {}), nullptr);
    // Names that would be cut to "shared" are refused as topics and as filtered topics, while
    // "shared" itself exists.
    for (const std::string& name : {"shared\0one"s, "shared\0two"s}) {
      EXPECT_EQ(p->create_topic(name, "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0), nullptr);
      EXPECT_EQ(p->create_contentfilteredtopic(name, shared[i], "lVal > 1", {}), nullptr);
      EXPECT_EQ(p->lookup_topicdescription(name), nullptr);
    }
    // The only description under "shared" is still the topic made above.
    EXPECT_EQ(p->lookup_topicdescription("shared"), static_cast<TopicDescription*>(shared[i]));
  }
  for (DomainParticipant* p : {a, b}) {
    EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
    EXPECT_EQ(factory->delete_participant(p), RETCODE_OK);
  }
}

// A writer or reader that Cyclone refuses (here for its topic name) is not
// created; created disabled, its enable() reports the refusal.
TEST_F(ModelTest, EndpointsCycloneRefusesAreNotCreated) {
  DomainParticipant* p = make_participant();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->registe_type("Rec", &g_keyed), RETCODE_OK);
  // The library creates this topic. Only the endpoints, which go to Cyclone, are refused.
  Topic* t = p->create_topic("not a cyclone name", "Rec", TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(t, nullptr);
  Publisher* pub = p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
  Subscriber* sub = p->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(pub && sub);
  EXPECT_EQ(pub->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(sub->create_datareader(t, DATAREADER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(pub->lookup_datawriter("not a cyclone name"), nullptr);
  Topic* victim = t;
  // The topic deletes cleanly, so the refused writer and reader left nothing behind that holds the
  // topic.
  EXPECT_EQ(p->delete_topic(victim), RETCODE_OK) << "a refused endpoint left a use of its topic";

  // The name is free again after the deletion, so the same topic can be made anew.
  t = p->create_topic("not a cyclone name", "Rec", TOPIC_QOS_DEFAULT, nullptr, 0);
  PublisherQos manual;
  manual.entity_factory.autoenable_created_entities = false;
  // With autoenable off, the writer is created disabled and reaches Cyclone only in enable(),
  // which reports BAD_PARAMETER and leaves it disabled.
  ASSERT_EQ(pub->set_qos(manual), RETCODE_OK);
  DataWriter* w = pub->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->enable(), RETCODE_BAD_PARAMETER);
  EXPECT_FALSE(w->is_enabled());
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
}

TEST_F(ModelTest, FindTopicReturnsTheTopicOrWaitsOutTheTimeout) {
  DomainParticipant* p = make_participant();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->registe_type("Rec", &g_keyed), RETCODE_OK);
  Topic* t = p->create_topic("t", "Rec", TOPIC_QOS_DEFAULT, nullptr, 0);
  // An existing topic is returned at once.
  EXPECT_EQ(p->find_topic("t", {1, 0}), t);
  const auto start = std::chrono::steady_clock::now();
  // 0 s and 200000000 ns is a 200 ms time-out. The 190 ms lower bound leaves room for clock
  // granularity.
  EXPECT_EQ(p->find_topic("missing", {0, 200000000}), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(30)) << "a 200 ms time-out taken for far longer";
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
  EXPECT_EQ(factory->delete_participant(p), RETCODE_OK);
}

// -------------------------------------------------- QoS rules on entities

TEST_F(ModelTest, WriterAndReaderQosConsistency) {
  DomainParticipant* p = make_participant();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->registe_type("Rec", &g_keyed), RETCODE_OK);
  Topic* t = p->create_topic("t", "Rec", TOPIC_QOS_DEFAULT, nullptr, 0);
  Publisher* pub = p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
  Subscriber* sub = p->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(t, nullptr);

  // The rules the cases show: under keep last, depth 0 or depth above max_samples_per_instance is
  // refused; max_samples below max_samples_per_instance is refused; keep all ignores depth.
  struct Case {
    const char* what;
    int32_t depth;
    HistoryQosPolicyKind kind;
    int32_t max_samples, max_per_instance;
    bool accepted;
  } cases[] = {
      {"defaults", 1, KEEP_LAST_HISTORY_QOS, -1, -1, true},
      {"depth equal to per-instance limit", 5, KEEP_LAST_HISTORY_QOS, 500, 5, true},
      {"depth above per-instance limit", 6, KEEP_LAST_HISTORY_QOS, 500, 5, false},
      {"keep all ignores depth", 100, KEEP_ALL_HISTORY_QOS, 1000, 10, true},
      {"keep all with depth 1", 1, KEEP_ALL_HISTORY_QOS, 10, 10, true},
      {"samples below per-instance", 1, KEEP_LAST_HISTORY_QOS, 4, 5, false},
      {"depth 0 under keep last", 0, KEEP_LAST_HISTORY_QOS, -1, -1, false},
  };
  for (const Case& c : cases) {
    DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
    wq.history.kind = c.kind;
    wq.history.depth = c.depth;
    wq.resource_limits.max_samples = c.max_samples;
    wq.resource_limits.max_samples_per_instance = c.max_per_instance;
    DataReaderQos rq = DATAREADER_QOS_DEFAULT;
    // The reader gets the same history and limits, so writer and reader must agree on every case.
    rq.history = wq.history;
    rq.resource_limits = wq.resource_limits;
    EXPECT_EQ(pub->create_datawriter(t, wq, nullptr, 0) != nullptr, c.accepted) << c.what;
    EXPECT_EQ(sub->create_datareader(t, rq, nullptr, 0) != nullptr, c.accepted) << c.what;
  }
  DataReaderQos rq = DATAREADER_QOS_DEFAULT;
  // A deadline of 1 s shorter than a minimum separation of 2 s is inconsistent, and the reader is
  // refused.
  rq.deadline.period = {1, 0};
  rq.time_based_filter.minimum_separation = {2, 0};
  EXPECT_EQ(sub->create_datareader(t, rq, nullptr, 0), nullptr);
  // A null or foreign topic is refused without a crash.
  EXPECT_EQ(pub->create_datawriter(nullptr, DATAWRITER_QOS_DEFAULT, nullptr, 0), nullptr);
  // A null description is refused with a null reader rather than followed.
  EXPECT_EQ(sub->create_datareader(nullptr, DATAREADER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
}

TEST_F(ModelTest, ImmutablePoliciesOnEnabledEntitiesChangeNothing) {
  DomainParticipant* p = make_participant();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->registe_type("Rec", &g_keyed), RETCODE_OK);
  Topic* t = p->create_topic("t", "Rec", TOPIC_QOS_DEFAULT, nullptr, 0);
  Publisher* pub = p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(pub, nullptr);
  DataWriter* w = pub->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->is_enabled());

  DataWriterQos q;
  ASSERT_EQ(w->get_qos(q), RETCODE_OK);
  // The set mixes one changeable policy with one that cannot change once the writer is enabled.
  // The whole set is refused, so user_data does not change either.
  q.user_data.value = {'u'};           // changeable
  q.reliability.kind = BEST_EFFORT_RELIABILITY_QOS;  // not changeable
  EXPECT_EQ(w->set_qos(q), RETCODE_IMMUTABLE_POLICY);
  DataWriterQos got;
  ASSERT_EQ(w->get_qos(got), RETCODE_OK);
  EXPECT_TRUE(got.user_data.value.empty());
  EXPECT_EQ(got.reliability.kind, RELIABLE_RELIABILITY_QOS);
  // With reliability back at its current value, the same set is accepted and user_data is applied.
  q.reliability.kind = RELIABLE_RELIABILITY_QOS;
  EXPECT_EQ(w->set_qos(q), RETCODE_OK);
  ASSERT_EQ(w->get_qos(got), RETCODE_OK);
  EXPECT_EQ(got.user_data.value, std::vector<octet>({'u'}));

  PublisherQos pq;
  ASSERT_EQ(pub->get_qos(pq), RETCODE_OK);
  // access_scope is immutable on an enabled publisher. The refusal also drops the group_data
  // change made in the same set.
  pq.presentation.access_scope = TOPIC_PRESENTATION_QOS;
  pq.group_data.value = {1};
  EXPECT_EQ(pub->set_qos(pq), RETCODE_IMMUTABLE_POLICY);
  ASSERT_EQ(pub->get_qos(pq), RETCODE_OK);
  EXPECT_TRUE(pq.group_data.value.empty());

  TopicQos tq;
  ASSERT_EQ(t->get_qos(tq), RETCODE_OK);
  // history depth is immutable on an enabled topic. Once it is reset to 1, topic_data alone can
  // change.
  tq.history.depth = 3;
  EXPECT_EQ(t->set_qos(tq), RETCODE_IMMUTABLE_POLICY);
  tq.history.depth = 1;
  tq.topic_data.value = {'a', 'b'};
  EXPECT_EQ(t->set_qos(tq), RETCODE_OK);
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
}

TEST_F(ModelTest, DisabledEntitiesAcceptEveryChangeAndEnableInOrder) {
  DomainParticipantFactoryQos fq;
  fq.entity_factory.autoenable_created_entities = false;
  ASSERT_EQ(factory->set_qos(fq), RETCODE_OK);
  DomainParticipantQos pq;
  pq.entity_factory.autoenable_created_entities = false;
  DomainParticipant* p = factory->create_participant(0, pq, nullptr, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->is_enabled());
  ASSERT_EQ(p->registe_type("Rec", &g_keyed), RETCODE_OK);
  Topic* t = p->create_topic("t", "Rec", TOPIC_QOS_DEFAULT, nullptr, 0);
  PublisherQos pubq;
  pubq.entity_factory.autoenable_created_entities = false;
  Publisher* pub = p->create_publisher(pubq, nullptr, 0);
  ASSERT_NE(pub, nullptr);
  EXPECT_FALSE(pub->is_enabled());
  DataWriter* w = pub->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->is_enabled());

  DataWriterQos q;
  ASSERT_EQ(w->get_qos(q), RETCODE_OK);
  q.reliability.kind = BEST_EFFORT_RELIABILITY_QOS;
  // Disabled, the writer takes a change to reliability that an enabled writer refuses.
  EXPECT_EQ(w->set_qos(q), RETCODE_OK);

  SubscriberQos subq;
  subq.entity_factory.autoenable_created_entities = false;
  Subscriber* sub = p->create_subscriber(subq, nullptr, 0);
  ASSERT_NE(sub, nullptr);
  DataReader* r = sub->create_datareader(t, DATAREADER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(r, nullptr);

  EXPECT_EQ(pub->enable(), RETCODE_PRECONDITION_NOT_MET);  // its participant is disabled
  EXPECT_EQ(p->enable(), RETCODE_OK);
  EXPECT_FALSE(pub->is_enabled());  // no cascade
  EXPECT_FALSE(sub->is_enabled());
  // A group that does not autoenable leaves its members as they are.
  EXPECT_EQ(pub->enable(), RETCODE_OK);
  EXPECT_FALSE(w->is_enabled()) << "the publisher's enable() enabled its writer";
  EXPECT_EQ(sub->enable(), RETCODE_OK);
  EXPECT_FALSE(r->is_enabled()) << "the subscriber's enable() enabled its reader";
  EXPECT_EQ(w->enable(), RETCODE_OK);  // the topic itself is still disabled
  EXPECT_TRUE(w->is_enabled());
  EXPECT_EQ(r->enable(), RETCODE_OK);
  EXPECT_TRUE(r->is_enabled());
  // Nothing enabled the topic: p's QoS has autoenable off, so p->enable() enabled nothing it
  // contains.
  EXPECT_FALSE(t->is_enabled());
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
  EXPECT_EQ(factory->delete_participant(p), RETCODE_OK);
}

TEST_F(ModelTest, EnablingAParentEnablesWhatItAutoenables) {
  DomainParticipantFactoryQos fq;
  fq.entity_factory.autoenable_created_entities = false;
  ASSERT_EQ(factory->set_qos(fq), RETCODE_OK);
  DomainParticipant* p = make_participant();  // autoenables, but is itself created disabled
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(p->is_enabled());
  ASSERT_EQ(p->registe_type("Rec", &g_keyed), RETCODE_OK);
  Topic* t = p->create_topic("t", "Rec", TOPIC_QOS_DEFAULT, nullptr, 0);
  Publisher* pub = p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
  PublisherQos manual;
  manual.entity_factory.autoenable_created_entities = false;
  Publisher* pub_manual = p->create_publisher(manual, nullptr, 0);
  Subscriber* sub = p->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(t && pub && pub_manual && sub);
  DataWriter* w = pub->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataWriter* w_manual = pub_manual->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = sub->create_datareader(t, DATAREADER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(w && w_manual && r);
  // p itself is disabled, so everything it contains starts disabled whatever its own autoenable
  // says.
  for (Entity* e : std::vector<Entity*>{t, pub, pub_manual, sub, w, w_manual, r}) EXPECT_FALSE(e->is_enabled());

  // p autoenables what it creates, so enable() reaches the topic, both publishers and the
  // subscriber. Through pub and sub, which autoenable, it reaches w and r. pub_manual does not
  // autoenable, so it stops short of w_manual.
  EXPECT_EQ(p->enable(), RETCODE_OK);
  for (Entity* e : std::vector<Entity*>{p, t, pub, pub_manual, sub, w, r}) EXPECT_TRUE(e->is_enabled());
  EXPECT_FALSE(w_manual->is_enabled());  // its publisher does not autoenable
  EXPECT_EQ(p->enable(), RETCODE_OK);    // again: nothing to do
  EXPECT_EQ(w_manual->enable(), RETCODE_OK);
  EXPECT_TRUE(w_manual->is_enabled());
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
  EXPECT_EQ(factory->delete_participant(p), RETCODE_OK);
}

TEST_F(ModelTest, ForeignAndStaleTopicDescriptionsAreRefusedWithoutBeingFollowed) {
  DomainParticipant* p = make_participant();
  DomainParticipant* other = make_participant();
  ASSERT_TRUE(p && other);
  for (DomainParticipant* x : {p, other}) ASSERT_EQ(x->registe_type("KeyedType", &g_keyed), RETCODE_OK);
  Topic* foreign = other->create_topic("t", "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0);
  Topic* doomed = p->create_topic("doomed", "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0);
  Topic* t = p->create_topic("t", "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0);
  ContentFilteredTopic* doomed_cft = p->create_contentfilteredtopic("c", t, "lVal > 1", {});
  Publisher* pub = p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
  Subscriber* sub = p->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(foreign && doomed && t && doomed_cft && pub && sub);
  // Copies made before the deletions, because delete_topic and delete_contentfilteredtopic null
  // the pointers they get.
  Topic* stale = doomed;
  TopicDescription* stale_description = doomed;
  TopicDescription* stale_cft = doomed_cft;
  ASSERT_EQ(p->delete_topic(doomed), RETCODE_OK);
  ASSERT_EQ(p->delete_contentfilteredtopic(doomed_cft), RETCODE_OK);

  // Under AddressSanitizer a followed stale pointer fails the test.
  EXPECT_EQ(sub->create_datareader(foreign, DATAREADER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(sub->create_datareader(stale_description, DATAREADER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(sub->create_datareader(stale_cft, DATAREADER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(pub->create_datawriter(foreign, DATAWRITER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(pub->create_datawriter(stale, DATAWRITER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(p->create_contentfilteredtopic("c2", stale, "lVal > 1", {}), nullptr);
  EXPECT_EQ(p->create_contentfilteredtopic("c2", foreign, "lVal > 1", {}), nullptr);
  // A stale topic is PRECONDITION_NOT_MET, not followed.
  EXPECT_EQ(p->delete_topic(stale), RETCODE_PRECONDITION_NOT_MET);
  // The refusals left t and the subscriber usable.
  EXPECT_NE(sub->create_datareader(t, DATAREADER_QOS_DEFAULT, nullptr, 0), nullptr);
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
}

TEST_F(ModelTest, LookupsOfWritersAndReadersByTopicName) {
  DomainParticipant* p = make_participant();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->registe_type("KeyedType", &g_keyed), RETCODE_OK);
  Topic* t = p->create_topic("t", "KeyedType", TOPIC_QOS_DEFAULT, nullptr, 0);
  ContentFilteredTopic* cft = p->create_contentfilteredtopic("c", t, "lVal > 1", {});
  Publisher* pub = p->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
  Subscriber* sub = p->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  DataWriter* w1 = pub->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataWriter* w2 = pub->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = sub->create_datareader(cft, DATAREADER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(w1, nullptr);
  ASSERT_NE(w2, nullptr);
  ASSERT_NE(r, nullptr);
  // With two writers on "t", the lookup returns the first one created.
  EXPECT_EQ(pub->lookup_datawriter("t"), w1);
  EXPECT_EQ(pub->lookup_datawriter("x"), nullptr);
  // A reader is looked up by its description's name, here the filtered topic "c", not the related
  // topic "t".
  EXPECT_EQ(sub->lookup_datareader("c"), r);
  EXPECT_EQ(r->get_topicdescription(), static_cast<TopicDescription*>(cft));
  // In use: neither the topic nor the filtered topic can go.
  ContentFilteredTopic* keep = cft;
  EXPECT_EQ(p->delete_contentfilteredtopic(keep), RETCODE_PRECONDITION_NOT_MET);
  // Removing the writers and the reader frees the filtered topic, and then the topic.
  EXPECT_EQ(pub->delete_contained_entities(), RETCODE_OK);
  EXPECT_EQ(sub->delete_contained_entities(), RETCODE_OK);
  EXPECT_EQ(pub->lookup_datawriter("t"), nullptr);
  EXPECT_EQ(sub->lookup_datareader("c"), nullptr);
  EXPECT_EQ(p->delete_contentfilteredtopic(cft), RETCODE_OK);
  EXPECT_EQ(p->delete_topic(t), RETCODE_OK);
  EXPECT_EQ(p->delete_contained_entities(), RETCODE_OK);
}

// ---------------------------------------------------------------------- CDR

TEST(CdrTest, SizesAgreeWithWhatIsWrittenAtEveryStartPosition) {
  // Every start position from 0 to 7 reaches each padding case twice. The texts include an empty
  // one and one with an embedded NUL. Example: start 1, text "a" gives 3 pad + 4 id, then at
  // position 8 a 4-byte length + 2 characters, 13 bytes in all.
  for (uint32_t start = 0; start < 8; ++start) {
    for (const std::string& text : {std::string(), std::string("a"), std::string("hello world"),
                                    std::string("x\0y", 3)}) {
      Rec r;
      r.id = -123456;
      r.text = text;
      // 0xee fill, so zero padding bytes show up as written rather than left over.
      std::vector<uint8_t> bytes(64, 0xee);
      SerializedBuffer buf(bytes.data(), static_cast<uint32_t>(bytes.size()));
      CdrSerializer s(&buf, true);
      // Only the counters start at `start`. The buffer still begins at bytes[0], so buffer offset
      // and bytes written are the same count.
      s.m_position = start;
      ASSERT_EQ(g_keyed.serialize_data(&r, &s, 0), 0);
      EXPECT_EQ(s.m_position - start, g_keyed.get_serialized_data_size(&r, start)) << "start " << start;
      EXPECT_EQ(buf.offset(), s.m_position - start);
      EXPECT_EQ(s.m_remaining, 64 - buf.offset());
      // Alignment bytes are zero.
      const uint32_t pad = (4 - start % 4) % 4;
      for (uint32_t i = 0; i < pad; ++i) EXPECT_EQ(bytes[i], 0) << i;

      // The input is cut to exactly the written bytes, so m_remaining 0 afterwards shows that
      // reading consumed the whole sample.
      SerializedBuffer in(bytes.data(), buf.offset());
      CdrDeserializer d(&in, true);
      d.m_position = start;
      Rec back;
      ASSERT_EQ(g_keyed.deserialize_data(&back, &d, 0), 0);
      EXPECT_EQ(back.id, r.id);
      EXPECT_EQ(back.text, r.text);
      EXPECT_EQ(d.m_remaining, 0u);
    }
  }
}

TEST(CdrTest, StringsHonourTheByteOrderFlagAndRejectDamage) {
  std::vector<uint8_t> bytes(32, 0);
  SerializedBuffer buf(bytes.data(), 32);
  // The byte-order flag is the negation of what a probe serializer reports, so s writes with the
  // other setting.
  CdrSerializer s(&buf, !CdrSerializer(&buf, true).isLittleEndian());  // the other order
  ASSERT_TRUE(s.serializeString("abc"));
  const uint8_t big_endian_4[4] = {0, 0, 0, 4};
  const uint8_t little_endian_4[4] = {4, 0, 0, 0};
  // The length word holds 4, "abc" plus NUL. Which of the two arrangements is expected follows
  // s.isLittleEndian().
  EXPECT_EQ(std::memcmp(bytes.data(), s.isLittleEndian() ? big_endian_4 : little_endian_4, 4), 0);
  {
    // Eight bytes: the 4-byte length and the 4 characters with NUL.
    SerializedBuffer in(bytes.data(), 8);
    // The reader takes the writer's m_byteOrder, so the length word reads back as 4.
    CdrDeserializer d(&in, s.m_byteOrder);
    std::string out;
    ASSERT_TRUE(d.deserializeString(out));
    EXPECT_EQ(out, "abc");
  }
  {
    // Truncated: the length says 4 characters, 3 are there.
    SerializedBuffer in(bytes.data(), 7);
    // Only 7 bytes are given, one short of the 8 the length needs.
    CdrDeserializer d(&in, s.m_byteOrder);
    std::string out = "kept";
    EXPECT_FALSE(d.deserializeString(out));
    // A failed read leaves the output string as it was.
    EXPECT_EQ(out, "kept");
  }
  {
    // A string that does not fit is not written at all.
    std::vector<uint8_t> small(6, 0xaa);
    // "abcdef" needs 4 + 7 = 11 bytes, and only 6 are there.
    SerializedBuffer tiny(small.data(), 6);
    CdrSerializer t(&tiny, true);
    EXPECT_FALSE(t.serializeString("abcdef"));
    EXPECT_EQ(tiny.offset(), 0u);
  }
}

// A type support whose counters drift from the buffer (it forgot to count
// some bytes) must not make the string calls leave the buffer.
TEST(CdrTest, StringCallsStayInsideTheBufferWhateverTheCounters) {
  // The length word says 10, but only 4 character bytes follow.
  std::vector<uint8_t> bytes = {10, 0, 0, 0, 'a', 'b', 'c', 'd'};  // claims 10 characters, holds 4
  SerializedBuffer in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  CdrDeserializer d(&in, true);
  // The counters claim 1000 bytes, so only the buffer's own bound can stop the read.
  d.m_remaining = 1000;
  std::string out = "kept";
  EXPECT_FALSE(d.deserializeString(out));
  EXPECT_EQ(out, "kept");

  std::vector<uint8_t> small(8, 0xaa);
  SerializedBuffer tiny(small.data(), static_cast<uint32_t>(small.size()));
  CdrSerializer s(&tiny, true);
  // The same for writing: the counters allow 1000, but the buffer holds 8 of the 11 bytes needed.
  s.m_remaining = 1000;
  EXPECT_FALSE(s.serializeString("abcdef"));
  EXPECT_EQ(tiny.offset(), 0u);  // nothing written, not even the length
}

TEST(CdrTest, BufferNeverOverrunsAndZeroLengthSucceeds) {
  uint8_t mem[4] = {0, 0, 0, 0};
  SerializedBuffer b(mem, 4);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  // A zero-length write succeeds and returns the buffer itself.
  EXPECT_EQ(b.writeData(five, 0), &b);
  // A write longer than the space left fails without writing any byte, and the offset stays 0.
  EXPECT_EQ(b.writeData(five, 5), nullptr);
  EXPECT_EQ(b.offset(), 0u);
  // An exact fill succeeds. After it, even one more byte fails.
  EXPECT_EQ(b.writeData(five, 4), &b);
  EXPECT_EQ(b.writeData(five, 1), nullptr);
  b.rewind();
  // A null destination skips two bytes.
  EXPECT_EQ(b.readData(nullptr, 2), &b);  // skip
  uint8_t two[2];
  EXPECT_EQ(b.readData(two, 2), &b);
  // The first two bytes were skipped, so the read starts at the third byte written, 3.
  EXPECT_EQ(two[0], 3);
  // All 4 bytes are used, so one more fails.
  EXPECT_EQ(b.readData(two, 1), nullptr);
}

TEST(CdrTest, KeyHashesAreDistinctPerKeyAndNeverNil) {
  std::set<std::vector<uint8_t>> seen;
  // Ids across byte boundaries (255/256, 65536), both signs and the largest int32. None may hash
  // to nil or to another id's hash.
  for (int32_t id : {0, 1, -1, 2, 255, 256, 65536, 0x7fffffff}) {
    Rec r;
    r.id = id;
    // The text is not part of the key: same_key, with empty text, must give the same hash.
    r.text = "ignored";
    InstanceHandle_t h;
    ASSERT_EQ(g_keyed.MakeKey(&r, h, false), 0);
    EXPECT_NE(h, HANDLE_NIL) << id;
    EXPECT_TRUE(seen.insert(std::vector<uint8_t>(h.value, h.value + 16)).second) << id;
    Rec same_key;
    same_key.id = id;
    InstanceHandle_t h2;
    ASSERT_EQ(g_keyed.MakeKey(&same_key, h2, false), 0);
    EXPECT_EQ(h, h2);
    InstanceHandle_t forced;
    // The forced hash of each id is checked against the same set, so it must also differ from
    // every unforced hash.
    ASSERT_EQ(g_keyed.MakeKey(&r, forced, true), 0);
    EXPECT_NE(forced, HANDLE_NIL);
    EXPECT_TRUE(seen.insert(std::vector<uint8_t>(forced.value, forced.value + 16)).second) << id;
  }
}

TEST(CdrTest, SizeFunctionsIncludeAlignment) {
  struct Case {
    uint32_t size, offset, expected;
  } scalars[] = {{4, 0, 4}, {4, 1, 7}, {4, 2, 6}, {4, 3, 5}, {2, 1, 3}, {2, 2, 2}, {1, 3, 1}, {8, 4, 12}};
  for (const Case& c : scalars)
    EXPECT_EQ(CdrSerializer::getBaseTypeSize(c.size, c.offset), c.expected) << c.size << "@" << c.offset;
  // A string of one character (just the NUL) at offset 0: 4 length bytes + 1.
  EXPECT_EQ(CdrSerializer::getStringSize(1, 0), 5u);
  EXPECT_EQ(CdrSerializer::getStringSize(256, 6), 2u + 4u + 256u);
}

}  // namespace
