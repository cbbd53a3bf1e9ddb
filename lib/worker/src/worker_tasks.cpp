// The worker's tasks: which stage runs which step for the contexts set, and the steps themselves.
#include "worker_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/export/cube_exporter.hpp"
#include "vexlar/processing/processing_context.hpp"
#include "vexlar/export/single_exporter.hpp"
#include "vexlar/processing/viewer.hpp"

#include <optional>

namespace vexlar::processing {

namespace {

// Logs an error line of a task, {1} the kind and the message of the error being handled (which name the file
// and the system's reason), and returns the message. Call only inside a catch block.
// A format keeps references to its arguments: each is a local that outlives the log call.
message_t log_task_error(char const* text) {
    message_t reason;
    std::wstring kind;
    try {
        throw;
    } catch (common::exception_base const& error) {
        reason = error.message;
        kind = error.what_localized().str();
    } catch (std::exception const& error) {
        reason = to_wmsg(error.what());
    } catch (...) {
        reason = translate("unknown error");
    }
    // A foreign error has no kind of its own: its text alone.
    auto const shown = kind.empty() ? reason.str() : kind + L": " + reason.str();
    log_error(format_t(translate(text)) % shown, channel);
    return reason;
}

char const* const processing_error = "Worker: Error occured while processing measurement: {1}";
char const* const view_error = "Worker: Error occured while generating view of measurement: {1}";

// The frame of every task around its step: the debug line, and an error the step raises logged with its own
// text (`error_line`, {1} the error), which becomes the result's reason, with the status `failed` (none: the
// status stays).
void framed(Worker::workerItem& item, std::string const& line, char const* error_line, std::optional<int> failed,
            std::function<void()> const& step) {
    log_debug(line);
    try {
        step();
    } catch (...) {
        auto reason = log_task_error(error_line);
        if (!failed) return;
        item.status = *failed;
        item.reason = std::move(reason);
    }
}

}  // namespace

void Worker::pimpl::_buildTaskList() {
    auto first = m_mandatoryTasks->get_mutable_accessor();
    auto second = m_supplementaryTasks->get_mutable_accessor();
    first->tasks.clear();
    second->tasks.clear();
    // The contexts as they are now, kept with the lists.
    auto const contexts = std::make_shared<workerContexts>();
    contexts->acquisitionContext = m_contexts->acquisitionContext;
    contexts->processingContext = m_contexts->processingContext;
    contexts->exporter = m_contexts->exporter;
    contexts->viewer = m_contexts->viewer;
    first->contexts = contexts;
    second->contexts = contexts;

    auto const add = [](taskList& list, task run, std::string const& line) {
        list.tasks.push_back(std::move(run));
        log_debug(line);
    };
    bool const processing = contexts->processingContext != nullptr;
    bool processing_mandatory = false;
    auto const* cube = dynamic_cast<CubeExporter const*>(contexts->exporter.get());
    if (cube && !cube->get_format_settings()->get_full_export()) {
        if (processing) first->tasks.push_back(taskSetReferences);
        add(*first, taskExport, "Worker: Adding Export as first mandatory task");
        if (processing) add(*second, taskProcess, "Worker: Adding processing as supplementary task");
        add(*second, taskInformThumbnail, "Worker: Adding informThumbnal as supplementary task");
    } else if (contexts->exporter) {
        if (processing) add(*first, taskProcess, "Worker: Adding processing as mandatory task");
        add(*first, taskExport, "Worker: Adding export as mandatory task");
        processing_mandatory = true;
    } else if (processing) {
        add(*second, taskProcess, "Worker: Adding processing as supplementary task");
    }
    if (contexts->viewer) add(*second, taskGenerateView, "Worker: Adding view generation as supplementary task");
    m_processingMandatory = processing_mandatory;
    m_hasMandatoryTasks = !first->tasks.empty();
    m_hasSupplementaryTasks = !second->tasks.empty();
}

void Worker::pimpl::taskProcess(item_ptr item, contexts_ptr contexts) {
    auto const& context = contexts->processingContext;
    if (!context) return;
    framed(*item, "Worker: apply proc to " + std::to_string(item->id), processing_error, 1, [&] {
        // The context takes the measurement's lock itself, after the product's processor slot.
        if (!context->apply(item->measurement)) {
            log_warning(translate("Worker could not process measurement!"), channel);
            item->status = 1;
        }
    });
}

void Worker::pimpl::taskExport(item_ptr item, contexts_ptr contexts) {
    auto const& exporter = contexts->exporter;
    if (!exporter) return;
    framed(*item, "Worker: apply exporter to " + std::to_string(item->id),
           "Worker: Error occured while exporting measurement: {1}", 2, [&] {
               if (item->status == 1) return;
               if (!exporter->apply(item->measurement)) {
                   log_warning(translate("Worker could not export measurement!"), channel);
                   item->status = 2;
               }
           });
}

void Worker::pimpl::taskSetReferences(item_ptr item, contexts_ptr contexts) {
    auto const& context = contexts->processingContext;
    if (!context) return;
    framed(*item, "Worker: apply refs to " + std::to_string(item->id), processing_error, 1, [&] {
        auto const changing = item->measurement->lock_for_changing();
        context->apply_references(item->measurement);
    });
}

void Worker::pimpl::taskInformThumbnail(item_ptr item, contexts_ptr contexts) {
    auto const* cube = dynamic_cast<CubeExporter const*>(contexts->exporter.get());
    if (!cube || item->status == 1) return;
    // The export itself went well: a failure leaves the status.
    framed(*item, "Worker: send Thumbnail of " + std::to_string(item->id) + " to exporter", view_error, std::nullopt,
           [&] { cube->notify_thumbnail(item->measurement); });
}

void Worker::pimpl::taskGenerateView(item_ptr item, contexts_ptr contexts) {
    auto const& viewer = contexts->viewer;
    if (!viewer) return;
    framed(*item, "Worker: apply viewer to " + std::to_string(item->id), view_error, 3, [&] {
        if (item->status == 1) return;
        // The viewer reads the measurement under its own lock.
        item->views = viewer->apply(item->measurement);
        if (item->views.empty()) {
            log_warning(translate("Worker could not generate view from measurement!"), channel);
            item->status = 3;
        }
    });
}

}  // namespace vexlar::processing
