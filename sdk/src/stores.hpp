#pragma once
// The twelve handle stores of the C interface. Most element types are only declared here, so that this header
// pulls in none of their modules' headers; the files that use such a store include its type's header.
#include "vault.hpp"

#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/relayed.hpp"
#include "vexlar/userplugin/output.hpp"

#include <future>
#include <memory>

namespace vexlar::data {
class Measurement;
class SessionFile;
}  // namespace vexlar::data

namespace vexlar::factory {
class Calibration;
}

namespace vexlar::processing {
class ProcessingContext;
class SingleExporter;
class Viewer;
class Worker;
}  // namespace vexlar::processing

namespace vexlar::sdk {

// Created at load time and never destroyed: the exit handler (end_threads_at_exit) releases their contents,
// shut-down all but the worker store.
extern vault_handle<std::shared_ptr<data::Measurement>>& _mesuVault;
extern vault_handle<std::shared_ptr<data::SessionFile>>& _sessionFileVault;
extern vault_handle<std::shared_ptr<factory::Calibration>>& _calibrationContVault;
extern vault_handle<std::shared_ptr<acquisition::GenericAcquisitionContext>>& _acqContVault;
extern vault_handle<std::shared_ptr<processing::ProcessingContext>>& _procContVault;
extern vault_handle<std::shared_ptr<processing::SingleExporter>>& _exporterVault;
extern vault_handle<std::shared_ptr<processing::Viewer>>& _viewerVault;
extern vault_handle<userplugin::return_t>& _viewVault;
extern vault_handle<std::shared_ptr<common::event_base>>& _eventVault;
extern vault_handle<std::shared_future<common::relayed_types::update_status>>& _asyncCallVault;
extern vault_handle<std::shared_future<std::shared_ptr<data::Measurement>>>& _asyncCaptureVault;
extern vault_handle<std::shared_ptr<processing::Worker>>& _workerVault;

// Releases the stores that shut-down ends, in its order: events, asynchronous captures, asynchronous calls,
// measurements, views, calibrations, session files, acquisition contexts, processing contexts, exporters,
// viewers. Objects whose last share a store held are destroyed here, on the calling thread.
void release_stores_at_shutdown();

// Called once a context, an exporter or a worker is stored. Its threads run until it is destroyed, and a
// program that returns from main, with or without shutting the library down, leaves it to the exit. The first
// call registers an exit handler that stops and joins, in one order, the workers, the objects of the other
// stores and the thread pools. Until then those threads may use any static object of the library: none that
// they reach is destroyed at exit.
void end_threads_at_exit();

}  // namespace vexlar::sdk
