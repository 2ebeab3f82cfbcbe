// What discovery cannot carry whole is refused wherever a QoS is given: by
// the creations, set_qos, the default setters and the QoS file, for each
// announced octet sequence and partition list, on both sides of its bound
// (Cyclone crashes on a parameter beyond 16 bits of length, and never sends
// a participant announcement beyond one datagram). The largest values
// accepted are discovered whole by another process, this binary started
// with QV_WIRE_CHILD=<role>.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "wire/policy_wire.h"
#include "wire_test_util.h"
#include "xml/profiles.h"

using namespace QUORVELA;
using namespace wiretest;
namespace fs = std::filesystem;
namespace pf = QUORVELA::detail::profiles;
using QUORVELA::wire::kMaxAnnouncedOctets;
using QUORVELA::wire::kMaxParticipantUserData;

namespace {

// Each test of this file has a domain of its own: the participants of one
// never meet the other's when they run side by side.
constexpr DomainId_t kRefusalDomain = 91;
constexpr DomainId_t kDiscoveryDomain = 92;
const char* const kTopic = "announced_size";

OctetSeq filled(size_t n, uint8_t salt) {
  OctetSeq o(n);
  for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(i * 7 + salt);
  return o;
}

// `count` distinct names of `length` characters each.
StringSeq names(size_t count, size_t length) {
  StringSeq out;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(std::string(length > n.size() ? length - n.size() : 0, 'n') + n);
  }
  return out;
}
// As many names as one parameter holds, to the octet: 4 for the count, 12
// for each name of 4 characters, 8 for the last one of 3 (or 12 for 4).
StringSeq full_partition_list(const char* last) {
  StringSeq n = names(5460, 4);
  n.push_back(last);
  return n;
}

// --------------------------------------------------------------- the cases
using SetOn = std::variant<std::function<void(DomainParticipantQos&)>, std::function<void(TopicQos&)>,
                           std::function<void(PublisherQos&)>, std::function<void(SubscriberQos&)>,
                           std::function<void(DataWriterQos&)>, std::function<void(DataReaderQos&)>>;

template <typename F>
struct QosOf;
template <typename Q>
struct QosOf<std::function<void(Q&)>> {
  using type = Q;
};

struct Case {
  const char* what;
  SetOn set;          // the value, on a default-constructed QoS
  std::string field;  // the same value as a field of the QoS file; empty when the file cannot hold it
  bool fits;
};

std::string octets_field(const char* path, size_t n) {
  return std::string("<field path=\"") + path + "\" text=\"" + std::string(n, 'A') + "\"/>";
}
std::string names_field(const StringSeq& list) {
  std::string f = "<field path=\"partition.name\">";
  for (const std::string& n : list) f += "<item>" + n + "</item>";
  return f + "</field>";
}

template <typename Q, typename P>
Case octets_case(const char* what, P Q::*policy, const char* path, size_t n, bool fits) {
  return {what, std::function<void(Q&)>([=](Q& q) { (q.*policy).value = OctetSeq(n, 'A'); }), octets_field(path, n),
          fits};
}
template <typename Q>
Case names_case(const char* what, const StringSeq& list, bool in_file, bool fits) {
  return {what, std::function<void(Q&)>([=](Q& q) { q.partition.name = list; }), in_file ? names_field(list) : "",
          fits};
}

