#pragma once
// The library's one exception family. Every kind carries a fixed kind text (what sort of error) and the
// translatable message of the single case (what happened): what() and pretty() give the untranslated
// texts, what_localized() and `message` are translated where they are rendered.
#include "vexlar/common/translate.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexlar::common {

class exception_base : public std::exception {
public:
    message_t message;
    unsigned int code;

    exception_base(message_t const& message, unsigned int code);
    exception_base(exception_base const&) = default;
    ~exception_base() override = default;

    char const* what() const noexcept override;
    virtual message_t what_localized() const;

    // The kind text, ": " and the message id; the kind text alone when the id is empty.
    std::string pretty() const;
};

namespace detail {

// A string usable as a template argument, so that each kind is spelled once.
template <std::size_t N>
struct kind_text {
    char value[N];
    constexpr kind_text(char const (&text)[N]) { std::copy_n(text, N, value); }
};

// One level of the family: its own kind text in `what_text`, filled when built from a message and left
// empty when built from a plain text (whose text becomes the message id instead).
template <class Parent, kind_text Text, bool PlainText>
class exception_kind : public Parent {
public:
    std::string what_text;

    exception_kind(message_t const& message, unsigned int code) : Parent(message, code), what_text(Text.value) {}
    // The text may quote outside text (a name, a path): it is made a message as to_wmsg makes one.
    exception_kind(std::string const& text, unsigned int code) requires PlainText : Parent(to_wmsg(text), code) {}

    char const* what() const noexcept override { return what_text.c_str(); }
    message_t what_localized() const override { return translate(Text.value); }
};

}  // namespace detail

#define HSPEX_EXCEPTION_KIND(kind, parent, text, plain_text)                    \
    class kind : public detail::exception_kind<parent, text, plain_text> {      \
    public:                                                                     \
        using detail::exception_kind<parent, text, plain_text>::exception_kind; \
    }

HSPEX_EXCEPTION_KIND(exception_implementation_error, exception_base, "implementation error exception", true);
HSPEX_EXCEPTION_KIND(exception_enum_not_handled, exception_implementation_error, "enum not handled exception", true);
HSPEX_EXCEPTION_KIND(exception_enum_conversion_failure, exception_implementation_error, "enum conversion exception",
                     false);
HSPEX_EXCEPTION_KIND(exception_invalid_argument, exception_base, "invalid argument exception", true);
HSPEX_EXCEPTION_KIND(exception_lock_error, exception_base, "lock error exception", false);
HSPEX_EXCEPTION_KIND(exception_lock_timeout, exception_base, "lock timeout exception", false);
HSPEX_EXCEPTION_KIND(exception_unhandled_error, exception_base, "unhandled exception", false);
HSPEX_EXCEPTION_KIND(exception_cast_error, exception_base, "cast exception", false);
HSPEX_EXCEPTION_KIND(exception_cast_error_dynamic, exception_cast_error, "dynamic cast exception", true);
HSPEX_EXCEPTION_KIND(exception_cast_error_overflow, exception_cast_error, "cast overflow exception", false);
HSPEX_EXCEPTION_KIND(exception_cast_error_underflow, exception_cast_error, "cast underflow exception", false);
HSPEX_EXCEPTION_KIND(exception_invalid_state, exception_base, "invalid state exception", false);
HSPEX_EXCEPTION_KIND(exception_invalid_value, exception_base, "invalid value exception", false);
HSPEX_EXCEPTION_KIND(exception_corrupted_data, exception_base, "corrupted data exception", false);
HSPEX_EXCEPTION_KIND(exception_corrupted_calibration, exception_base, "corrupted calibration", false);
HSPEX_EXCEPTION_KIND(exception_not_implemented, exception_base, "not implemented exception", true);
HSPEX_EXCEPTION_KIND(exception_filesystem, exception_base, "filesystem exception", true);
HSPEX_EXCEPTION_KIND(exception_file_not_found, exception_filesystem, "file not found exception", true);
HSPEX_EXCEPTION_KIND(exception_cuda_general_failure, exception_base, "CUDA API call error", false);
HSPEX_EXCEPTION_KIND(exception_cuda_memory_failure, exception_base,
                     "CUDA memory management error / not enough GPU memory", false);
HSPEX_EXCEPTION_KIND(exception_unspecified, exception_base, "unspecified exception", false);
HSPEX_EXCEPTION_KIND(exception_parse_error, exception_base, "parse error exception", false);
HSPEX_EXCEPTION_KIND(exception_incompatible_version, exception_base, "version incompatible", false);
HSPEX_EXCEPTION_KIND(exception_xml_error, exception_base, "xml error exception", true);
HSPEX_EXCEPTION_KIND(exception_hardware_malfunction, exception_base, "hardware malfunction exception", true);
HSPEX_EXCEPTION_KIND(exception_shared_lib, exception_base, "shared lib exception", false);
HSPEX_EXCEPTION_KIND(exception_environment_variable_not_found, exception_base,
                     "environment variable not found exception", false);
HSPEX_EXCEPTION_KIND(plugin_exception, exception_base, "plug-in/mod exception", false);

#undef HSPEX_EXCEPTION_KIND

// Several errors at once (one per device of an acquisition); the inner ones are reached through `exceptions`.
class exception_vector : public exception_base {
public:
    std::vector<std::exception_ptr> exceptions;

    exception_vector(std::vector<std::exception_ptr> exceptions, unsigned int code);

    char const* what() const noexcept override;
    message_t what_localized() const override;
};

// Narrows `value` to Target, raising an overflow or underflow cast error that carries the caller's message.
template <class Target, class Source, class Result = Target>
Result secure_cast_throwing(Source value, message_t const& message) {
    try {
        if (std::cmp_greater(value, std::numeric_limits<Target>::max()))
            throw exception_cast_error_overflow(translate("cast overflow exception"), 1);
        if (std::cmp_less(value, std::numeric_limits<Target>::min()))
            throw exception_cast_error_underflow(translate("cast underflow exception"), 1);
        return static_cast<Result>(value);
    } catch (exception_cast_error_overflow const&) {
        throw exception_cast_error_overflow(message, 1);
    } catch (exception_cast_error_underflow const&) {
        throw exception_cast_error_underflow(message, 1);
    } catch (exception_cast_error const&) {
        throw exception_cast_error(message, 1);
    }
}

namespace detail {
// The element types that have an OpenCV depth, named without OpenCV's header.
enum class mat_element { none, u8, u16, u32, f32 };
template <class T>
inline constexpr mat_element mat_element_of = mat_element::none;
template <>
inline constexpr mat_element mat_element_of<unsigned char> = mat_element::u8;
template <>
inline constexpr mat_element mat_element_of<unsigned short> = mat_element::u16;
template <>
inline constexpr mat_element mat_element_of<unsigned int> = mat_element::u32;
template <>
inline constexpr mat_element mat_element_of<float> = mat_element::f32;

int mat_datatype(mat_element element, unsigned long channels);
}  // namespace detail

// The OpenCV element type of a cv::Mat of T with 1 to 511 channels.
template <class T>
int get_mat_datatype(unsigned long channels) {
    return detail::mat_datatype(detail::mat_element_of<std::remove_const_t<T>>, channels);
}

namespace zzz_impl_string_to {
// Reads a typed value from a text; the element types the library reads are specialisations.
template <class T>
std::optional<T> string_to_optional(std::string const&) {
    throw exception_implementation_error(std::string("No implementation for this type"), 1);
}
}  // namespace zzz_impl_string_to

}  // namespace vexlar::common
