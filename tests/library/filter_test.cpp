// The filter language: parsing, parameter binding and evaluation on encoded
// samples of the "KeyedType" layout (lVal int32, sVal int16, sbVal string).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "filter/type_description.h"
#include "quorvela/cdr.h"
#include "wire_test_util.h"

using QUORVELA::detail::ContentFilter;
using QUORVELA::detail::Filter;
using QUORVELA::detail::FilterValue;
using QUORVELA::detail::find_type_description;
using QUORVELA::detail::like_match;
using QUORVELA::detail::parse_literal;
using QUORVELA::detail::TypeDescription;

namespace {

// Mirrors the three members of the KeyedType layout that encode() lays out; the tests build these
// and compare them through the filter.
struct Sample {
  int32_t lVal;
  int16_t sVal;
  std::string sbVal;
};

// Plain CDR from position 0, as the type support writes it: int32 at 0,
// int16 at 4, two bytes of padding, uint32 length with the NUL, bytes, NUL.
std::vector<uint8_t> encode(const Sample& s, bool little_endian) {
  std::vector<uint8_t> out;
  // Appends v as n bytes after zero-padding the buffer to a multiple of n, so alignment is counted
  // from position 0 as plain CDR does; for example, after the 6 bytes of lVal and sVal, a 4-byte
  // put first adds 2 zero bytes.
  auto put = [&](uint64_t v, size_t n) {
    while (out.size() % n != 0) out.push_back(0);
    for (size_t i = 0; i < n; ++i) {
      // Little endian writes the least significant byte first: v = 0x0102 with n = 2 gives bytes
      // 02 01, and big endian gives 01 02.
      size_t shift = little_endian ? i : n - 1 - i;
      out.push_back(static_cast<uint8_t>(v >> (8 * shift)));
    }
  };
  // The signed members go through their unsigned type of the same width, so negatives keep their
  // two's-complement bytes, e.g. sVal -2 becomes FE FF in little endian.
  put(static_cast<uint32_t>(s.lVal), 4);
  put(static_cast<uint16_t>(s.sVal), 2);
  // The length counts the terminating NUL: "hello" is written as length 6, then five bytes, then
  // 0, for 18 bytes in all with the 12 before it.
  put(static_cast<uint32_t>(s.sbVal.size() + 1), 4);
  out.insert(out.end(), s.sbVal.begin(), s.sbVal.end());
  out.push_back(0);
  return out;
}

// Looks the KeyedType layout up by name on every call; the EXPECT records a failure if the lookup
// comes back empty, and the pointer is dereferenced either way.
const TypeDescription& keyed() {
  const TypeDescription* t = find_type_description("KeyedType");
  EXPECT_NE(t, nullptr);
  return *t;
}

// Every compile in this file is against the KeyedType layout; error, when given, receives the
// refusal message.
std::unique_ptr<Filter> compile(const std::string& expr, std::string* error = nullptr) {
  return Filter::compile(expr, keyed(), error);
}

// One expression, the parameter strings bound to %0, %1 and so on, and the samples that must pass
// or be rejected under them.
struct FilterCase {
  std::string expr;
  std::vector<std::string> params;
  std::vector<Sample> pass;
  std::vector<Sample> reject;
};

// Used only in failure messages, so a failing case shows which sample went wrong.
std::string describe(const Sample& s) {
  return "{" + std::to_string(s.lVal) + ", " + std::to_string(s.sVal) + ", \"" + s.sbVal + "\"}";
}

}  // namespace

TEST(TypeDescriptionTest, KnownTypesAndRefusal) {
  // Both layouts share member names and positions; they differ only in whether the first member is
  // a key, checked below.
  for (const char* name : {"KeyedType", "FlatRecord"}) {
    const TypeDescription* t = find_type_description(name);
    ASSERT_NE(t, nullptr) << name;
    ASSERT_EQ(t->members.size(), 3u);
    EXPECT_EQ(t->member_index("lVal"), 0);
    EXPECT_EQ(t->member_index("sVal"), 1);
    EXPECT_EQ(t->member_index("sbVal"), 2);
    // Member lookup is exact and case-sensitive: "lval" is not "lVal" and gives -1.
    EXPECT_EQ(t->member_index("lval"), -1);
  }
  // The key flag is the one difference between the two descriptions: KeyedType marks lVal as a
  // key, FlatRecord does not.
  EXPECT_TRUE(find_type_description("KeyedType")->members[0].is_key);
  EXPECT_FALSE(find_type_description("FlatRecord")->members[0].is_key);
  // A type registered under another name has no layout, whatever its support.
  EXPECT_EQ(find_type_description("test_type_name"), nullptr);
  // Neither an empty name nor a differently cased one finds a layout.
  EXPECT_EQ(find_type_description(""), nullptr);
  EXPECT_EQ(find_type_description("keyedtype"), nullptr);
}

