/*
 * Compiles an SQL-like content filter expression against a described type and tests CDR-encoded
 * samples with it. Lexer turns the text into tokens closed by an End token, and Parser builds a
 * FilterNode tree by recursive descent while noting the highest member and parameter indices used.
 * Filter keeps that tree with those counts. Evaluation decodes a sample's members in declaration
 * order through CdrCursor into FilterValues, then walks the tree; a predicate on values that do
 * not compare is false. ContentFilter pairs a compiled Filter with its bound parameters, which
 * set_parameters swaps as a whole under a mutex.
 */
#include "filter/filter.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "faults/fault.h"
#include "quorvela/cdr.h"

namespace QUORVELA::detail {

// Each factory sets the kind and the one field that kind reads.
FilterValue FilterValue::make_integer(int64_t v) {
  FilterValue r;
  r.kind = Kind::Integer;
  r.integer = v;
  return r;
}

FilterValue FilterValue::make_float(double v) {
  FilterValue r;
  r.kind = Kind::Float;
  r.real = v;
  return r;
}

FilterValue FilterValue::make_string(std::string v) {
  FilterValue r;
  r.kind = Kind::String;
  r.text = std::move(v);
  return r;
}

namespace {

// ---------------------------------------------------------------- tokens

enum class Tok {
  End,
  Ident,
  Integer,
  Float,
  String,
  Param,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  LParen,
  RParen,
  And,
  Or,
  Not,
  Between,
  Like,
};

// pos is the byte offset where the token starts, which set_error reports in messages.
struct Token {
  Tok kind = Tok::End;
  size_t pos = 0;
  std::string text;      // identifier name or string contents
  FilterValue value;     // Integer, Float and String literals
  int param = 0;         // Param index
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// b must be upper case; only ASCII letters of a are upper-cased, so "and" and "And" both equal
// "AND".
bool iequals(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

// Does nothing when error is null, which parse_literal relies on to discard messages.
void set_error(std::string* error, size_t pos, const std::string& what) {
  if (error) *error = "at position " + std::to_string(pos) + ": " + what;
}

// Scans left to right with i_ as the byte offset; each token method leaves i_ just past what it
// consumed. It keeps a reference to the text, so the string must outlive the Lexer.
class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  // Whitespace is skipped before each token, and a successful run always ends with one End token
  // whose pos is the text length; the parser relies on that End. On the first bad character it
  // returns false without appending End.
  bool run(std::vector<Token>& out, std::string* error) {
    for (;;) {
      while (i_ < s_.size() && is_space(s_[i_])) ++i_;
      Token t;
      t.pos = i_;
      if (i_ >= s_.size()) {
        t.kind = Tok::End;
        out.push_back(std::move(t));
        return true;
      }
      if (!next(t, error)) return false;
      out.push_back(std::move(t));
    }
  }

 private:
  // Past the end it reads '\0', which no branch accepts, so lookahead needs no separate bounds
  // check.
  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  bool next(Token& t, std::string* error) {
    const char c = s_[i_];
    // Keywords match case-insensitively, so a member named like a keyword can never appear as an
    // Ident.
    if (is_ident_start(c)) {
      size_t b = i_;
      while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
      t.text = s_.substr(b, i_ - b);
      if (iequals(t.text, "AND")) t.kind = Tok::And;
      else if (iequals(t.text, "OR")) t.kind = Tok::Or;
      else if (iequals(t.text, "NOT")) t.kind = Tok::Not;
      else if (iequals(t.text, "BETWEEN")) t.kind = Tok::Between;
      else if (iequals(t.text, "LIKE")) t.kind = Tok::Like;
      else t.kind = Tok::Ident;
      return true;
    }
    // A sign starts a number only when a digit, or '.' then a digit, follows: "-5" and "-.5" are
    // numbers, while "a - b" fails on '-'. A lone '.' reaches number and fails there as malformed.
    if (is_digit(c) || c == '.' ||
        ((c == '-' || c == '+') && (is_digit(at(i_ + 1)) || (at(i_ + 1) == '.' && is_digit(at(i_ + 2)))))) {
      return number(t, error);
    }
    switch (c) {
      case '\'':
        return string_literal(t, error);
      case '%':
        return parameter(t, error);
      case '(':
        t.kind = Tok::LParen;
        ++i_;
        return true;
      case ')':
        t.kind = Tok::RParen;
        ++i_;
        return true;
      case '=':
        t.kind = Tok::Eq;
        ++i_;
        return true;
      // Both "<>" and "!=" give Ne.
      case '<':
        ++i_;
        if (at(i_) == '>') {
          t.kind = Tok::Ne;
          ++i_;
        } else if (at(i_) == '=') {
          t.kind = Tok::Le;
          ++i_;
        } else {
          t.kind = Tok::Lt;
        }
        return true;
      case '>':
        ++i_;
        if (at(i_) == '=') {
          t.kind = Tok::Ge;
          ++i_;
        } else {
          t.kind = Tok::Gt;
        }
        return true;
      case '!':
        if (at(i_ + 1) == '=') {
          t.kind = Tok::Ne;
          i_ += 2;
          return true;
        }
        break;
      default:
        break;
    }
    set_error(error, i_, std::string("unexpected character '") + c + "'");
    return false;
  }

  // Reads an optional sign, then either a hex integer ("0x" plus at least one hex digit) or a
  // decimal with optional fraction and exponent; a fraction or exponent makes it a Float. "-0x10"
  // gives Integer -16, "1." gives Float 1, "2e3" gives Float 2000.
  bool number(Token& t, std::string* error) {
    const size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-' || s_[i_] == '+') {
      negative = s_[i_] == '-';
      ++i_;
    }
    if (s_[i_] == '0' && (at(i_ + 1) == 'x' || at(i_ + 1) == 'X') && is_hex(at(i_ + 2))) {
      i_ += 2;
      size_t b = i_;
      while (i_ < s_.size() && is_hex(s_[i_])) ++i_;
      uint64_t mag = 0;
      auto r = std::from_chars(s_.data() + b, s_.data() + i_, mag, 16);
      if (r.ec != std::errc() || !end_of_number(start, error)) {
        if (r.ec != std::errc()) set_error(error, start, "integer literal out of range");
        return false;
      }
      // The negative limit is one larger than the positive, so "-0x8000000000000000" is accepted
      // and "0x8000000000000000" is not.
      const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (mag > limit) {
        set_error(error, start, "integer literal out of range");
        return false;
      }
      // Negating in unsigned arithmetic and converting gives the two's-complement value without
      // signed overflow; a magnitude of 2^63 becomes INT64_MIN.
      int64_t v = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      t.kind = Tok::Integer;
      t.value = FilterValue::make_integer(v);
      return true;
    }
    const size_t digits_begin = i_;
    bool is_float = false;
    size_t mantissa_digits = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      ++i_;
      ++mantissa_digits;
    }
    if (at(i_) == '.') {
      is_float = true;
      ++i_;
      while (i_ < s_.size() && is_digit(s_[i_])) {
        ++i_;
        ++mantissa_digits;
      }
    }
    // Catches "." and "-." with no digit on either side of the point.
    if (mantissa_digits == 0) {
      set_error(error, start, "malformed number");
      return false;
    }
    if (at(i_) == 'e' || at(i_) == 'E') {
      size_t k = i_ + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      // An 'e' must be followed by digits, so "1e" and "1e+" are errors rather than a number
      // followed by a name.
      if (!is_digit(at(k))) {
        set_error(error, start, "malformed exponent");
        return false;
      }
      while (is_digit(at(k))) ++k;
      i_ = k;
      is_float = true;
    }
    if (!end_of_number(start, error)) return false;
    // from_chars accepts a leading '-' but not '+'.
    const char* b = s_.data() + (negative ? digits_begin - 1 : digits_begin);
    const char* e = s_.data() + i_;
    if (is_float) {
      double v = 0;
      auto r = std::from_chars(b, e, v);
      // A result that parses but is not finite is refused as out of range, like any from_chars
      // error.
      if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) {
        set_error(error, start, "float literal out of range");
        return false;
      }
      t.kind = Tok::Float;
      t.value = FilterValue::make_float(v);
    } else {
      int64_t v = 0;
      auto r = std::from_chars(b, e, v);
      // Decimal input keeps the full int64 range: "-9223372036854775808" is accepted,
      // "9223372036854775808" is not.
      if (r.ec != std::errc() || r.ptr != e) {
        set_error(error, start, "integer literal out of range");
        return false;
      }
      t.kind = Tok::Integer;
      t.value = FilterValue::make_integer(v);
    }
    return true;
  }

