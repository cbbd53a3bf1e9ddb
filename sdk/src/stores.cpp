#include "stores.hpp"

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

// The workers first: their threads use the objects of the other stores.
void release_stores_at_process_exit() {
    _workerVault.release();
    release_stores_at_shutdown();
}

}  // namespace

void release_stores_at_exit() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(release_stores_at_process_exit); });
}

void release_workers_at_exit() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit([] { _workerVault.release(); }); });
}

}  // namespace vexlar::sdk