// Every expression is evaluated on samples that must pass and samples that
// must not, encoded in both byte orders.
TEST(FilterEvaluationTest, ExpressionTable) {
  // Cases with an empty pass list only check that nothing gets through; those with an empty reject
  // list only check that something does.
  const std::vector<FilterCase> cases = {
      {"lVal > 10", {}, {{11, 0, ""}, {15, 0, ""}}, {{5, 0, ""}, {10, 0, ""}, {-11, 0, ""}}},
      {"lVal > %0 AND lVal < %1", {"5", "50"}, {{6, 0, ""}, {49, 0, ""}}, {{5, 0, ""}, {50, 0, ""}}},
      {"lVal > %0 AND lVal < %1",
       {"10", "40"},
       {{15, 0, ""}, {25, 0, ""}, {35, 0, ""}},
       {{5, 0, ""}, {45, 0, ""}}},
      {"lVal > %0 AND lVal < %1",
       {"40", "75"},
       {{50, 0, ""}, {60, 0, ""}, {70, 0, ""}},
       {{35, 0, ""}, {80, 0, ""}, {90, 0, ""}}},
      // sVal is a number: LIKE on it is false, so only the range decides.
      {"lVal BETWEEN %0 AND %1 OR sVal LIKE '%test%'",
       {"10", "30"},
       {{10, 0, "test"}, {20, 0, ""}, {30, 0, ""}},
       {{9, 0, "test"}, {31, 0, "test"}}},
      // sVal against a string parameter never matches; against a number it does.
      {"lVal > %0 AND lVal < %1 AND sVal = %2", {"10", "100", "'test'"}, {}, {{50, 0, "test"}, {50, 5, ""}}},
      {"lVal > %0 AND lVal < %1 AND sVal = %2", {"20", "200", "5"}, {{50, 5, ""}}, {{50, 4, ""}, {10, 5, ""}}},
      {"lVal > 10 AND sbVal LIKE '%test%'",
       {},
       {{15, 0, "test2"}, {20, 0, "notest"}, {25, 0, "mytest"}},
       {{5, 0, "test1"}, {30, 0, "abc"}}},
      {"lVal < 5 OR lVal > 95", {}, {{2, 0, "x"}, {99, 0, "z"}, {100, 0, "w"}}, {{50, 0, "y"}, {5, 0, ""}, {95, 0, ""}}},
      {"lVal BETWEEN 20 AND 80",
       {},
       {{20, 0, ""}, {25, 0, "b"}, {50, 0, "c"}, {80, 0, "d"}},
       {{10, 0, "a"}, {90, 0, "e"}, {19, 0, ""}, {81, 0, ""}}},
      {"sbVal LIKE 'prefix_%'",
       {},
       {{1, 0, "prefix_abc"}, {2, 0, "prefix_xyz"}, {4, 0, "prefix_"}},
       {{3, 0, "noprefix"}, {5, 0, "pre_fix"}, {6, 0, "prefix"}}},
      // AND binds tighter than OR; parentheses override.
      {"lVal = 1 OR lVal = 2 AND sVal = 3", {}, {{1, 0, ""}, {2, 3, ""}}, {{2, 0, ""}, {3, 3, ""}}},
      {"(lVal = 1 OR lVal = 2) AND sVal = 3", {}, {{1, 3, ""}, {2, 3, ""}}, {{1, 0, ""}, {3, 3, ""}}},
      {"sVal = 3 AND lVal = 1 OR lVal = 2", {}, {{1, 3, ""}, {2, 0, ""}}, {{1, 0, ""}}},
      // The AND of BETWEEN belongs to it; a further AND is a conjunction.
      {"lVal BETWEEN 1 AND 5 AND sVal = 2", {}, {{1, 2, ""}, {5, 2, ""}}, {{3, 1, ""}, {6, 2, ""}}},
      {"sVal = 2 AND lVal BETWEEN 1 AND 5 OR lVal = 9", {}, {{3, 2, ""}, {9, 0, ""}}, {{3, 1, ""}}},
      {"lVal NOT BETWEEN 1 AND 5", {}, {{0, 0, ""}, {6, 0, ""}}, {{1, 0, ""}, {3, 0, ""}, {5, 0, ""}}},
      {"lVal BETWEEN %1 AND %0", {"9", "3"}, {{3, 0, ""}, {9, 0, ""}}, {{2, 0, ""}, {10, 0, ""}}},
      {"NOT lVal = 3", {}, {{2, 0, ""}}, {{3, 0, ""}}},
      {"NOT (lVal > 1 AND lVal < 5)", {}, {{1, 0, ""}, {5, 0, ""}}, {{2, 0, ""}}},
      {"NOT NOT lVal = 3", {}, {{3, 0, ""}}, {{2, 0, ""}}},
      {"NOT lVal = 1 AND sVal = 1", {}, {{2, 1, ""}}, {{1, 1, ""}, {2, 0, ""}}},
      {"sbVal NOT LIKE '%x%'", {}, {{0, 0, "abc"}, {0, 0, ""}}, {{0, 0, "x"}, {0, 0, "axb"}}},
      // Operators.
      {"lVal = 7", {}, {{7, 0, ""}}, {{6, 0, ""}}},
      {"lVal <> 7", {}, {{6, 0, ""}}, {{7, 0, ""}}},
      {"lVal != 7", {}, {{8, 0, ""}}, {{7, 0, ""}}},
      {"lVal <= 7", {}, {{7, 0, ""}, {-1, 0, ""}}, {{8, 0, ""}}},
      {"lVal >= 7", {}, {{7, 0, ""}, {8, 0, ""}}, {{6, 0, ""}}},
      {"lVal < 7", {}, {{6, 0, ""}}, {{7, 0, ""}}},
      {"lVal>=7 AND(sVal<>1)", {}, {{7, 0, ""}}, {{7, 1, ""}}},
      // Keywords in any case; literal or parameter on the left; member against member.
      {"lVal between 1 and 5 or sbVal like 'a%'", {}, {{3, 0, ""}, {9, 0, "ab"}}, {{9, 0, "ba"}}},
      {"lVal BeTwEeN 1 AnD 5 Or NoT sVal = 0", {}, {{3, 0, ""}, {9, 1, ""}}, {{9, 0, ""}}},
      {"10 < lVal", {}, {{11, 0, ""}}, {{10, 0, ""}}},
      {"%0 >= lVal", {"4"}, {{4, 0, ""}, {3, 0, ""}}, {{5, 0, ""}}},
      {"lVal = sVal", {}, {{3, 3, ""}, {-2, -2, ""}}, {{3, 4, ""}}},
      // Numeric literals: negative, float (also against integer members), hex.
      {"lVal > -5", {}, {{-4, 0, ""}, {0, 0, ""}}, {{-5, 0, ""}, {-6, 0, ""}}},
      {"lVal > 2.5", {}, {{3, 0, ""}}, {{2, 0, ""}}},
      {"lVal = 3.0", {}, {{3, 0, ""}}, {{4, 0, ""}}},
      {"lVal < 1e2", {}, {{99, 0, ""}}, {{100, 0, ""}}},
      {"lVal >= -.5", {}, {{0, 0, ""}}, {{-1, 0, ""}}},
      {"lVal = 0x10", {}, {{16, 0, ""}}, {{10, 0, ""}}},
      {"lVal = -2147483648", {}, {{INT32_MIN, 0, ""}}, {{INT32_MAX, 0, ""}}},
      {"sVal = -32768 OR sVal = 32767", {}, {{0, -32768, ""}, {0, 32767, ""}}, {{0, 0, ""}}},
      {"lVal = %0", {"2.0"}, {{2, 0, ""}}, {{3, 0, ""}}},
      {"lVal = %0", {" -7 "}, {{-7, 0, ""}}, {{7, 0, ""}}},
      // Strings: byte-wise comparison, quotes doubled inside a literal.
      {"sbVal = 'abc'", {}, {{0, 0, "abc"}}, {{0, 0, "abcd"}, {0, 0, "ABC"}, {0, 0, ""}}},
      {"sbVal > 'abc'", {}, {{0, 0, "abd"}, {0, 0, "abca"}}, {{0, 0, "abc"}, {0, 0, "ab"}}},
      {"sbVal BETWEEN 'b' AND 'd'", {}, {{0, 0, "b"}, {0, 0, "cz"}, {0, 0, "d"}}, {{0, 0, "a"}, {0, 0, "da"}}},
      {"sbVal = 'it''s'", {}, {{0, 0, "it's"}}, {{0, 0, "its"}}},
      {"sbVal = ''", {}, {{0, 0, ""}}, {{0, 0, " "}}},
      {"sbVal = %0", {"'test'"}, {{0, 0, "test"}}, {{0, 0, "'test'"}, {0, 0, "tes"}}},
      {"sbVal LIKE %0", {"'pre%'"}, {{0, 0, "pre"}, {0, 0, "prefix"}}, {{0, 0, "xpre"}}},
      {"sbVal = 'AND OR %0'", {}, {{0, 0, "AND OR %0"}}, {{0, 0, ""}}},
      // '%' inside quotes is a pattern character, not a placeholder.
      {"sbVal LIKE '%1%'", {}, {{0, 0, "a1b"}, {0, 0, "1"}}, {{0, 0, "ab"}}},
      // Mismatched kinds: the predicate is false, NOT of it true.
      {"sVal LIKE '%test%'", {}, {}, {{0, 0, "test"}}},
      {"sbVal = 5", {}, {}, {{0, 0, "5"}}},
      {"sbVal <> 5", {}, {}, {{0, 0, "5"}, {0, 0, "x"}}},
      {"sbVal BETWEEN 1 AND 5", {}, {}, {{0, 0, "3"}}},
      {"sbVal NOT BETWEEN 1 AND 5", {}, {}, {{0, 0, "3"}}},
      {"sVal NOT LIKE 'x'", {}, {}, {{0, 0, "x"}}},
      {"lVal BETWEEN 1 AND 'z'", {}, {}, {{2, 0, ""}}},
      {"sbVal LIKE 5", {}, {}, {{0, 0, "5"}}},
      {"NOT sbVal = 5", {}, {{0, 0, "5"}}, {}},
      {"lVal = sbVal", {}, {}, {{1, 0, "1"}}},
      {"sbVal = 5 OR lVal = 1", {}, {{1, 0, ""}}, {{2, 0, ""}}},
  };
  // Each case compiles, binds its parameters and then evaluates every sample in both byte orders;
  // a compile or bind failure stops the whole test with the error text.
  for (const FilterCase& c : cases) {
    std::string error;
    auto f = compile(c.expr, &error);
    ASSERT_NE(f, nullptr) << c.expr << ": " << error;
    std::vector<FilterValue> values;
    // Binding turns the parameter strings into typed values once; evaluate takes those values
    // rather than the strings.
    ASSERT_TRUE(f->bind_parameters(c.params, values, &error)) << c.expr << ": " << error;
    // The same sample encoded in either order must give the same answer, so the le flag passed to
    // evaluate has to match the encoding.
    for (bool le : {true, false}) {
      for (const Sample& s : c.pass) {
        auto bytes = encode(s, le);
        EXPECT_TRUE(f->evaluate(bytes.data(), bytes.size(), le, values))
            << c.expr << " should pass " << describe(s) << (le ? " (LE)" : " (BE)");
      }
      for (const Sample& s : c.reject) {
        auto bytes = encode(s, le);
        EXPECT_FALSE(f->evaluate(bytes.data(), bytes.size(), le, values))
            << c.expr << " should reject " << describe(s) << (le ? " (LE)" : " (BE)");
      }
    }
  }
}

