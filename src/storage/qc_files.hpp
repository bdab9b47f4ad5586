#pragma once
// qcs/VVVVVVVVVVVV.qc: an archive of every certificate the node forms or accepts, one file per view
// (a later certificate of the same view replaces the file). Nothing reads them back.

#include <expected>

#include "storage/data_dir.hpp"
#include "storage/records.hpp"

namespace veko {

[[nodiscard]] std::expected<void, StorageError> save_qc(const DataDir& dir, const QuorumCertificate& qc);

}  // namespace veko
