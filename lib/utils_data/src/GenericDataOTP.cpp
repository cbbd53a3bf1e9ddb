#include "vexlar/data/GenericDataOTP.h"

#include <atomic>

namespace vexlar::data {
namespace {
std::atomic<bool> unlocked{false};
}  // namespace

bool GenericDataOTP::isUnlocked() { return unlocked.load(); }

bool GenericDataOTP::unlock(unsigned int code) {
    if (code == 0) return unlocked.load();
    // No secret is built in; until the installation's configuration provides one, no code unlocks.
    return false;
}

}  // namespace vexlar::data