  // A number must not run straight into a name or another number.
  bool end_of_number(size_t start, std::string* error) {
    // Refuses a number running into a name or another number, e.g. "12abc" or "1.2.3".
    if (is_ident_char(at(i_)) || at(i_) == '.') {
      set_error(error, start, "malformed number");
      return false;
    }
    return true;
  }

  // A doubled quote stands for one, so 'it''s' yields it's; there is no other escape, and every
  // other byte, newlines included, is copied as it stands.
  bool string_literal(Token& t, std::string* error) {
    const size_t start = i_;
    ++i_;
    std::string v;
    for (;;) {
      if (i_ >= s_.size()) {
        set_error(error, start, "unterminated string literal");
        return false;
      }
      if (s_[i_] == '\'') {
        if (at(i_ + 1) == '\'') {
          v.push_back('\'');
          i_ += 2;
          continue;
        }
        ++i_;
        break;
      }
      v.push_back(s_[i_++]);
    }
    t.kind = Tok::String;
    t.value = FilterValue::make_string(v);
    return true;
  }

  // One or two digits are taken: "%7" and "%07" are both 7, "%100" is an error.
  bool parameter(Token& t, std::string* error) {
    const size_t start = i_;
    ++i_;
    if (!is_digit(at(i_))) {
      set_error(error, start, "'%' must be followed by a parameter number (0 to 99)");
      return false;
    }
    int n = s_[i_++] - '0';
    if (is_digit(at(i_))) n = n * 10 + (s_[i_++] - '0');
    if (is_digit(at(i_))) {
      set_error(error, start, "parameter number beyond 99");
      return false;
    }
    t.kind = Tok::Param;
    t.param = n;
    return true;
  }

