#pragma once
// This node's threshold key material: the committee's key set, this node's secret decryption share
// and its ML-KEM-1024 decapsulation key. The share and the key are zeroed before their memory is
// released, whether they are replaced by a new installation or dropped with their holder.

#include <functional>
#include <optional>

#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "threshold/threshold.hpp"

namespace veko {

class ThresholdMaterial {
 public:
  ThresholdMaterial() = default;
  ThresholdMaterial(const ThresholdMaterial&) = delete;
  ThresholdMaterial& operator=(const ThresholdMaterial&) = delete;
  // The moved-from holder keeps nothing.
  ThresholdMaterial(ThresholdMaterial&& other) noexcept;
  ThresholdMaterial& operator=(ThresholdMaterial&& other) noexcept;
  ~ThresholdMaterial();

  // Wipes and releases the share and key held so far, then keeps the new ones. An absent key
  // leaves the slot empty.
  void install(ThresholdKeySet key_set, SecureBuffer share, std::optional<SecureBuffer> decapsulation_key);

  const std::optional<ThresholdKeySet>& key_set() const { return key_set_; }
  const std::optional<SecureBuffer>& share() const { return share_; }
  const std::optional<SecureBuffer>& decapsulation_key() const { return decapsulation_key_; }

  // Test hook: called with each secret right after it was zeroed and before its memory is handed
  // back, so a test can see that nothing of it is left. Process-wide; not for concurrent use.
  using WipeObserver = std::function<void(ByteSpan wiped)>;
  static void set_wipe_observer(WipeObserver observer);

 private:
  void wipe();

  std::optional<ThresholdKeySet> key_set_;
  std::optional<SecureBuffer> share_;
  std::optional<SecureBuffer> decapsulation_key_;
};

}  // namespace veko
