/*
 * Runs one table of measurements and settings through both the TIFF and the ENVI exporter. Each
 * case names the message raised, the files left behind and the number of error lines logged. The
 * test gives every pairing of exporter and case its own exporter and log capture, applies it and
 * compares these results. A separate test covers the base name that the files get.
 */
#include "export_shots.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/StringData.h"
#include "vexlar/export/envi_exporter.hpp"
#include "vexlar/export/export_preparation.hpp"
#include "vexlar/export/tiff_exporter.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using names_t = std::vector<std::string>;
using Algorithm = GeneralExportSettings::Algorithm;

// Both exporters share the checks before writing; each case runs through both.
struct exporter_kind {
    std::string label;
    std::function<std::unique_ptr<SingleExporter>(std::shared_ptr<GeneralExportSettings const>)> make;
    // The two texts differ by the full stop at the end, so the cases hold the marker "not
    // processed" and the test puts this text in its place.
    std::string not_processed;
};

std::vector<exporter_kind> const exporters = {
    {"tiff",
     [](auto settings) {
         return std::make_unique<TiffExporter>(settings, std::make_shared<TiffExportSettings const>(
                                                             TiffFormat::MultiChannel, CompressionAlgorithm::None));
     },
     "Measurement is not processed"},
    {"envi",
     [](auto settings) {
         return std::make_unique<EnviExporter>(settings, std::make_shared<EnviExportSettings const>());
     },
     "Measurement is not processed."},
};

std::string const missing_pan = "Adding panchromatic image requested but it is missing.";

// Files are listed per exporter because the same failure can leave different files behind. The
// counts come last and default to 0, so cases that log nothing leave them out.
struct outcome {
    std::optional<std::string> error;  // the message id raised; nothing: true returned
    names_t tiff_files, envi_files;
    std::size_t missing_pan_lines = 0;
    std::size_t failed_lines = 0;  // "Pan-sharpening failed."
};

struct case_t {
    std::string label;
    // A function rather than a measurement, so each run gets a new one and its arrays are made
    // only when the test runs, not with the static table.
    std::function<measurement_ptr()> measurement;
    settings_fields settings;
    outcome expected;
};

// Made at first use: arrays are not made while statics are initialised.
std::shared_ptr<data::IGenericData const> cube() { return ramp<std::uint16_t>(4, 3, 2); }
std::shared_ptr<data::IGenericData const> pan() { return ramp<std::uint16_t>(8, 6, 1); }

measurement_ptr plain() { return shot(cube()); }
// The default argument is evaluated at each call, so every call without a measurement starts from
// a new one. Calls can be nested to add several items.
measurement_ptr with(std::string const& key, std::shared_ptr<data::IData const> item, measurement_ptr made = plain()) {
    made->addDataElement(key, {std::move(item)});
    return made;
}

names_t const tiff_cube = {"D/m1_ref.tiff"};
names_t const envi_cube = {"D/m1_ref", "D/m1_ref.hdr"};
names_t const tiff_with_pan = {"D/m1_ref.tiff", "D/m1_ref_full_pan.tiff"};
names_t const envi_with_pan = {"D/m1_ref", "D/m1_ref.hdr", "D/m1_ref_full_pan", "D/m1_ref_full_pan.hdr"};

settings_fields full_pan(bool permissive = false) {
    settings_fields fields;
    fields.add_fullres_pan = true;
    fields.permissive = permissive;
    return fields;
}

// Permissive turns a failed sharpening from an exception into a logged line, and the cube is then
// written as it is.
settings_fields sharpening(double scale, bool permissive = false) {
    settings_fields fields;
    fields.pan_scale = scale;
    fields.algorithm = Algorithm::VexlarMacroPixel;
    fields.permissive = permissive;
    return fields;
}

// Asks for the pan twice, as a band and as a full image, so a missing pan is logged twice when
// permissive.
settings_fields both_pans(bool permissive) {
    settings_fields fields = full_pan(permissive);
    fields.add_pan = true;
    return fields;
}