std::vector<Case> cases() {
  using DP = DomainParticipantQos;
  using PQ = PublisherQos;
  using SQ = SubscriberQos;
  const size_t limit = kMaxAnnouncedOctets;  // 65 528
  return {
      octets_case("participant user data of 65 536", &DP::user_data, "user_data.value", 65536, false),
      octets_case("participant user data of 65 400", &DP::user_data, "user_data.value", 65400, false),
      octets_case("participant user data one past its bound", &DP::user_data, "user_data.value",
                  kMaxParticipantUserData + 1, false),
      octets_case("participant user data at its bound", &DP::user_data, "user_data.value", kMaxParticipantUserData,
                  true),
      octets_case("topic data of 65 536", &TopicQos::topic_data, "topic_data.value", 65536, false),
      octets_case("topic data one past the bound", &TopicQos::topic_data, "topic_data.value", limit + 1, false),
      octets_case("topic data at the bound", &TopicQos::topic_data, "topic_data.value", limit, true),
      octets_case("publisher group data of 65 536", &PQ::group_data, "group_data.value", 65536, false),
      octets_case("publisher group data one past the bound", &PQ::group_data, "group_data.value", limit + 1, false),
      octets_case("publisher group data at the bound", &PQ::group_data, "group_data.value", limit, true),
      octets_case("subscriber group data one past the bound", &SQ::group_data, "group_data.value", limit + 1, false),
      octets_case("subscriber group data at the bound", &SQ::group_data, "group_data.value", limit, true),
      octets_case("writer user data of 65 536", &DataWriterQos::user_data, "user_data.value", 65536, false),
      octets_case("writer user data one past the bound", &DataWriterQos::user_data, "user_data.value", limit + 1,
                  false),
      octets_case("writer user data at the bound", &DataWriterQos::user_data, "user_data.value", limit, true),
      octets_case("reader user data one past the bound", &DataReaderQos::user_data, "user_data.value", limit + 1,
                  false),
      octets_case("reader user data at the bound", &DataReaderQos::user_data, "user_data.value", limit, true),
      names_case<PQ>("one partition name of 65 536", {std::string(65536, 'p')}, true, false),
      names_case<PQ>("one partition name one past the bound", {std::string(65524, 'p')}, true, false),
      names_case<PQ>("one partition name at the bound", {std::string(65523, 'p')}, true, true),
      names_case<SQ>("one subscriber partition name one past the bound", {std::string(65524, 's')}, true, false),
      names_case<SQ>("one subscriber partition name at the bound", {std::string(65523, 's')}, true, true),
      names_case<PQ>("10 000 partition names", names(10000, 5), true, false),
      names_case<SQ>("10 000 subscriber partition names", names(10000, 5), true, false),
      names_case<PQ>("1024 partition names, each one octet too long", names(1024, 56), true, false),
      names_case<PQ>("1024 partition names at the bound", names(1024, 55), true, true),
      names_case<PQ>("the fullest partition list, one octet more", full_partition_list("abcd"), false, false),
      names_case<PQ>("the fullest partition list", full_partition_list("abc"), false, true),
      names_case<SQ>("the fullest subscriber partition list", full_partition_list("abc"), false, true),
  };
}

// ------------------------------------------------- the calls that take a QoS
struct Entities {
  DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
  DomainParticipant* participant = nullptr;
  Topic* topic = nullptr;
  Publisher* publisher = nullptr;
  Subscriber* subscriber = nullptr;
  DataWriter* writer = nullptr;
  DataReader* reader = nullptr;
  int made = 0;  // for the names of the topics made
};

bool create(Entities& e, const DomainParticipantQos& q) {
  DomainParticipant* p = e.factory->create_participant(kRefusalDomain, q, nullptr, 0);
  if (p == nullptr) return false;
  EXPECT_EQ(e.factory->delete_participant(p), RETCODE_OK);
  return true;
}
bool create(Entities& e, const TopicQos& q) {
  Topic* t = e.participant->create_topic("made_" + std::to_string(e.made++), "FlatRecord", q, nullptr, 0);
  if (t == nullptr) return false;
  EXPECT_EQ(e.participant->delete_topic(t), RETCODE_OK);
  return true;
}
bool create(Entities& e, const PublisherQos& q) {
  Publisher* p = e.participant->create_publisher(q, nullptr, 0);
  if (p == nullptr) return false;
  EXPECT_EQ(e.participant->delete_publisher(p), RETCODE_OK);
  return true;
}
bool create(Entities& e, const SubscriberQos& q) {
  Subscriber* s = e.participant->create_subscriber(q, nullptr, 0);
  if (s == nullptr) return false;
  EXPECT_EQ(e.participant->delete_subscriber(s), RETCODE_OK);
  return true;
}
bool create(Entities& e, const DataWriterQos& q) {
  DataWriter* w = e.publisher->create_datawriter(e.topic, q, nullptr, 0);
  if (w == nullptr) return false;
  EXPECT_EQ(e.publisher->delete_datawriter(w), RETCODE_OK);
  return true;
}
bool create(Entities& e, const DataReaderQos& q) {
  DataReader* r = e.subscriber->create_datareader(e.topic, q, nullptr, 0);
  if (r == nullptr) return false;
  EXPECT_EQ(e.subscriber->delete_datareader(r), RETCODE_OK);
  return true;
}