  const std::string& s_;
  size_t i_ = 0;
};

// Names a token kind for parse error messages.
const char* token_name(Tok k) {
  switch (k) {
    case Tok::End: return "end of expression";
    case Tok::Ident: return "member name";
    case Tok::Integer: return "integer";
    case Tok::Float: return "float";
    case Tok::String: return "string";
    case Tok::Param: return "parameter";
    case Tok::Eq: return "'='";
    case Tok::Ne: return "'<>'";
    case Tok::Lt: return "'<'";
    case Tok::Le: return "'<='";
    case Tok::Gt: return "'>'";
    case Tok::Ge: return "'>='";
    case Tok::LParen: return "'('";
    case Tok::RParen: return "')'";
    case Tok::And: return "AND";
    case Tok::Or: return "OR";
    case Tok::Not: return "NOT";
    case Tok::Between: return "BETWEEN";
    case Tok::Like: return "LIKE";
  }
  return "token";
}

}  // namespace

// ---------------------------------------------------------------- syntax tree

struct Operand {
  // index is the position in the type's member order for Member and the % number for Param;
  // literal is read only for Literal.
  enum class Kind { Member, Literal, Param };
  Kind kind = Kind::Literal;
  int index = 0;  // member or parameter index
  FilterValue literal;
};

struct FilterNode {
  enum class Kind { And, Or, Not, Compare, Between, Like };
  Kind kind = Kind::Compare;
  std::vector<std::unique_ptr<FilterNode>> children;  // And, Or (n-ary), Not (one)
  Tok op = Tok::Eq;                                    // Compare
  bool negated = false;                                // Between, Like
  Operand a, b, c;                                     // Compare: a op b; Between: a in [b, c]; Like: a LIKE b
};

namespace {

// Bounds NOT and parenthesis nesting, the only places the parser recurses deeper, so an
// over-nested expression ends in an error rather than running out of stack.
constexpr int kMaxNesting = 200;

// OR binds loosest, then AND, then NOT and parentheses: "a=1 OR b=2 AND c=3" becomes Or[a=1,
// And[b=2, c=3]]. A chain of one operator becomes a single n-ary node rather than nested pairs.
class Parser {
 public:
  Parser(const std::vector<Token>& toks, const TypeDescription& type) : t_(toks), type_(type) {}

