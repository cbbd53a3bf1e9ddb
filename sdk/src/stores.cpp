#include "stores.hpp"

#include "vexlar/common/thread_pool.hpp"

#include <cstdlib>
#include <mutex>

namespace vexlar::sdk {

vault_handle<std::shared_ptr<data::Measurement>> _mesuVault;
vault_handle<std::shared_ptr<data::SessionFile>> _sessionFileVault;
vault_handle<std::shared_ptr<factory::Calibration>> _calibrationContVault;
vault_handle<std::shared_ptr<acquisition::GenericAcquisitionContext>> _acqContVault;
vault_handle<std::shared_ptr<processing::ProcessingContext>> _procContVault;
vault_handle<std::shared_ptr<processing::SingleExporter>> _exporterVault;
vault_handle<std::shared_ptr<processing::Viewer>> _viewerVault;
vault_handle<userplugin::return_t> _viewVault;
vault_handle<std::shared_ptr<common::event_base>> _eventVault;
vault_handle<std::shared_future<common::relayed_types::update_status>> _asyncCallVault;
vault_handle<std::shared_future<std::shared_ptr<data::Measurement>>> _asyncCaptureVault;
vault_handle<std::shared_ptr<processing::Worker>> _workerVault;

void release_stores_at_shutdown() {
    _eventVault.release();
    _asyncCaptureVault.release();
    _asyncCallVault.release();
    _mesuVault.release();
    _viewVault.release();
    _calibrationContVault.release();
    _sessionFileVault.release();
    _acqContVault.release();
    _procContVault.release();
    _exporterVault.release();
    _viewerVault.release();
}

namespace {

// Everything with threads ends before any static object of the library is destroyed, in this order: the
// workers (their threads use the objects of the other stores), then the stores as shut-down releases them
// (contexts and exporters join their own threads), then the thread pools, the global one closed for good so
// that nothing started later re-creates it. The statics those threads use are either constructed before the
// first call below, or never destroyed.
void end_threads_at_process_exit() {
    _workerVault.release();
    release_stores_at_shutdown();
    common::VexlarThreadPool::closeGlobalInstance();
    common::VexlarThreadPool::joinAllThreadPools();
}

}  // namespace

void end_threads_at_exit() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(end_threads_at_process_exit); });
}

}  // namespace vexlar::sdk
