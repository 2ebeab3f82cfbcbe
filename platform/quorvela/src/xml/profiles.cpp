// XML QoS profiles: reading and validating the QoS file, and the store.
#include "xml/profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <pugixml.hpp>

#include "policy_table.h"
#include "wire/policy_wire.h"

namespace QUORVELA::detail::profiles {
namespace {

// read_file refuses any larger file before reading it; load then parses the whole buffer twice,
// once with references expanded and once without.
constexpr size_t kMaxFileBytes = 4u << 20;
// No more octets than discovery can announce in one value.
constexpr size_t kMaxOctets = wire::kMaxAnnouncedOctets;
// Cap on the entries of a string sequence or a property list; the check runs before each push, so
// exactly 1024 entries pass and the 1025th fails.
constexpr size_t kMaxItems = 1024;

using AnyQos = std::variant<DomainParticipantFactoryQos, DomainParticipantQos, PublisherQos, SubscriberQos,
                            TopicQos, DataWriterQos, DataReaderQos>;

// library -> profile -> qos name -> value
using Profile = std::map<std::string, AnyQos, std::less<>>;
using Library = std::map<std::string, Profile, std::less<>>;
using Store = std::map<std::string, Library, std::less<>>;

// The one process-wide store and the message of the last refused load, both read and written only
// under `mutex`; find_entry copies a value out under the lock, so callers never hold references
// into the store.
struct State {
  std::mutex mutex;
  Store store;
  std::string last_error;
};

// Never destroyed, so that code running during static destruction (an
// unload at exit) still finds it.
State& state() {
  // A function-local static is initialised once even when several threads make the first call at
  // the same time.
  static State* const s = new State;
  return *s;
}

// Thrown inside the parser only; load() turns it into RETCODE_ERROR.
struct Invalid {
  // Holds the element path built by fail() followed by the reason.
  std::string why;
};

// Builds the location from the failing element upward. Each element adds its name plus the values
// of its name and path attributes in brackets, and the steps are joined with '/'. A bad field
// gives, e.g., "qos_config/library[L]/profile[P]/qos[W]/field[history.depth]: 0 is out of range
// [1, 2147483647]". The walk stops at the first ancestor that is not an element, the document
// node.
[[noreturn]] void fail(const pugi::xml_node& at, const std::string& why) {
  std::string where;
  for (pugi::xml_node n = at; n && n.type() == pugi::node_element; n = n.parent()) {
    std::string step = n.name();
    if (pugi::xml_attribute a = n.attribute("name")) step += "[" + std::string(a.value()) + "]";
    if (pugi::xml_attribute a = n.attribute("path")) step += "[" + std::string(a.value()) + "]";
    where = where.empty() ? step : step + "/" + where;
  }
  // With a null or non-element node the path stays empty and only the reason is thrown.
  throw Invalid{where.empty() ? why : where + ": " + why};
}

// ------------------------------------------------------------ node checks

void only_attributes(const pugi::xml_node& n, std::initializer_list<std::string_view> allowed) {
  // Every attribute must appear in `allowed`; an empty list refuses all attributes, which is how
  // the root and <item> elements are checked.
  for (pugi::xml_attribute a : n.attributes()) {
    bool ok = false;
    for (std::string_view name : allowed) ok = ok || name == a.name();
    if (!ok) fail(n, std::string("unknown attribute '") + a.name() + "'");
  }
}

// pugixml keeps CDATA sections as their own node type, so both kinds count as text.
bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Element children only (no text), each named `child`.
void only_children(const pugi::xml_node& n, const char* child) {
  // Fails on the first child that is not an element named `child`. The message tells text, a
  // foreign element and any other node type apart.
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && std::strcmp(c.name(), child) == 0) continue;
    if (is_text(c)) fail(n, "unexpected text");
    if (c.type() == pugi::node_element) fail(n, std::string("unexpected element <") + c.name() + ">");
    fail(n, "unexpected node");
  }
}

// The text of an element that holds at most one text node and nothing else.
std::string simple_text(const pugi::xml_node& n) {
  // An element with no children yields the empty string. Plain text next to a CDATA section counts
  // as two pieces and is refused.
  std::string text;
  int count = 0;
  for (pugi::xml_node c : n.children()) {
    if (!is_text(c)) fail(n, "a value element holds only text");
    if (++count > 1) fail(n, "a value element holds one piece of text");
    text = c.value();
  }
  return text;
}

// Only space, tab, CR and LF count as white space; an all-white-space string trims to empty.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A missing name and an empty name are both refused, so no store key is ever empty.
std::string required_name(const pugi::xml_node& n) {
  pugi::xml_attribute a = n.attribute("name");
  if (!a) fail(n, "missing attribute 'name'");
  if (a.value()[0] == '\0') fail(n, "empty 'name'");
  return a.value();
}

