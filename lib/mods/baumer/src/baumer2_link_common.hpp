#pragma once
// What the parts of the Baumer device link share: the texts of SDK failures, its translated messages and
// the locks around SDK calls.
#include "baumer2_device_link.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"

#include <mutex>
#include <string>

namespace vexlar::mods::baumer::detail {

inline constexpr char const* channel = "hspex_libs";
inline constexpr char const* details_lead = "ExceptionType:    ";

// "ExceptionType:    <type>ErrorDescription: <description> in function:      <function>", led by `lead`.
std::string details(BGAPI2::Exceptions::IException const& error, std::string const& lead = details_lead);
// The compact form: "ExceptionType: <type>ErrorDescription: <description> in function: <function>".
std::string details_compact(BGAPI2::Exceptions::IException const& error);

// A translated message whose {1} is the link's name.
void warn(std::string const& message, std::string const& name);
void error(std::string const& message, std::string const& name);

// The SDK lock; application callbacks wait while it is held.
using sdk_lock = threads::callback_safe_lock<threads::mutex, std::unique_lock>;
inline sdk_lock lock_sdk() { return sdk_lock(Baumer2DeviceLink::baumer_sdk_static_mutex); }

// The device thread's scheduling and name while it connects (camera driver) and while it runs the
// acquisition loop (device communication).
void apply_driver_role();
void apply_communication_role();

}  // namespace vexlar::mods::baumer::detail
