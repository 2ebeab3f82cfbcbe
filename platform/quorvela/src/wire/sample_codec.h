// Samples encoded and decoded through a user type support, their instance
// keys, and the judgement of a received payload. Nothing here touches
// Cyclone, so the sample path's fuzz target (sample_fuzz.cc) builds it
// alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvela/type_support.h"
#include "quorvela/types.h"

namespace QUORVELA::wire {

// The 16-octet instance key a keyed sample travels with.
using KeyHash = std::array<uint8_t, 16>;

// Payload layout: 4-octet header {0, 1 when little endian, 0, 0}, then the
// plain CDR bytes of serialize_data (alignment counted from their start).
constexpr size_t kPayloadHeader = 4;

bool encode_sample(TypeSupport* ts, const void* sample, std::vector<uint8_t>& out);
// Decodes into an existing sample made by ts->create_data(); false when the
// header is not one encode_sample writes or the type support refuses the
// bytes (the sample may then hold part of them).
bool decode_into(TypeSupport* ts, const uint8_t* payload, size_t len, void* sample);

// Instance key of a sample of a keyed type (the type support's key hash);
// false when the type support gives none, or one whose handle would be
// HANDLE_NIL, which names no instance.
bool key_of(TypeSupport* ts, const void* sample, KeyHash& key);
InstanceHandle_t instance_handle_of(const KeyHash& key);  // the handle users see
KeyHash key_of_handle(const InstanceHandle_t& h);

// What a received payload is worth.
enum class SampleVerdict {
  whole,         // decoded whole; a keyed sample's key is the one it was sent with
  undecodable,   // the type support refuses it, or it is shorter than a header
  no_key,        // decoded, but the type support gives it no usable key
  key_mismatch,  // decoded, but sent under another instance's key
};
const char* to_text(SampleVerdict v);

// Decodes `payload` into `sample` (made by ts->create_data()) and, when
// `sent_key` is given (keyed types), computes the sample's own key as a
// writer does and compares it with the key it came with.
SampleVerdict judge_sample(TypeSupport* ts, const uint8_t* payload, size_t len, const KeyHash* sent_key,
                           void* sample);

}  // namespace QUORVELA::wire