// The entity of each QoS type the cases change, and its parent's default.
DomainParticipant* entity(Entities& e, const DomainParticipantQos*) { return e.participant; }
Topic* entity(Entities& e, const TopicQos*) { return e.topic; }
Publisher* entity(Entities& e, const PublisherQos*) { return e.publisher; }
Subscriber* entity(Entities& e, const SubscriberQos*) { return e.subscriber; }
DataWriter* entity(Entities& e, const DataWriterQos*) { return e.writer; }
DataReader* entity(Entities& e, const DataReaderQos*) { return e.reader; }

ReturnCode_t set_default(Entities& e, const DomainParticipantQos& q) { return e.factory->set_default_participant_qos(q); }
ReturnCode_t get_default(Entities& e, DomainParticipantQos& q) { return e.factory->get_default_participant_qos(q); }
ReturnCode_t set_default(Entities& e, const TopicQos& q) { return e.participant->set_default_topic_qos(q); }
ReturnCode_t get_default(Entities& e, TopicQos& q) { return e.participant->get_default_topic_qos(q); }
ReturnCode_t set_default(Entities& e, const PublisherQos& q) { return e.participant->set_default_publisher_qos(q); }
ReturnCode_t get_default(Entities& e, PublisherQos& q) { return e.participant->get_default_publisher_qos(q); }
ReturnCode_t set_default(Entities& e, const SubscriberQos& q) { return e.participant->set_default_subscriber_qos(q); }
ReturnCode_t get_default(Entities& e, SubscriberQos& q) { return e.participant->get_default_subscriber_qos(q); }
ReturnCode_t set_default(Entities& e, const DataWriterQos& q) { return e.publisher->set_default_datawriter_qos(q); }
ReturnCode_t get_default(Entities& e, DataWriterQos& q) { return e.publisher->get_default_datawriter_qos(q); }
ReturnCode_t set_default(Entities& e, const DataReaderQos& q) { return e.subscriber->set_default_datareader_qos(q); }
ReturnCode_t get_default(Entities& e, DataReaderQos& q) { return e.subscriber->get_default_datareader_qos(q); }

const char* file_kind(const DomainParticipantQos*) { return "participant"; }
const char* file_kind(const TopicQos*) { return "topic"; }
const char* file_kind(const PublisherQos*) { return "publisher"; }
const char* file_kind(const SubscriberQos*) { return "subscriber"; }
const char* file_kind(const DataWriterQos*) { return "datawriter"; }
const char* file_kind(const DataReaderQos*) { return "datareader"; }

class AnnouncedSize : public ::testing::Test {
 protected:
  void SetUp() override {
    e.participant = e.factory->create_participant(kRefusalDomain, PARTICIPANT_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(e.participant, nullptr);
    ASSERT_EQ(e.participant->registe_type("FlatRecord", FlatRecordTypeSupport::get_instance()), RETCODE_OK);
    e.topic = e.participant->create_topic(kTopic, "FlatRecord", TOPIC_QOS_DEFAULT, nullptr, 0);
    e.publisher = e.participant->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, 0);
    e.subscriber = e.participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(e.topic && e.publisher && e.subscriber);
    e.writer = e.publisher->create_datawriter(e.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    e.reader = e.subscriber->create_datareader(e.topic, DATAREADER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(e.writer && e.reader);
  }
  void TearDown() override {
    pf::unload();
    DomainParticipantFactory::finalize();
  }
  // Loads a QoS file of `content`, removed again at once (nothing is left
  // behind should a refusal fail and crash the process).
  ReturnCode_t load(const std::string& content) {
    const fs::path p = fs::temp_directory_path() / ("qv_announced_size_" + std::to_string(::getpid()) + ".xml");
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    const ReturnCode_t rc = e.factory->load_qos_from_xml(p.c_str());
    std::error_code ec;
    fs::remove(p, ec);
    return rc;
  }

  Entities e;
};

}  // namespace

// Each value is refused (or taken) alike by every call that takes it; what
// is refused leaves the entity's QoS and the default as they were.
TEST_F(AnnouncedSize, ValuesDiscoveryCannotCarryAreRefusedEverywhere) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    std::visit(
        [&](const auto& set) {
          using Q = typename QosOf<std::decay_t<decltype(set)>>::type;
          Q q{};
          set(q);
          auto* target = entity(e, static_cast<const Q*>(nullptr));
          Q before, default_before, now;
          ASSERT_EQ(target->get_qos(before), RETCODE_OK);
          ASSERT_EQ(get_default(e, default_before), RETCODE_OK);

          EXPECT_EQ(create(e, q), c.fits);
          EXPECT_EQ(target->set_qos(q), c.fits ? RETCODE_OK : RETCODE_BAD_PARAMETER);
          ASSERT_EQ(target->get_qos(now), RETCODE_OK);
          EXPECT_TRUE(now == (c.fits ? q : before)) << "the entity's QoS";
          EXPECT_EQ(set_default(e, q), c.fits ? RETCODE_OK : RETCODE_BAD_PARAMETER);
          ASSERT_EQ(get_default(e, now), RETCODE_OK);
          EXPECT_TRUE(now == (c.fits ? q : default_before)) << "the default";
          ASSERT_EQ(target->set_qos(before), RETCODE_OK);
          ASSERT_EQ(set_default(e, default_before), RETCODE_OK);

          if (c.field.empty()) return;
          EXPECT_EQ(load(std::string("<qos_config><library name=\"l\"><profile name=\"p\"><qos name=\"q\" kind=\"") +
                         file_kind(static_cast<const Q*>(nullptr)) + "\">" + c.field +
                         "</qos></profile></library></qos_config>"),
                    c.fits ? RETCODE_OK : RETCODE_ERROR)
              << pf::last_error();
          if (c.fits) {
            Q loaded;
            EXPECT_EQ(pf::find("l", "p", "q", loaded), RETCODE_OK);
            EXPECT_TRUE(loaded == q) << "the value the file gives";
          }
        },
        c.set);
  }
}