  std::unique_ptr<FilterNode> parse(std::string* error) {
    error_ = error;
    auto root = condition(0);
    if (!root) return nullptr;
    // Any token left before End is an error, so "a=1 b=2" fails at b.
    if (peek().kind != Tok::End) {
      fail(std::string("unexpected ") + token_name(peek().kind));
      return nullptr;
    }
    return root;
  }

  int max_param() const { return max_param_; }
  int max_member() const { return max_member_; }

 private:
  const Token& peek() const { return t_[k_]; }
  // Never steps past the final End token, so peek stays in range after the input is used up.
  const Token& take() { return t_[k_ < t_.size() - 1 ? k_++ : k_]; }
  bool accept(Tok kind) {
    if (peek().kind != kind) return false;
    take();
    return true;
  }
  // Only the first failure writes the message, so its position is the one reported even if callers
  // fail again while unwinding.
  void fail(const std::string& what) {
    if (!failed_) set_error(error_, peek().pos, what);
    failed_ = true;
  }

  std::unique_ptr<FilterNode> condition(int depth) {
    auto first = and_expr(depth);
    if (!first) return nullptr;
    if (peek().kind != Tok::Or) return first;
    auto node = std::make_unique<FilterNode>();
    node->kind = FilterNode::Kind::Or;
    node->children.push_back(std::move(first));
    while (accept(Tok::Or)) {
      auto next = and_expr(depth);
      if (!next) return nullptr;
      node->children.push_back(std::move(next));
    }
    return node;
  }

  std::unique_ptr<FilterNode> and_expr(int depth) {
    auto first = not_expr(depth);
    if (!first) return nullptr;
    if (peek().kind != Tok::And) return first;
    auto node = std::make_unique<FilterNode>();
    node->kind = FilterNode::Kind::And;
    node->children.push_back(std::move(first));
    while (accept(Tok::And)) {
      auto next = not_expr(depth);
      if (!next) return nullptr;
      node->children.push_back(std::move(next));
    }
    return node;
  }

  std::unique_ptr<FilterNode> not_expr(int depth) {
    // depth counts only NOT and '('; AND and OR chains loop instead of recursing.
    if (depth > kMaxNesting) {
      fail("expression nested too deeply");
      return nullptr;
    }
    if (accept(Tok::Not)) {
      auto inner = not_expr(depth + 1);
      if (!inner) return nullptr;
      auto node = std::make_unique<FilterNode>();
      node->kind = FilterNode::Kind::Not;
      node->children.push_back(std::move(inner));
      return node;
    }
    // Parentheses add no node; the inner tree is returned as it is.
    if (accept(Tok::LParen)) {
      auto inner = condition(depth + 1);
      if (!inner) return nullptr;
      if (!accept(Tok::RParen)) {
        fail(std::string("expected ')' but found ") + token_name(peek().kind));
        return nullptr;
      }
      return inner;
    }
    return predicate();
  }

  // Member names are resolved against the type here, so evaluation never looks up a name. The
  // running maxima recorded here later size the member vector and the needed parameter count.
  bool operand(Operand& out) {
    const Token& tok = peek();
    switch (tok.kind) {
      case Tok::Ident: {
        int idx = type_.member_index(tok.text);
        if (idx < 0) {
          fail("type " + type_.name + " has no member '" + tok.text + "'");
          return false;
        }
        out.kind = Operand::Kind::Member;
        out.index = idx;
        if (idx > max_member_) max_member_ = idx;
        break;
      }
      case Tok::Integer:
      case Tok::Float:
      case Tok::String:
        out.kind = Operand::Kind::Literal;
        out.literal = tok.value;
        break;
      case Tok::Param:
        out.kind = Operand::Kind::Param;
        out.index = tok.param;
        if (tok.param > max_param_) max_param_ = tok.param;
        break;
      default:
        fail(std::string("expected a member, a literal or a parameter but found ") + token_name(tok.kind));
        return false;
    }
    take();
    return true;
  }

