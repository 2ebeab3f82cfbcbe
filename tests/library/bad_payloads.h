// Received payloads that are not a whole KeyedType or FlatRecord sample
// (the two share their first members), each with the lVal it claims: the key
// a keyed one is sent under, so that only its bytes are wrong.
#pragma once

#include <cstdint>
#include <vector>

struct BadPayload {
  const char* what;
  std::vector<uint8_t> bytes;
  int32_t claims;
};

inline const std::vector<BadPayload>& bad_payloads() {
  static const std::vector<BadPayload> all = {
      {"header and lVal only", {0, 1, 0, 0, 3, 0, 0, 0}, 3},
      {"empty payload", {}, 0},
      {"three octets", {0, 1, 0}, 0},
      {"header alone", {0, 1, 0, 0}, 0},
      {"string length past the end", {0, 1, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 'a', 'b', 0}, 4},
      {"string without terminator", {0, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}, 5},
      {"string length 0 (lVal 6 passes lVal > 0)", {0, 1, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6},
      {"a header this library never writes", {7, 1, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 9},
  };
  return all;
}
