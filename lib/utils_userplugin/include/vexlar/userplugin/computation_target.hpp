#pragma once
// Where plug-ins compute (GPU or CPU) and the "Userplugin" thread pool they compute on. Both may be called
// from any thread, the pool's own workers included.
#include "vexlar/common/thread_pool.hpp"

#include <memory>

namespace vexlar::userplugin {

// True when plug-in nodes, displays and colour maps take their GPU paths: the library computes with CUDA and
// the setting "userplugins_computation_target_device" reads exactly "cuda" (its default). Decided at the first
// call, which logs the choice once; fixed for the life of the process.
bool userpluginsUseCUDA();

// The "Userplugin" pool, made from the viewer's thread settings at the first call and made anew by the first
// call after the library's shut-down joined it; holders of the old pool keep the joined one.
std::shared_ptr<common::VexlarThreadPool> getUserpluginThreadPool();

}  // namespace vexlar::userplugin