  // A predicate always begins with an operand, so a literal may stand on the left ('x' = name).
  // NOT here is only the NOT BETWEEN and NOT LIKE form; a leading NOT was taken by not_expr.
  std::unique_ptr<FilterNode> predicate() {
    auto node = std::make_unique<FilterNode>();
    if (!operand(node->a)) return nullptr;
    bool negated = false;
    if (peek().kind == Tok::Not) {
      take();
      negated = true;
      if (peek().kind != Tok::Between && peek().kind != Tok::Like) {
        fail(std::string("expected BETWEEN or LIKE after NOT but found ") + token_name(peek().kind));
        return nullptr;
      }
    }
    const Tok op = peek().kind;
    switch (op) {
      case Tok::Between:
        take();
        node->kind = FilterNode::Kind::Between;
        node->negated = negated;
        if (!operand(node->b)) return nullptr;
        // The AND inside BETWEEN is consumed here, so "a BETWEEN 1 AND 5 AND b=2" parses as
        // And[Between, b=2].
        if (!accept(Tok::And)) {
          fail(std::string("expected AND in BETWEEN but found ") + token_name(peek().kind));
          return nullptr;
        }
        if (!operand(node->c)) return nullptr;
        return node;
      case Tok::Like:
        take();
        node->kind = FilterNode::Kind::Like;
        node->negated = negated;
        if (!operand(node->b)) return nullptr;
        return node;
      case Tok::Eq:
      case Tok::Ne:
      case Tok::Lt:
      case Tok::Le:
      case Tok::Gt:
      case Tok::Ge:
        take();
        node->kind = FilterNode::Kind::Compare;
        node->op = op;
        if (!operand(node->b)) return nullptr;
        return node;
      default:
        fail(std::string("expected a comparison, BETWEEN or LIKE but found ") + token_name(op));
        return nullptr;
    }
  }

  const std::vector<Token>& t_;
  const TypeDescription& type_;
  size_t k_ = 0;
  std::string* error_ = nullptr;
  bool failed_ = false;
  // -1 means none was used, which gives params_needed_ 0 and an empty member vector.
  int max_param_ = -1;
  int max_member_ = -1;
};

// ---------------------------------------------------------------- decoding

// Reads a sample's plain CDR bytes by the rules type supports decode them
// with: scalars aligned to their size against the position (the skipped
// bytes and then the value must be there), strings by the library's
// CdrDeserializer::deserializeString itself. So a sample that a type
// support of the described layout refuses passes no filter.
class CdrCursor {
 public:
  // A length that does not fit uint32_t wraps an empty buffer and clears fits_, so every read
  // fails and such a sample passes no filter.
  CdrCursor(const uint8_t* p, size_t len, bool little_endian)
      : fits_(len <= std::numeric_limits<uint32_t>::max()),
        buf_(const_cast<uint8_t*>(p), fits_ ? static_cast<uint32_t>(len) : 0),
        des_(&buf_, little_endian) {}

  template <typename T>
  bool read(T& out) {
    if (!fits_ || des_.m_buffer == nullptr) return false;
    // Padding is measured from m_position: at position 5 an int32 skips (4 - 5 % 4) % 4 = 3 bytes,
    // and a one-byte type never pads.
    const uint32_t pad = (sizeof(T) - des_.m_position % sizeof(T)) % sizeof(T);
    if (!advance(nullptr, pad)) return false;
    uint8_t b[sizeof(T)];
    if (!advance(b, sizeof(T))) return false;
    // The bytes are reversed when m_byteOrder and isLittleEndian() disagree, before being copied
    // into out.
    if (des_.m_byteOrder != des_.isLittleEndian()) {
      for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    }
    std::memcpy(&out, b, sizeof(T));
    return true;
  }

  bool read_string(std::string& out) { return fits_ && des_.deserializeString(out); }

 private:
  // Buffer, position and remaining count move together, because the next read's padding is
  // computed from m_position.
  bool advance(void* to, uint32_t n) {
    SerializedBuffer* next = des_.m_buffer->readData(to, n);
    if (next == nullptr) return false;
    des_.m_buffer = next;
    des_.m_position += n;
    des_.m_remaining -= n;
    return true;
  }

