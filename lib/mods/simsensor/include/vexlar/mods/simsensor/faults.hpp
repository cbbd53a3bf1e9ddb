#pragma once
// Faults a test switches on in a simulated camera: each fires on its next occasion only, or on every
// occasion until cleared. Not locked: the owner guards them.
#include <array>
#include <cstddef>

namespace vexlar::mods::simsensor {

class fault_switch {
public:
    void arm(bool always) { state = always ? armed::always : armed::once; }
    void clear() { state = armed::off; }
    // True when the fault happens now; a one-shot switch disarms itself.
    bool fire() {
        if (state == armed::off) return false;
        if (state == armed::once) state = armed::off;
        return true;
    }

private:
    enum class armed { off, once, always };
    armed state = armed::off;
};

// What can go wrong with one frame.
enum class frame_fault {
    incomplete,          // delivered marked incomplete
    not_image,           // the payload is not an image
    other_pixel_format,  // the buffer names a pixel format the camera was not set to
    short_payload,       // fewer bytes than the frame needs
    timestamp_back,      // a timestamp below the previous frame's
    kept_buffer,         // the camera takes a buffer and never gives it back
};
inline constexpr std::size_t frame_fault_count = 6;

struct frame_faults {
    std::array<fault_switch, frame_fault_count> switches;

    fault_switch& operator[](frame_fault fault) { return switches[static_cast<std::size_t>(fault)]; }
};

}  // namespace vexlar::mods::simsensor
