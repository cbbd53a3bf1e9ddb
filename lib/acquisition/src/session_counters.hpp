#pragma once
// The session counters both kinds of context stamp on their measurements: the sequence number runs up to its
// last value, and the next measurement opens a new session at 0.
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

namespace vexlar::acquisition {

inline constexpr std::uint32_t last_sequence_no = 2147483614;

// Moves the counters on to those of the next measurement.
inline void advance_sequence(std::uint32_t& session_no, std::uint32_t& sequence_no) {
    if (sequence_no >= last_sequence_no) {
        ++session_no;
        sequence_no = 0;
    } else {
        ++sequence_no;
    }
}

// "<session name>_<session number in 3 digits>_<sequence number in 4 digits>".
inline std::string measurement_name(std::string const& session, std::uint32_t session_no, std::uint32_t sequence_no) {
    std::ostringstream name;
    name << session << '_' << std::setfill('0') << std::setw(3) << session_no << '_' << std::setw(4) << sequence_no;
    return name.str();
}

}  // namespace vexlar::acquisition