// like_match alone: '%' matches any run of characters including none, '_' exactly one character,
// and comparison is case-sensitive.
TEST(FilterEvaluationTest, LikePatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  // The "a\nb" case shows '_' also matches a newline; "a%c" against the text "a%c" shows a '%' in
  // the text is an ordinary character.
  const Case cases[] = {
      {"", "", true},          {"", "%", true},          {"", "%%", true},        {"", "_", false},
      {"a", "", false},        {"a", "_", true},         {"ab", "_", false},      {"ab", "__", true},
      {"abc", "a%c", true},    {"ac", "a%c", true},      {"ac", "a_c", false},    {"abc", "a_c", true},
      {"abbc", "a_c", false},  {"abcbc", "%bc", true},   {"abcb", "%bc", false},  {"x", "x%", true},
      {"ABC", "abc", false},   {"test", "%test%", true}, {"tes", "%test%", false}, {"a%c", "a%c", true},
      {"mississippi", "m%iss%ppi", true},                {"mississippi", "m%iss%ppx", false},
      {"prefix_", "prefix_%", true},                     {"pre_fix", "prefix_%", false},
      {"aaa", "%a%a%a%", true},                          {"aa", "%a%a%a%", false},
      {"abc", "%_", true},                               {"abc", "___%", true},
      {"abc", "____%", false},                           {"a\nb", "a_b", true},
  };
  // Each case is reported with its text and pattern so a failing row is identifiable.
  for (const Case& c : cases) {
    EXPECT_EQ(like_match(c.text, c.pattern), c.match) << "'" << c.text << "' LIKE '" << c.pattern << "'";
  }
}

TEST(FilterCompileTest, SyntaxErrorsAndUnknownMembersAreRefused) {
  // 300 levels of parentheses exceed the nesting the compiler accepts, while the 100 levels
  // checked below stay within it.
  const std::string deep_open(300, '(');
  const std::string deep_close(300, ')');
  // Each entry must be refused and must leave a non-empty message; they cover empty input,
  // dangling operators, bad literals, bad placeholders, unknown tokens and members whose case
  // differs.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "lVal",
      "lVal >",
      "> 5",
      "lVal > > 1",
      "lVal == 1",
      "lVal = 'abc",
      "(lVal > 1",
      "lVal > 1)",
      "()",
      "lVal BETWEEN 1",
      "lVal BETWEEN 1 OR 2",
      "lVal BETWEEN AND 2",
      "lVal NOT = 1",
      "lVal NOT > 1",
      "lVal LIKE",
      "AND lVal > 1",
      "lVal > 1 AND",
      "lVal > 1 OR OR lVal < 2",
      "lVal > 1 lVal < 2",
      "NOT",
      "lVal > %",
      "lVal > %100",
      "lVal > %a",
      "lVal > 5abc",
      "lVal > 1.2.3",
      "lVal > 1e",
      "lVal > 0x",
      "lVal > 99999999999999999999",
      "lVal > 1e999",
      "lVal # 1",
      "lVal > \"abc\"",
      "lVal > 1;",
      "lVal > 1 AND sVal",
      "lVal > - 1",
      deep_open + "lVal > 1" + deep_close,
      // Unknown members; member names are exact.
      "foo > 1",
      "lval > 1",
      "LVAL > 1",
      "sbval LIKE 'x'",
      "lVal > 1 AND nosuch = 2",
      "lVal > nosuch",
      "lVal BETWEEN 1 AND nosuch",
  };
  // A refused expression must both return null and say why, so error is checked as well as the
  // result.
  for (const std::string& expr : bad) {
    std::string error;
    EXPECT_EQ(compile(expr, &error), nullptr) << "accepted: " << expr;
    EXPECT_FALSE(error.empty()) << expr;
  }
  // Nesting within the limit is fine.
  const std::string open(100, '('), close(100, ')');
  // 100 levels of parentheses compile, so the limit lies between 100 and 300.
  EXPECT_NE(compile(open + "lVal > 1" + close), nullptr);
}

// The count needed is the highest placeholder index plus one, not the number of placeholders: "%2"
// alone needs 3, "%9 OR %0" needs 10, and "%07" reads as index 7 and needs 8.
TEST(FilterCompileTest, ParameterCountAndBinding) {
  struct Case {
    const char* expr;
    size_t needed;
  };
  const Case cases[] = {
      {"lVal > 10", 0},
      {"sbVal LIKE '%0%'", 0},
      {"lVal > %0", 1},
      {"lVal > %0 AND lVal < %1 AND sVal = %2", 3},
      {"lVal = %2", 3},
      {"lVal = %9 OR lVal = %0", 10},
      {"lVal = %99", 100},
      {"lVal = %07", 8},
  };
  // For every case, exactly the needed number of "1"s binds and fills that many values; one extra
  // parameter is also accepted.
  for (const Case& c : cases) {
    auto f = compile(c.expr);
    ASSERT_NE(f, nullptr) << c.expr;
    EXPECT_EQ(f->parameter_count_needed(), c.needed) << c.expr;
    std::vector<FilterValue> values;
    std::vector<std::string> params(c.needed, "1");
    EXPECT_TRUE(f->bind_parameters(params, values, nullptr)) << c.expr;
    EXPECT_EQ(values.size(), c.needed);
    params.push_back("'extra'");
    EXPECT_TRUE(f->bind_parameters(params, values, nullptr)) << c.expr << " with an extra parameter";
    // With zero needed there is no shorter list to try.
    if (c.needed > 0) {
      params.resize(c.needed - 1);
      // The values vector is seeded with a marker so the test can see that a refused bind does not
      // touch it.
      values.assign(1, FilterValue::make_string("kept"));
      std::string error;
      EXPECT_FALSE(f->bind_parameters(params, values, &error)) << c.expr << " with too few";
      EXPECT_FALSE(error.empty());
      ASSERT_EQ(values.size(), 1u) << "a refused bind leaves the values alone";
      EXPECT_EQ(values[0].text, "kept");
    }
  }
  // Evaluation through string parameters refuses too few rather than reading past them.
  auto f = compile("lVal > %0 AND lVal < %1");
  auto bytes = encode({7, 0, ""}, true);
  // The overload taking strings parses them on each call; with only one string for two
  // placeholders it returns false rather than matching.
  EXPECT_TRUE(f->evaluate(bytes.data(), bytes.size(), true, std::vector<std::string>{"5", "50"}));
  EXPECT_FALSE(f->evaluate(bytes.data(), bytes.size(), true, std::vector<std::string>{"5"}));
}

