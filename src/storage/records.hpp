#pragma once
// The record forms the stores keep (certificates here; blocks and headers in block_store), and the
// mapping of their decoding failures into the storage error, which carries their text unchanged.

#include "consensus-types/error.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/records.hpp"
#include "storage/storage_error.hpp"

namespace veko {

inline StorageError storage_error_from_record(const RecordDecodeError& e) { return StorageError::serialization(e.text()); }

inline StorageError storage_error_from_consensus_types(const ConsensusTypesError& e) {
  return StorageError::serialization(e.message());
}

}  // namespace veko
