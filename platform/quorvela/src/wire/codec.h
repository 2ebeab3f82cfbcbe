// Sample encoding through a user type support (sample_codec.h), the views
// of a payload the filter evaluator reads, and the return-code conversion
// the data path needs (durations and times: duration.h; QoS: policy_wire.h).
#pragma once

#include <cstdint>
#include <vector>

#include "duration.h"
#include "quorvela/qos.h"
#include "quorvela/type_support.h"
#include "quorvela/types.h"
#include "wire/endpoint.h"
#include "wire/sample_codec.h"

namespace QUORVELA::wire {

// Plain CDR bytes and their byte order, for the filter evaluator; Bytes is
// a payload held in a std::vector<uint8_t> or a wire::Payload.
template <typename Bytes>
const uint8_t* cdr_bytes(const Bytes& payload) {
  return payload.size() > kPayloadHeader ? payload.data() + kPayloadHeader : nullptr;
}
template <typename Bytes>
size_t cdr_size(const Bytes& payload) {
  return payload.size() > kPayloadHeader ? payload.size() - kPayloadHeader : 0;
}
template <typename Bytes>
bool cdr_little_endian(const Bytes& payload) {
  return payload.size() > 1 && payload.data()[1] == 1;
}

// DDS_RETCODE_* to the library's return codes.
ReturnCode_t to_retcode(dds_return_t rc);

}  // namespace QUORVELA::wire
