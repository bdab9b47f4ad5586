/*
 * Both overloads hand the directory to Storage::open; the string form is first converted to a
 * filesystem path.
 */
#include "node/cluster/files/data_dir.hpp"

namespace veko {

std::expected<Storage, StorageError> open_data_dir(std::string_view dir) {
  return open_data_dir(std::filesystem::path(dir));
}

std::expected<Storage, StorageError> open_data_dir(const std::filesystem::path& dir) { return Storage::open(dir); }

}  // namespace veko
