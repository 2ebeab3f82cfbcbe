// Reading side of the content-filter tests: a reader on a content-filtered
// topic that must receive exactly the samples its filter passes, each once.
// The positive side writes lVal 5, 15, 25, 35, 45 (with sbVal "test1" to
// "test5" in the basic test, "" in the dynamic one), and in the dynamic test,
// once the parameters have changed, 50, 60, 70, 80, 90. The filters and their
// parameters are chosen so that each realistic fault delivers a different set.
//
// Basic: "lVal BETWEEN %0 AND %1 OR sbVal LIKE %2" with {"15", "25", "'%e_t5'"}
// passes 15 and 25 (the two bounds) and 45 ("test5"):
//   - bounds taken as exclusive lose 15 or 25; a bound ignored adds 5 or 35;
//   - OR evaluated as AND passes nothing;
//   - a LIKE that takes '%' or '_' literally, or matches without them, loses
//     45; a LIKE that matches anything adds 5 and 35.
//
// Dynamic: "lVal > %0 AND lVal < %1 OR lVal = %2" with {"15", "45", "90"}
// passes 25 and 35; then {"50", "90", "45"} passes 60, 70 and 80:
//   - a filter that is ignored, or '>' / '<' that include their bound, let
//     5, 15 or 45 through in the first round;
//   - a change that is ignored passes 90 in the second round, not 60 to 80;
//   - a change that keeps one old parameter shows too: the old %0 adds 50,
//     the old %1 passes nothing, the old %2 adds 90;
//   - a change that re-filters the history delivers 45, which the new "= %2"
//     passes and the old parameters did not.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KeyedType.h"
#include "counterpart.h"
#include "peer/peer_link.h"
#include "quorvela/quorvela.h"

using namespace QUORVELA;

namespace {

constexpr int kCollectMs = 5000;

// A reliable reader on a content-filtered topic over `topic_name`.
struct FilteringReader {
    FilteringReader(cp::Entities& e, const std::string& topic_name, const std::string& expression,
                    const StringSeq& parameters) {
        Topic* topic = e.topic(topic_name, "KeyedType");
        if (topic == nullptr) return;
        cft = e.participant()->create_contentfilteredtopic(topic_name + "_peer_cft", topic, expression, parameters);
        if (cft == nullptr) {
            ADD_FAILURE() << "create_contentfilteredtopic(\"" << expression << "\") returned null";
            return;
        }
        Subscriber* subscriber = e.subscriber();
        if (subscriber == nullptr) return;
        reader = subscriber->create_datareader(cft, cp::reliable_reader(), nullptr, 0);
        if (reader == nullptr) ADD_FAILURE() << "create_datareader on the content-filtered topic returned null";
    }
    ContentFilteredTopic* cft = nullptr;
    DataReader* reader = nullptr;
};

// The positive writer, matched by the filtering reader: exactly one,
// announcing the defaults on the related topic; "reader_ready" once it is
// (the positive side writes after it).
InstanceHandle_t positive_writer(cp::Matches& matches, DataReader* reader, const std::string& topic) {
    cp::Verdict v("match");
    const auto writers = cp::expect_matched(v, matches, reader, {cp::announced_writer(topic, "KeyedType")}, {},
                                            "the filtering reader");
    cp::report_before_writes("reader_ready", v);
    return writers.empty() ? HANDLE_NIL : writers[0].handle;
}

// After the last key: the positive writer's match ends with its deletion.
void finish(cp::Matches& matches, cp::Entities& e) {
    cp::Verdict gone("after the positive side's deletion");
    cp::await_close();
    matches.gone(gone);
    e.release();
}

// Exactly the expected samples (lVal -> sbVal), each once, nothing else:
// each the first of its instance (lVal is the key), from the positive
// writer, stamped with its current time; each instance's handle is its key's.
cp::Samples<KeyedType> expect_exactly(cp::Verdict& v, DataReader* reader, const InstanceHandle_t& writer,
                                      const std::map<int32_t, std::string>& expected, int timeout_ms = kCollectMs) {
    const cp::Samples<KeyedType> got =
        cp::collect<KeyedType>(v, reader, cp::sample_count<KeyedType>(expected.size()), timeout_ms);
    std::vector<cp::Want> want;
    for (const auto& [lVal, text] : expected) want.push_back(cp::Want::data(lVal).from(writer).text(text));
    cp::expect_samples(v, got, want, v.name());
    cp::expect_instances(v, reader, got, v.name());
    cp::log_line(v.name() + ": " + cp::describe(cp::lvals(got)));
    return got;
}


}  // namespace

