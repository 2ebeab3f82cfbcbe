// What a positive endpoint announces: one table of every field the built-in
// topic data of a publication or subscription carries, looped over to build
// the expected record from the QoS the positive side set and to compare it
// with what this side has matched.
#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "counterpart.h"

namespace cp {

namespace {

// Every field is rendered as text by these overloads, so the table compares two records field by
// field through string equality, and the same text appears in the failure line.
std::string show(int32_t v) { return std::to_string(v); }
// The cast to int prints a uint8_t kind as its number, so a value of 3 shows as "3" and not as a
// control character.
std::string show(uint8_t v) { return std::to_string(static_cast<int>(v)); }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(const std::string& v) { return "\"" + v + "\""; }
std::string show(const Duration_t& d) {
    // An infinite duration is shown by name, not as its seconds and nanoseconds.
    if (d == DURATION_INFINITE) return "infinite";
    return "{" + std::to_string(d.sec) + " s, " + std::to_string(d.nanosec) + " ns}";
}
// Octet sequences go through printable, so a zero or other unprintable octet shows as \xNN in a
// failure line.
std::string show(const OctetSeq& v) { return printable(v); }
std::string show(const StringSeq& v) {
    std::string out = "[";
    // Each name is quoted and the names are joined by ", ". For example, {"a", "b"} gives ["a",
    // "b"], and {""} gives [""], which differs from the empty [].
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
    return out + "]";
}

// One table entry: a label for failure lines, and a function that turns one field of a record into
// text. Captureless lambdas convert to this plain function pointer, so the tables hold no state.
template <class Data>
struct Field {
    const char* name;
    std::string (*value)(const Data&);
};

// The fields both kinds of endpoint announce.
template <class Data>
std::vector<Field<Data>> common_fields() {
    // These eighteen fields are shared by both record kinds. Their order here is the order in
    // which differences reports mismatches.
    return {
        {"topic name", [](const Data& d) { return show(d.topic_name); }},
        {"type name", [](const Data& d) { return show(d.type_name); }},
        {"durability kind", [](const Data& d) { return show(d.durability.kind); }},
        {"deadline period", [](const Data& d) { return show(d.deadline.period); }},
        {"latency budget", [](const Data& d) { return show(d.latency_budget.duration); }},
        {"liveliness kind", [](const Data& d) { return show(d.liveliness.kind); }},
        {"liveliness lease", [](const Data& d) { return show(d.liveliness.lease_duration); }},
        {"reliability kind", [](const Data& d) { return show(d.reliability.kind); }},
        {"reliability max blocking time", [](const Data& d) { return show(d.reliability.max_blocking_time); }},
        {"destination order", [](const Data& d) { return show(d.destination_order.kind); }},
        {"ownership kind", [](const Data& d) { return show(d.ownership.kind); }},
        {"presentation access scope", [](const Data& d) { return show(d.presentation.access_scope); }},
        {"presentation coherent access", [](const Data& d) { return show(d.presentation.coherent_access); }},
        {"presentation ordered access", [](const Data& d) { return show(d.presentation.ordered_access); }},
        // The default partition is announced as no name or as the one empty name.
        {"partition", [](const Data& d) { return show(d.partition.name.empty() ? StringSeq{""} : d.partition.name); }},
        {"user data", [](const Data& d) { return show(d.user_data.value); }},
        {"topic data", [](const Data& d) { return show(d.topic_data.value); }},
        {"group data", [](const Data& d) { return show(d.group_data.value); }},
    };
}

// The overload is chosen by the static type of a null pointer argument, which is never
// dereferenced. This lets the template differences find the table for its Data type. The
// publication table is the common fields followed by eight of its own.
const std::vector<Field<PublicationBuiltinTopicData>>& fields_of(const PublicationBuiltinTopicData*) {
    using D = PublicationBuiltinTopicData;
    // The function-local static is built once, on the first call, by the immediately invoked
    // lambda. The language runs that initialisation only once, even with concurrent first calls.
    // Every later call returns the same table by reference.
    static const std::vector<Field<D>> table = [] {
        std::vector<Field<D>> t = common_fields<D>();
        const std::vector<Field<D>> own = {
            {"lifespan", [](const D& d) { return show(d.lifespan.duration); }},
            {"ownership strength", [](const D& d) { return show(d.ownership_strength.value); }},
            {"durability service cleanup delay",
             [](const D& d) { return show(d.durability_service.service_cleanup_delay); }},
            {"durability service history kind", [](const D& d) { return show(d.durability_service.history_kind); }},
            {"durability service history depth", [](const D& d) { return show(d.durability_service.history_depth); }},
            {"durability service max samples", [](const D& d) { return show(d.durability_service.max_samples); }},
            {"durability service max instances", [](const D& d) { return show(d.durability_service.max_instances); }},
            {"durability service max samples per instance",
             [](const D& d) { return show(d.durability_service.max_samples_per_instance); }},
        };
        // The publication-only fields come after the common ones, so their mismatches are listed
        // last.
        t.insert(t.end(), own.begin(), own.end());
        return t;
    }();
    return table;
}

// The subscription table is the common fields plus one of its own: the time-based filter's minimum
// separation.
const std::vector<Field<SubscriptionBuiltinTopicData>>& fields_of(const SubscriptionBuiltinTopicData*) {
    using D = SubscriptionBuiltinTopicData;
    static const std::vector<Field<D>> table = [] {
        std::vector<Field<D>> t = common_fields<D>();
        t.push_back({"time-based filter", [](const D& d) { return show(d.time_based_filter.minimum_separation); }});
        return t;
    }();
    return table;
}

// The fields of `got` that differ from `want`, each as a readable line; the
// key against the handle first.
template <class Data>
std::vector<std::string> differences(const Matched<Data>& got, const Data& want) {
    std::vector<std::string> out;
    // The key is checked against the endpoint's own handle, not against want. std::equal reads as
    // many bytes from the start of the handle's value as the key has.
    if (!std::equal(std::begin(got.data.key.value), std::end(got.data.key.value), std::begin(got.handle.value))) {
        out.push_back("the key of its discovery data is not its handle's value");
    }
    // The null pointer's type selects the fields_of overload for Data.
    for (const Field<Data>& f : fields_of(static_cast<const Data*>(nullptr))) {
        // Both records are rendered with the same function. For example, a deadline of {1 s, 0 ns}
        // announced where infinite was wanted gives "announced deadline period {1 s, 0 ns},
        // expected infinite".
        const std::string g = f.value(got.data);
        const std::string w = f.value(want);
        if (g != w) out.push_back(std::string("announced ") + f.name + " " + g + ", expected " + w);
    }
    return out;
}

// Each difference becomes a separate failure in v, prefixed with what. The result is true only
// when the list is empty.
template <class Data>
bool compare(Verdict& v, const Matched<Data>& got, const Data& want, const std::string& what) {
    const std::vector<std::string> diff = differences(got, want);
    for (const std::string& d : diff) v.fail() << what << ": " << d;
    return diff.empty();
}

// Each matched endpoint falls into one of three groups. This side's own endpoints are compared
// with their known record. The positive side's endpoints are paired with a wanted record and
// compared. Any other endpoint is passed over without a check.
template <class Data>
std::vector<Matched<Data>> expect_matched(Verdict& v, const std::vector<Matched<Data>>& matched,
                                          const InstanceHandleSeq& positive, const std::vector<Data>& positive_want,
                                          const std::vector<std::pair<InstanceHandle_t, Data>>& own,
                                          const std::string& what) {
    std::vector<Matched<Data>> out;
    // used stops two positive endpoints from pairing with the same wanted record. own_seen records
    // which of this side's endpoints turned up among the matched ones.
    std::vector<bool> used(positive_want.size(), false);
    std::vector<bool> own_seen(own.size(), false);
    for (const Matched<Data>& m : matched) {
        bool found = false;
        // Every own entry with this handle is compared, not only the first, so a handle listed
        // twice in own is checked against both records.
        for (std::size_t i = 0; i < own.size(); ++i) {
            if (own[i].first != m.handle) continue;
            found = true;
            own_seen[i] = true;
            compare(v, m, own[i].second, what + ", this side's endpoint");
        }
        if (found) continue;
        // A handle that is neither this side's nor among the positive handles is skipped without
        // any check.
        if (std::find(positive.begin(), positive.end(), m.handle) == positive.end()) continue;
        out.push_back(m);
        // The wanted record closest to it (positive endpoints come in any order).
        std::size_t best = positive_want.size();
        // Pairing is greedy, in matched order. Each positive endpoint takes the unused wanted
        // record with the fewest differences, and the earliest on a tie, because the test is a
        // strict <. For example, with wants A and B, an endpoint that is 2 off A and 0 off B takes
        // B, and the next endpoint gets A.
        std::size_t best_diff = 0;
        for (std::size_t i = 0; i < positive_want.size(); ++i) {
            if (used[i]) continue;
            const std::size_t d = differences(m, positive_want[i]).size();
            // A best equal to the size means nothing has been picked yet, so the first unused
            // record is taken whatever its count.
            if (best == positive_want.size() || d < best_diff) {
                best = i;
                best_diff = d;
            }
        }
        // Once every wanted record is used, best stays at the size. The surplus endpoint is then a
        // failure. It stays in out, but it is compared with nothing.
        if (!(v.check(best < positive_want.size()) << what << ": more endpoints of the positive side matched than "
                                                             "expected")) {
            continue;
        }
        // The record is marked only after the check, so best is a valid index here.
        used[best] = true;
        compare(v, m, positive_want[best], what + ", the positive side's endpoint");
    }
    // out also holds surplus endpoints, so too many as well as too few fail this count.
    v.check(out.size() == positive_want.size())
        << what << ": the data of " << out.size() << " endpoint(s) of the positive side looked up, expected "
        << positive_want.size();
    // A decoy whose data could not be looked up (or that is not listed)
    // proves nothing about the lookup: a failure, not a skip.
    const std::size_t own_missing = static_cast<std::size_t>(std::count(own_seen.begin(), own_seen.end(), false));
    // Any own entry whose handle was never among the matched endpoints is counted as missing here.
    v.check(own_missing == 0) << what << ": the data of " << own_missing << " of this side's " << own.size()
                              << " endpoint(s) matched beside the positive one(s) could not be looked up";
    // The positive side's endpoints are returned in matched order, surplus ones included.
    return out;
}

}  // namespace

// For example, the octets 'a', 0 and '"' give "a\x00\x22", with the surrounding quotes. Quotes and
// backslashes are escaped so the enclosing quotes mark the ends without doubt.
std::string printable(const OctetSeq& value) {
    std::string out = "\"";
    for (octet o : value) {
        // Only printable ASCII from 0x20 to 0x7e is copied as is, and even then not the quote or
        // the backslash.
        if (o >= 0x20 && o < 0x7f && o != '"' && o != '\\') {
            out.push_back(static_cast<char>(o));
        } else {
            // The 8-byte buffer holds "\x", two hex digits and the terminating zero. An octet is
            // below 256, so %02x always writes exactly two digits.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(o));
            out += hex;
        }
    }
    return out + "\"";
}

namespace {

// What a writer and a reader both announce: their own policies, their
// group's, and their topic's topic data.
template <class Data, class EndpointQos, class GroupQos>
Data announced(const std::string& topic, const std::string& type, const EndpointQos& q, const GroupQos& g,
               const TopicQos& t) {
    // The record starts default-constructed, and the caller fills in the fields that only its kind
    // has. Fields not in the table, such as the keys, stay at their defaults. differences checks
    // the key against the handle instead.
    Data d;
    d.topic_name = topic;
    d.type_name = type;
    d.durability = q.durability;
    d.deadline = q.deadline;
    d.latency_budget = q.latency_budget;
    d.liveliness = q.liveliness;
    d.reliability = q.reliability;
    d.ownership = q.ownership;
    d.destination_order = q.destination_order;
    d.user_data = q.user_data;
    // Presentation, partition and group data come from the group's QoS, and topic data from the
    // topic's. Every other field comes from the endpoint's own QoS.
    d.presentation = g.presentation;
    d.partition = g.partition;
    d.group_data = g.group_data;
    d.topic_data = t.topic_data;
    return d;
}

}  // namespace

// The writer adds the durability service, lifespan and ownership strength, which are the policies
// behind the eight publication-only table fields.
PublicationBuiltinTopicData announced_writer(const std::string& topic, const std::string& type,
                                             const DataWriterQos& w, const PublisherQos& p, const TopicQos& t) {
    PublicationBuiltinTopicData d = announced<PublicationBuiltinTopicData>(topic, type, w, p, t);
    d.durability_service = w.durability_service;
    d.lifespan = w.lifespan;
    d.ownership_strength = w.ownership_strength;
    return d;
}

// The reader adds only the time-based filter, its one table field beyond the common ones.
SubscriptionBuiltinTopicData announced_reader(const std::string& topic, const std::string& type,
                                              const DataReaderQos& r, const SubscriberQos& s, const TopicQos& t) {
    SubscriptionBuiltinTopicData d = announced<SubscriptionBuiltinTopicData>(topic, type, r, s, t);
    d.time_based_filter = r.time_based_filter;
    return d;
}

// These public overloads just forward to compare for each record kind.
bool expect_announced(Verdict& v, const Matched<PublicationBuiltinTopicData>& got,
                      const PublicationBuiltinTopicData& want, const std::string& what) {
    return compare(v, got, want, what);
}

bool expect_announced(Verdict& v, const Matched<SubscriptionBuiltinTopicData>& got,
                      const SubscriptionBuiltinTopicData& want, const std::string& what) {
    return compare(v, got, want, what);
}

namespace {

// The handles of this side's own endpoints are collected and passed, with the wanted count, to
// m.exactly. The handles it returns are taken as the positive side's.
template <class Data, class Endpoint>
std::vector<Matched<Data>> expect_matched_of(Verdict& v, Matches& m, Endpoint* endpoint,
                                             const std::vector<Data>& positive,
                                             const std::vector<std::pair<InstanceHandle_t, Data>>& own,
                                             const std::string& what) {
    InstanceHandleSeq own_handles;
    for (const auto& o : own) own_handles.push_back(o.first);
    const InstanceHandleSeq positive_handles = m.exactly(v, positive.size(), own_handles);
    std::vector<Matched<Data>> out;
    // if constexpr picks the branch at compile time: a reader lists matched publications, a writer
    // matched subscriptions. The branch not taken is not instantiated for that Endpoint.
    if constexpr (std::is_same_v<Endpoint, DataReader>) {
        out = expect_matched(v, matched_publications(v, endpoint), positive_handles, positive, own, what);
    } else {
        out = expect_matched(v, matched_subscriptions(v, endpoint), positive_handles, positive, own, what);
    }
    // Every positive endpoint returned, surplus ones included, must carry the key of a participant
    // that this endpoint's participant has discovered.
    for (const Matched<Data>& e : out) {
        expect_participant(v, participant_of(endpoint), e.data.participant_key, what + ", the positive side's endpoint");
    }
    return out;
}

}  // namespace

std::vector<Matched<PublicationBuiltinTopicData>> expect_matched(
    Verdict& v, Matches& m, DataReader* reader, const std::vector<PublicationBuiltinTopicData>& positive,
    const std::vector<std::pair<InstanceHandle_t, PublicationBuiltinTopicData>>& own, const std::string& what) {
    return expect_matched_of(v, m, reader, positive, own, what);
}

std::vector<Matched<SubscriptionBuiltinTopicData>> expect_matched(
    Verdict& v, Matches& m, DataWriter* writer, const std::vector<SubscriptionBuiltinTopicData>& positive,
    const std::vector<std::pair<InstanceHandle_t, SubscriptionBuiltinTopicData>>& own, const std::string& what) {
    return expect_matched_of(v, m, writer, positive, own, what);
}

// ---- participants ---------------------------------------------------------------------

bool Participants::announce(const BuiltinTopicKey_t& key) const {
    // The result is true when any stored key equals key byte for byte, and false when no keys were
    // read.
    return std::any_of(keys.begin(), keys.end(), [&](const BuiltinTopicKey_t& k) {
        return std::equal(std::begin(k.value), std::end(k.value), std::begin(key.value));
    });
}

// A null participant, or a failing list call, gives an empty result with no handles and no keys.
Participants discovered_participants(DomainParticipant* participant) {
    Participants out;
    if (participant == nullptr || participant->get_discovered_participants(out.handles) != RETCODE_OK) return out;
    const InstanceHandle_t own = participant->get_instance_handle();
    // The caller's own handle is removed by erase and remove, so the result is the same whether or
    // not the library lists the calling participant.
    out.handles.erase(std::remove(out.handles.begin(), out.handles.end(), own), out.handles.end());
    for (const InstanceHandle_t& h : out.handles) {
        ParticipantBuiltinTopicData data;
        // One that left between the list and the lookup has no data any more.
        if (participant->get_discovered_participant_data(data, h) == RETCODE_OK) out.keys.push_back(data.key);
    }
    return out;
}

// A null reader, or a reader without a subscriber, gives a null participant instead of a call
// through null.
DomainParticipant* participant_of(DataReader* reader) {
    Subscriber* s = reader == nullptr ? nullptr : reader->get_subscriber();
    return s == nullptr ? nullptr : s->get_participant();
}

DomainParticipant* participant_of(DataWriter* writer) {
    Publisher* p = writer == nullptr ? nullptr : writer->get_publisher();
    return p == nullptr ? nullptr : p->get_participant();
}

namespace {
// Each octet becomes two lowercase hex digits with no separators. The 4-byte buffer holds the two
// digits and the terminating zero.
std::string show(const BuiltinTopicKey_t& key) {
    std::string out;
    for (octet o : key.value) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(o));
        out += hex;
    }
    return out;
}
}  // namespace

