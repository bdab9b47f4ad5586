/*
 * Writes each certificate, encoded, into the checksummed file named by its view.
 */
#include "storage/qc_files.hpp"

#include "storage/atomic_file.hpp"

namespace veko {

std::expected<void, StorageError> save_qc(const DataDir& dir, const QuorumCertificate& qc) {
  return write_checked_file(qc_file_path(dir, qc.view), encode_qc(qc));
}

}  // namespace veko
