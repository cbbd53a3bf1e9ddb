/*
 * Holds the base bodies of the product interface and two helpers that check calibration values
 * while converting them: a wavelength from micrometres to whole nanometres, and a cube rotation
 * from its text. Both answer bad input with exception_corrupted_calibration instead of falling
 * back to a default.
 */
#include "vexlar/mods/product.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/translate.hpp"

#include <cmath>
#include <limits>

namespace vexlar::mods {

IProduct::~IProduct() = default;

std::shared_ptr<void> IProduct::reserve_processing() const { return nullptr; }

std::uint32_t table_wavelength_nm(double micrometres) {
    // The cast below cuts off the fraction, so the small addend rescues products that rounding
    // left just under a whole number: 549.9999999 becomes 550, while 550.7 still gives 550.
    double const nanometres = micrometres * 1000.0 + 1e-6;
    // 2^32 is exact in a double; the negated test also refuses not-a-number.
    constexpr double beyond = static_cast<double>(std::numeric_limits<std::uint32_t>::max()) + 1.0;
    if (!(micrometres >= 0.0 && nanometres < beyond))
        throw common::exception_corrupted_calibration(
            translate("A wavelength of the calibration is negative, not finite or too large."), 1);
    return static_cast<std::uint32_t>(nanometres);
}

data::Orientation::Orientation cube_rotation_of(pugi::xml_node const& product) {
    auto const text = common::pugixml::evaluate_id<std::string>(product, "CubeRotation");
    auto const found = data::Orientation::dict->find(text);
    if (found == data::Orientation::dict->end())
        throw common::exception_corrupted_calibration(
            to_wmsg(get_msgid(format_t(translate("The CubeRotation '{1}' of the product element is not one of rot0, "
                                                 "rot90, rot180 and rot270.")) %
                              to_valid_wstr(text))),
            1);
    return found->second;
}

}  // namespace vexlar::mods