// ------------------------------------------------------ across processes
namespace {


// The fullest values of every announced field, each with octets of its own.
struct Fullest {
  OctetSeq participant_user_data = filled(kMaxParticipantUserData, 1);
  OctetSeq topic_data = filled(kMaxAnnouncedOctets, 2);
  OctetSeq publisher_group_data = filled(kMaxAnnouncedOctets, 3);
  OctetSeq subscriber_group_data = filled(kMaxAnnouncedOctets, 4);
  OctetSeq writer_user_data = filled(kMaxAnnouncedOctets, 5);
  OctetSeq reader_user_data = filled(kMaxAnnouncedOctets, 6);
  StringSeq partitions = full_partition_list("abc");
};

// A host name of 62 characters, the longest Cyclone announces whole (twice),
// when the child may have a host name of its own.
const std::string kLongHostName(62, 'h');

// Announces the fullest value of every field from a participant, a writer
// and a reader; says "READY <host name>" and waits for "quit".
int child_fullest_announcer() {
  if (::unshare(CLONE_NEWUTS) == 0) ::sethostname(kLongHostName.data(), kLongHostName.size());
  const Fullest f;
  DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
  DomainParticipantQos pq;
  pq.user_data.value = f.participant_user_data;
  DomainParticipant* p = factory->create_participant(kDiscoveryDomain, pq, nullptr, 0);
  if (p == nullptr) return 2;
  if (p->registe_type("FlatRecord", FlatRecordTypeSupport::get_instance()) != RETCODE_OK) return 3;
  TopicQos tq;
  tq.topic_data.value = f.topic_data;
  PublisherQos pubq;
  pubq.group_data.value = f.publisher_group_data;
  pubq.partition.name = f.partitions;
  SubscriberQos subq;
  subq.group_data.value = f.subscriber_group_data;
  subq.partition.name = f.partitions;
  DataWriterQos wq;
  wq.user_data.value = f.writer_user_data;
  DataReaderQos rq;
  rq.user_data.value = f.reader_user_data;
  Topic* t = p->create_topic(kTopic, "FlatRecord", tq, nullptr, 0);
  Publisher* pub = p->create_publisher(pubq, nullptr, 0);
  Subscriber* sub = p->create_subscriber(subq, nullptr, 0);
  if (!t || !pub || !sub) return 4;
  if (!pub->create_datawriter(t, wq, nullptr, 0) || !sub->create_datareader(t, rq, nullptr, 0)) return 5;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  tell_parent(std::string("READY ") + host);
  parent_line(4 * kWaitMs);  // "quit", after every wait of the parent
  p->delete_contained_entities();
  factory->delete_participant(p);
  return 0;
}

const bool g_child = [] {
  run_child_if_requested({{"fullest_announcer", child_fullest_announcer}});
  return true;
}();

// The discovery data of a matched endpoint that announces user data.
bool remote_match(DataReader* r, PublicationBuiltinTopicData& out) {
  InstanceHandleSeq handles;
  if (r->get_matched_publications(handles) != RETCODE_OK) return false;
  for (const InstanceHandle_t& h : handles)
    if (r->get_matched_publication_data(out, h) == RETCODE_OK && !out.user_data.value.empty()) return true;
  return false;
}
bool remote_match(DataWriter* w, SubscriptionBuiltinTopicData& out) {
  InstanceHandleSeq handles;
  if (w->get_matched_subscriptions(handles) != RETCODE_OK) return false;
  for (const InstanceHandle_t& h : handles)
    if (w->get_matched_subscription_data(out, h) == RETCODE_OK && !out.user_data.value.empty()) return true;
  return false;
}

template <typename Data>
void expect_whole(const Data& d, const OctetSeq& user_data, const OctetSeq& group_data, const Fullest& f) {
  EXPECT_TRUE(d.user_data.value == user_data) << d.user_data.value.size() << " octets of user data";
  EXPECT_TRUE(d.topic_data.value == f.topic_data) << d.topic_data.value.size() << " octets of topic data";
  EXPECT_TRUE(d.group_data.value == group_data) << d.group_data.value.size() << " octets of group data";
  EXPECT_TRUE(d.partition.name == f.partitions) << d.partition.name.size() << " partition names";
}

}  // namespace