// parse_literal on parameter text: surrounding spaces are allowed, signs apply to decimal and hex
// integers, a dot or exponent makes a float, and a quoted string drops its quotes and undoubles
// inner quotes.
TEST(FilterCompileTest, ParameterLiterals) {
  struct Good {
    const char* text;
    FilterValue::Kind kind;
    int64_t integer;
    double real;
    const char* str;
  };
  // The INT64 bounds parse as integers, while one past INT64_MAX is in the bad list below, so the
  // integer range is that of int64_t.
  const Good good[] = {
      {"5", FilterValue::Kind::Integer, 5, 0, ""},
      {" 5 ", FilterValue::Kind::Integer, 5, 0, ""},
      {"-3", FilterValue::Kind::Integer, -3, 0, ""},
      {"+3", FilterValue::Kind::Integer, 3, 0, ""},
      {"0x1F", FilterValue::Kind::Integer, 31, 0, ""},
      {"-0x10", FilterValue::Kind::Integer, -16, 0, ""},
      {"9223372036854775807", FilterValue::Kind::Integer, INT64_MAX, 0, ""},
      {"-9223372036854775808", FilterValue::Kind::Integer, INT64_MIN, 0, ""},
      {"2.5", FilterValue::Kind::Float, 0, 2.5, ""},
      {"5.", FilterValue::Kind::Float, 0, 5.0, ""},
      {"-1.5e3", FilterValue::Kind::Float, 0, -1500.0, ""},
      {"'test'", FilterValue::Kind::String, 0, 0, "test"},
      {"''", FilterValue::Kind::String, 0, 0, ""},
      {"'it''s'", FilterValue::Kind::String, 0, 0, "it's"},
      {"'%0 AND'", FilterValue::Kind::String, 0, 0, "%0 AND"},
  };
  // Only the field matching the parsed kind is compared; the others of the row are placeholders.
  for (const Good& g : good) {
    FilterValue v;
    ASSERT_TRUE(parse_literal(g.text, v)) << g.text;
    EXPECT_EQ(v.kind, g.kind) << g.text;
    if (g.kind == FilterValue::Kind::Integer) {
      EXPECT_EQ(v.integer, g.integer) << g.text;
    } else if (g.kind == FilterValue::Kind::Float) {
      EXPECT_DOUBLE_EQ(v.real, g.real) << g.text;
    } else {
      EXPECT_EQ(v.text, g.str) << g.text;
    }
  }
  // Bare words, two literals, placeholders, parentheses, a double sign and a trailing keyword are
  // all refused as parameter text.
  const char* bad[] = {"", " ", "test", "lVal", "5 6", "'a' 'b'", "%0", "5abc", "'unterminated",
                       "--5", "5 AND", "(5)", "'a'b", "9223372036854775808", "0x"};
  for (const char* b : bad) {
    FilterValue v;
    EXPECT_FALSE(parse_literal(b, v)) << "accepted: '" << b << "'";
  }
  // A bind rejects the whole list when one entry is not a literal.
  auto f = compile("lVal > %0 AND lVal < %1");
  std::vector<FilterValue> values;
  // One entry that does not parse makes the whole bind fail.
  EXPECT_FALSE(f->bind_parameters({"5", "fifty"}, values, nullptr));
  // Entries past those the expression needs are still parsed, so a bad extra entry fails the bind
  // too.
  EXPECT_FALSE(f->bind_parameters({"5", "50", "oops"}, values, nullptr)) << "extra parameters are still literals";
}

// Whether KeyedType's type support decodes plain CDR bytes: the line the
// filter must draw too.
bool keyed_type_decodes(std::vector<uint8_t> bytes, bool le) {
  // The bytes are taken by value so the buffer the deserializer reads stays alive for the call; a
  // return of 0 from deserialize_data counts as decoded.
  QUORVELA::SerializedBuffer buf(bytes.data(), static_cast<uint32_t>(bytes.size()));
  QUORVELA::CdrDeserializer des(&buf, le);
  KeyedType out;
  return KeyedTypeTypeSupport::get_instance()->deserialize_data(&out, &des, le ? 1 : 0) == 0;
}

// Malformed samples must fail every expression and its negation alike, so a decode failure yields
// false rather than an answer that NOT would flip.
TEST(FilterDecodeTest, ASampleTheTypeSupportRefusesPassesNoFilter) {
  // Expressions that read the first member, the second, the string, none;
  // each passes the whole sample.
  const std::vector<std::string> exprs = {"lVal = 42", "sVal = 7", "sbVal = 'hello'", "1 = 1",
                                          "lVal > 0 OR sbVal LIKE 'a%'"};
  // Compiles the expression afresh each time and evaluates only the first n bytes, with no
  // parameters.
  const auto passes = [](const std::string& expr, const std::vector<uint8_t>& bytes, size_t n, bool le) {
    return compile(expr)->evaluate(bytes.data(), n, le, std::vector<FilterValue>{});
  };
  // First asserts the type support refuses those n bytes, then that neither e nor NOT (e) passes
  // on them.
  const auto refused_by_both = [&](const std::vector<uint8_t>& bytes, size_t n, bool le, const std::string& what) {
    ASSERT_FALSE(keyed_type_decodes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n), le)) << what;
    for (const std::string& e : exprs) {
      EXPECT_FALSE(passes(e, bytes, n, le)) << e << ", " << what;
      EXPECT_FALSE(passes("NOT (" + e + ")", bytes, n, le)) << e << ", " << what;
    }
  };
  // With this sample the encoding is 18 bytes: lVal, sVal, 2 pad bytes, length 6 at offsets 8 to
  // 11, "hello" and the NUL.
  const Sample s{42, 7, "hello"};
  for (bool le : {true, false}) {
    const std::string order = le ? "little endian" : "big endian";
    auto bytes = encode(s, le);
    ASSERT_TRUE(keyed_type_decodes(bytes, le));
    for (const std::string& e : exprs) EXPECT_TRUE(passes(e, bytes, bytes.size(), le)) << e << ", " << order;
    // Bytes after the sample are left unread, by both.
    auto longer = bytes;
    // Three trailing bytes still decode and still pass, so neither side requires the sample to
    // fill the buffer.
    longer.insert(longer.end(), {0xff, 0xff, 0xff});
    ASSERT_TRUE(keyed_type_decodes(longer, le));
    for (const std::string& e : exprs) EXPECT_TRUE(passes(e, longer, longer.size(), le)) << e << ", " << order;
    // Every truncation, whatever members the expression reads.
    for (size_t n = 0; n < bytes.size(); ++n) refused_by_both(bytes, n, le, std::to_string(n) + " bytes, " + order);
    // A string without its terminating NUL, or longer than the buffer.
    auto no_nul = bytes;
    // The last byte is the string's NUL; making it 'x' leaves a string with no terminator.
    no_nul.back() = 'x';
    refused_by_both(no_nul, no_nul.size(), le, "no NUL, " + order);
    auto too_long = bytes;
    // Byte 8 in little endian and byte 11 in big endian are each the low byte of the length;
    // setting it to 0x7f makes the length 127, far past the 18-byte buffer.
    too_long[le ? 8 : 11] = 0x7f;
    refused_by_both(too_long, too_long.size(), le, "string past the end, " + order);
  }
  // A string length of 0 has no room for the terminator.
  const std::vector<uint8_t> zero_length = {6, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  // Bytes: lVal 6, sVal 2, 2 pad bytes, then a length of 0 with no string bytes after it.
  refused_by_both(zero_length, zero_length.size(), true, "string length 0");
  // Even an expression comparing with the empty string is false, so length 0 is not read as "".
  EXPECT_FALSE(passes("sbVal = ''", zero_length, zero_length.size(), true));
  // No bytes at all.
  EXPECT_FALSE(compile("1 = 1")->evaluate(nullptr, 0, true, std::vector<FilterValue>{}));
}

