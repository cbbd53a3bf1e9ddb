/*
 * Builds the general export settings and checks them on the way in, so that exporters need not
 * repeat it. The selection text is parsed once, numbers pass through number_of and kept_within,
 * and a refused value raises before an object exists.
 */
#include "vexlar/export/general_export_settings.hpp"

#include "vexlar/common/exceptions.hpp"

#include <cmath>
#include <stdexcept>

namespace vexlar::processing {
namespace {

constexpr unsigned int highest_wavelength = 10000;

// Every text the selection refuses is unparsable to the caller, also where the selection lets the standard
// library's number conversion speak.
std::shared_ptr<common::range_selection const> parse_selection(std::string const& text) {
    try {
        // The handlers below are empty on purpose: they all fall through to the one throw at the
        // end.
        return std::make_shared<common::range_selection const>(text, highest_wavelength);
    } catch (common::exception_invalid_argument const&) {
    } catch (std::invalid_argument const&) {
    } catch (std::out_of_range const&) {}
    throw common::exception_invalid_argument(std::string("can't parse range selection string"), 1);
}

// A NaN would reach pan-sharpening as an image size: refused, naming the setting.
double number_of(double value, char const* name) {
    // Comparisons with NaN are false, so limits alone could not be relied on to catch it.
    if (std::isnan(value))
        throw common::exception_invalid_value(
            to_wmsg(get_msgid(format_t(translate("The export setting {1} is not a number.")) % to_wstr(name))), 1);
    return value;
}

template <class T>
common::clampy<T> kept_within(T value, T minimum, T maximum) {
    // Starts at the minimum and takes the value through set, so the limits are in place before the
    // value arrives.
    common::clampy<T> kept(minimum, minimum, maximum);
    kept.set(value);
    return kept;
}

}  // namespace

// An empty export_dir is accepted here; SingleExporter::target_directory refuses it when an export
// begins. pan_scale goes through number_of first and then gets the limits 0 to 1.
GeneralExportSettings::GeneralExportSettings(std::filesystem::path export_dir, std::string const& channel_selection,
                                             std::uint8_t spectra_multiplier, double pan_scale,
                                             InterpolationType interpolation, Algorithm algorithm,
                                             bool pre_pan_sharpen_cube, bool add_pan, bool add_fullres_pan,
                                             bool permissive, double blend_opacity)
    : export_dir(std::move(export_dir)),
      channel_selection(parse_selection(channel_selection)),
      spectra_multiplier(kept_within<std::uint8_t>(spectra_multiplier, 1, 255)),
      pan_scale(kept_within(number_of(pan_scale, "pan_scale"), 0.0, 1.0)),
      pan_interpolation_type(interpolation),
      pan_algorithm(algorithm),
      pre_pan_sharpen_cube(pre_pan_sharpen_cube),
      add_pan(add_pan),
      permissive(permissive),
      add_fullres_pan(add_fullres_pan),
      blend_opacity(blend_opacity) {}

}  // namespace vexlar::processing
