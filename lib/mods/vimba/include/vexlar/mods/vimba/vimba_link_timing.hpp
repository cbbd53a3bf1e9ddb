#pragma once
// The device link's fixed waits and counts, apart from the link itself so that the tests of other modules can
// shorten them without seeing the camera SDK.
#include <chrono>

namespace vexlar::mods::vimba {

// Tests shorten them before they build links; nothing changes them while a link lives.
struct VimbaLinkTiming {
    std::chrono::milliseconds discoveryPause{500};      // between two discovery passes
    std::chrono::milliseconds attemptWait{1000};        // after every connection attempt
    int attempts = 10;                                  // connection attempts before giving up
    std::chrono::milliseconds loopPause{1};             // between two passes of the acquisition loop
    std::chrono::milliseconds temperaturePeriod{1000};  // the temperature is read after more than this
};

// The timing every device link of the process follows (VimbaDeviceLink::timing).
VimbaLinkTiming& link_timing();

}  // namespace vexlar::mods::vimba