bool expect_participant(Verdict& v, DomainParticipant* participant, const BuiltinTopicKey_t& participant_key,
                        const std::string& what) {
    // found is reassigned on every poll, so the failure line reports the key count from the last
    // attempt.
    Participants found;
    const bool listed =
        wait_until([&] { return (found = discovered_participants(participant)).announce(participant_key); }, kMatchMs);
    return v.check(listed) << what << ": its participant key " << show(participant_key)
                           << " is the key of none of the " << found.keys.size()
                           << " participant(s) this side discovered (other than its own)";
}

// ---- matched endpoints ------------------------------------------------------------

namespace {

// One walk serves both kinds: list and lookup are member-function pointers of Entity, supplied by
// the two wrappers below.
template <class Data, class Entity, class List, class Lookup>
std::vector<Matched<Data>> matched(Verdict& v, Entity* entity, List list, Lookup lookup, const char* what) {
    std::vector<Matched<Data>> out;
    InstanceHandleSeq handles;
    // A null entity returns an empty list without recording any check.
    if (entity == nullptr) return out;
    // A failing list call is recorded as a failure, but whatever handles came back are still
    // looked up.
    const ReturnCode_t rc = (entity->*list)(handles);
    v.equal(rc, RETCODE_OK) << what;
    for (const InstanceHandle_t& h : handles) {
        // A fresh Data{} for each handle keeps a failed lookup from leaving a previous record
        // behind. Only successful lookups are kept, so out can be shorter than handles.
        Matched<Data> m{h, Data{}};
        const ReturnCode_t data_rc = (entity->*lookup)(m.data, h);
        v.equal(data_rc, RETCODE_OK) << what << ": the data of a listed handle";
        if (data_rc == RETCODE_OK) out.push_back(m);
    }
    return out;
}

}  // namespace

// A reader's matches are publications, so the reader's list and lookup calls are used.
std::vector<Matched<PublicationBuiltinTopicData>> matched_publications(Verdict& v, DataReader* reader) {
    return matched<PublicationBuiltinTopicData>(v, reader, &DataReader::get_matched_publications,
                                                &DataReader::get_matched_publication_data, "matched publications");
}

// A writer's matches are subscriptions, so the writer's list and lookup calls are used.
std::vector<Matched<SubscriptionBuiltinTopicData>> matched_subscriptions(Verdict& v, DataWriter* writer) {
    return matched<SubscriptionBuiltinTopicData>(v, writer, &DataWriter::get_matched_subscriptions,
                                                 &DataWriter::get_matched_subscription_data, "matched subscriptions");
}

}  // namespace cp