  bool fits_;
  SerializedBuffer buf_;
  CdrDeserializer des_;
};

// Reduces every member kind to one of three value kinds: Bool and integers to Integer, floats to
// Float, Char8 and String to String. Char8 as a one-character string lets a char member compare
// with a literal such as 'A'.
bool decode_member(CdrCursor& in, MemberKind kind, FilterValue& out) {
  switch (kind) {
    case MemberKind::Bool: {
      uint8_t v;
      if (!in.read(v)) return false;
      out = FilterValue::make_integer(v != 0 ? 1 : 0);
      return true;
    }
    case MemberKind::Char8: {
      char v;
      if (!in.read(v)) return false;
      out = FilterValue::make_string(std::string(1, v));
      return true;
    }
#define QV_INT_CASE(K, T)                                    \
  case MemberKind::K: {                                      \
    T v;                                                     \
    if (!in.read(v)) return false;                           \
    out = FilterValue::make_integer(static_cast<int64_t>(v)); \
    return true;                                             \
  }
      QV_INT_CASE(Int8, int8_t)
      QV_INT_CASE(UInt8, uint8_t)
      QV_INT_CASE(Int16, int16_t)
      QV_INT_CASE(UInt16, uint16_t)
      QV_INT_CASE(Int32, int32_t)
      QV_INT_CASE(UInt32, uint32_t)
      QV_INT_CASE(Int64, int64_t)
#undef QV_INT_CASE
    case MemberKind::UInt64: {
      uint64_t v;
      if (!in.read(v)) return false;
      // Values above INT64_MAX become a double, which still orders against other numbers but may
      // round: 2^64 - 1 becomes 18446744073709551616.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = FilterValue::make_float(static_cast<double>(v));
      } else {
        out = FilterValue::make_integer(static_cast<int64_t>(v));
      }
      return true;
    }
    case MemberKind::Float32: {
      float v;
      if (!in.read(v)) return false;
      out = FilterValue::make_float(v);
      return true;
    }
    case MemberKind::Float64: {
      double v;
      if (!in.read(v)) return false;
      out = FilterValue::make_float(v);
      return true;
    }
    case MemberKind::String: {
      std::string s;
      if (!in.read_string(s)) return false;
      out = FilterValue::make_string(std::move(s));
      return true;
    }
  }
  // Reached only for a value outside the enumerators, which fails the decode.
  return false;
}

// ---------------------------------------------------------------- evaluation

bool numeric(const FilterValue& v) { return v.kind != FilterValue::Kind::String; }