// ------------------------------------------------------------ scalar values

// Strict integer: optional sign, decimal digits or 0x hex digits, nothing else.
bool parse_integer(std::string_view s, int64_t& out) {
  // Trimming first lets a value sit on its own line inside an element. " -12 " gives -12, "0x1F"
  // gives 31 and "+0" gives 0. "0x" alone is only two characters, so it stays base 10 and fails on
  // the 'x'.
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Refuses an empty number and a second sign, so "-+5" and "0x-5" fail here.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  uint64_t magnitude = 0;
  // The digits are parsed into an unsigned magnitude and the sign is applied afterwards. No
  // character may remain after the digits, so "12a" fails.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // The 2^40 cap keeps the negation below from overflowing and lets callers range-check in
  // int64_t: 0x10000000000 is accepted, and one more is refused.
  if (magnitude > (uint64_t{1} << 40)) return false;  // far beyond every field's range
  out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The bounds are inclusive. The out-of-range message shows the parsed value, so an out-of-range
// "0x10" is reported as 16.
int64_t integer_text(const pugi::xml_node& n, int64_t lo, int64_t hi) {
  only_attributes(n, {"path"});
  const std::string text = simple_text(n);
  int64_t v = 0;
  if (!parse_integer(text, v)) fail(n, "'" + text + "' is not an integer");
  if (v < lo || v > hi) {
    fail(n, std::to_string(v) + " is out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
  }
  return v;
}

// Matching is exact after trimming and case-sensitive, so "True" and "yes" are refused.
void parse_bool(const pugi::xml_node& n, bool& out) {
  only_attributes(n, {"path"});
  const std::string text = simple_text(n);
  const std::string_view t = trim(text);
  if (t == "true" || t == "1") {
    out = true;
  } else if (t == "false" || t == "0") {
    out = false;
  } else {
    fail(n, "'" + text + "' is not a bool (true, false, 1, 0)");
  }
}

// The full int32_t range is accepted, negatives included.
void parse_int32(const pugi::xml_node& n, int32_t& out) {
  out = static_cast<int32_t>(
      integer_text(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// -1 (unlimited) or a positive count.
void parse_limit(const pugi::xml_node& n, int32_t& out) {
  // -1 means unlimited. -2 is caught by the range check in integer_text, and zero by the test
  // below.
  const int64_t v = integer_text(n, -1, std::numeric_limits<int32_t>::max());
  if (v == 0) fail(n, "a limit is -1 (unlimited) or positive");
  out = static_cast<int32_t>(v);
}

// A depth is at least 1; 0 and -1 are refused.
void parse_depth(const pugi::xml_node& n, int32_t& out) {
  out = static_cast<int32_t>(integer_text(n, 1, std::numeric_limits<int32_t>::max()));
}

// Accepts 1 through 0x1f inclusive; 0 is refused.
void parse_transport_mode(const pugi::xml_node& n, uint8_t& out) {
  out = static_cast<uint8_t>(integer_text(n, 1, 0x1f));
}

// One accepted spelling of a kind and the constant it stores.
struct KindName {
  const char* name;
  uint8_t value;
};
// The kinds of one policy field. `what` names the field in error messages, and `suffix` lets the
// full constant name be written as well as the short one.
struct KindSet {
  const char* what;
  const char* suffix;  // the full constant name is name + suffix
  std::vector<KindName> names;
};

// With the suffix, "TRANSIENT_LOCAL" and "TRANSIENT_LOCAL_DURABILITY_QOS" both select
// TRANSIENT_LOCAL_DURABILITY_QOS; the same holds for each set below.
const KindSet kDurability{"durability kind",
                          "_DURABILITY_QOS",
                          {{"VOLATILE", VOLATILE_DURABILITY_QOS},
                           {"TRANSIENT_LOCAL", TRANSIENT_LOCAL_DURABILITY_QOS},
                           {"TRANSIENT", TRANSIENT_DURABILITY_QOS},
                           {"PERSISTENT", PERSISTENT_DURABILITY_QOS}}};
const KindSet kReliability{"reliability kind",
                           "_RELIABILITY_QOS",
                           {{"BEST_EFFORT", BEST_EFFORT_RELIABILITY_QOS}, {"RELIABLE", RELIABLE_RELIABILITY_QOS}}};
const KindSet kHistory{"history kind",
                       "_HISTORY_QOS",
                       {{"KEEP_LAST", KEEP_LAST_HISTORY_QOS}, {"KEEP_ALL", KEEP_ALL_HISTORY_QOS}}};
const KindSet kLiveliness{"liveliness kind",
                          "_LIVELINESS_QOS",
                          {{"AUTOMATIC", AUTOMATIC_LIVELINESS_QOS},
                           {"MANUAL_BY_PARTICIPANT", MANUAL_BY_PARTICIPANT_LIVELINESS_QOS},
                           {"MANUAL_BY_TOPIC", MANUAL_BY_TOPIC_LIVELINESS_QOS}}};
const KindSet kOwnership{"ownership kind",
                         "_OWNERSHIP_QOS",
                         {{"SHARED", SHARED_OWNERSHIP_QOS}, {"EXCLUSIVE", EXCLUSIVE_OWNERSHIP_QOS}}};
const KindSet kDestinationOrder{"destination order kind",
                                "_DESTINATIONORDER_QOS",
                                {{"BY_RECEPTION_TIMESTAMP", BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS},
                                 {"BY_SOURCE_TIMESTAMP", BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS}}};
// The constants of access scope end in _PRESENTATION_QOS, so "GROUP_PRESENTATION_QOS" is accepted
// as well as "GROUP".
const KindSet kAccessScope{"access scope",
                           "_PRESENTATION_QOS",
                           {{"INSTANCE", INSTANCE_PRESENTATION_QOS},
                            {"TOPIC", TOPIC_PRESENTATION_QOS},
                            {"GROUP", GROUP_PRESENTATION_QOS}}};

// Text that parses as an integer is compared only with the constants' numeric values, never with
// names; other text is compared with the short and the full names. A number that equals no
// constant of the set is refused, so a numeric value can only select a listed kind.
void parse_kind(const pugi::xml_node& n, const KindSet& set, uint8_t& out) {
  only_attributes(n, {"path"});
  const std::string text = simple_text(n);
  const std::string_view t = trim(text);
  int64_t number = 0;
  const bool numeric = parse_integer(t, number);
  for (const KindName& k : set.names) {
    if (numeric ? number == k.value : (t == k.name || t == std::string(k.name) + set.suffix)) {
      out = k.value;
      return;
    }
  }
  fail(n, "'" + text + "' is not a " + set.what);
}

// Two forms are accepted: the text INFINITE with neither attribute, or both sec and nanosec with
// no text. sec="1" nanosec="500000000" gives {1, 500000000}; sec="2147483647" nanosec="4294967295"
// is the infinite value written out.
void parse_duration(const pugi::xml_node& n, Duration_t& out) {
  only_attributes(n, {"path", "sec", "nanosec"});
  pugi::xml_attribute sec = n.attribute("sec");
  pugi::xml_attribute nanosec = n.attribute("nanosec");
  const std::string text = simple_text(n);
  if (!sec && !nanosec) {
    if (trim(text) != "INFINITE") fail(n, "a duration needs sec and nanosec, or the text INFINITE");
    out = DURATION_INFINITE;
    return;
  }
  if (!sec || !nanosec) fail(n, "a duration needs both sec and nanosec");
  if (!trim(text).empty()) fail(n, "a duration given by sec and nanosec has no text");
  int64_t s = 0;
  int64_t ns = 0;
  if (!parse_integer(sec.value(), s) || s < 0 || s > std::numeric_limits<int32_t>::max()) {
    fail(n, std::string("sec '") + sec.value() + "' is not in [0, 2147483647]");
  }
  // nanosec must be a sub-second value or the infinite marker.
  if (!parse_integer(nanosec.value(), ns) || ns < 0 || (ns >= 1000000000 && ns != DURATION_INFINITE_NSEC)) {
    fail(n, std::string("nanosec '") + nanosec.value() + "' is neither below 1000000000 nor 4294967295 (infinite)");
  }
  // The infinite nanosec is accepted only together with the infinite sec. The maximum sec with a
  // finite nanosec is allowed.
  if (ns == DURATION_INFINITE_NSEC && s != DURATION_INFINITE_SEC) {
    fail(n, "nanosec 4294967295 (infinite) goes only with sec 2147483647");
  }
  out = Duration_t{static_cast<int32_t>(s), static_cast<uint32_t>(ns)};
}

// Returns -1 for any other character, which parse_octets treats as a bad token.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Octets come only from attributes. `text` takes the attribute's characters byte by byte. `hex`
// takes two-digit pairs separated by white space: "0a FF 10" gives 0x0a, 0xff, 0x10, while "0aff"
// is one four-character token and is refused. With neither attribute the result is empty.
void parse_octets(const pugi::xml_node& n, OctetSeq& out) {
  only_attributes(n, {"path", "text", "hex"});
  if (!trim(simple_text(n)).empty()) fail(n, "octets are given by the attribute text or hex");
  pugi::xml_attribute text = n.attribute("text");
  pugi::xml_attribute hex = n.attribute("hex");
  if (text && hex) fail(n, "octets are given by text or by hex, not both");
  OctetSeq bytes;
  if (text) {
    const std::string_view v = text.value();
    bytes.assign(v.begin(), v.end());
  } else if (hex) {
    std::string_view v = hex.value();
    while (true) {
      v = trim(v);
      if (v.empty()) break;
      // A token runs to the next white space or to the end; the trim at the top of the loop skips
      // the separators.
      size_t len = v.find_first_of(" \t\r\n");
      if (len == std::string_view::npos) len = v.size();
      const std::string_view token = v.substr(0, len);
      if (token.size() != 2 || hex_digit(token[0]) < 0 || hex_digit(token[1]) < 0) {
        fail(n, "hex bytes are two hex digits each, separated by white space: '" + std::string(token) + "'");
      }
      bytes.push_back(static_cast<octet>(hex_digit(token[0]) * 16 + hex_digit(token[1])));
      v.remove_prefix(len);
    }
  }
  // The cap applies to both forms, so an overlong `text` attribute is refused like an overlong hex
  // list.
  if (bytes.size() > kMaxOctets) fail(n, "too many octets");
  out = std::move(bytes);
}

// Each <item> becomes one string, taken untrimmed from simple_text, so white space inside an item
// is kept; items carry no attributes.
void parse_strings(const pugi::xml_node& n, StringSeq& out) {
  only_attributes(n, {"path"});
  only_children(n, "item");
  StringSeq items;
  for (pugi::xml_node item : n.children("item")) {
    only_attributes(item, {});
    if (items.size() == kMaxItems) fail(n, "too many items");
    items.push_back(simple_text(item));
  }
  // The parsed list replaces whatever the sequence held; it is not appended to it.
  out = std::move(items);
}

// Each <property> needs both attributes and no text, and becomes one Property in document order;
// the list replaces the policy's previous one.
void parse_properties(const pugi::xml_node& n, std::vector<Property>& out) {
  only_attributes(n, {"path"});
  only_children(n, "property");
  std::vector<Property> props;
  for (pugi::xml_node p : n.children("property")) {
    only_attributes(p, {"name", "value"});
    if (!trim(simple_text(p)).empty()) fail(p, "a property has no text");
    if (props.size() == kMaxItems) fail(n, "too many properties");
    pugi::xml_attribute value = p.attribute("value");
    if (!value) fail(p, "missing attribute 'value'");
    props.push_back(Property{required_name(p), value.value()});
  }
  out = std::move(props);
}

// ------------------------------------------------------------ field tables

// The members of each policy with their parsers; the path of a field is the
// policy's member name in the QoS type (from the policy table), a point and
// the member's name.
template <class P>
struct Member {
  // `name` is the part of a field path after the point; nullptr means the policy itself is the
  // value.
  const char* name;
  std::function<void(P&, const pugi::xml_node&)> set;
};

// Binds a pointer-to-member to a parser. The lambda copies both, so the table entry stays valid
// after this call returns.
template <class P, class V, class Parse>
Member<P> member(const char* name, V P::*m, Parse parse) {
  return {name, [=](P& p, const pugi::xml_node& n) { parse(n, p.*m); }};
}

// The KindSet is captured by reference, which stays valid because every set is a namespace-scope
// constant.
template <class P>
Member<P> kind_member(const char* name, uint8_t P::*m, const KindSet& set) {
  return {name, [m, &set](P& p, const pugi::xml_node& n) { parse_kind(n, set, p.*m); }};
}

// The overloads are chosen by the static type of the null pointer, a tag that lets build_fields
// ask for a policy's members without an object.
std::vector<Member<UserDataQosPolicy>> members(const UserDataQosPolicy*) {
  return {member("value", &UserDataQosPolicy::value, parse_octets)};
}
std::vector<Member<TopicDataQosPolicy>> members(const TopicDataQosPolicy*) {
  return {member("value", &TopicDataQosPolicy::value, parse_octets)};
}
std::vector<Member<GroupDataQosPolicy>> members(const GroupDataQosPolicy*) {
  return {member("value", &GroupDataQosPolicy::value, parse_octets)};
}
std::vector<Member<PartitionQosPolicy>> members(const PartitionQosPolicy*) {
  return {member("name", &PartitionQosPolicy::name, parse_strings)};
}
std::vector<Member<PresentationQosPolicy>> members(const PresentationQosPolicy*) {
  using P = PresentationQosPolicy;
  return {kind_member("access_scope", &P::access_scope, kAccessScope),
          member("coherent_access", &P::coherent_access, parse_bool),
          member("ordered_access", &P::ordered_access, parse_bool)};
}
std::vector<Member<EntityFactoryQosPolicy>> members(const EntityFactoryQosPolicy*) {
  return {member("autoenable_created_entities", &EntityFactoryQosPolicy::autoenable_created_entities, parse_bool)};
}
std::vector<Member<DurabilityQosPolicy>> members(const DurabilityQosPolicy*) {
  return {kind_member("kind", &DurabilityQosPolicy::kind, kDurability)};
}
// The durability service's history and limits are parsed by the same rules as HistoryQosPolicy and
// ResourceLimitsQosPolicy.
std::vector<Member<DurabilityServiceQosPolicy>> members(const DurabilityServiceQosPolicy*) {
  using P = DurabilityServiceQosPolicy;
  return {member("service_cleanup_delay", &P::service_cleanup_delay, parse_duration),
          kind_member("history_kind", &P::history_kind, kHistory),
          member("history_depth", &P::history_depth, parse_depth),
          member("max_samples", &P::max_samples, parse_limit),
          member("max_instances", &P::max_instances, parse_limit),
          member("max_samples_per_instance", &P::max_samples_per_instance, parse_limit)};
}
std::vector<Member<DeadlineQosPolicy>> members(const DeadlineQosPolicy*) {
  return {member("period", &DeadlineQosPolicy::period, parse_duration)};
}
std::vector<Member<LatencyBudgetQosPolicy>> members(const LatencyBudgetQosPolicy*) {
  return {member("duration", &LatencyBudgetQosPolicy::duration, parse_duration)};
}
std::vector<Member<LivelinessQosPolicy>> members(const LivelinessQosPolicy*) {
  return {kind_member("kind", &LivelinessQosPolicy::kind, kLiveliness),
          member("lease_duration", &LivelinessQosPolicy::lease_duration, parse_duration)};
}
std::vector<Member<ReliabilityQosPolicy>> members(const ReliabilityQosPolicy*) {
  return {kind_member("kind", &ReliabilityQosPolicy::kind, kReliability),
          member("max_blocking_time", &ReliabilityQosPolicy::max_blocking_time, parse_duration)};
}
std::vector<Member<DestinationOrderQosPolicy>> members(const DestinationOrderQosPolicy*) {
  return {kind_member("kind", &DestinationOrderQosPolicy::kind, kDestinationOrder)};
}
std::vector<Member<HistoryQosPolicy>> members(const HistoryQosPolicy*) {
  return {kind_member("kind", &HistoryQosPolicy::kind, kHistory), member("depth", &HistoryQosPolicy::depth, parse_depth)};
}
std::vector<Member<ResourceLimitsQosPolicy>> members(const ResourceLimitsQosPolicy*) {
  using P = ResourceLimitsQosPolicy;
  return {member("max_samples", &P::max_samples, parse_limit), member("max_instances", &P::max_instances, parse_limit),
          member("max_samples_per_instance", &P::max_samples_per_instance, parse_limit)};
}
std::vector<Member<TransportPriorityQosPolicy>> members(const TransportPriorityQosPolicy*) {
  return {member("value", &TransportPriorityQosPolicy::value, parse_int32)};
}
std::vector<Member<LifespanQosPolicy>> members(const LifespanQosPolicy*) {
  return {member("duration", &LifespanQosPolicy::duration, parse_duration)};
}
std::vector<Member<OwnershipQosPolicy>> members(const OwnershipQosPolicy*) {
  return {kind_member("kind", &OwnershipQosPolicy::kind, kOwnership)};
}
std::vector<Member<OwnershipStrengthQosPolicy>> members(const OwnershipStrengthQosPolicy*) {
  return {member("value", &OwnershipStrengthQosPolicy::value, parse_int32)};
}
std::vector<Member<WriterDataLifecycleQosPolicy>> members(const WriterDataLifecycleQosPolicy*) {
  return {member("autodispose_unregistered_instances",
                 &WriterDataLifecycleQosPolicy::autodispose_unregistered_instances, parse_bool)};
}
std::vector<Member<TimeBasedFilterQosPolicy>> members(const TimeBasedFilterQosPolicy*) {
  return {member("minimum_separation", &TimeBasedFilterQosPolicy::minimum_separation, parse_duration)};
}
std::vector<Member<ReaderDataLifecycleQosPolicy>> members(const ReaderDataLifecycleQosPolicy*) {
  using P = ReaderDataLifecycleQosPolicy;
  return {member("autopurge_nowriter_samples_delay", &P::autopurge_nowriter_samples_delay, parse_duration),
          member("autopurge_disposed_samples_delay", &P::autopurge_disposed_samples_delay, parse_duration)};
}
std::vector<Member<PropertyQosPolicy>> members(const PropertyQosPolicy*) {
  return {member("value", &PropertyQosPolicy::value, parse_properties)};
}
// A plain number, no members: the path is the policy's member name alone.
std::vector<Member<TransportMode>> members(const TransportMode*) {
  // With a null name, build_fields uses the policy's field name alone as the path.
  return {{nullptr, [](TransportMode& mode, const pugi::xml_node& n) { parse_transport_mode(n, mode); }}};
}

template <class Q>
struct Field {
  // The value a <field path="..."> attribute must equal exactly.
  std::string path;
  std::function<void(Q&, const pugi::xml_node&)> set;
};

// The fields a QoS type has: the members of every policy it holds.
template <class Q>
std::vector<Field<Q>> build_fields() {
  // for_each_policy_of calls the lambda once for each policy that Q holds, passing the row
  // describing it and `policy`, the pointer to that member of Q. Each member of the policy becomes
  // one Field, whose setter applies the member's parser to q.*policy.
  std::vector<Field<Q>> f;
  for_each_policy_of<Q>([&](const auto& row, auto policy) {
    using P = typename std::decay_t<decltype(row)>::Policy;
    for (Member<P>& m : members(static_cast<const P*>(nullptr))) {
      std::string path = row.field;
      // A row whose field is "history" with the member "depth" yields the path "history.depth".
      if (m.name != nullptr) path = path + "." + m.name;
      f.push_back({std::move(path), [policy, set = std::move(m.set)](Q& q, const pugi::xml_node& n) {
                     set(q.*policy, n);
                   }});
    }
  });
  return f;
}

template <class Q>
const std::vector<Field<Q>>& fields() {
  // Built once per QoS type on first use. Initialisation of the static runs once even with
  // concurrent callers, and the table is only read afterwards.
  static const std::vector<Field<Q>> table = build_fields<Q>();
  return table;
}

template <class Q>
AnyQos parse_entry(const pugi::xml_node& qos) {
  // Starts from Q{}, so each field the file does not name keeps the value that
  // value-initialisation gives; the file only overrides.
  Q value{};
  // Holds views into the paths of the static field table, so they stay valid. A field set twice is
  // refused instead of letting the later value win.
  std::vector<std::string_view> seen;
  for (pugi::xml_node field : qos.children("field")) {
    pugi::xml_attribute path = field.attribute("path");
    if (!path) fail(field, "missing attribute 'path'");
    const std::string_view p = path.value();
    for (std::string_view s : seen) {
      if (s == p) fail(field, "field set twice");
    }
    const Field<Q>* match = nullptr;
    // A linear scan of the table for an exact, case-sensitive path match.
    for (const Field<Q>& f : fields<Q>()) {
      if (f.path == p) match = &f;
    }
    if (match == nullptr) fail(field, "this QoS kind has no field '" + std::string(p) + "'");
    match->set(value, field);
    seen.push_back(match->path);
  }
  // What no entity could announce (a participant's user data beyond what
  // its announcement holds, partition names beyond one parameter) is
  // refused here already.
  if constexpr (requires { wire::announceable(value); }) {
    // The requires-expression tests at compile time whether wire::announceable accepts this QoS
    // type; only for such types is the limit checked, and for the others nothing is checked here.
    if (!wire::announceable(value)) {
      fail(qos, "its values are more than discovery can announce (octet values at most " +
                    std::to_string(wire::kMaxAnnouncedOctets) + " octets, a participant's user data at most " +
                    std::to_string(wire::kMaxParticipantUserData) + ", partition names at most " +
                    std::to_string(wire::kMaxParameterBytes) + " octets as announced)");
    }
  }
  // The variant's alternative records the QoS kind, and find_entry checks it on lookup.
  return AnyQos{std::move(value)};
}

// Maps the value of <qos kind="..."> to the parser of that QoS type; names are compared exactly,
// case included.
struct QosKind {
  const char* name;
  AnyQos (*parse)(const pugi::xml_node&);
};
const QosKind kQosKinds[] = {
    {"participant_factory", parse_entry<DomainParticipantFactoryQos>},
    {"participant", parse_entry<DomainParticipantQos>},
    {"publisher", parse_entry<PublisherQos>},
    {"subscriber", parse_entry<SubscriberQos>},
    {"topic", parse_entry<TopicQos>},
    {"datawriter", parse_entry<DataWriterQos>},
    {"datareader", parse_entry<DataReaderQos>},
};

// ------------------------------------------------------------ document

Store parse_document(const pugi::xml_document& doc) {
  // Because parse_doctype is on, a DOCTYPE shows up as its own node and is refused. Any other
  // top-level node that is not an element, and a second root element, are refused too.
  pugi::xml_node root;
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_doctype) throw Invalid{"a DOCTYPE is not allowed"};
    if (n.type() != pugi::node_element) throw Invalid{"unexpected content outside the root element"};
    if (root) throw Invalid{"more than one root element"};
    root = n;
  }
  // Invalid is thrown directly here because there is no element to locate.
  if (!root || std::strcmp(root.name(), "qos_config") != 0) throw Invalid{"the root element is not <qos_config>"};
  only_attributes(root, {});
  only_children(root, "library");

  Store store;
  for (pugi::xml_node lib : root.children("library")) {
    only_attributes(lib, {"name"});
    only_children(lib, "profile");
    // try_emplace keeps the first library of a name and reports a duplicate instead of merging the
    // two. Names are unique only within their parent, so one profile name may appear in two
    // libraries.
    auto [lib_it, lib_new] = store.try_emplace(required_name(lib));
    if (!lib_new) fail(lib, "library defined twice");
    for (pugi::xml_node prof : lib.children("profile")) {
      only_attributes(prof, {"name"});
      only_children(prof, "qos");
      auto [prof_it, prof_new] = lib_it->second.try_emplace(required_name(prof));
      if (!prof_new) fail(prof, "profile defined twice");
      for (pugi::xml_node qos : prof.children("qos")) {
        only_attributes(qos, {"name", "kind"});
        only_children(qos, "field");
        std::string name = required_name(qos);
        // The name is checked before the entry is parsed, so the duplicate is reported at its own
        // qos element.
        if (prof_it->second.count(name) != 0) fail(qos, "QoS name defined twice in this profile");
        pugi::xml_attribute kind = qos.attribute("kind");
        if (!kind) fail(qos, "missing attribute 'kind'");
        const QosKind* match = nullptr;
        for (const QosKind& k : kQosKinds) {
          if (std::strcmp(k.name, kind.value()) == 0) match = &k;
        }
        if (match == nullptr) fail(qos, std::string("unknown QoS kind '") + kind.value() + "'");
        // The parse may throw. Since `store` is local, any Invalid discards the whole partial
        // store and leaves the one in State as it was.
        prof_it->second.emplace(std::move(name), match->parse(qos));
      }
    }
  }
  return store;
}

// Reads a regular file of bounded size. Opening does not block on a FIFO.
bool read_file(const char* file, std::string& data, std::string& why) {
  // O_NONBLOCK keeps open() on a FIFO with no writer from hanging, and the type check below then
  // refuses it. O_CLOEXEC keeps the descriptor out of a child started with exec.
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    why = std::string("cannot open '") + file + "': " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    why = std::string("cannot stat '") + file + "': " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = std::string("'") + file + "' is not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    why = std::string("'") + file + "' is larger than 4 MiB";
    ok = false;
  }
  if (ok) {
    data.assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t r = ::read(fd, data.data() + got, data.size() - got);
      // A read interrupted by a signal is retried. An error, or end of file before st_size bytes
      // (a file that shrank after fstat), ends the loop, and the check below turns that into a
      // failure. Bytes added after fstat are not read.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != data.size()) {
      why = std::string("cannot read '") + file + "'";
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

// Whether text, as written (references not expanded), holds a character
// reference to U+0000 ("&#0;", "&#x00;"). XML has no such character; the
// parser would expand it and hand on every value cut there, so that a
// partition "p&#0;A" became "p".
bool holds_nul_reference(std::string_view s) {
  // Looks at each "&#" in the raw text: an optional lowercase x, then one or more '0' digits, then
  // ';'. "&#0;", "&#000;" and "&#x00;" match. "&#10;" does not, since its first digit is not 0,
  // and "&#0" without ';' does not either.
  for (size_t at = s.find("&#"); at != std::string_view::npos; at = s.find("&#", at + 2)) {
    size_t i = at + 2;
    if (i < s.size() && s[i] == 'x') ++i;
    const size_t digits = i;
    while (i < s.size() && s[i] == '0') ++i;
    // i > digits means at least one zero was consumed.
    if (i > digits && i < s.size() && s[i] == ';') return true;
  }
  return false;
}

// The first element whose text or attributes hold a reference to U+0000, in
// the document parsed without expanding references; an empty node when none
// does. Walked in document order without recursion: a file within its size
// limit may nest elements hundreds of thousands deep (pugixml parses and
// frees such a tree without recursion too), and the format's own checks
// come after this walk.
pugi::xml_node nul_reference_in(const pugi::xml_node& top) {
  // Pre-order walk: step into the first child when there is one, otherwise climb to the nearest
  // ancestor that has a next sibling. The walk ends on getting back to `top`.
  pugi::xml_node n = top;
  while (n) {
    for (pugi::xml_attribute a : n.attributes())
      if (holds_nul_reference(a.value())) return n;
    // For text, the element holding it is returned, so the message can name that element.
    if (n.type() == pugi::node_pcdata && holds_nul_reference(n.value())) return n.parent();
    if (pugi::xml_node first = n.first_child()) {
      n = first;
      continue;
    }
    // Up to the nearest node with a next sibling, never above `top`.
    while (n != top && !n.next_sibling()) n = n.parent();
    if (n == top) break;
    n = n.next_sibling();
  }
  return {};
}

template <class Q>
ReturnCode_t find_entry(const char* library, const char* profile, const char* qos_name, Q& out) {
  // A null name is a bad parameter. An unknown library, profile or name, or an entry of another
  // QoS kind, gives RETCODE_ERROR.
  if (library == nullptr || profile == nullptr || qos_name == nullptr) return RETCODE_BAD_PARAMETER;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // std::less<> lets the maps look up by string_view without building a std::string.
  auto lib = s.store.find(std::string_view(library));
  if (lib == s.store.end()) return RETCODE_ERROR;
  auto prof = lib->second.find(std::string_view(profile));
  if (prof == lib->second.end()) return RETCODE_ERROR;
  auto entry = prof->second.find(std::string_view(qos_name));
  if (entry == prof->second.end()) return RETCODE_ERROR;
  // get_if gives null when the entry holds another kind, e.g. asking for a DataReaderQos under a
  // name stored with kind datawriter.
  const Q* value = std::get_if<Q>(&entry->second);
  if (value == nullptr) return RETCODE_ERROR;
  // Copied while the lock is held, so a concurrent load() or unload() cannot free the entry
  // midway; `out` is untouched on every error.
  out = *value;
  return RETCODE_OK;
}

}  // namespace

// Reads, parses and validates the whole file before touching the store. A refused file leaves the
// previously loaded profiles in place and only records the reason. An accepted file replaces the
// store as a whole rather than merging into it.
ReturnCode_t load(const char* file) {
  if (file == nullptr) return RETCODE_BAD_PARAMETER;
  std::string why;
  Store parsed;
  bool ok = false;
  std::string data;
  if (read_file(file, data, why)) {
    pugi::xml_document doc;
    // parse_doctype makes a DOCTYPE visible as a node so that parse_document can refuse it; this
    // parse expands references.
    const pugi::xml_parse_result r =
        doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_auto);
    // The second parse leaves references unexpanded, so a reference to U+0000 stays visible in the
    // text. It runs only when the first parse succeeded.
    pugi::xml_document unexpanded;
    pugi::xml_node nul;
    if (r && unexpanded.load_buffer(data.data(), data.size(),
                                    (pugi::parse_default | pugi::parse_doctype) & ~pugi::parse_escapes,
                                    pugi::encoding_auto))
      nul = nul_reference_in(unexpanded);
    // Malformed XML is reported first, then a NUL reference, then the format errors that
    // parse_document finds.
    if (!r) {
      why = std::string("'") + file + "' is not well-formed XML at offset " + std::to_string(r.offset) + ": " +
            r.description();
    } else if (nul) {
      why = std::string("'") + file + "' is not well-formed XML: <" + nul.name() +
            "> holds a character reference to NUL";
    } else {
      try {
        parsed = parse_document(doc);
        ok = true;
      } catch (const Invalid& e) {
        why = std::string("'") + file + "': " + e.why;
      }
    }
  }
  if (!ok) {
    // The reason on one line of standard error, so that a caller who sees
    // only RETCODE_ERROR can find out why.
    std::string line = why;
    // Control characters and DEL, which may come from the file name or XML values, become spaces,
    // so the message stays on one line.
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    std::fprintf(stderr, "quorvela: QoS file refused: %s\n", line.c_str());
  }
  // The lock is taken only for the update. Reading and parsing ran without it, so find() calls are
  // not held up by a load in progress.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!ok) {
    s.last_error = why;
    return RETCODE_ERROR;
  }
  // The old store is replaced as a whole, so a name missing from the new file is no longer found.
  s.store = std::move(parsed);
  s.last_error.clear();
  return RETCODE_OK;
}

// Empties the store but keeps last_error. Every find returns RETCODE_ERROR afterwards until the
// next successful load.
ReturnCode_t unload() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.store.clear();
  return RETCODE_OK;
}

// Returns a copy. It is empty after a successful load and unchanged by unload.
std::string last_error() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.last_error;
}

// One overload per QoS kind, each forwarding to find_entry with the matching variant alternative.
ReturnCode_t find(const char* l, const char* p, const char* n, DomainParticipantFactoryQos& out) {
  return find_entry(l, p, n, out);
}
ReturnCode_t find(const char* l, const char* p, const char* n, DomainParticipantQos& out) {
  return find_entry(l, p, n, out);
}
ReturnCode_t find(const char* l, const char* p, const char* n, PublisherQos& out) { return find_entry(l, p, n, out); }
ReturnCode_t find(const char* l, const char* p, const char* n, SubscriberQos& out) { return find_entry(l, p, n, out); }
ReturnCode_t find(const char* l, const char* p, const char* n, TopicQos& out) { return find_entry(l, p, n, out); }
ReturnCode_t find(const char* l, const char* p, const char* n, DataWriterQos& out) { return find_entry(l, p, n, out); }
ReturnCode_t find(const char* l, const char* p, const char* n, DataReaderQos& out) { return find_entry(l, p, n, out); }

}  // namespace QUORVELA::detail::profiles
