/*
 * Renders a measurement into an image and stores it as the preview of the session file being
 * written. The public call checks its argument and hands over to the private state, which takes
 * the mutex and accepts only a measurement that fits the current session. The session-file writer
 * enters at the inner step instead, with the mutex already held. Rendering errors are logged and
 * not raised, so they cannot stop an export.
 */
#include "cube_exporter_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/file_type.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/IGenericData.h"
#include "vexlar/export/export_preparation.hpp"
#include "vexlar/processing/viewer.hpp"

#include <exception>

namespace vexlar::processing {

namespace fs = std::filesystem;
using data::Measurement;

namespace {

// One viewer for the whole process, immortal since export threads use it while the process exits: the built-in
// fallback plug-in, without pan-sharpening.
Viewer const& thumbnail_viewer() {
    static threads::immortal<Viewer const> const viewer(std::make_shared<ViewerSettings const>(
        "", 0.0, ViewerSettings::InterpolationType::Nearest, ViewerSettings::Algorithm::Noop, false, false, 1.0));
    return *viewer;
}

void warn_no_thumbnail() {
    log_warning(translate("Failed to write thumbnail for SessionFile! File browser preview will be unavailable."),
                "hspex_libs");
}

}  // namespace

void CubeExporter::notify_thumbnail(std::shared_ptr<Measurement> measurement) const {
    if (!measurement) throw common::exception_invalid_argument(std::string("A thumbnail needs a measurement."), 1);
    impl->notify_thumbnail(measurement, target_directory());
}

void CubeExporter::pimpl::notify_thumbnail(std::shared_ptr<Measurement> const& m, fs::path const& directory) {
    lock_t lock(mutex);
    bool const is_session = common::is_session_file(fs::path(m->getContainingFolderPath()));
    // first_sequence_no is empty until a session has started, so it is tested before it is
    // dereferenced. With a first frame of 40 and 100 frames per session, frame 139 passes (99 <
    // 100) and frame 140 does not.
    bool const belongs = first_sequence_no &&
                         static_cast<std::int64_t>(m->get_sequenceNo()) - *first_sequence_no < frames_per_session &&
                         fs::path(_createSessionFileName(*m, is_session, directory)) == session_path;
    if (belongs)
        _notify_thumbnail(m);
    else
        log_debug("Skipping thumbnail setting, measurement and session don't match!");
}

void CubeExporter::pimpl::_notify_thumbnail(std::shared_ptr<Measurement> const& m) {
    if (thumbnail_written || !m->has_cube() || !session_file) return;
    log_debug("Creating Thumbnail");
    userplugin::return_t outputs;
    try {
        outputs = thumbnail_viewer().apply(m);
    } catch (common::exception_base const& error) {
        // A preview is no reason to lose the frame.
        log_debug(error.pretty());
        warn_no_thumbnail();
        return;
    } catch (std::exception const& error) {
        log_debug(error.what());
        warn_no_thumbnail();
        return;
    }
    if (outputs.empty() || outputs.front().kind != 0) {
        log_debug("Creating Thumbnail failed");
        return;
    }
    auto const& image = outputs.front().data;
    if (!image || sample_kind_of(*image) != sample_kind::u8) {
        warn_no_thumbnail();
        return;
    }
    session_file->set_thumbnail(image->to_mat_const());
    log_debug("Thumbnail written!");
    // Set only after set_thumbnail has returned: a failed attempt leaves it false, and a later
    // frame with a cube tries again. _startNewSessionFile clears it.
    thumbnail_written = true;
}

}  // namespace vexlar::processing
