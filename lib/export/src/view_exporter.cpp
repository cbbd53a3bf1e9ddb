/*
 * Runs a user plug-in on a measurement's cube and writes what it returns to the target folder:
 * byte images as TIFF files, float data as one CSV file per channel, and the panchromatic image if
 * the settings ask for it. The items, capture mode and name are copied under the measurement's
 * read lock before the work starts. Pan-sharpening is applied either to the cube before the
 * plug-in runs or to the images it returns. Exports share one plug-in, so evaluations take turns
 * under a mutex. CSV text is collected in a block and passes through a temporary file, published
 * once complete.
 */
#include "vexlar/export/view_exporter.hpp"

#include "vexlar/processing/first_item.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/IProcData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/common/file_safety.hpp"
#include "vexlar/pansharpening/factory.hpp"
#include "vexlar/export/export_preparation.hpp"
#include "vexlar/export/tiff_exporter.hpp"
#include "vexlar/userplugin/userplugin.hpp"
#include "vexlar/threads/mutex.hpp"

#include <charconv>
#include <locale>
#include <mutex>
#include <sstream>
#include <vector>

namespace vexlar::processing {

namespace fs = std::filesystem;
using data::GenericData;
using data::IGenericData;
using data::Measurement;
using pansharpening::IPanSharpeningAlgorithm;
using pansharpening::PanSharpeningAlgorithmFactory;

namespace {

constexpr char const* channel_name = "hspex_libs";

// The decimal mark and grouping of the locale are those of the classic one: numbers need no stream.
bool writes_numbers_classically(std::locale const& locale) {
    // A locale with a decimal comma or a thousands separator makes this false: there 1.5 may read
    // "1,5", which std::to_chars cannot produce, so the caller has to use a stream.
    auto const& punctuation = std::use_facet<std::numpunct<char>>(locale);
    return punctuation.decimal_point() == '.' && punctuation.grouping().empty();
}

// Text of the values, written to the file in blocks.
class csv_text {
public:
    // The block is left uninitialised because only its first used bytes are ever written out.
    // There is no flush on destruction: the owner must call flush() after the last append.
    csv_text(common::file_safety::temporary_file& file, std::string const& failure)
        : file(file), failure(failure), block(std::make_unique_for_overwrite<char[]>(capacity)) {}

    // Room for one more field or line end.
    char* reserve() {
        // With 1048512 bytes used a field of 64 still fits exactly; from 1048513 on the block is
        // written out first. The pointer returned is good until the next flush.
        if (used + longest_field > capacity) flush();
        return block.get() + used;
    }
    // The end pointer must lie in the block, just past the last character written at the place
    // reserve() gave. The fill level is computed from it, not added to.
    void advance(char const* end) { used = static_cast<std::size_t>(end - block.get()); }
    void append(std::string_view text) {
        // Going byte by byte lets the text be longer than longest_field, since room is checked
        // before each character.
        for (char const c : text) {
            *reserve() = c;
            ++used;
        }
    }
    void flush() {
        file.write_all({block.get(), used}, failure);
        used = 0;
    }

private:
    static constexpr std::size_t capacity = std::size_t{1} << 20;
    // "-1.23457e-308;" and more.
    static constexpr std::size_t longest_field = 64;