// ContentFilter::create ties an expression and its parameters to a type by name and refuses
// anything that would fail to compile or bind.
TEST(ContentFilterTest, CreationKeepsTextVerbatimAndRefusesUnfilterableTypes) {
  std::string error;
  // A type name without a description is refused, and the message names the type.
  EXPECT_EQ(ContentFilter::create("test_type_name", "lVal > 1 AND sVal < 20", {}, &error), nullptr);
  EXPECT_NE(error.find("test_type_name"), std::string::npos) << error;
  EXPECT_NE(ContentFilter::create("FlatRecord", "lVal > 1 AND sVal < 20", {}, &error), nullptr) << error;
  // One parameter for placeholders up to %1 is too few, so creation fails just as bind_parameters
  // does.
  EXPECT_EQ(ContentFilter::create("KeyedType", "lVal > %0 AND lVal < %1", {"5"}, &error), nullptr);
  EXPECT_EQ(ContentFilter::create("KeyedType", "lVal >", {}, &error), nullptr);
  EXPECT_EQ(ContentFilter::create("KeyedType", "lVal > %0", {"five"}, &error), nullptr);

  // The extra spaces must survive: expression() returns the text as given, not a normalized form.
  const std::string expr = "lVal  >  %0 AND lVal < %1   AND sVal = %2";
  auto cf = ContentFilter::create("KeyedType", expr, {"10", "100", "'test'"}, &error);
  ASSERT_NE(cf, nullptr) << error;
  EXPECT_EQ(cf->expression(), expr);
  EXPECT_EQ(cf->parameters(), (std::vector<std::string>{"10", "100", "'test'"}));
  // The stored parameter keeps its quotes, six characters, rather than the parsed string.
  EXPECT_EQ(cf->parameters()[2].size(), 6u);
}

