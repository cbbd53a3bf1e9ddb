#pragma once
// Where and how every exporter writes: the export folder, the selected wavelengths and the pan-sharpening
// choices. Immutable once built; copies share the parsed channel selection. Safe to read from any thread.
#include "vexlar/common/range_selection.hpp"
#include "vexlar/common/relayed.hpp"
#include "vexlar/pansharpening/factory.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vexlar::processing {

class GeneralExportSettings {
public:
    using InterpolationType = pansharpening::PanSharpeningAlgorithmFactory::InterpolationType;
    using Algorithm = pansharpening::PanSharpeningAlgorithmFactory::Algorithm;

    // The multiplier is kept within 1..255 and the pan scale within 0..1. A channel selection that cannot be
    // read (wavelengths up to 10000 nm; "all" or "full" selects them all) raises exception_invalid_argument
    // "can't parse range selection string"; a pan scale that is not a number raises exception_invalid_value.
    GeneralExportSettings(std::filesystem::path export_dir, std::string const& channel_selection,
                          std::uint8_t spectra_multiplier, double pan_scale, InterpolationType interpolation,
                          Algorithm algorithm, bool pre_pan_sharpen_cube, bool add_pan, bool add_fullres_pan,
                          bool permissive, double blend_opacity);

    std::filesystem::path get_export_dir() const { return export_dir; }
    std::shared_ptr<common::range_selection const> get_channel_selection() const { return channel_selection; }
    std::uint8_t get_spectra_multiplier() const { return spectra_multiplier.value; }
    double get_pan_scale() const { return pan_scale.value; }
    InterpolationType get_pan_sharpening_interpolation_type() const { return pan_interpolation_type; }
    Algorithm get_pan_sharpening_algorithm() const { return pan_algorithm; }
    bool get_pre_pan_sharpen_cube() const { return pre_pan_sharpen_cube; }
    bool get_add_pan() const { return add_pan; }
    bool get_add_fullres_pan() const { return add_fullres_pan; }
    bool is_permissive() const { return permissive; }
    double get_blend_opacity() const { return blend_opacity; }

private:
    std::filesystem::path export_dir;
    std::shared_ptr<common::range_selection const> channel_selection;
    common::clampy<std::uint8_t> spectra_multiplier;
    common::clampy<double> pan_scale;
    InterpolationType pan_interpolation_type;
    Algorithm pan_algorithm;
    bool pre_pan_sharpen_cube;
    bool add_pan;
    bool permissive;
    bool add_fullres_pan;
    double blend_opacity;
};

}  // namespace vexlar::processing