    // Both references are borrowed. The file and the failure text must outlive this object, as
    // they do in write_csv_channel, where they are declared before it.
    common::file_safety::temporary_file& file;
    std::string const& failure;
    std::unique_ptr<char[]> block;
    std::size_t used = 0;
};

}  // namespace

// Writes one channel of an array stored row by row with the channels of a pixel side by side, so
// the value sits at (row * columns + column) * channels + channel. The channel must be below
// channels. Each value is followed by ';', the last of a row too: three values give "1;2;3;".
void write_csv_channel(fs::path const& path, float const* values, std::uint64_t columns, std::uint64_t rows,
                       std::uint64_t channels, std::uint64_t channel) {
    std::string const failure = "The view data could not be written.";
    common::file_safety::temporary_file file(path, failure);
    csv_text text(file, failure);
    // A default-constructed locale is a snapshot of the global one. The way to format is chosen
    // once from it and kept for the whole file.
    std::locale const global;
    bool const classic = writes_numbers_classically(global);
    std::ostringstream stream;  // the global locale's numbers, "%g" as the fast path writes them
    for (std::uint64_t row = 0; row < rows; ++row) {
        // With 4 columns and 3 channels, row 2 of channel 2 starts at index 2 * 4 * 3 + 2 = 26,
        // and column 1 follows at 29.
        float const* value = values + row * columns * channels + channel;
        for (std::uint64_t column = 0; column < columns; ++column, value += channels) {
            if (classic) {
                // The limit of 63 keeps the last of the 64 reserved bytes for the ';'. Six
                // significant digits turn 1234567 into "1.23457e+06", far below that limit, so the
                // conversion does not run out of room.
                char* const first = text.reserve();
                char* const end =
                    std::to_chars(first, first + 63, static_cast<double>(*value), std::chars_format::general, 6).ptr;
                *end = ';';
                text.advance(end + 1);
            } else {
                // Emptying the stream first makes view() return this field alone and not the ones
                // before it as well.
                stream.str({});
                stream << static_cast<double>(*value) << ';';
                text.append(stream.view());
            }
        }
        text.append("\n");
    }
    // The order matters: the rest of the block must reach the file before it is closed, and the
    // file is closed before it is published.
    text.flush();
    file.sync_and_close(false, failure);
    file.publish(true, failure);
}

// Keeps what lasts from one export to the next. The plug-in is built once from the settings, and
// both public apply() overloads end here, possibly from several threads at a time.
struct ViewExporter::pimpl {
    userplugin::Userplugin<unsigned char> plugin;
    std::shared_ptr<ViewExportSettings const> settings;
    // The plug-in's tree holds the buffers of the pass in progress, so passes take turns. Their outputs are copies
    // of those buffers: they are written after the next pass may have begun.
    mutable threads::mutex evaluation;

    // Members are built in declaration order, so the plug-in comes before settings and must read
    // its string from the argument. The pointer is not checked here: required() has refused null
    // already.
    explicit pimpl(std::shared_ptr<ViewExportSettings const> const& given)
        : plugin(given->get_plugin_string()), settings(given) {}

