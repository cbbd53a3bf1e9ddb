/*
 * Common base of the exporters that write within apply: it keeps the general settings and derives
 * the target folder from them.
 */
#include "vexlar/export/single_exporter.hpp"

#include "vexlar/common/exceptions.hpp"

namespace vexlar::processing {

struct SingleExporter::pimpl {
    std::shared_ptr<GeneralExportSettings const> settings;
};

namespace {

// Copied, so the exporter does not depend on the object the caller passed in.
std::shared_ptr<GeneralExportSettings const> own_copy(std::shared_ptr<GeneralExportSettings const> const& settings) {
    if (!settings)
        throw common::exception_invalid_argument(std::string("An exporter needs its general export settings."), 1);
    return std::make_shared<GeneralExportSettings const>(*settings);
}

}  // namespace

SingleExporter::SingleExporter(std::shared_ptr<GeneralExportSettings const> const& settings)
    : impl(std::make_unique<pimpl>(pimpl{own_copy(settings)})) {}

SingleExporter::~SingleExporter() = default;

// This base has no queue, so nothing is ever pending and flush has nothing to do.
std::uint64_t SingleExporter::get_queue_used() const { return 0; }

void SingleExporter::flush() {}

std::shared_ptr<GeneralExportSettings const> SingleExporter::get_general_settings() const { return impl->settings; }

std::filesystem::path SingleExporter::target_directory() const {
    auto directory = impl->settings->get_export_dir();
    // An empty folder would be the working directory, wherever the process happens to run.
    if (directory.empty())
        throw common::exception_invalid_argument(std::string("The export folder must not be empty."), 1);
    return directory;
}

// Drops the last component of path: with the export folder out, a/b gives out/a, a/b/ gives
// out/a/b, and a plain b gives out.
std::filesystem::path SingleExporter::target_directory(std::filesystem::path const& path) const {
    auto const parent = path.parent_path();
    // Joining an empty parent would leave a trailing separator.
    return parent.empty() ? target_directory() : target_directory() / parent;
}

}  // namespace vexlar::processing
