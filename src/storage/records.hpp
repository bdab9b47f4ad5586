#pragma once
// The record forms the stores keep: blocks, headers and quorum certificates with their encoders and
// decoders (decoders fail with StorageError SerializationError).

#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/records.hpp"
