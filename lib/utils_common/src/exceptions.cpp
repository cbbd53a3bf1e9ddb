/*
 * Implements the base of the library's exceptions, which pairs a translatable message with a
 * numeric code, and the exception that bundles several others. It also maps an element type and a
 * channel count to an OpenCV matrix type, reporting what cannot be mapped with one of these
 * exceptions.
 */
#include "vexlar/common/exceptions.hpp"

#include <opencv2/core/hal/interface.h>

namespace vexlar::common {

exception_base::exception_base(message_t const& message, unsigned int code) : message(message), code(code) {}

char const* exception_base::what() const noexcept { return "vexlar base exception"; }

message_t exception_base::what_localized() const { return translate("vexlar base exception"); }

std::string exception_base::pretty() const {
    // Uses the message's untranslated id, so the text does not depend on the locale; without an id
    // only what() remains.
    std::string const id = get_msgid(message);
    if (id.empty()) return what();
    return std::string(what()) + ": " + id;
}

exception_vector::exception_vector(std::vector<std::exception_ptr> exceptions, unsigned int code)
    : exception_base(translate("exception vector"), code), exceptions(std::move(exceptions)) {}

char const* exception_vector::what() const noexcept { return "exception_vector"; }

message_t exception_vector::what_localized() const { return translate("exception vector"); }

int detail::mat_datatype(mat_element element, unsigned long channels) {
    int depth = -1;
    switch (element) {
    case mat_element::u8: depth = CV_8U; break;
    case mat_element::u16: depth = CV_16U; break;
    case mat_element::u32: depth = CV_32S; break;  // OpenCV has no unsigned 32-bit depth
    case mat_element::f32: depth = CV_32F; break;
    case mat_element::none: break;
    }
    // The depth is still -1 for an element without a type. The channel bounds are checked before
    // the cast to int, so the cast cannot lose anything.
    if (depth < 0 || channels < 1 || channels > 511)
        throw exception_invalid_argument(translate("invalid argument exception"), 1);
    // The type holds the depth in its low three bits and the channels less one above them: u16
    // with 3 channels is 2 + (2 << 3) = 18.
    return CV_MAKETYPE(depth, static_cast<int>(channels));
}

}  // namespace vexlar::common
