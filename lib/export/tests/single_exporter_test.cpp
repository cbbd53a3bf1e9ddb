/*
 * Tests the base class SingleExporter through a small subclass that records the target folder and
 * writes nothing. The cases follow the folder from a given path, the queue that stays empty, the
 * copy of the settings each exporter keeps, and the refusal of null settings. The subclass ignores
 * the measurement, so the tests pass null for it.
 */
#include "vexlar/export/single_exporter.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/Measurement.h"

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

namespace fs = std::filesystem;

// Reports where an export would go instead of writing it.
class folder_exporter : public SingleExporter {
public:
    using SingleExporter::SingleExporter;

    bool apply(std::shared_ptr<data::Measurement>) const override {
        last = target_directory();
        return true;
    }
    bool apply(std::shared_ptr<data::Measurement>, fs::path path) const override {
        last = target_directory(path);
        return true;
    }

    // Mutable because apply is const yet has to leave its result for the test to read.
    mutable fs::path last;
};

std::shared_ptr<GeneralExportSettings const> selected_export_settings(std::string const& selection = "all") {
    return std::make_shared<GeneralExportSettings const>(
        "/tmp/export_dir", selection, 1, 0.0, GeneralExportSettings::InterpolationType::Nearest,
        GeneralExportSettings::Algorithm::Noop, false, false, false, false, 0.0);
}

TEST(SingleExporter, ExportsIntoTheParentOfThePathBelowTheExportFolder) {
    folder_exporter const exporter(selected_export_settings());
    struct case_t {
        fs::path given;
        fs::path folder;
    };
    // The last part of the path is taken as a file name and dropped. A relative path is placed
    // below the export folder, so "a/b/name" gives "/tmp/export_dir/a/b"; an absolute one replaces
    // the export folder altogether.
    for (auto const& [given, folder] : {case_t{"a/b/name", "/tmp/export_dir/a/b"}, case_t{"name", "/tmp/export_dir"},
                                        case_t{"/elsewhere/name", "/elsewhere"}}) {
        ASSERT_TRUE(exporter.apply(nullptr, given));
        EXPECT_EQ(exporter.last, folder) << given;
    }
    // Without a path the export folder itself is the target.
    ASSERT_TRUE(exporter.apply(nullptr));
    EXPECT_EQ(exporter.last, "/tmp/export_dir");
}

TEST(SingleExporter, HoldsNothingBack) {
    folder_exporter exporter(selected_export_settings());
    EXPECT_EQ(exporter.get_queue_used(), 0u);
    exporter.flush();
    EXPECT_EQ(exporter.get_queue_used(), 0u);
    // The recorded folder is still empty, so flush has not started an export.
    EXPECT_EQ(exporter.last, fs::path());
}

TEST(SingleExporter, KeepsCopiesThatShareOneChannelSelection) {
    auto const given = selected_export_settings("450-550");
    folder_exporter const first(given), second(given);
    // Comparing the pointers shows that each exporter holds its own settings object, apart from
    // the given one and from the other exporter's. The channel selection inside is the same object
    // in all three, so the copy is shallow.
    EXPECT_NE(first.get_general_settings(), given);
    EXPECT_NE(first.get_general_settings(), second.get_general_settings());
    EXPECT_EQ(first.get_general_settings()->get_channel_selection(), given->get_channel_selection());
    EXPECT_EQ(second.get_general_settings()->get_channel_selection(), given->get_channel_selection());
}

TEST(SingleExporter, RefusesMissingSettings) {
    EXPECT_THROW(folder_exporter(nullptr), common::exception_invalid_argument);
}

}  // namespace
}  // namespace vexlar::processing
