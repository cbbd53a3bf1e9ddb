#include "stores.hpp"

#include "vexlar/common/shutdown.hpp"
#include "vexlar/threads/immortal.hpp"

#include <cstdlib>
#include <mutex>

namespace vexlar::sdk {

namespace {

// Immortal: a thread the exit handler has not stopped yet may still look a handle up.
struct stores {
    vault_handle<std::shared_ptr<data::Measurement>> measurements;
    vault_handle<std::shared_ptr<data::SessionFile>> session_files;
    vault_handle<std::shared_ptr<factory::Calibration>> calibrations;
    vault_handle<std::shared_ptr<acquisition::GenericAcquisitionContext>> acquisition_contexts;
    vault_handle<std::shared_ptr<processing::ProcessingContext>> processing_contexts;
    vault_handle<std::shared_ptr<processing::SingleExporter>> exporters;
    vault_handle<std::shared_ptr<processing::Viewer>> viewers;
    vault_handle<userplugin::return_t> views;
    vault_handle<std::shared_ptr<common::event_base>> events;
    vault_handle<std::shared_future<common::relayed_types::update_status>> async_calls;
    vault_handle<std::shared_future<std::shared_ptr<data::Measurement>>> async_captures;
    vault_handle<std::shared_ptr<processing::Worker>> workers;
};
threads::immortal<stores> all;

}  // namespace

vault_handle<std::shared_ptr<data::Measurement>>& _mesuVault = all->measurements;
vault_handle<std::shared_ptr<data::SessionFile>>& _sessionFileVault = all->session_files;
vault_handle<std::shared_ptr<factory::Calibration>>& _calibrationContVault = all->calibrations;
vault_handle<std::shared_ptr<acquisition::GenericAcquisitionContext>>& _acqContVault = all->acquisition_contexts;
vault_handle<std::shared_ptr<processing::ProcessingContext>>& _procContVault = all->processing_contexts;
vault_handle<std::shared_ptr<processing::SingleExporter>>& _exporterVault = all->exporters;
vault_handle<std::shared_ptr<processing::Viewer>>& _viewerVault = all->viewers;
vault_handle<userplugin::return_t>& _viewVault = all->views;
vault_handle<std::shared_ptr<common::event_base>>& _eventVault = all->events;
vault_handle<std::shared_future<common::relayed_types::update_status>>& _asyncCallVault = all->async_calls;
vault_handle<std::shared_future<std::shared_ptr<data::Measurement>>>& _asyncCaptureVault = all->async_captures;
vault_handle<std::shared_ptr<processing::Worker>>& _workerVault = all->workers;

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

// Everything with threads ends at exit, in this order: the workers (their threads use the objects of the other
// stores), then the stores as shut-down releases them (contexts and exporters join their own threads), then the
// library's threads in shut-down's order: the thread pools, the global one closed for good so that nothing started
// later re-creates it, then the delivery thread, once it has handed the application what the others queued. Until
// a thread has stopped it may still use any static object of the library, before or after this handler runs: none
// of them has a destructor that runs at exit, but those no library thread reaches (constexpr data or immortal, as
// the exit_time_destructors test checks; its allowed_statics.txt lists the exceptions with their reasons).
void end_threads_at_process_exit() {
    _workerVault.release();
    release_stores_at_shutdown();
    common::end_library_threads();
}

}  // namespace

void end_threads_at_exit() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(end_threads_at_process_exit); });
}

}  // namespace vexlar::sdk
