// The QoS policies to and from Cyclone: the QoS of each Cyclone entity made
// from the policies of the table that apply to it, and the discovery data of
// other participants and endpoints read back from what Cyclone received.
// Generic over the policy table (policy_table.h); the conversion of each
// policy is its to_wire() and from_wire() in policy_wire.cpp.
#pragma once

#include <cstddef>
#include <memory>

#include <dds/dds.h>

#include "quorvela/qos.h"

namespace QUORVELA::wire {

struct QosDeleter {
  void operator()(dds_qos_t* q) const { dds_delete_qos(q); }
};
using CycloneQos = std::unique_ptr<dds_qos_t, QosDeleter>;

CycloneQos participant_qos(const DomainParticipantQos& q);
// What the Cyclone topic announces of the topic's QoS.
CycloneQos topic_qos(const TopicQos& q);
// The Cyclone publisher (subscriber) of one writer (reader).
CycloneQos group_qos(const PublisherQos& q);
CycloneQos group_qos(const SubscriberQos& q);
// A Cyclone writer (reader): its own policies and what its publication
// (subscription) announces of its topic's.
CycloneQos writer_qos(const DataWriterQos& w, const TopicQos& t);
CycloneQos reader_qos(const DataReaderQos& r, const TopicQos& t);
// What a change of the QoS from `old` to `next` asks of the Cyclone entity
// made from it above (participant_change() of the one participant_qos()
// made, writer_change() of writer_qos()'s, ...): made again, when a
// changed policy it holds is one Cyclone cannot change (Change::remake in
// the policy table), else the changed policies it holds that Cyclone
// changes in place (Change::in_place), to hand to it with dds_set_qos (null
// when none). The policies that change locally only ask nothing.
struct WireChange {
  bool remake = false;
  CycloneQos in_place;
};
WireChange participant_change(const DomainParticipantQos& old, const DomainParticipantQos& next);
WireChange topic_change(const TopicQos& old, const TopicQos& next);
WireChange group_change(const PublisherQos& old, const PublisherQos& next);
WireChange group_change(const SubscriberQos& old, const SubscriberQos& next);
WireChange writer_change(const DataWriterQos& old, const DataWriterQos& next);
WireChange reader_change(const DataReaderQos& old, const DataReaderQos& next);
// A change of the topic's QoS, for its writers and readers: what their
// publication (subscription) announces of the topic.
WireChange writer_change(const TopicQos& old, const TopicQos& next);
WireChange reader_change(const TopicQos& old, const TopicQos& next);

// ------------------------------------------------ what discovery can carry
// Discovery data travel as parameters, each with a 16-bit length that is a
// multiple of 4: Cyclone takes a longer one and crashes. An endpoint's (and
// a topic's) announcement is sent in fragments, so each parameter is bound
// on its own. A participant's announcement goes out as one UDP datagram
// (65 507 octets over IPv4) and is never sent when larger: everything the
// participant announces counts together, with what Cyclone adds of its own
// (the framing, its fixed parameters, and the host and process names it
// announces: measured at 336 octets with short names and at most 859 with a
// 62-character host name and a process name of any length, of which it
// announces some 400 characters), given room.
constexpr size_t kMaxParameterBytes = 65532;
constexpr size_t kMaxDatagramBytes = 65507;
constexpr size_t kCycloneParticipantBytes = 1024;

// The octets an announced parameter takes: its id and length, then its
// value padded to a multiple of 4.
constexpr size_t parameter_bytes(size_t value_bytes) { return 4 + ((value_bytes + 3) & ~size_t{3}); }
// The value of an octet sequence (user, topic and group data): its length,
// then the octets.
constexpr size_t octets_value_bytes(size_t octets) { return 4 + octets; }
// The most octets one octet sequence can announce, and the most a
// participant's user data can (the only thing a participant announces that
// varies in size).
constexpr size_t kMaxAnnouncedOctets = kMaxParameterBytes - octets_value_bytes(0);
constexpr size_t kMaxParticipantUserData =
    ((kMaxDatagramBytes - kCycloneParticipantBytes - parameter_bytes(0)) & ~size_t{3}) - octets_value_bytes(0);
static_assert(kCycloneParticipantBytes + parameter_bytes(octets_value_bytes(kMaxParticipantUserData)) <=
                  kMaxDatagramBytes &&
              kCycloneParticipantBytes + parameter_bytes(octets_value_bytes(kMaxParticipantUserData + 1)) >
                  kMaxDatagramBytes);

// Whether the discovery data of an entity with QoS q, as made for Cyclone
// above, go out whole: no parameter longer than one can be and, for a
// participant, the whole announcement within one datagram. Generic over what
// the QoS gives Cyclone: every policy the entity announces counts as Cyclone
// serializes it.
bool announceable(const DomainParticipantQos& q);
bool announceable(const TopicQos& q);
bool announceable(const PublisherQos& q);
bool announceable(const SubscriberQos& q);
bool announceable(const DataWriterQos& q);
bool announceable(const DataReaderQos& q);

// The discovery data Cyclone received, every field the other side announced.
void from_cyclone(const dds_builtintopic_participant_t& d, ParticipantBuiltinTopicData& out);
void from_cyclone(const dds_builtintopic_endpoint_t& d, PublicationBuiltinTopicData& out);
void from_cyclone(const dds_builtintopic_endpoint_t& d, SubscriptionBuiltinTopicData& out);
// Only the durability kind an endpoint announced.
DurabilityQosPolicyKind announced_durability(const dds_builtintopic_endpoint_t& d);

}  // namespace QUORVELA::wire