// The largest values accepted reach another process whole: the participant's
// user data at its bound, announced from a process with a long name and (when
// it may have one of its own) a long host name, the largest Cyclone's own
// part of the announcement gets; and an endpoint with every octet sequence
// and its partition list at their bounds at once.
TEST(AnnouncedSizeAcrossProcesses, TheFullestValuesAreDiscoveredWhole) {
  const Fullest f;
  DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
  DomainParticipant* p = factory->create_participant(kDiscoveryDomain, PARTICIPANT_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->registe_type("FlatRecord", FlatRecordTypeSupport::get_instance()), RETCODE_OK);
  PublisherQos pubq;
  pubq.partition.name = {"abc"};
  SubscriberQos subq;
  subq.partition.name = {"abc"};
  Topic* t = p->create_topic(kTopic, "FlatRecord", TOPIC_QOS_DEFAULT, nullptr, 0);
  Publisher* pub = p->create_publisher(pubq, nullptr, 0);
  Subscriber* sub = p->create_subscriber(subq, nullptr, 0);
  ASSERT_TRUE(t && pub && sub);
  DataWriter* w = pub->create_datawriter(t, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = sub->create_datareader(t, DATAREADER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(w && r);

  // Cyclone announces at most some 400 characters of the process's command line.
  Child child("fullest_announcer", {}, std::string(1000, 'a'));
  ASSERT_TRUE(child.ok());
  std::string host;
  ASSERT_TRUE(child.expect("READY ", host, kWaitMs));
  std::printf("the announcing process's host name: %zu characters\n", host.size());

  EXPECT_TRUE(eventually([&] {
    InstanceHandleSeq handles;
    if (p->get_discovered_participants(handles) != RETCODE_OK) return false;
    for (const InstanceHandle_t& h : handles) {
      ParticipantBuiltinTopicData d;
      if (p->get_discovered_participant_data(d, h) == RETCODE_OK && d.user_data.value == f.participant_user_data)
        return true;
    }
    return false;
  }, kWaitMs)) << "no participant with the user data of " << kMaxParticipantUserData << " octets was discovered";

  // The other process's endpoints, told from this one's (matched too) by
  // their user data.
  PublicationBuiltinTopicData pd;
  EXPECT_TRUE(eventually([&] { return remote_match(r, pd); }, kWaitMs)) << "the writer was never matched";
  expect_whole(pd, f.writer_user_data, f.publisher_group_data, f);
  SubscriptionBuiltinTopicData sd;
  EXPECT_TRUE(eventually([&] { return remote_match(w, sd); }, kWaitMs)) << "the reader was never matched";
  expect_whole(sd, f.reader_user_data, f.subscriber_group_data, f);

  child.send("quit");
  int status = 0;
  EXPECT_TRUE(child.wait_exit(kWaitMs, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  p->delete_contained_entities();
  factory->delete_participant(p);
  DomainParticipantFactory::finalize();
}
