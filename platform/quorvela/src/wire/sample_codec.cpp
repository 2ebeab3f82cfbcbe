/*
 * Encodes a sample through its TypeSupport into a 4-octet header followed by CDR bytes in the
 * host's byte order, and decodes such payloads back into a sample. It also turns a sample's key
 * hash into the instance handle users see, and back. judge_sample chains decode_into and then,
 * only when a sent key is given, key_of, comparing the recomputed key with the one the payload
 * came under. instance_handle_of and key_of_handle apply the same per-process mask, so each undoes
 * the other.
 */
#include "wire/sample_codec.h"

#include <cstring>

#include <unistd.h>

#include "faults/variant.h"
#include "quorvela/cdr.h"

namespace QUORVELA::wire {

namespace {
// Copies the lowest-addressed octet of the 16-bit value 1; that octet is 1 only on a little-endian
// host.
bool host_little_endian() {
  const uint16_t one = 1;
  uint8_t b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// Instance handles are the key hash's octets. An instance handle means
// something only to the entity that gave it, so the variant
// instance_handles_per_process gives each process handles of its own: the
// octets mixed with a mask drawn from the process id (and unmixed the same
// way).
void mix_per_process(uint8_t* octets) {
  if (!QV_VARIANT(instance_handles_per_process)) return;
  // The mask is computed once, on the first call, and its four octets repeat over the 16. Mixing
  // twice with the same mask gives back the original octets, which is why one function serves both
  // directions.
  static const uint32_t mask = static_cast<uint32_t>(::getpid()) * 2654435761u | 1u;
  for (int i = 0; i < 16; ++i) octets[i] ^= static_cast<uint8_t>(mask >> (8 * (i % 4)));
}
}  // namespace

bool encode_sample(TypeSupport* ts, const void* sample, std::vector<uint8_t>& out) {
  void* s = const_cast<void*>(sample);
  uint32_t size = ts->get_serialized_data_size(s, 0);
  const bool le = host_little_endian();
  out.assign(kPayloadHeader + size, 0);
  // Octet 1 carries the byte order, and assign() has already zeroed octets 0, 2 and 3, which gives
  // the header decode_into checks.
  out[1] = le ? 1 : 0;
  SerializedBuffer buf(out.data() + kPayloadHeader, size);
  CdrSerializer ser(&buf, le);
  if (ts->serialize_data(s, &ser, le ? 1 : 0) != 0) return false;
  out.resize(kPayloadHeader + ser.m_position);
  return true;
}

bool decode_into(TypeSupport* ts, const uint8_t* payload, size_t len, void* sample) {
  // Refuses a null payload, one shorter than the header (a 3-octet payload, for example), and one
  // whose CDR part would not fit the 32-bit length SerializedBuffer takes.
  if (payload == nullptr || len < kPayloadHeader || len - kPayloadHeader > UINT32_MAX) return false;
  // Only the octets 0 and 1 are checked; octets 2 and 3 may hold anything.
  if (payload[0] != 0 || payload[1] > 1) return false;
  const bool le = payload[1] == 1;
  SerializedBuffer buf(const_cast<uint8_t*>(payload) + kPayloadHeader, static_cast<uint32_t>(len - kPayloadHeader));
  CdrDeserializer des(&buf, le);
  return ts->deserialize_data(sample, &des, le ? 1 : 0) == 0;
}

bool key_of(TypeSupport* ts, const void* sample, KeyHash& key) {
  InstanceHandle_t h;
  if (ts->MakeKey(sample, h, false) != 0) return false;
  std::memcpy(key.data(), h.value, 16);
  // The comparison is made on the mixed handle, so when the per-process variant is on, the key
  // that is refused depends on the process's mask.
  return !(instance_handle_of(key) == HANDLE_NIL);
}

InstanceHandle_t instance_handle_of(const KeyHash& key) {
  InstanceHandle_t h;
  std::memcpy(h.value, key.data(), 16);
  mix_per_process(h.value);
  h.length = 16;
  h.trailing = 0;
  return h;
}

KeyHash key_of_handle(const InstanceHandle_t& h) {
  KeyHash k;
  std::memcpy(k.data(), h.value, 16);
  mix_per_process(k.data());
  return k;
}

const char* to_text(SampleVerdict v) {
  switch (v) {
    case SampleVerdict::whole: return "decoded whole";
    case SampleVerdict::undecodable: return "the type support does not decode it whole";
    case SampleVerdict::no_key: return "the type support gives it no instance key";
    case SampleVerdict::key_mismatch: return "it came under a key that is not its own";
  }
  // Reached only for a value outside the four enumerators.
  return "refused";
}

SampleVerdict judge_sample(TypeSupport* ts, const uint8_t* payload, size_t len, const KeyHash* sent_key,
                           void* sample) {
  if (!decode_into(ts, payload, len, sample)) return SampleVerdict::undecodable;
  // Keyless types come without a sent key, so a decoded payload is whole without any key check.
  if (sent_key == nullptr) return SampleVerdict::whole;
  KeyHash own;
  if (!key_of(ts, sample, own)) return SampleVerdict::no_key;
  return own == *sent_key ? SampleVerdict::whole : SampleVerdict::key_mismatch;
}

}  // namespace QUORVELA::wire
