#pragma once
// The last error of the calling thread as the C interface reports it, and a marker to see which calls leave it.
#include "error_handler.hpp"

#include "vexlar/common/translate.hpp"

#include "hspex.h"

#include <string>

inline std::string last_error() { return hspex_get_last_error_msg(); }

// The last error of a call given a value outside the range of one of its arguments.
inline std::string out_of_range_message(std::string const& name, std::string const& function) {
    return "input '" + name + "' is out of range in function: " + function;
}

// Makes the last error a text that no call produces.
inline void mark_last_error() { vexlar::sdk::ErrorHandler::getInst().set_message(vexlar::to_wmsg("marker")); }

// The same, in the language the library is set to.
inline std::wstring last_error_localized() { return hspex_get_last_error_msg_localized(); }