    bool apply(std::shared_ptr<Measurement> const& measurement, GeneralExportSettings const& general,
               fs::path const& target) const;
    void write_view(std::shared_ptr<Measurement> const& measurement, fs::path const& path, IGenericData const* data,
                    double pan_factor) const;
};

// Returns true or throws. A missing or unusable part goes to refuse_or_log(); where that returns,
// the export carries on with the next output or file, so true does not mean that every requested
// file exists.
bool ViewExporter::pimpl::apply(std::shared_ptr<Measurement> const& measurement, GeneralExportSettings const& general,
                                fs::path const& target) const {
    if (!measurement) throw common::exception_invalid_argument(std::string("An export needs a measurement."), 1);
    Measurement::data_map items;
    std::string name;
    data::CaptureMode::CaptureMode mode;
    {
        // The copied map shares ownership of its items. They stay alive after the lock is
        // released, even if the measurement drops them meanwhile.
        auto const lock = measurement->lock_for_reading();
        items = measurement->getData();
        mode = measurement->get_Mode();
        // Named before the folder is made: a name that would leave it writes nothing anywhere.
        name = export_measurement_name(*measurement);
    }
    create_export_folder(target);
    std::string const base = (target / name).string();
    auto const algorithm = PanSharpeningAlgorithmFactory::generate(general.get_pan_sharpening_algorithm(),
                                                                   general.get_pan_sharpening_interpolation_type());

    // The raw pointer stays valid through items, which holds the object until the function ends.
    auto const* processed = dynamic_cast<data::IProcData const*>(first_item(items, "cube").get());
    auto const cube = processed ? processed->get_const_cube() : nullptr;
    // Covers an absent item, an item of another type, a missing cube and a cube without samples.
    // None of them leaves anything for the plug-in to work on.
    if (!cube || !cube->data) {
        log_error(translate("View could not be generated - No cube in measurement!"), channel_name);
        throw common::exception_invalid_value(translate("Measurement is not processed."), 1);
    }
    auto const pan = std::dynamic_pointer_cast<IGenericData const>(first_item(items, "pan"));
    if (!pan && general.get_add_pan()) refuse_or_log(general, "Missing panchromatic image.");
    // A ratio image whose samples are not float fails the cast and is passed on as null, like an
    // absent one.
    auto const pan_ratio = std::dynamic_pointer_cast<GenericData<float const> const>(first_item(items, "pan_ratio"));
    std::vector<std::uint32_t> const wavelengths =
        cube->wavelengths ? *cube->wavelengths : std::vector<std::uint32_t>{};
    auto const pan_scale = general.get_pan_scale();
    auto const multiplier = static_cast<float>(general.get_spectra_multiplier());

    std::shared_ptr<data::Cube const> evaluated = cube;
    // The whole cube is sharpened with the selection "all", so the full wavelength list still goes
    // with the new cube. The configured selection is applied later, to the images.
    if (general.get_pre_pan_sharpen_cube()) {
        auto const sharpened =
            algorithm->sharp_and_select(wavelengths, "all", cube->data.get(), pan.get(), pan_ratio.get(), pan_scale,
                                        multiplier, general.get_add_pan(), general.get_blend_opacity(), mode);
        // Without a new cube from the algorithm, the plug-in simply gets the original one.
        if (sharpened.cube_owner)
            evaluated =
                std::make_shared<data::Cube const>(std::make_shared<std::vector<std::uint32_t>>(wavelengths),
                                                   sharpened.cube_owner->freeze(), cube->capture_mode, cube->bit_depth);
        else
            log_debug("pre pansharpen was active but did not do anything");
    }

    userplugin::return_t outputs;
    {
        // The inner scope releases the mutex before sharpening and file output, so a slow disk
        // does not hold up the evaluation of another thread.
        threads::callback_safe_lock<threads::mutex> const lock(evaluation);
        outputs = plugin.evaluate(evaluated.get());
    }

    std::string const selection = general.get_channel_selection()->string();
    bool pan_written = false;
    for (auto const& output : outputs) {
        // For a plug-in "ndvi", the output "mask" becomes "ndvi_mask", while an output with an
        // empty id or the id "ndvi" stays "ndvi".
        std::string view_name = plugin.name;
        if (!output.id.empty() && output.id != plugin.name) view_name += "_" + output.id;
        // Kind 0 is a byte image, kind 1 is float data, kind 2 is accepted without writing a file,
        // and any other value throws.
        if (output.kind == 0) {
            auto const* image = dynamic_cast<GenericData<std::uint8_t const> const*>(output.data.get());
            IPanSharpeningAlgorithm::return_t result{nullptr, nullptr, 1.0, 1.0, {}, {}, {}};
            // The no-op algorithm is still run because sharp_and_select() also applies the channel
            // selection.
            if (image && general.get_pre_pan_sharpen_cube())
                // The cube is sharpened already: the view keeps its own size.
                result =
                    PanSharpeningAlgorithmFactory::generate(PanSharpeningAlgorithmFactory::Algorithm::Noop,
                                                            PanSharpeningAlgorithmFactory::InterpolationType::Nearest)
                        ->sharp_and_select(wavelengths, selection, image, pan.get(), pan_ratio.get(), 0.0, 1.0F, false,
                                           0.0, data::CaptureMode::Cube_Raw);
            else if (image)
                result = algorithm->sharp_and_select(wavelengths, selection, image, pan.get(), pan_ratio.get(),
                                                     pan_scale, multiplier, general.get_add_pan(),
                                                     general.get_blend_opacity(), data::CaptureMode::Cube_Raw);
            // With the cube sharpened, the pan file is the pan at its own size, written after the outputs.
            if (!pan_written && general.get_add_pan() && !general.get_pre_pan_sharpen_cube() && result.pan) {
                // Each image may bring a pan of its own. The flag keeps a later image, or the
                // fallback after the loop, from writing the same path again.
                write_view(measurement, base + "_pan", result.pan, result.cube_scale);
                pan_written = true;
            }
            // Also reached when the output's samples were not bytes: the cast gave null and the
            // result kept its null cube.
            if (!result.cube) {
                refuse_or_log(general, "Could not save image view.");
                continue;
            }
            log_debug("Storing view at: \"" + base + view_name + "\"");
            write_view(measurement, base + "_" + view_name, result.cube, result.cube_scale);
        } else if (output.kind == 1) {
            auto const* values = dynamic_cast<GenericData<float const> const*>(output.data.get());
            if (!values) {
                refuse_or_log(general, "Could not save image data.");
                continue;
            }
            std::uint64_t const channels = values->getChannels();
            if (channels == 0) {
                log_error(format_t(translate("Empty view data '{1}'.")) % to_valid_wstr(output.id), channel_name);
                continue;
            }
            auto const* host = static_cast<float const*>(values->get_const_anonymous());
            for (std::uint64_t channel = 0; channel < channels; ++channel) {
                // A single channel gets no number, while three channels end in "_0", "_1" and
                // "_2".
                std::string const file =
                    base + view_name + (channels == 1 ? "" : "_" + std::to_string(channel)) + ".csv";
                log_debug("Storing view at: \"" + file + "\"");
                write_csv_channel(file, host, values->getColumns(), values->getRows(), channels, channel);
            }
        } else if (output.kind != 2) {
            throw common::exception_implementation_error(to_wmsg("G609739"), 1);
        }
    }

    // Reached when the cube was sharpened beforehand, when no image output came, or when
    // sharpening returned no pan. The measurement's own pan is then written with factor 1.0.
    if (!pan_written && general.get_add_pan()) {
        if (pan)
            write_view(measurement, base + "_pan", pan.get(), 1.0);
        else
            refuse_or_log(general, "Panchromatic image output requested, but not available.");
    }
    // Independent of pan_written: this is the unsharpened pan under a name of its own, so both
    // files can exist.
    if (general.get_add_fullres_pan()) {
        if (pan)
            write_view(measurement, base + "_full_pan", pan.get(), 1.0);
        else
            refuse_or_log(general, "Panchromatic image output requested, but not available.");
    }
    return true;
}

// A null pointer and a sample type without a TIFF counterpart take the same path: no kind is
// found, and it throws before a file is begun.
void ViewExporter::pimpl::write_view(std::shared_ptr<Measurement> const& measurement, fs::path const& path,
                                     IGenericData const* data, double pan_factor) const {
    auto const kind = data ? sample_kind_of(*data) : std::nullopt;
    if (!kind) throw common::exception_invalid_argument(translate("Data type not supported or empty."), 1);
    write_tiff_file(measurement, path.string(), tiff_samples_of(*data, tiff_sample_format(*kind)), {}, true, false,
                    pan_factor, nullptr);
}

namespace {

// Called in the constructor's initialiser list, so that null throws before pimpl dereferences the
// pointer. It returns the reference it was given, not a copy.
std::shared_ptr<ViewExportSettings const> const& required(std::shared_ptr<ViewExportSettings const> const& settings) {
    if (!settings)
        throw common::exception_invalid_argument(std::string("The view exporter needs its view settings."), 1);
    return settings;
}

}  // namespace

ViewExporter::ViewExporter(std::shared_ptr<GeneralExportSettings const> const& general,
                           std::shared_ptr<ViewExportSettings const> const& view_settings)
    : SingleExporter(general), impl(std::make_unique<pimpl>(required(view_settings))) {}

// Defined here because destroying the unique_ptr needs the complete pimpl, which the header's
// users do not see.
ViewExporter::~ViewExporter() = default;

std::shared_ptr<ViewExportSettings const> ViewExporter::get_format_settings() const { return impl->settings; }

// The two overloads differ only in how the target folder is found.
bool ViewExporter::apply(std::shared_ptr<Measurement> measurement) const {
    return impl->apply(measurement, *get_general_settings(), target_directory());
}

bool ViewExporter::apply(std::shared_ptr<Measurement> measurement, fs::path path) const {
    return impl->apply(measurement, *get_general_settings(), target_directory(path));
}

}  // namespace vexlar::processing
