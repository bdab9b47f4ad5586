#include "node/cluster/files/threshold_material.hpp"

#include <utility>

namespace veko {

namespace {

ThresholdMaterial::WipeObserver& observer() {
  static ThresholdMaterial::WipeObserver o;
  return o;
}

// Zeroes the buffer in place, shows it to the observer, then releases it. SecureBuffer's allocator
// would zero it on release too; doing it here first is what lets a test watch it happen.
void wipe_secret(std::optional<SecureBuffer>& slot) {
  if (!slot) return;
  MutableByteSpan bytes = slot->mutable_span();
  secure_wipe(bytes.data(), bytes.size());
  if (observer()) observer()(ByteSpan(bytes.data(), bytes.size()));
  slot.reset();
}

}  // namespace

void ThresholdMaterial::set_wipe_observer(WipeObserver o) { observer() = std::move(o); }

ThresholdMaterial::ThresholdMaterial(ThresholdMaterial&& other) noexcept
    : key_set_(std::move(other.key_set_)),
      share_(std::move(other.share_)),
      decapsulation_key_(std::move(other.decapsulation_key_)) {
  // A moved-from optional still holds an (empty) value; say plainly that nothing is left there.
  other.key_set_.reset();
  other.share_.reset();
  other.decapsulation_key_.reset();
}

ThresholdMaterial& ThresholdMaterial::operator=(ThresholdMaterial&& other) noexcept {
  if (this != &other) {
    wipe();
    key_set_ = std::move(other.key_set_);
    share_ = std::move(other.share_);
    decapsulation_key_ = std::move(other.decapsulation_key_);
    other.key_set_.reset();
    other.share_.reset();
    other.decapsulation_key_.reset();
  }
  return *this;
}

ThresholdMaterial::~ThresholdMaterial() { wipe(); }

void ThresholdMaterial::wipe() {
  wipe_secret(decapsulation_key_);
  wipe_secret(share_);
  key_set_.reset();  // its secret entries wipe themselves (SecureBuffer)
}

void ThresholdMaterial::install(ThresholdKeySet key_set, SecureBuffer share,
                                std::optional<SecureBuffer> decapsulation_key) {
  wipe();
  key_set_ = std::move(key_set);
  share_ = std::move(share);
  decapsulation_key_ = std::move(decapsulation_key);
}

}  // namespace veko