// A scale of 0.0001 still counts as no sharpening: without a pan it passes and logs nothing. When
// only the full pan is missing, ENVI has already written the cube's pair as it raises, while the
// TIFF exporter leaves nothing. An item "pan" that is no array counts as a missing pan even though
// "pan_16" holds a usable one; "pan_16" serves when there is no "pan".
std::vector<case_t> const cases = {
    {"no cube, with a pan",
     [] {
         // shot() puts a cube into each measurement, so the case without one has to remove it
         // again.
         auto made = with("pan", pan());
         made->del_Data("cube");
         return made;
     },
     {},
     {"not processed", {}, {}}},
    {"a cube item that carries no cube", [] { return with("cube", pan()); }, {}, {"Unkown data type.", {}, {}}},
    {"sharpening without pan", plain, sharpening(0.5), {"Pan-sharpening failed.", {}, {}}},
    {"sharpening without pan, permissive", plain, sharpening(0.5, true), {std::nullopt, tiff_cube, envi_cube, 0, 1}},
    {"a pan scale at the threshold", plain, sharpening(0.0001), {std::nullopt, tiff_cube, envi_cube}},
    {"both pans missing, permissive", plain, both_pans(true), {std::nullopt, tiff_cube, envi_cube, 2}},
    {"both pans missing", plain, both_pans(false), {missing_pan, {}, {}}},
    {"the full pan missing", plain, full_pan(), {missing_pan, {}, envi_cube}},
    {"a first pan item that is no array",
     [] { return with("pan_16", pan(), with("pan", std::make_shared<data::StringData const>("x"))); },
     full_pan(true),
     {std::nullopt, tiff_cube, envi_cube, 1}},
    {"only pan_16", [] { return with("pan_16", pan()); }, full_pan(), {std::nullopt, tiff_with_pan, envi_with_pan}},
    {"a pan of doubles",
     [] {
         // The sample type is refused before anything is written, so not even the cube's files
         // appear.
         return with("pan", hspex_test::array_of<double>({1, 2, 3, 4})->freeze());
     },
     full_pan(),
     {"Panchromatic image format not supported.", {}, {}}},
};

std::size_t lines(std::vector<hspex_test::capturing_sink::entry> const& entries, std::string const& text) {
    return std::ranges::count_if(
        entries, [&](auto const& entry) { return entry.level == common::level::error && entry.text == text; });
}

TEST(ExportPreparation, ChecksTheMeasurementBeforeWritingAlike) {
    for (auto const& kind : exporters) {
        for (auto const& [label, measurement, fields, expected] : cases) {
            SCOPED_TRACE(kind.label + ": " + label);
            // The same name is used for each case, so the file lists below hold only if the folder
            // starts out empty.
            fs::path const root = scratch("preparation");
            // A new capture per case, so the counts of logged lines start at zero.
            hspex_test::scoped_capture capture;
            auto const exporter = kind.make(export_settings(root / "D", fields));
            std::optional<std::string> raised;
            try {
                EXPECT_TRUE(exporter->apply(measurement()));
            } catch (common::exception_base const& error) {
                // Cuts off everything up to and including the first ": ", so that only the message
                // itself is compared.
                raised = error.pretty().substr(error.pretty().find(": ") + 2);
            }
            std::optional<std::string> error = expected.error;
            // Compares against the marker from the table; other cases keep their text, and a case
            // without an error stays empty.
            if (error == "not processed") error = kind.not_processed;
            EXPECT_EQ(raised, error);
            EXPECT_EQ(files_below(root), kind.label == "tiff" ? expected.tiff_files : expected.envi_files);
            EXPECT_EQ(lines(capture.entries(), missing_pan), expected.missing_pan_lines);
            EXPECT_EQ(lines(capture.entries(), "Pan-sharpening failed."), expected.failed_lines);
        }
    }
}

TEST(ExportPreparation, NamesTheFilesForOtherExporters) {
    // The folder here ends in a file name, whose stem "run1" leads the base name, followed by the
    // measurement's name and a suffix for the mode. With the default folder "/tmp" there is no
    // such prefix, as in "m1_ref".
    EXPECT_EQ(export_base_name(*shot(cube(), named("m7", data::CaptureMode::Cube_SpectralRadiance, "/x/run1.vx3c"))),
              "run1_m7_sprad");
    // A name that contains ".." is refused, not rewritten.
    EXPECT_THROW((void)export_base_name(*shot(cube(), named("a..b"))), common::exception_invalid_argument);
}

}  // namespace
}  // namespace vexlar::processing
