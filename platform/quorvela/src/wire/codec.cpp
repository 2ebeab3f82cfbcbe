/*
 * Converts Cyclone's DDS_RETCODE_* results into the library's own return codes, and checks at
 * compile time that the library's infinite duration and time are the same value as Cyclone's.
 */
#include "wire/codec.h"

namespace QUORVELA::wire {

// The library's infinite duration and time are Cyclone's.
static_assert(detail::kInfiniteNs == DDS_INFINITY && detail::kInfiniteNs == DDS_NEVER);

// Each Cyclone code with a counterpart of the same name maps to it; any other value, including
// DDS_RETCODE_ERROR and codes not listed, becomes RETCODE_ERROR.
ReturnCode_t to_retcode(dds_return_t rc) {
  switch (rc) {
    case DDS_RETCODE_OK: return RETCODE_OK;
    case DDS_RETCODE_BAD_PARAMETER: return RETCODE_BAD_PARAMETER;
    case DDS_RETCODE_PRECONDITION_NOT_MET: return RETCODE_PRECONDITION_NOT_MET;
    case DDS_RETCODE_OUT_OF_RESOURCES: return RETCODE_OUT_OF_RESOURCES;
    case DDS_RETCODE_NOT_ENABLED: return RETCODE_NOT_ENABLED;
    case DDS_RETCODE_IMMUTABLE_POLICY: return RETCODE_IMMUTABLE_POLICY;
    case DDS_RETCODE_INCONSISTENT_POLICY: return RETCODE_INCONSISTENT_POLICY;
    case DDS_RETCODE_ALREADY_DELETED: return RETCODE_ALREADY_DELETED;
    case DDS_RETCODE_TIMEOUT: return RETCODE_TIMEOUT;
    case DDS_RETCODE_NO_DATA: return RETCODE_NO_DATA;
    case DDS_RETCODE_ILLEGAL_OPERATION: return RETCODE_ILLEGAL_OPERATION;
    case DDS_RETCODE_UNSUPPORTED: return RETCODE_UNSUPPORTED;
    default: return RETCODE_ERROR;
  }
}

}  // namespace QUORVELA::wire
