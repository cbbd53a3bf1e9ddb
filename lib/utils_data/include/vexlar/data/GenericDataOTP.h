#pragma once
// Hidden service switch: while unlocked, every array is written to a TIFF side file.

namespace vexlar::data {

class GenericDataOTP {
public:
    static bool isUnlocked();
    // Unlocks with a valid one-time code from the installation's secret; code 0 only reports the state.
    static bool unlock(unsigned int code);
};

}  // namespace vexlar::data
