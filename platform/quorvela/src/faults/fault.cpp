/*
 * Answers whether a named fault or variant point is switched on by reading QV_FAULT, QV_VARIANT
 * and QV_VARIANT_ARG, compiled only when QV_FAULTS is defined. Each variable is read once, on the
 * first call that needs it, and cached in a function-local static, so changes to the environment
 * later in the run are not seen. An empty value counts as unset, and a set value is announced once
 * on stderr.
 */
#include "faults/fault.h"
#include "faults/variant.h"

#ifdef QV_FAULTS
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The name an environment variable holds, or null; said once on stderr.
const char* chosen(const char* variable, const char* what) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return nullptr;
  std::fprintf(stderr, "quorvela: %s \"%s\" switched on\n", what, v);
  return v;
}
bool is(const char* selected, const char* name) { return selected != nullptr && std::strcmp(selected, name) == 0; }
}  // namespace

namespace qv::fault {
bool on(const char* name) {
  static const char* const selected = chosen("QV_FAULT", "fault");
  return is(selected, name);
}
}  // namespace qv::fault

namespace qv::variant {
bool on(const char* name) {
  static const char* const selected = chosen("QV_VARIANT", "variant");
  return is(selected, name);
}

int64_t arg_ns(int64_t default_ns) {
  static const int64_t given = [] {
    const char* v = std::getenv("QV_VARIANT_ARG");
    // -1 marks "not set", so a set value of 0 still overrides default_ns.
    if (v == nullptr || *v == '\0') return int64_t{-1};
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    // The first-character check refuses the leading sign or space that strtol would take, so "+5"
    // and " 5" end the process; "250" gives 250000000 ns.
    if (*end != '\0' || ms < 0 || ms > 600000 || !(*v >= '0' && *v <= '9')) {
      std::fprintf(stderr, "quorvela: QV_VARIANT_ARG \"%s\" is not a number of milliseconds from 0 to 600000\n", v);
      std::abort();
    }
    std::fprintf(stderr, "quorvela: variant argument %ld ms\n", ms);
    return int64_t{ms} * 1000000;
  }();
  return given >= 0 ? given : default_ns;
}
}  // namespace qv::variant
#endif