// -1, 0 or 1 for ordered values; 2 when the kinds do not compare (or NaN).
int order(const FilterValue& x, const FilterValue& y) {
  // Strings order bytewise through std::string::compare; a string against a number gives 2. Two
  // integers compare exactly, mixed kinds as doubles, so 3 against 2.5 gives 1. A NaN fails all
  // three tests below and gives 2.
  if (x.kind == FilterValue::Kind::String && y.kind == FilterValue::Kind::String) {
    int c = x.text.compare(y.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (!numeric(x) || !numeric(y)) return 2;
  if (x.kind == FilterValue::Kind::Integer && y.kind == FilterValue::Kind::Integer) {
    return x.integer < y.integer ? -1 : (x.integer > y.integer ? 1 : 0);
  }
  double a = x.kind == FilterValue::Kind::Integer ? static_cast<double>(x.integer) : x.real;
  double b = y.kind == FilterValue::Kind::Integer ? static_cast<double>(y.integer) : y.real;
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  return 2;
}

// Member indices stay below last_member_ + 1, the size evaluate gives members, and parameter
// indices below params_needed_, which evaluate checks values against before walking.
struct EvalContext {
  const std::vector<FilterValue>& members;
  const std::vector<FilterValue>& params;

  const FilterValue& value(const Operand& o) const {
    switch (o.kind) {
      case Operand::Kind::Member: return members[static_cast<size_t>(o.index)];
      case Operand::Kind::Param: return params[static_cast<size_t>(o.index)];
      case Operand::Kind::Literal: break;
    }
    return o.literal;
  }
};

// AND and OR stop at the first child that decides the result.
bool eval(const FilterNode& n, const EvalContext& ctx) {
  switch (n.kind) {
    case FilterNode::Kind::And:
      for (const auto& c : n.children) {
        if (!eval(*c, ctx)) return false;
      }
      return true;
    case FilterNode::Kind::Or:
      for (const auto& c : n.children) {
        if (eval(*c, ctx)) return true;
      }
      return false;
    case FilterNode::Kind::Not:
      return !eval(*n.children.front(), ctx);
    case FilterNode::Kind::Compare: {
      int o = order(ctx.value(n.a), ctx.value(n.b));
      // Every comparison of incomparable values is false, <> included, so NOT (name = 5) is true
      // when name is a string.
      if (o == 2) return false;
      switch (n.op) {
        case Tok::Eq: return o == 0;
        case Tok::Ne: return o != 0;
        case Tok::Lt: return o < 0;
        case Tok::Le: return o <= 0;
        case Tok::Gt: return o > 0;
        case Tok::Ge: return o >= 0;
        default: return false;
      }
    }
    case FilterNode::Kind::Between: {
      const FilterValue& x = ctx.value(n.a);
      int lo = order(x, ctx.value(n.b));
      int hi = order(x, ctx.value(n.c));
      if (lo == 2 || hi == 2) return false;
      // Inclusive at both ends; with b above c nothing lies inside, so "x BETWEEN 5 AND 1" is
      // always false. Incomparable bounds make both BETWEEN and NOT BETWEEN false.
      bool inside = lo >= 0 && hi <= 0;
      return inside != n.negated;
    }
    case FilterNode::Kind::Like: {
      const FilterValue& x = ctx.value(n.a);
      const FilterValue& p = ctx.value(n.b);
      // LIKE with a non-string side is false whether negated or not.
      if (x.kind != FilterValue::Kind::String || p.kind != FilterValue::Kind::String) return false;
      return like_match(x.text, p.text) != n.negated;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- public

bool parse_literal(const std::string& text, FilterValue& out) {
  // Accepts exactly one literal token, sign allowed: "-5", "2.5" and "'abc'" succeed; "", "5 6",
  // "name" and "%0" fail. Lexer messages are discarded.
  std::vector<Token> toks;
  Lexer lexer(text);
  if (!lexer.run(toks, nullptr)) return false;
  if (toks.size() != 2) return false;  // the literal and End
  const Token& t = toks[0];
  if (t.kind != Tok::Integer && t.kind != Tok::Float && t.kind != Tok::String) return false;
  out = t.value;
  return true;
}

// '%' matches any run of characters, '_' exactly one, any other character itself, with no escape.
// On a mismatch it returns to just after the last '%' and lets that '%' take one more character.
// For "abcd" against "a%d", '%' first takes nothing, 'b' misses 'd', and mark steps until '%' has
// taken "bc" and 'd' matches.
bool like_match(const std::string& text, const std::string& pattern) {
  size_t t = 0, p = 0;
  size_t star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // Trailing '%'s may match nothing, so "ab" matches "ab%", while an empty pattern matches only
  // empty text.
  return p == pattern.size();
}

Filter::~Filter() = default;

// Only a pointer to type is kept, so the description must outlive the Filter. params_needed_ is
// one past the highest % number: "%2" alone needs 3 parameters.
std::unique_ptr<Filter> Filter::compile(const std::string& expr, const TypeDescription& type,
                                        std::string* error) {
  std::vector<Token> toks;
  Lexer lexer(expr);
  if (!lexer.run(toks, error)) return nullptr;
  Parser parser(toks, type);
  auto root = parser.parse(error);
  if (!root) return nullptr;
  std::unique_ptr<Filter> f(new Filter());
  f->expression_ = expr;
  f->type_ = &type;
  f->root_ = std::move(root);
  f->params_needed_ = static_cast<size_t>(parser.max_param() + 1);
  f->last_member_ = parser.max_member();
  return f;
}

// Fewer texts than needed is an error; extra ones are accepted but must each be a literal too.
// values is replaced only when every text parses.
bool Filter::bind_parameters(const std::vector<std::string>& params, std::vector<FilterValue>& values,
                             std::string* error) const {
  if (params.size() < params_needed_) {
    if (error) {
      *error = "the expression needs " + std::to_string(params_needed_) + " parameter(s), " +
               std::to_string(params.size()) + " given";
    }
    return false;
  }
  std::vector<FilterValue> out;
  out.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    FilterValue v;
    if (!parse_literal(params[i], v)) {
      if (error) *error = "parameter " + std::to_string(i) + " is not a literal: " + params[i];
      return false;
    }
    out.push_back(std::move(v));
  }
  values = std::move(out);
  return true;
}

bool Filter::evaluate(const uint8_t* cdr, size_t len, bool little_endian,
                      const std::vector<FilterValue>& values) const {
  // Guards the parameter lookups eval makes by index.
  if (values.size() < params_needed_) return false;
  // The whole sample, whatever members the expression reads: one that does
  // not decode whole passes no filter. Only the members read are kept.
  std::vector<FilterValue> members(static_cast<size_t>(last_member_ + 1));
  FilterValue unread;
  CdrCursor in(cdr, len, little_endian);
  // Fault: only the members the expression reads are decoded.
  const size_t decoded = QV_FAULT(filter_decodes_only_what_it_reads) ? members.size() : type_->members.size();
  for (size_t i = 0; i < decoded; ++i) {
    // Positions in CDR depend on every earlier member, so all are decoded in order; members past
    // last_member_ go into the one scratch value unread and are never looked at.
    if (!decode_member(in, type_->members[i].kind, i < members.size() ? members[i] : unread)) return false;
  }
  return eval(*root_, EvalContext{members, values});
}

// Reparses the parameter texts on every call; a text that is not a literal makes the sample not
// match.
bool Filter::evaluate(const uint8_t* cdr, size_t len, bool little_endian,
                      const std::vector<std::string>& params) const {
  std::vector<FilterValue> values;
  if (!bind_parameters(params, values, nullptr)) return false;
  return evaluate(cdr, len, little_endian, values);
}

// A type name with no registered description is an error here rather than a filter that never
// matches.
std::unique_ptr<ContentFilter> ContentFilter::create(const std::string& type_name, const std::string& expr,
                                                     const std::vector<std::string>& params,
                                                     std::string* error) {
  const TypeDescription* type = find_type_description(type_name);
  if (type == nullptr) {
    if (error) *error = "no member description for type " + type_name + "; it cannot be filtered";
    return nullptr;
  }
  return create(*type, expr, params, error);
}

std::unique_ptr<ContentFilter> ContentFilter::create(const TypeDescription& type, const std::string& expr,
                                                     const std::vector<std::string>& params,
                                                     std::string* error) {
  // Both compilation and binding must succeed; whichever fails leaves its message in error.
  auto f = Filter::compile(expr, type, error);
  if (!f) return nullptr;
  auto bound = std::make_shared<Bound>();
  if (!f->bind_parameters(params, bound->values, error)) return nullptr;
  bound->texts = params;
  std::unique_ptr<ContentFilter> cf(new ContentFilter(std::move(f)));
  cf->bound_ = std::move(bound);
  return cf;
}

// Returns a copy of the texts last accepted by create or set_parameters.
std::vector<std::string> ContentFilter::parameters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_->texts;
}

// Parses into a new Bound before taking the lock, so a bad list leaves the old parameters in force
// and matching never waits on parsing.
bool ContentFilter::set_parameters(const std::vector<std::string>& params, std::string* error) {
  auto bound = std::make_shared<Bound>();
  if (!filter_->bind_parameters(params, bound->values, error)) return false;
  bound->texts = params;
  std::lock_guard<std::mutex> lock(mutex_);
  bound_ = std::move(bound);
  return true;
}

// Takes a counted reference under the lock and evaluates outside it; an evaluation already running
// keeps the Bound it took even if set_parameters replaces it meanwhile.
bool ContentFilter::matches(const uint8_t* cdr, size_t len, bool little_endian) const {
  std::shared_ptr<const Bound> bound;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bound = bound_;
  }
  return filter_->evaluate(cdr, len, little_endian, bound->values);
}

}  // namespace QUORVELA::detail
