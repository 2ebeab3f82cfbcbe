// QoS comparators (difference lines on standard output), reset routines and
// the reader match poll.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TestHelper.h"
#include "../stdout_capture.h"

using namespace QUORVELA;

namespace {

// Runs one comparison and returns what it printed.
template <typename Q>
std::string linesOf(bool (*compare)(const Q&, const Q&), const Q& a, const Q& b, bool& result) {
    // The capture is created before the call, so every difference line the comparator prints goes
    // into the returned string instead of the console.
    CapturedStdout captured;
    result = compare(a, b);
    return captured.take();
}

// Overload for checks that only need the printed lines and discard the boolean result.
template <typename Q>
std::string linesOf(bool (*compare)(const Q&, const Q&), const Q& a, const Q& b) {
    bool ignored = false;
    return linesOf(compare, a, b, ignored);
}

// Builds a one-character string from a raw value. The expected lines for kind fields and octets
// use it because those values are printed as single raw characters. For example, byte(2) is the
// single octet 0x02.
std::string byte(int v) { return std::string(1, static_cast<char>(v)); }

// One expected difference line: path (with ".size" for a sequence of another
// size) and the two values as printed.
struct Row {
    std::string path;
    // The value as printed for the changed QoS.
    std::string changed;
    // The value as printed for a default-constructed QoS.
    std::string dflt;
};

// Builds the expected output row by row; changedFirst says whether the changed QoS was the first
// argument. For example, row {"history.depth", "17", "1"} gives "history.depth not equal: 17 vs 1"
// when true and "1 vs 17" when false.
std::string expectedLines(const std::vector<Row>& rows, bool changedFirst) {
    std::string out;
    for (const Row& r : rows) {
        out += r.path + " not equal: " + (changedFirst ? r.changed : r.dflt) + " vs " +
               (changedFirst ? r.dflt : r.changed) + "\n";
    }
    return out;
}

// Expected printed forms of durations, as {seconds, nanoseconds}, for the default column of
// duration rows.
const std::string kInf = "{2147483647, 4294967295}";
const std::string kZero = "{0, 0}";
const std::string k100ms = "{0, 100000000}";

// Every row of each type changed: row n's number n is its new scalar value,
// {n, n} its new duration; sequences get another size.
TopicQos changedTopic() {
    TopicQos q;
    // A sequence row: three octets make it a size line, 3 vs 0, rather than element lines.
    q.topic_data.value = {9, 9, 9};
    // Kinds also take their row's number; they are expected to print as raw octets, so their rows
    // use byte().
    q.durability.kind = 2;
    q.durability_service.service_cleanup_delay = {3, 3};
    q.durability_service.history_kind = 4;
    // The default column for this depth prints as 1, unlike the -1 of the max_* rows that follow.
    q.durability_service.history_depth = 5;
    q.durability_service.max_samples = 6;
    q.durability_service.max_instances = 7;
    q.durability_service.max_samples_per_instance = 8;
    q.deadline.period = {9, 9};
    q.latency_budget.duration = {10, 10};
    q.liveliness.kind = 11;
    q.liveliness.lease_duration = {12, 12};
    q.reliability.kind = 13;
    q.reliability.max_blocking_time = {14, 14};
    q.destination_order.kind = 15;
    q.history.kind = 16;
    q.history.depth = 17;
    q.resource_limits.max_samples = 18;
    q.resource_limits.max_instances = 19;
    q.resource_limits.max_samples_per_instance = 20;
    q.transport_priority.value = 21;
    q.lifespan.duration = {22, 22};
    q.ownership.kind = 23;
    return q;
}

// Order matters: expectedLines joins the rows in this order, and the output is compared as one
// string, so each table must follow its comparator's printing order.
const std::vector<Row> kTopicRows = {
    {"topic_data.value.size", "3", "0"},
    {"durability.kind", byte(2), byte(0)},
    {"durability_service.service_cleanup_delay", "{3, 3}", kZero},
    {"durability_service.history_kind", byte(4), byte(0)},
    {"durability_service.history_depth", "5", "1"},
    {"durability_service.max_samples", "6", "-1"},
    {"durability_service.max_instances", "7", "-1"},
    {"durability_service.max_samples_per_instance", "8", "-1"},
    {"deadline.period", "{9, 9}", kInf},
    {"latency_budget.duration", "{10, 10}", kZero},
    {"liveliness.kind", byte(11), byte(0)},
    {"liveliness.lease_duration", "{12, 12}", kInf},
    {"reliability.kind", byte(13), byte(1)},
    {"reliability.max_blocking_time", "{14, 14}", k100ms},
    {"destination_order.kind", byte(15), byte(0)},
    {"history.kind", byte(16), byte(0)},
    {"history.depth", "17", "1"},
    {"resource_limits.max_samples", "18", "-1"},
    {"resource_limits.max_instances", "19", "-1"},
    {"resource_limits.max_samples_per_instance", "20", "-1"},
    {"transport_priority.value", "21", "0"},
    {"lifespan.duration", "{22, 22}", kInf},
    {"ownership.kind", byte(23), byte(0)},
};

DataWriterQos changedWriter() {
    DataWriterQos q;
    // Numbering starts at 1 here because the writer has no topic_data row.
    q.durability.kind = 1;
    q.durability_service.service_cleanup_delay = {2, 2};
    q.durability_service.history_kind = 3;
    q.durability_service.history_depth = 4;
    q.durability_service.max_samples = 5;
    q.durability_service.max_instances = 6;
    q.durability_service.max_samples_per_instance = 7;
    q.deadline.period = {8, 8};
    q.latency_budget.duration = {9, 9};
    q.liveliness.kind = 10;
    q.liveliness.lease_duration = {11, 11};
    q.reliability.kind = 12;
    q.reliability.max_blocking_time = {13, 13};
    q.destination_order.kind = 14;
    q.history.kind = 15;
    q.history.depth = 16;
    q.resource_limits.max_samples = 17;
    q.resource_limits.max_instances = 18;
    q.resource_limits.max_samples_per_instance = 19;
    q.transport_priority.value = 20;
    q.lifespan.duration = {21, 21};
    // Row 22 is a sequence, so it is checked through its size (2 vs 0), not through the number 22.
    q.user_data.value = {1, 2};
    q.ownership.kind = 23;
    q.ownership_strength.value = 24;
    // Flipped from its default; booleans print as 0 or 1, so this row reads 0 vs 1.
    q.writer_data_lifecycle.autodispose_unregistered_instances = false;
    return q;
}

// Same shape as the topic table, but the writer's default reliability.kind prints as 2, while the
// topic and reader tables expect 1.
const std::vector<Row> kWriterRows = {
    {"durability.kind", byte(1), byte(0)},
    {"durability_service.service_cleanup_delay", "{2, 2}", kZero},
    {"durability_service.history_kind", byte(3), byte(0)},
    {"durability_service.history_depth", "4", "1"},
    {"durability_service.max_samples", "5", "-1"},
    {"durability_service.max_instances", "6", "-1"},
    {"durability_service.max_samples_per_instance", "7", "-1"},
    {"deadline.period", "{8, 8}", kInf},
    {"latency_budget.duration", "{9, 9}", kZero},
    {"liveliness.kind", byte(10), byte(0)},
    {"liveliness.lease_duration", "{11, 11}", kInf},
    {"reliability.kind", byte(12), byte(2)},
    {"reliability.max_blocking_time", "{13, 13}", k100ms},
    {"destination_order.kind", byte(14), byte(0)},
    {"history.kind", byte(15), byte(0)},
    {"history.depth", "16", "1"},
    {"resource_limits.max_samples", "17", "-1"},
    {"resource_limits.max_instances", "18", "-1"},
    {"resource_limits.max_samples_per_instance", "19", "-1"},
    {"transport_priority.value", "20", "0"},
    {"lifespan.duration", "{21, 21}", kInf},
    {"user_data.value.size", "2", "0"},
    {"ownership.kind", byte(23), byte(0)},
    {"ownership_strength.value", "24", "0"},
    {"writer_data_lifecycle.autodispose_unregistered_instances", "0", "1"},
};

DataReaderQos changedReader() {
    DataReaderQos q;
    q.durability.kind = 1;
    q.deadline.period = {2, 2};
    q.latency_budget.duration = {3, 3};
    q.liveliness.kind = 4;
    q.liveliness.lease_duration = {5, 5};
    q.reliability.kind = 6;
    q.reliability.max_blocking_time = {7, 7};
    q.destination_order.kind = 8;
    q.history.kind = 9;
    q.history.depth = 10;
    q.resource_limits.max_samples = 11;
    q.resource_limits.max_instances = 12;
    q.resource_limits.max_samples_per_instance = 13;
    q.user_data.value = {1};
    q.ownership.kind = 15;
    q.time_based_filter.minimum_separation = {16, 16};
    q.reader_data_lifecycle.autopurge_nowriter_samples_delay = {17, 17};
    q.reader_data_lifecycle.autopurge_disposed_samples_delay = {18, 18};
    return q;
}

const std::vector<Row> kReaderRows = {
    {"durability.kind", byte(1), byte(0)},
    {"deadline.period", "{2, 2}", kInf},
    {"latency_budget.duration", "{3, 3}", kZero},
    {"liveliness.kind", byte(4), byte(0)},
    {"liveliness.lease_duration", "{5, 5}", kInf},
    {"reliability.kind", byte(6), byte(1)},
    {"reliability.max_blocking_time", "{7, 7}", k100ms},
    {"destination_order.kind", byte(8), byte(0)},
    {"history.kind", byte(9), byte(0)},
    {"history.depth", "10", "1"},
    {"resource_limits.max_samples", "11", "-1"},
    {"resource_limits.max_instances", "12", "-1"},
    {"resource_limits.max_samples_per_instance", "13", "-1"},
    {"user_data.value.size", "1", "0"},
    {"ownership.kind", byte(15), byte(0)},
    {"time_based_filter.minimum_separation", "{16, 16}", kZero},
    {"reader_data_lifecycle.autopurge_nowriter_samples_delay", "{17, 17}", kInf},
    {"reader_data_lifecycle.autopurge_disposed_samples_delay", "{18, 18}", kInf},
};

// Publisher and subscriber QoS share these member names, so one template builds both and both are
// checked against kGroupRows.
template <typename Q>
Q changedGroup() {
    Q q;
    q.partition.name = {"p1", "p2"};
    q.group_data.value = {1, 2, 3};
    // access_scope prints as a raw octet, like the kinds.
    q.presentation.access_scope = 2;
    q.presentation.coherent_access = true;
    q.presentation.ordered_access = true;
    q.entity_factory.autoenable_created_entities = false;
    return q;
}

const std::vector<Row> kGroupRows = {
    {"partition.name.size", "2", "0"},
    {"group_data.value.size", "3", "0"},
    {"presentation.access_scope", byte(2), byte(0)},
    {"presentation.coherent_access", "1", "0"},
    {"presentation.ordered_access", "1", "0"},
    {"entity_factory.autoenable_created_entities", "0", "1"},
};

DomainParticipantQos changedParticipant() {
    DomainParticipantQos q;
    q.user_data.value = {1, 2, 3, 4};
    q.entity_factory.autoenable_created_entities = false;
    return q;
}

const std::vector<Row> kParticipantRows = {
    {"user_data.value.size", "4", "0"},
    {"entity_factory.autoenable_created_entities", "0", "1"},
};

DomainParticipantFactoryQos changedFactory() {
    DomainParticipantFactoryQos q;
    q.entity_factory.autoenable_created_entities = false;
    return q;
}

const std::vector<Row> kFactoryRows = {
    {"entity_factory.autoenable_created_entities", "0", "1"},
};

// Checks every row in both argument orders and that defaults compare equal.
template <typename Q>
void checkAllRows(bool (*compare)(const Q&, const Q&), const Q& changed, const std::vector<Row>& rows) {
    const Q dflt;
    bool result = true;
    // With the changed value first, every line shows the changed value before the default.
    EXPECT_EQ(linesOf(compare, changed, dflt, result), expectedLines(rows, true));
    EXPECT_FALSE(result);
    // Swapping the arguments swaps the two values within each line, while the row order stays the
    // same.
    EXPECT_EQ(linesOf(compare, dflt, changed, result), expectedLines(rows, false));
    EXPECT_FALSE(result);
    // Two separately default-constructed values must compare equal and print nothing.
    EXPECT_EQ(linesOf(compare, dflt, Q(), result), "");
    EXPECT_TRUE(result);
    // Comparing the changed value with itself catches a comparator that reports non-default fields
    // whatever the other side holds.
    EXPECT_EQ(linesOf(compare, changed, changed, result), "");
    EXPECT_TRUE(result);
}

TEST(QosCompare, EveryRowInTableOrderBothWays) {
    {
        SCOPED_TRACE("factory");
        // Each block's trace names the QoS type in failure messages, since the same checks run for
        // seven types.
        checkAllRows(&TestHelper::dpf_qos_compare, changedFactory(), kFactoryRows);
    }
    {
        SCOPED_TRACE("participant");
        checkAllRows(&TestHelper::dp_qos_compare, changedParticipant(), kParticipantRows);
    }
    {
        SCOPED_TRACE("publisher");
        checkAllRows(&TestHelper::publisher_qos_compare, changedGroup<PublisherQos>(), kGroupRows);
    }
    {
        SCOPED_TRACE("subscriber");
        checkAllRows(&TestHelper::subscriber_qos_compare, changedGroup<SubscriberQos>(), kGroupRows);
    }
    {
        SCOPED_TRACE("topic");
        checkAllRows(&TestHelper::topic_qos_compare, changedTopic(), kTopicRows);
    }
    {
        SCOPED_TRACE("writer");
        checkAllRows(&TestHelper::datawriter_qos_compare, changedWriter(), kWriterRows);
    }
    {
        SCOPED_TRACE("reader");
        checkAllRows(&TestHelper::datareader_qos_compare, changedReader(), kReaderRows);
    }
}

TEST(QosCompare, SequenceElementsAndSizes) {
    DomainParticipantQos a;
    DomainParticipantQos b;
    // Same size, last octet differs: one element line with raw bytes.
    a.user_data.value = {1, 2, 3, 7};
    b.user_data.value = {1, 2, 3, 8};
    bool result = true;
    EXPECT_EQ(linesOf(&TestHelper::dp_qos_compare, a, b, result),
              "user_data.value[3] not equal: " + byte(7) + " vs " + byte(8) + "\n");
    EXPECT_FALSE(result);
    // Different sizes: the size line only, although the first elements differ.
    a.user_data.value = {9};
    b.user_data.value = {1, 2};
    // Only the size line is expected, even though element 0 also differs (9 vs 1).
    EXPECT_EQ(linesOf(&TestHelper::dp_qos_compare, a, b), "user_data.value.size not equal: 1 vs 2\n");
    // Several differing octets: one line each, ascending.
    a.user_data.value = {'a', 'b', 'c'};
    b.user_data.value = {'x', 'b', 'z'};
    EXPECT_EQ(linesOf(&TestHelper::dp_qos_compare, a, b),
              "user_data.value[0] not equal: a vs x\nuser_data.value[2] not equal: c vs z\n");

    // Swapped partition names: two element lines, index 0 first.
    PublisherQos p;
    PublisherQos q;
    p.partition.name = {"alpha", "beta"};
    q.partition.name = {"beta", "alpha"};
    EXPECT_EQ(linesOf(&TestHelper::publisher_qos_compare, p, q, result),
              "partition.name[0] not equal: alpha vs beta\npartition.name[1] not equal: beta vs alpha\n");
    EXPECT_FALSE(result);
    // Strings differing only in length, or only past an embedded zero byte.
    SubscriberQos s;
    SubscriberQos t;
    // The middle strings are built with an explicit length of 3 so that the embedded zero byte is
    // kept; a plain literal would stop at it. The third pair is two equal empty strings, which
    // prints nothing.
    s.partition.name = {"ab", std::string("x\0y", 3), ""};
    t.partition.name = {"abc", std::string("x\0z", 3), ""};
    EXPECT_EQ(linesOf(&TestHelper::subscriber_qos_compare, s, t),
              "partition.name[0] not equal: ab vs abc\npartition.name[1] not equal: " +
                  std::string("x\0y", 3) + " vs " + std::string("x\0z", 3) + "\n");

    TopicQos u;
    TopicQos v;
    // The expected line holds the raw octets 0xff and 0, the latter an embedded zero byte inside
    // the std::string.
    u.topic_data.value = {0xff};
    v.topic_data.value = {0x00};
    EXPECT_EQ(linesOf(&TestHelper::topic_qos_compare, u, v),
              "topic_data.value[0] not equal: " + byte(0xff) + " vs " + byte(0) + "\n");
}

TEST(QosCompare, ScalarAndDurationLines) {
    TopicQos a;
    TopicQos dflt;
    a.history.depth = 1111;
    // Plain integers print in decimal; the default depth prints as 1.
    EXPECT_EQ(linesOf(&TestHelper::topic_qos_compare, a, dflt), "history.depth not equal: 1111 vs 1\n");

    a = TopicQos();
    // RELIABLE_RELIABILITY_QOS prints as the octet \x02, and the topic default as \x01.
    a.reliability.kind = RELIABLE_RELIABILITY_QOS;
    EXPECT_EQ(linesOf(&TestHelper::topic_qos_compare, a, dflt),
              "reliability.kind not equal: \x02 vs \x01\n");

    // Only the nanoseconds differ: both whole durations are written.
    a = TopicQos();
    a.reliability.max_blocking_time = {0, 100000001};
    EXPECT_EQ(linesOf(&TestHelper::topic_qos_compare, a, dflt),
              "reliability.max_blocking_time not equal: {0, 100000001} vs {0, 100000000}\n");

    DataWriterQos w;
    DataWriterQos wd;
    w.deadline.period = {10, 0};
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int, so
    // negating it would not give the int minimum.
    w.durability_service.max_samples = -2147483647 - 1;
    // The default is the first argument, so the default value comes first in each line.
    // max_samples is expected before deadline.period, following the writer table's order even
    // though deadline was set first.
    EXPECT_EQ(linesOf(&TestHelper::datawriter_qos_compare, wd, w),
              "durability_service.max_samples not equal: -1 vs -2147483648\n"
              "deadline.period not equal: {2147483647, 4294967295} vs {10, 0}\n");

    DataReaderQos r;
    DataReaderQos rd;
    r.reader_data_lifecycle.autopurge_nowriter_samples_delay = {10, 0};
    r.reader_data_lifecycle.autopurge_disposed_samples_delay = {5, 0};
    // Negative seconds print as a signed decimal and the nanosecond field as an unsigned one,
    // giving {-1, 4294967295}.
    r.liveliness.lease_duration = {-1, 4294967295u};
    EXPECT_EQ(linesOf(&TestHelper::datareader_qos_compare, r, rd),
              "liveliness.lease_duration not equal: {-1, 4294967295} vs {2147483647, 4294967295}\n"
              "reader_data_lifecycle.autopurge_nowriter_samples_delay not equal: {10, 0} vs "
              "{2147483647, 4294967295}\n"
              "reader_data_lifecycle.autopurge_disposed_samples_delay not equal: {5, 0} vs "
              "{2147483647, 4294967295}\n");

    PublisherQos p;
    PublisherQos pd;
    // This prints as \x01 against a default of 0. The zero octet is appended with byte(0) because
    // a \x00 inside the literal would end the C string.
    p.presentation.access_scope = TOPIC_PRESENTATION_QOS;
    p.entity_factory.autoenable_created_entities = false;
    EXPECT_EQ(linesOf(&TestHelper::publisher_qos_compare, p, pd),
              std::string("presentation.access_scope not equal: \x01 vs ") + byte(0) +
                  "\nentity_factory.autoenable_created_entities not equal: 0 vs 1\n");
}

TEST(QosCompare, NonRowMembersAreNotCompared) {
    DataWriterQos w;
    w.properties.value.push_back({"name", "value"});
    // Only empty output is checked here; the boolean result is not inspected.
    EXPECT_EQ(linesOf(&TestHelper::datawriter_qos_compare, w, DataWriterQos()), "");
    DataReaderQos r;
    r.properties.value.push_back({"name", "value"});
    EXPECT_EQ(linesOf(&TestHelper::datareader_qos_compare, r, DataReaderQos()), "");
    DomainParticipantQos p;
    p.transport_mode = TRANSPORT_UDPV4;
    EXPECT_EQ(linesOf(&TestHelper::dp_qos_compare, p, DomainParticipantQos()), "");
}

// A reset must bring a fully changed value back to the defaults, keep the
// storage of its sequences, and leave a default value as it is.
template <typename Q>
void checkReset(void (*reset)(Q&), bool (*compare)(const Q&, const Q&), Q changed) {
    bool result = false;
    // The reset runs on the copy taken by value.
    reset(changed);
    EXPECT_EQ(linesOf(compare, changed, Q(), result), "");
    EXPECT_TRUE(result);
    // Resetting a value that is already at its defaults must also leave it equal to a fresh
    // default.
    Q fresh;
    reset(fresh);
    EXPECT_EQ(linesOf(compare, fresh, Q(), result), "");
    EXPECT_TRUE(result);
}

TEST(QosReset, RestoresEveryComparedRow) {
    checkReset(&topic_qos_reset, &TestHelper::topic_qos_compare, changedTopic());
    checkReset(&datawriter_qos_reset, &TestHelper::datawriter_qos_compare, changedWriter());
    checkReset(&publisher_qos_reset, &TestHelper::publisher_qos_compare, changedGroup<PublisherQos>());
    checkReset(&subscriber_qos_reset, &TestHelper::subscriber_qos_compare, changedGroup<SubscriberQos>());
}

TEST(QosReset, SequencesAreEmptiedInPlace) {
    TopicQos t;
    t.history.depth = 1111;
    t.reliability.kind = RELIABLE_RELIABILITY_QOS;
    t.topic_data.value = {1, 2, 3, 4};
    // The pointer and capacity are recorded before the reset; equal values afterwards show the
    // vector was cleared, not replaced or shrunk.
    const auto* topicData = t.topic_data.value.data();
    const auto topicCapacity = t.topic_data.value.capacity();
    topic_qos_reset(t);
    EXPECT_TRUE(t.topic_data.value.empty());
    EXPECT_EQ(t.topic_data.value.capacity(), topicCapacity);
    EXPECT_EQ(t.topic_data.value.data(), topicData);

    DataWriterQos w;
    // assign(100, 7) gives 100 octets, each of value 7.
    w.user_data.value.assign(100, 7);
    const auto writerCapacity = w.user_data.value.capacity();
    datawriter_qos_reset(w);
    EXPECT_TRUE(w.user_data.value.empty());
    EXPECT_EQ(w.user_data.value.capacity(), writerCapacity);

    PublisherQos p;
    p.partition.name = {"first partition name, long enough to own heap storage", "second"};
    p.group_data.value = {1, 2, 3};
    // Only the outer list's capacity is compared after the reset, not that of the strings it held.
    const auto names = p.partition.name.capacity();
    const auto group = p.group_data.value.capacity();
    publisher_qos_reset(p);
    EXPECT_TRUE(p.partition.name.empty());
    EXPECT_TRUE(p.group_data.value.empty());
    EXPECT_EQ(p.partition.name.capacity(), names);
    EXPECT_EQ(p.group_data.value.capacity(), group);

    SubscriberQos s;
    s.partition.name = {"a", "b", "c"};
    const auto subNames = s.partition.name.capacity();
    subscriber_qos_reset(s);
    EXPECT_TRUE(s.partition.name.empty());
    EXPECT_EQ(s.partition.name.capacity(), subNames);
}

TEST(QosReset, WriterMembersOutsideTheRowsAreKept) {
    // The fully changed writer has reliability.kind 12. After the reset it must equal
    // RELIABLE_RELIABILITY_QOS, while the two properties survive unchanged.
    DataWriterQos w = changedWriter();
    w.properties.value = {{"a", "1"}, {"b", "2"}};
    datawriter_qos_reset(w);
    ASSERT_EQ(w.properties.value.size(), 2u);
    EXPECT_EQ(w.properties.value[0].name, "a");
    EXPECT_EQ(w.properties.value[1].value, "2");
    EXPECT_EQ(w.reliability.kind, RELIABLE_RELIABILITY_QOS);
    TopicQos t = changedTopic();
    topic_qos_reset(t);
    // The topic resets to BEST_EFFORT, not RELIABLE, so each reset restores its own type's
    // default.
    EXPECT_EQ(t.reliability.kind, BEST_EFFORT_RELIABILITY_QOS);
}

// A reader that answers get_matched_publications from a script, one entry per
// poll, and records what each poll was handed. Nothing else is ever called.
class PolledReader : public DataReader {
public:
    // One scripted reply: the return code and how many handles to hand back.
    struct Answer {
        ReturnCode_t rc;
        std::size_t matches;
    };
    explicit PolledReader(std::vector<Answer> script) : script_(std::move(script)) {}