// Replacing parameters rebinds the filter, so matches() follows the new range from then on.
TEST(ContentFilterTest, ParameterReplacementAppliesToLaterEvaluations) {
  auto cf = ContentFilter::create("KeyedType", "lVal > %0 AND lVal < %1", {"10", "40"}, nullptr);
  ASSERT_NE(cf, nullptr);
  // Encodes a little-endian sample with only lVal set and runs the content filter on it.
  auto eval = [&](int32_t l) {
    auto b = encode({l, 0, ""}, true);
    return cf->matches(b.data(), b.size(), true);
  };
  EXPECT_TRUE(eval(25));
  EXPECT_FALSE(eval(50));

  // From 10 < lVal < 40 to 40 < lVal < 75: 25 stops matching and 50 starts.
  ASSERT_TRUE(cf->set_parameters({"40", "75"}, nullptr));
  EXPECT_EQ(cf->parameters(), (std::vector<std::string>{"40", "75"}));
  EXPECT_FALSE(eval(25));
  EXPECT_TRUE(eval(50));

  // Refusals keep the old list and the old behaviour.
  const std::vector<std::vector<std::string>> refused = {{}, {"1"}, {"1", "x"}, {"1", "2", "%0"}};
  // Each refused list, whether empty, too short, non-literal, or with a bad extra entry, leaves
  // both the stored text and the bound values as they were.
  for (const auto& p : refused) {
    std::string error;
    // set_parameters must both refuse and explain, so error is checked as well.
    EXPECT_FALSE(cf->set_parameters(p, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(cf->parameters(), (std::vector<std::string>{"40", "75"}));
    // 50 still matches, so the bound values did not change either.
    EXPECT_TRUE(eval(50));
  }
  // A longer list is taken whole.
  ASSERT_TRUE(cf->set_parameters({"0", "5", "'spare'"}, nullptr));
  // An extra entry is kept in the stored list even though no placeholder uses it.
  EXPECT_EQ(cf->parameters(), (std::vector<std::string>{"0", "5", "'spare'"}));
  // Bounds 0 and 5 now apply, so 3 matches.
  EXPECT_TRUE(eval(3));
}

// The fuzz target's checks (no crash, NOT (e) the opposite of e on decodable
// samples, deterministic results) over a fixed set of random token
// sequences, so that every build runs a bounded share of them.
#include "filter/filter_fuzz.cc"

namespace {

// Random expressions from the grammar, some of them then broken by a token
// mutation.
class ExpressionGenerator {
 public:
  // The seed fixes the whole stream, so every run generates the same expressions.
  explicit ExpressionGenerator(uint32_t seed) : rng_(seed) {}

  // Builds a grammatical token list, then with probability 1 in 3 applies one or two random
  // mutations, each an erase, an insert or a replacement at a random position.
  std::string next() {
    std::vector<std::string> toks;
    condition(toks, 0);
    // pick(3) == 0 has a one in three chance; 1 + pick(2) is then 1 or 2 mutations.
    const int mutations = pick(3) == 0 ? 1 + pick(2) : 0;
    // An erase can empty a single-token list, so the loop stops rather than picking from nothing.
    for (int m = 0; m < mutations && !toks.empty(); ++m) {
      size_t at = pick(toks.size());
      switch (pick(3)) {
        // The cast makes the index the signed type of iterator arithmetic.
        case 0: toks.erase(toks.begin() + static_cast<long>(at)); break;
        case 1: toks.insert(toks.begin() + static_cast<long>(at), any_token()); break;
        default: toks[at] = any_token(); break;
      }
    }
    // Tokens are joined with a space except one time in five, so the tokenizer also meets text
    // such as "lVal>5" or ")AND".
    std::string out;
    for (size_t k = 0; k < toks.size(); ++k) {
      if (k > 0 && pick(5) != 0) out += ' ';
      out += toks[k];
    }
    return out;
  }

  std::string parameter() { return one_of(params_); }
  // n must be nonzero; the modulo of the engine's output gives 0 to n-1.
  size_t pick(size_t n) { return rng_() % n; }

 private:
  void condition(std::vector<std::string>& t, int depth) {
    // Beyond depth 4 only a predicate is emitted, which bounds the recursion; otherwise pick(8)
    // chooses AND, OR, NOT or parentheses one time in eight each and a predicate in the other
    // half.
    switch (depth > 4 ? 0 : pick(8)) {
      // The keyword's spelling varies between upper and mixed case, since keywords are accepted in
      // any case.
      case 1: condition(t, depth + 1); t.push_back(pick(2) ? "AND" : "and"); condition(t, depth + 1); break;
      case 2: condition(t, depth + 1); t.push_back(pick(2) ? "OR" : "Or"); condition(t, depth + 1); break;
      case 3: t.push_back("NOT"); condition(t, depth + 1); break;
      case 4: t.push_back("("); condition(t, depth + 1); t.push_back(")"); break;
      default: predicate(t); break;
    }
  }
  // An operand followed by BETWEEN one time in four, LIKE one time in four and a relational
  // operator otherwise; both of the first two may be negated.
  void predicate(std::vector<std::string>& t) {
    t.push_back(operand());
    switch (pick(4)) {
      case 0:
        if (pick(2)) t.push_back("NOT");
        t.push_back("BETWEEN");
        t.push_back(operand());
        t.push_back("AND");
        t.push_back(operand());
        break;
      case 1:
        if (pick(2)) t.push_back("NOT");
        t.push_back("LIKE");
        // Three times in four the LIKE right side is a quoted pattern; otherwise any operand,
        // which may be a member, number or placeholder.
        t.push_back(pick(4) ? one_of(patterns_) : operand());
        break;
      default:
        t.push_back(one_of(relops_));
        t.push_back(operand());
        break;
    }
  }
  // A member, a literal or a placeholder %0 to %3, one third each.
  std::string operand() {
    switch (pick(3)) {
      case 0: return one_of(members_);
      case 1: return one_of(literals_);
      // Indices reach %3 while at most four parameters are appended, so some inputs have too few
      // parameters to bind.
      default: return "%" + std::to_string(pick(4));
    }
  }
  // Half the time a token from a list of malformed or out-of-place pieces, otherwise an ordinary
  // operand.
  std::string any_token() {
    static const std::vector<std::string> junk = {"(", ")", "AND", "OR", "NOT", "BETWEEN", "LIKE", "=",
                                                  "%", "%100", "'open", ";", "5abc", "nosuch", "==", "-"};
    return pick(2) ? one_of(junk) : operand();
  }
  // The returned reference points into a member vector and stays valid as long as the generator
  // does.
  const std::string& one_of(const std::vector<std::string>& v) { return v[pick(v.size())]; }

  std::mt19937 rng_;
  std::vector<std::string> members_ = {"lVal", "sVal", "sbVal"};
  std::vector<std::string> literals_ = {"5", "-3", "2.5", "1e3", "0x1F", "-0", "15", "'test'", "''",
                                        "'it''s'", "'prefix_abc'", "100"};
  // Patterns include the empty one, lone '_' and '%', and a doubled quote inside.
  std::vector<std::string> patterns_ = {"'%test%'", "'prefix_%'", "'%'", "'_'", "'%_%'", "''", "'%''%'"};
  std::vector<std::string> relops_ = {"=", "<>", "!=", "<", "<=", ">", ">="};
  // A mix of parameter texts that parse and ones that do not ("bad", the empty one), so binding
  // failures also occur.
  std::vector<std::string> params_ = {"5", "'x'", "bad", "", "-1.5", "'%'", "0x10", " 7 ", "'test'"};
};

}  // namespace

// Replays 20000 generated inputs through the fuzz entry point, then checks that enough of them
// compiled and enough were refused.
TEST(FilterFuzzReplayTest, GeneratedAndBrokenExpressions) {
  ExpressionGenerator gen(20261210);
  int compiled = 0, refused = 0;
  const int kInputs = 20000;
  for (int i = 0; i < kInputs; ++i) {
    std::string input = gen.next();
    const std::string expr = input;
    // Three inputs in four get a NUL after the expression and then zero to four parameters,
    // separated by newlines; the rest are the expression alone.
    if (gen.pick(4) != 0) {
      input.push_back('\0');
      const size_t np = gen.pick(5);
      for (size_t k = 0; k < np; ++k) {
        if (k > 0) input += '\n';
        input += gen.parameter();
      }
    }
    // Any crash or check failure inside the fuzz entry point shows up here.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    // Only the expression part is compiled for the tally, without parameters.
    if (Filter::compile(expr, keyed(), nullptr)) {
      ++compiled;
    } else {
      ++refused;
    }
  }
  // Both the evaluator and the error paths get their share.
  EXPECT_GT(compiled, kInputs / 4);
  // Thresholds: more than 5000 of 20000 compiled and more than 2000 refused.
  EXPECT_GT(refused, kInputs / 10);
}

// ------------------------------------------------- content-filtered topics

namespace {

using namespace QUORVELA;
using wiretest::Child;
using wiretest::eventually;
using wiretest::keyed;
using wiretest::Stack;

// The process id keeps topic names apart when several test processes run at once.
std::string unique_name(const std::string& base) { return base + "_" + std::to_string(getpid()); }

// Reliable delivery and keep-all history, so no filtered sample is lost or overwritten before the
// test reads it.
DataReaderQos reliable_reader() {
  DataReaderQos q = DATAREADER_QOS_DEFAULT;
  q.reliability.kind = RELIABLE_RELIABILITY_QOS;
  q.history.kind = KEEP_ALL_HISTORY_QOS;
  return q;
}

// lVal of every valid sample the reader holds, sorted; read leaves them stored.
std::vector<int32_t> held(DataReader* r, bool take = false) {
  // take_all returns pairs whose first element is collected; with take set the samples are
  // removed, otherwise they stay for the next call.
  std::vector<int32_t> out;
  for (auto& p : wiretest::take_all<KeyedType>(r, nullptr, take)) out.push_back(p.first);
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until the reader holds exactly `want` (sorted), then a little longer
// to see that nothing else arrives.
::testing::AssertionResult holds_exactly(DataReader* r, std::vector<int32_t> want) {
  // Sorted so the comparison does not depend on arrival order.
  std::sort(want.begin(), want.end());
  std::vector<int32_t> got;
  // The wait's result is ignored: on timeout the comparison below reports what was actually held.
  eventually([&] { got = held(r); return got.size() >= want.size(); }, wiretest::kWaitMs);
  // The pause gives late extra samples a chance to arrive, so holds_exactly checks that nothing
  // else came, not just that the wanted ones did.
  wiretest::sleep_ms(300);
  got = held(r);
  if (got == want) return ::testing::AssertionSuccess();
  std::string g, w;
  for (int32_t v : got) g += std::to_string(v) + " ";
  for (int32_t v : want) w += std::to_string(v) + " ";
  return ::testing::AssertionFailure() << "reader holds [ " << g << "], expected [ " << w << "]";
}

// The writing side of the two-process test, run in a child process: writes
// the batches the parent asks for.
int cft_writer_child() {
  // Each failure stage returns its own exit code, 2 to 6, so the parent's status says where the
  // child stopped.
  Stack st;
  // The topic name comes from the QV_WIRE_TOPIC variable set by the parent, so both processes use
  // the same topic.
  if (!st.make(wiretest::env_or("QV_WIRE_TOPIC", ""), true)) return 2;
  DataWriter* w = st.publisher->create_datawriter(st.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  if (!w) return 3;
  // Waiting for the parent's reader to match before saying ready keeps the first batch from being
  // written to nobody.
  if (!eventually([&] { return wiretest::matched_subs(w) >= 1; }, wiretest::kWaitMs)) return 4;
  wiretest::tell_parent("ready");
  for (;;) {
    // Each line from the parent is "write" with numbers, or "done"; anything else ends the child
    // with code 5.
    std::string line = wiretest::parent_line(2 * wiretest::kWaitMs);
    if (line == "done") break;
    // rfind at position 0 is a prefix test for "write ".
    if (line.rfind("write ", 0) != 0) return 5;
    // The numbers start after the six characters of "write ".
    std::istringstream in(line.substr(6));
    int32_t v;
    while (in >> v) {
      KeyedType k = keyed(v, 0, "");
      if (w->write(&k, HANDLE_NIL) != RETCODE_OK) return 6;
    }
    // "written" is sent only after the whole batch, and the parent waits for it before checking
    // the reader.
    wiretest::tell_parent("written");
  }
  st.destroy();
  return 0;
}

// Runs during static initialization, before the tests, and hands the role name "cft_writer" to
// run_child_if_requested with cft_writer_child as its entry.
const bool child_dispatch = [] {
  wiretest::run_child_if_requested({{"cft_writer", cft_writer_child}});
  return true;
}();

class ContentFilteredTopicTest : public ::testing::Test {
 protected:
  // The stack is destroyed before the factory is finalized, so its entities go first.
  void TearDown() override {
    st.destroy();
    DomainParticipantFactory::finalize();
  }
  // Each test calls st.make itself with its own topic name.
  Stack st;
};

}  // namespace

TEST_F(ContentFilteredTopicTest, CreationRulesThroughTheParticipant) {
  ASSERT_TRUE(st.make(unique_name("cft_rules"), true));
  DomainParticipant* p = st.participant;
  // A type registered under a name without a member description cannot be filtered.
  ASSERT_EQ(p->registe_type("test_type_name", FlatRecordTypeSupport::get_instance()), RETCODE_OK);
  Topic* untyped = p->create_topic(unique_name("cft_untyped"), "test_type_name", TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(untyped, nullptr);
  EXPECT_EQ(p->create_contentfilteredtopic("cft_topic_name", untyped, "lVal > 1 AND sVal < 20", {}), nullptr);
  // A refused creation leaves no topic description under that name.
  EXPECT_EQ(p->lookup_topicdescription("cft_topic_name"), nullptr);
  // The same support under its own name has a description, so a filtered topic on it is accepted.
  ASSERT_EQ(p->registe_type("FlatRecord", FlatRecordTypeSupport::get_instance()), RETCODE_OK);
  Topic* flat = p->create_topic(unique_name("cft_flat"), "FlatRecord", TOPIC_QOS_DEFAULT, nullptr, 0);
  ContentFilteredTopic* on_flat = p->create_contentfilteredtopic("cft_flat", flat, "lVal > 1 AND sVal < 20", {});
  EXPECT_NE(on_flat, nullptr) << "the keyless type has a description under its own name";

  // Each pair fails for a different reason: syntax, unknown member, too few parameters,
  // non-literal parameter.
  const std::pair<const char*, StringSeq> refused[] = {
      {"lVal >", {}}, {"nosuch > 1", {}}, {"lVal > %0 AND lVal < %1", {"5"}}, {"lVal > %0", {"five"}}};
  // The same name is reused for every attempt, and lookup confirms none registered it.
  for (const auto& [expr, params] : refused) {
    EXPECT_EQ(p->create_contentfilteredtopic("cft_refused", st.topic, expr, params), nullptr) << expr;
    EXPECT_EQ(p->lookup_topicdescription("cft_refused"), nullptr) << expr;
  }

  const std::string expr = "lVal > %0 AND lVal < %1 AND sVal = %2";
  ContentFilteredTopic* cft = p->create_contentfilteredtopic("param_cft", st.topic, expr, {"10", "100", "'test'"});
  ASSERT_NE(cft, nullptr);
  EXPECT_EQ(cft->get_filter_expression(), expr);
  EXPECT_EQ(cft->get_related_topic(), st.topic);
  StringSeq params;
  EXPECT_EQ(cft->get_expression_parameters(params), RETCODE_OK);
  EXPECT_EQ(params, (StringSeq{"10", "100", "'test'"}));
  // A full, valid list replaces the parameters.
  EXPECT_EQ(cft->set_expression_parameters({"20", "200", "'new_test'"}), RETCODE_OK);
  // Empty and non-literal lists are refused, and the check after confirms the previous list is
  // kept.
  EXPECT_EQ(cft->set_expression_parameters({}), RETCODE_BAD_PARAMETER);
  EXPECT_EQ(cft->set_expression_parameters({"1", "2", "three"}), RETCODE_BAD_PARAMETER);
  EXPECT_EQ(cft->get_expression_parameters(params), RETCODE_OK);
  EXPECT_EQ(params, (StringSeq{"20", "200", "'new_test'"})) << "refusals keep the old parameters";
  EXPECT_EQ(cft->set_expression_parameters({"5", "50", "'valid'"}), RETCODE_OK);
}

// The four filters of the complex-expression scenario, each with its own
// writer and reader on one topic, in one participant: each reader holds
// exactly the samples that pass its filter.
TEST_F(ContentFilteredTopicTest, ReadersHoldExactlyThePassingSamples) {
  // Four phases on one topic: each adds a filtered topic, a writer and a reader, writes its
  // samples and checks that this reader holds only those passing its filter.
  ASSERT_TRUE(st.make(unique_name("cft_complex"), true));
  struct Phase {
    const char* name;
    const char* expr;
    std::vector<std::pair<int32_t, std::string>> samples;
    std::vector<int32_t> pass;
  };
  const Phase phases[] = {
      {"cft_and", "lVal > 10 AND sbVal LIKE '%test%'",
       {{5, "test1"}, {15, "test2"}, {20, "notest"}, {25, "mytest"}, {30, "abc"}}, {15, 20, 25}},
      {"cft_or", "lVal < 5 OR lVal > 95", {{2, "x"}, {50, "y"}, {99, "z"}, {100, "w"}}, {2, 99, 100}},
      {"cft_between", "lVal BETWEEN 20 AND 80", {{10, "a"}, {25, "b"}, {50, "c"}, {80, "d"}, {90, "e"}},
       {25, 50, 80}},
      {"cft_like", "sbVal LIKE 'prefix_%'",
       {{1, "prefix_abc"}, {2, "prefix_xyz"}, {3, "noprefix"}, {4, "prefix_"}, {5, "pre_fix"}}, {1, 2, 4}},
  };
  std::vector<DataReader*> earlier;
  for (const Phase& ph : phases) {
    SCOPED_TRACE(ph.expr);
    ContentFilteredTopic* cft = st.participant->create_contentfilteredtopic(ph.name, st.topic, ph.expr, {});
    ASSERT_NE(cft, nullptr);
    DataWriter* w = st.publisher->create_datawriter(st.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
    DataReader* r = st.subscriber->create_datareader(cft, reliable_reader(), nullptr, 0);
    ASSERT_TRUE(w && r);
    // The new writer matches the new reader and every reader from earlier phases, so it waits for
    // 1 plus their number before writing.
    ASSERT_TRUE(eventually([&] { return wiretest::matched_subs(w) >= 1 + earlier.size(); }, wiretest::kWaitMs));
    for (const auto& [l, sb] : ph.samples) {
      KeyedType k = keyed(l, 0, sb);
      EXPECT_EQ(w->write(&k, HANDLE_NIL), RETCODE_OK);
    }
    // For the AND phase, 5 fails lVal > 10 and 30 has no "test", leaving 15, 20 and 25.
    EXPECT_TRUE(holds_exactly(r, ph.pass));
    // Taking empties the reader; it then joins the list of earlier readers.
    held(r, true);
    earlier.push_back(r);
  }
}

// New parameters apply to later arrivals only: what is stored stays, what
// was rejected stays rejected.
TEST_F(ContentFilteredTopicTest, NewParametersApplyToLaterArrivals) {
  // One filtered reader whose range changes midway, then an unfiltered reader on the same topic.
  ASSERT_TRUE(st.make(unique_name("cft_dynamic"), true));
  ContentFilteredTopic* cft =
      st.participant->create_contentfilteredtopic("cft_dynamic", st.topic, "lVal > %0 AND lVal < %1", {"10", "40"});
  ASSERT_NE(cft, nullptr);
  DataWriter* w = st.publisher->create_datawriter(st.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = st.subscriber->create_datareader(cft, reliable_reader(), nullptr, 0);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(eventually([&] { return wiretest::matched_subs(w) == 1; }, wiretest::kWaitMs));
  auto write = [&](std::initializer_list<int32_t> vs) {
    for (int32_t v : vs) {
      KeyedType k = keyed(v);
      EXPECT_EQ(w->write(&k, HANDLE_NIL), RETCODE_OK);
    }
  };
  // Under 10 < lVal < 40 only 15, 25 and 35 pass.
  write({5, 15, 25, 35, 45});
  EXPECT_TRUE(holds_exactly(r, {15, 25, 35}));
  ASSERT_EQ(cft->set_expression_parameters({"40", "75"}), RETCODE_OK);
  // After the change to 40 < lVal < 75, 15, 25 and 35 would all fail, yet they stay held.
  EXPECT_TRUE(holds_exactly(r, {15, 25, 35})) << "stored samples are not evaluated again";
  write({50, 60, 70, 80, 90});
  // Of the second batch, 50, 60 and 70 pass the new range.
  EXPECT_TRUE(holds_exactly(r, {15, 25, 35, 50, 60, 70}));
  EXPECT_EQ(cft->set_expression_parameters({}), RETCODE_BAD_PARAMETER);
  // Under 40 < lVal < 75, 45 passes and 20 does not, showing the range is still the one set before
  // the refused call.
  write({20, 45});
  EXPECT_TRUE(holds_exactly(r, {15, 25, 35, 45, 50, 60, 70})) << "the refused set changed nothing";
  // A writer on the filtered topic's related topic never filters: an
  // unfiltered reader sees everything.
  DataReader* all = st.subscriber->create_datareader(st.topic, reliable_reader(), nullptr, 0);
  ASSERT_NE(all, nullptr);
  // The writer now matches both readers.
  ASSERT_TRUE(eventually([&] { return wiretest::matched_subs(w) == 2; }, wiretest::kWaitMs));
  write({1, 99});
  // The unfiltered reader holds 1 and 99, both outside the filtered range.
  EXPECT_TRUE(holds_exactly(all, {1, 99}));
}

// A sample the filter rejects leaves no trace in the reader: no instance, no
// state change when its writer later disposes it, no use of the instance limit.
TEST_F(ContentFilteredTopicTest, RejectedSamplesLeaveNoInstance) {
  // Filter lVal > 10 with an instance limit of one on the reader.
  ASSERT_TRUE(st.make(unique_name("cft_no_instance"), true));
  ContentFilteredTopic* cft = st.participant->create_contentfilteredtopic("cft_big", st.topic, "lVal > 10", {});
  ASSERT_NE(cft, nullptr);
  DataReaderQos rq = reliable_reader();
  // With a limit of one instance, a rejected sample that created an instance would leave no room
  // for the one that passes.
  rq.resource_limits.max_instances = 1;
  DataWriter* w = st.publisher->create_datawriter(st.topic, DATAWRITER_QOS_DEFAULT, nullptr, 0);
  DataReader* r = st.subscriber->create_datareader(cft, rq, nullptr, 0);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(eventually([&] { return wiretest::matched_subs(w) == 1; }, wiretest::kWaitMs));
  KeyedType small = keyed(5), big = keyed(15);
  ASSERT_EQ(w->write(&small, HANDLE_NIL), RETCODE_OK);
  // The disposal of the rejected instance must not reach the reader either.
  ASSERT_EQ(w->dispose(&small, HANDLE_NIL), RETCODE_OK);
  ASSERT_EQ(w->write(&big, HANDLE_NIL), RETCODE_OK);
  EXPECT_TRUE(holds_exactly(r, {15})) << "the instance limit of 1 is left to the sample that passed";
  // The reader has no handle for the rejected key.
  EXPECT_EQ(r->lookup_instance(&small), HANDLE_NIL);
  std::vector<SampleInfo> infos;
  // Takes everything: exactly one valid sample, for 15, with no entry for the disposed rejected
  // instance.
  wiretest::take_all<KeyedType>(r, &infos);
  ASSERT_EQ(infos.size(), 1u) << "no state change of the rejected instance";
  EXPECT_TRUE(infos[0].valid_data);
  SampleRejectedStatus rejected;
  EXPECT_EQ(r->get_sample_rejected_status(rejected), RETCODE_OK);
  // A filtered-out sample does not count as a rejected sample.
  EXPECT_EQ(rejected.total_count, 0);
  // The disposal of an instance the reader does hold still reaches it.
  ASSERT_EQ(w->dispose(&big, HANDLE_NIL), RETCODE_OK);
  infos.clear();
  // Takes until the disposal arrives; it comes as an entry without valid data.
  ASSERT_TRUE(eventually([&] {
    wiretest::take_all<KeyedType>(r, &infos);
    return !infos.empty();
  }, wiretest::kWaitMs));
  EXPECT_EQ(infos[0].instance_state, NOT_ALIVE_DISPOSED_INSTANCE_STATE);
  EXPECT_FALSE(infos[0].valid_data);
}

// The writer runs in another process; the filter runs where the samples
// arrive, and a parameter change between two batches applies to the second.
TEST_F(ContentFilteredTopicTest, FilteringAcrossProcessesWithAParameterChange) {
  // The reader, its filter and the parameter change are all in this process; the writer runs in a
  // child.
  const std::string topic = unique_name("cft_two_process");
  ASSERT_TRUE(st.make(topic, true));
  ContentFilteredTopic* cft =
      st.participant->create_contentfilteredtopic("cft_remote", st.topic, "lVal > %0 AND lVal < %1", {"10", "40"});
  ASSERT_NE(cft, nullptr);
  DataReader* r = st.subscriber->create_datareader(cft, reliable_reader(), nullptr, 0);
  ASSERT_NE(r, nullptr);

  // The child gets the topic name through QV_WIRE_TOPIC and runs the cft_writer role.
  Child child("cft_writer", {{"QV_WIRE_TOPIC", topic}});
  ASSERT_TRUE(child.ok());
  std::string rest;
  // "ready" means the child's writer has matched this reader, so the first batch is not written
  // before the reader exists.
  ASSERT_TRUE(child.expect("ready", rest, wiretest::kWaitMs));
  child.send("write 5 15 25 35 45");
  ASSERT_TRUE(child.expect("written", rest, wiretest::kWaitMs));
  // Under 10 < lVal < 40, 15, 25 and 35 pass.
  EXPECT_TRUE(holds_exactly(r, {15, 25, 35}));
  // Taking them empties the reader, so the next check sees only the second batch.
  EXPECT_EQ(held(r, true), (std::vector<int32_t>{15, 25, 35}));

  // The new range is set before the second batch is asked for, so it applies to all of that batch.
  ASSERT_EQ(cft->set_expression_parameters({"40", "75"}), RETCODE_OK);
  child.send("write 50 60 70 80 90");
  ASSERT_TRUE(child.expect("written", rest, wiretest::kWaitMs));
  // Under 40 < lVal < 75, 50, 60 and 70 pass.
  EXPECT_TRUE(holds_exactly(r, {50, 60, 70}));
  child.send("done");
  int status = -1;
  // The child exits after "done"; status receives its wait status.
  ASSERT_TRUE(child.wait_exit(wiretest::kWaitMs, &status));
  // Only a normal exit with code 0 counts; codes 2 to 6 name the stage the child failed at.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}