PEER_TEST(ContentFilteredTPTestNegative, ENABLED_ContentFilteredTopicBasicFilterNegative,
          "ContentFilteredTopicBasicFilter") {
    cp::Entities e;
    const std::string topic = "filter_test_topic_name";
    FilteringReader f(e, topic, "lVal BETWEEN %0 AND %1 OR sbVal LIKE %2", StringSeq{"15", "25", "'%e_t5'"});
    EXPECT_TRUE(cp::ready());
    ASSERT_NE(f.reader, nullptr);
    cp::Matches matches(f.reader);
    const InstanceHandle_t writer = positive_writer(matches, f.reader, topic);

    cp::Verdict v("basic filter");
    expect_exactly(v, f.reader, writer, {{15, "test2"}, {25, "test3"}, {45, "test5"}});
    cp::report("filter_check_done", v);

    finish(matches, e);
}

PEER_TEST(ContentFilteredTPTestNegative, ENABLED_ContentFilteredTopicDynamicParameterNegative,
          "ContentFilteredTopicDynamicParameter") {
    cp::Entities e;
    const std::string topic = "dynamic_filter_topic_name";
    FilteringReader f(e, topic, "lVal > %0 AND lVal < %1 OR lVal = %2", StringSeq{"15", "45", "90"});
    EXPECT_TRUE(cp::ready());
    ASSERT_NE(f.reader, nullptr);
    cp::Matches matches(f.reader);
    const InstanceHandle_t writer = positive_writer(matches, f.reader, topic);

    // Round 1 under {"15", "45", "90"}.
    cp::Verdict v1("first round");
    expect_exactly(v1, f.reader, writer, {{25, ""}, {35, ""}});
    cp::report("first_round_done", v1);

    // The change applies to later samples only. A writer may filter for
    // this reader by the filter it announced and learn of the change as late
    // as of a match: the key after which round 2 is written goes out through
    // the named wait, counted from the change.
    cp::Verdict change("parameter change");
    if (f.cft != nullptr) {
        const StringSeq new_params = {"50", "90", "45"};
        change.equal(f.cft->set_expression_parameters(new_params), RETCODE_OK) << "set_expression_parameters";
        cp::note_announced_change();
        StringSeq read_back;
        change.equal(f.cft->get_expression_parameters(read_back), RETCODE_OK) << "get_expression_parameters";
        change.equal(read_back, new_params) << "the parameters read back";
        // Nothing comes of the change itself: a wait that ends without data.
        const cp::Samples<KeyedType> after_change =
            cp::collect<KeyedType>(change, f.reader, cp::sample_count<KeyedType>(1), cp::kGraceMs, 0);
        change.check(after_change.empty()) << "the parameter change delivered samples that had already been "
                                              "filtered: "
                                           << cp::describe(cp::lvals(after_change));
    } else {
        change.fail() << "no content-filtered topic: the parameters cannot be changed";
    }
    cp::report_before_writes("param_changed", change);

    // Round 2 under {"50", "90", "45"}: 50 and 90 lie outside, and so does
    // every round-1 sample, 45 in particular, since it was written before the
    // change.
    // The positive side writes round 2 once it has both keys; for each key
    // held back it first waits out its bounded wait, so the collection
    // covers those waits and round 2 is still judged on what it delivers.
    const int held_back = (v1.ok() ? 0 : 1) + (change.ok() ? 0 : 1);
    cp::Verdict v2("second round");
    expect_exactly(v2, f.reader, writer, {{60, ""}, {70, ""}, {80, ""}}, kCollectMs + held_back * peer::kWaitMs);
    cp::report("second_round_done", v2);

    finish(matches, e);
}
