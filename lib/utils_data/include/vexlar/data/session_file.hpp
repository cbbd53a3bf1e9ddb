#pragma once
// The session file: a chunked container of measurements, their references and their calibration.
#include <cstdint>
#include <map>
#include <string>

namespace vexlar::data {

class SessionFile {
public:
    // The reference slots of a session file.
    enum class RefType : std::uint8_t {
        Dark = 0,
        White = 1,
        WhiteDark = 2,
        SpectralRadiance = 3,
        Distance = 4,
        DontCare = 99
    };
    static std::map<RefType, std::string> const dict_reftype_to_str;

    // Extensions (without the point) of session files holding recorded measurements or a calibration;
    // compared exactly, in lower case.
    static inline std::string const extension_recording = "vx3s";
    static inline std::string const extension_calibration = "vx3c";

    struct pimpl;
};

}  // namespace vexlar::data
