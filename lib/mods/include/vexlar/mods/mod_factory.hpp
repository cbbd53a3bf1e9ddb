#pragma once
// Building a module from its calibration element through the registry of its interface (HostFactory<T>).
#include <exception>
#include <memory>

#include <pugixml.hpp>

namespace vexlar::mods::factory {

// Builds the module that the element's `plugin` attribute names, handing the whole element to its generator,
// on the calling thread. A null element raises exception_parse_error "Node was empty".
// Product modules (T = IProduct): an unknown plug-in or a generator failing with a standard exception is
// logged at error level and gives an empty pointer, the exception going to `failure` when it is given; other
// exceptions pass through.
// Devices (T = IDevice): the same failures, and a generator that returns no device, are logged and raised
// (plugin_exception for an unknown plug-in or no device); a device is never an empty pointer.
template <class T>
std::shared_ptr<T> getMod(pugi::xml_node const& node, std::exception_ptr* failure = nullptr);

}  // namespace vexlar::mods::factory