    // Records when the poll started and whether the list came in empty, then fills it with the
    // scripted number of default handles. Entry i of the script answers poll i+1; after the script
    // runs out, its last entry answers every further poll.
    ReturnCode_t get_matched_publications(InstanceHandleSeq& handles) override {
        pollStarts.push_back(std::chrono::steady_clock::now());
        // Stays true only while every poll has received an empty list; a single non-empty list
        // clears it for good.
        emptyOnEntry = emptyOnEntry && handles.empty();
        const Answer a = pollStarts.size() <= script_.size() ? script_[pollStarts.size() - 1] : script_.back();
        // Handles are filled even when rc is an error, so a poller that trusted the list without
        // checking rc would count a match.
        handles.assign(a.matches, InstanceHandle_t());
        return a.rc;
    }

    // Start time of each poll, in call order; its size is the number of polls.
    std::vector<std::chrono::steady_clock::time_point> pollStarts;
    bool emptyOnEntry = true;

    // clang-format off
    ReturnCode_t enable() override { return unexpected(); }
    // The comma operator records the failure first, then yields a dummy value of the needed return
    // type.
    bool is_enabled() override { return unexpected(), false; }
    // There is no StatusCondition to return a reference to, so this override aborts instead of
    // recording a failure.
    StatusCondition& get_statuscondition() override { std::abort(); }
    StatusMask get_status_changes() override { return unexpected(), 0; }
    InstanceHandle_t get_instance_handle() override { return unexpected(), HANDLE_NIL; }
    ReturnCode_t read(SequenceBase&, SampleInfoSeq&, int32_t, SampleStateMask, ViewStateMask, InstanceStateMask) override { return unexpected(); }
    ReturnCode_t take(SequenceBase&, SampleInfoSeq&, int32_t, SampleStateMask, ViewStateMask, InstanceStateMask) override { return unexpected(); }
    ReturnCode_t read_w_condition(SequenceBase&, SampleInfoSeq&, int32_t, ReadCondition*) override { return unexpected(); }
    ReturnCode_t take_w_condition(SequenceBase&, SampleInfoSeq&, int32_t, ReadCondition*) override { return unexpected(); }
    ReturnCode_t read_instance(SequenceBase&, SampleInfoSeq&, int32_t, const InstanceHandle_t&, SampleStateMask, ViewStateMask, InstanceStateMask) override { return unexpected(); }
    ReturnCode_t take_instance(SequenceBase&, SampleInfoSeq&, int32_t, const InstanceHandle_t&, SampleStateMask, ViewStateMask, InstanceStateMask) override { return unexpected(); }
    ReturnCode_t read_next_sample(void*, SampleInfo&) override { return unexpected(); }
    ReturnCode_t take_next_sample(void*, SampleInfo&) override { return unexpected(); }
    InstanceHandle_t lookup_instance(const void*) override { return unexpected(), HANDLE_NIL; }
    ReturnCode_t get_key_value(void*, const InstanceHandle_t&) override { return unexpected(); }
    ReadCondition* create_readcondition(SampleStateMask, ViewStateMask, InstanceStateMask) override { return unexpected(), nullptr; }
    QueryCondition* create_querycondition(SampleStateMask, ViewStateMask, InstanceStateMask, const std::string&, const StringSeq&) override { return unexpected(), nullptr; }
    ReturnCode_t delete_readcondition(ReadCondition*) override { return unexpected(); }
    ReturnCode_t delete_contained_entities() override { return unexpected(); }
    ReturnCode_t get_liveliness_changed_status(LivelinessChangedStatus&) override { return unexpected(); }
    ReturnCode_t get_requested_deadline_missed_status(RequestedDeadlineMissedStatus&) override { return unexpected(); }
    ReturnCode_t get_requested_incompatible_qos_status(RequestedIncompatibleQosStatus&) override { return unexpected(); }
    ReturnCode_t get_sample_lost_status(SampleLostStatus&) override { return unexpected(); }
    ReturnCode_t get_sample_rejected_status(SampleRejectedStatus&) override { return unexpected(); }
    ReturnCode_t get_subscription_matched_status(SubscriptionMatchedStatus&) override { return unexpected(); }
    ReturnCode_t get_matched_publication_data(PublicationBuiltinTopicData&, const InstanceHandle_t&) override { return unexpected(); }
    ReturnCode_t wait_for_historical_data(const Duration_t&) override { return unexpected(); }
    TopicDescription* get_topicdescription() override { return unexpected(), nullptr; }
    Subscriber* get_subscriber() override { return unexpected(), nullptr; }
    ReturnCode_t get_qos(DataReaderQos&) override { return unexpected(); }
    ReturnCode_t set_qos(const DataReaderQos&) override { return unexpected(); }
    ReturnCode_t set_qos_with_profile(const char*, const char*, const char*) override { return unexpected(); }
    ReturnCode_t set_listener(DataReaderListener*, StatusMask) override { return unexpected(); }
    DataReaderListener* get_listener() override { return unexpected(), nullptr; }
    // clang-format on

private:
    // Records a non-fatal failure and returns an error code, so any unexpected call shows up in
    // the results while the test keeps running.
    ReturnCode_t unexpected() {
        ADD_FAILURE() << "only get_matched_publications may be called";
        return RETCODE_ERROR;
    }
    std::vector<Answer> script_;
};

// Milliseconds from a to b, truncated toward zero.
long long msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Polls until the first successful poll that finds a match, one second apart,
// each on a fresh empty list; after ten fruitless polls (and the pause after
// the tenth) the answer is false.
TEST(WaitMatch, PollsUntilAMatchIsReported) {
    using A = PolledReader::Answer;
    {
        SCOPED_TRACE("matched at once");
        // A one-entry script repeats forever, but a match on the first poll must end the wait at
        // once.
        PolledReader reader({A{RETCODE_OK, 1}});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(TestHelper::waitmatch(&reader, 1));
        // Not after a first pause of a second.
        EXPECT_LT(msBetween(start, std::chrono::steady_clock::now()), 1000);
        EXPECT_EQ(reader.pollStarts.size(), 1u);
    }
    {
        SCOPED_TRACE("an error with handles, then nothing, then a match");
        // The first answer carries 2 handles with an error code and must not count as a match; the
        // third poll is the first successful one with handles.
        PolledReader reader({A{RETCODE_ERROR, 2}, A{RETCODE_OK, 0}, A{RETCODE_OK, 3}});
        EXPECT_TRUE(TestHelper::waitmatch(&reader, 1));
        ASSERT_EQ(reader.pollStarts.size(), 3u);
        EXPECT_TRUE(reader.emptyOnEntry);
        for (std::size_t i = 1; i < reader.pollStarts.size(); ++i) {
            const auto gap = msBetween(reader.pollStarts[i - 1], reader.pollStarts[i]);
            EXPECT_GE(gap, 1000);
            // The 3000 ms upper bound allows for scheduling delay but still catches a wait much
            // longer than the one-second pause.
            EXPECT_LT(gap, 3000) << "polls far more than a second apart";
        }
    }
    {
        SCOPED_TRACE("never matched");
        // After the first poll, the last entry (an error with one handle) repeats, so nine of the
        // ten polls hand back a handle that must be ignored.
        PolledReader reader({A{RETCODE_OK, 0}, A{RETCODE_ERROR, 1}});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(TestHelper::waitmatch(&reader, 1));
        const auto elapsed = msBetween(start, std::chrono::steady_clock::now());
        EXPECT_EQ(reader.pollStarts.size(), 10u);
        EXPECT_TRUE(reader.emptyOnEntry);
        // Ten polls with a one-second pause after each give at least 10 × 1000 = 10000 ms.
        EXPECT_GE(elapsed, 10000);
        EXPECT_LT(elapsed, 30000) << "polls far more than a second apart";
    }
}

}  // namespace
