#pragma once

namespace vexlar::sdk {

// Registers every module library that the shared library is built with, once per process; every exported
// function runs it before its body, so that no registry is used before it.
void register_built_in_modules();

}  // namespace vexlar::sdk
