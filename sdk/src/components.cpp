// The devices of an acquisition context through the C interface, addressed by their position in the
// context's device list and handed to the context by their id.
#include "acquisition_calls.hpp"
#include "text_field.hpp"

#include "vexlar/mods/device.hpp"

#include "hspex.h"

#include <cstddef>
#include <string>
#include <utility>

using namespace vexlar;

namespace {

// The context and the id of its device at `index`, resolved for one call.
struct component {
    sdk::acquisition_context context;
    std::string id;
};

// The position is used only here. From then on the context is asked by id, so a device that moves
// in the list during the call is still the one meant.
component resolve(int handle, int index) {
    auto context = sdk::look_up_acquisition(handle);
    std::string id = sdk::device_at(*context, index).get_ID();
    return {std::move(context), std::move(id)};
}

// A query: writes what `read(context, id)` gives.
template <class T, class Read>
int query(char const* function, int handle, int index, T* out, Read&& read) {
    return sdk::call(function, {{out, "o_pValue"}}, [&] {
        // Nothing is written until read has returned, so a failed lookup or getter leaves *out as
        // it was. The cast brings the getter's type to the C type of the output.
        auto const [context, id] = resolve(handle, index);
        *out = static_cast<T>(read(*context, id));
    });
}

// There is no output to check, so the frame gets no argument list. What wait_for_change returns is
// passed on as the body's result.
template <class Start>
int set_and_wait(char const* function, int handle, int index, Start&& start) {
    return sdk::call(function, [&] {
        auto const [context, id] = resolve(handle, index);
        return sdk::wait_for_change(start(*context, id));
    });
}

// Starts a change and gives the caller a handle to it instead of waiting. The device is resolved
// before *out is cleared: a failed lookup leaves *out unchanged, while a change that cannot be
// started leaves 0.
template <class Start>
int set_async(char const* function, int handle, int index, int* out, Start&& start) {
    return sdk::call(function, {{out, "o_pAsyncCall"}}, [&] {
        auto const [context, id] = resolve(handle, index);
        *out = 0;
        *out = sdk::keep_async_call(start(*context, id));
    });
}

}  // namespace

extern "C" int hspex_comp_gain_get(int i_acqCont, int i_index, double* o_pValue) {
    return query("hspex_comp_gain_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return c.get_gain(id); });
}

extern "C" int hspex_comp_integration_time_factor_get(int i_acqCont, int i_index, double* o_pValue) {
    return query("hspex_comp_integration_time_factor_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return c.get_integration_time_multiplier(id); });
}

extern "C" int hspex_comp_temperature_get(int i_acqCont, int i_index, double* o_pValue) {
    return query("hspex_comp_temperature_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return c.get_temperature(id); });
}

extern "C" int hspex_comp_bandwidth_get(int i_acqCont, int i_index, int* o_pValue) {
    return query("hspex_comp_bandwidth_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return c.get_bandwidth(id); });
}

extern "C" int hspex_comp_online_get(int i_acqCont, int i_index, int* o_pValue) {
    return query("hspex_comp_online_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return c.get_isOnline(id) ? 1 : 0; });
}

extern "C" int hspex_comp_driver_queue_size_get(int i_acqCont, int i_index, int* o_pValue) {
    // as_int caps the count instead of letting it wrap: 3,000,000,000 is written as 2,147,483,647
    // and not as a negative number.
    return query("hspex_comp_driver_queue_size_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return sdk::as_int(c.get_driver_queue_size(id)); });
}

// Used and size are read by separate calls, so the two numbers need not come from the same moment.
extern "C" int hspex_comp_driver_queue_used_get(int i_acqCont, int i_index, int* o_pValue) {
    return query("hspex_comp_driver_queue_used_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return sdk::as_int(c.get_driver_queue_used(id)); });
}

extern "C" int hspex_comp_hardware_queue_size_get(int i_acqCont, int i_index, int* o_pValue) {
    return query("hspex_comp_hardware_queue_size_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return sdk::as_int(c.get_hardware_queue_size(id)); });
}

extern "C" int hspex_comp_hardware_queue_used_get(int i_acqCont, int i_index, int* o_pValue) {
    return query("hspex_comp_hardware_queue_used_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return sdk::as_int(c.get_hardware_queue_used(id)); });
}

// Text cannot go through query, which casts and assigns a single value. The getter still runs
// before the copy, so its failure leaves the buffer untouched.
extern "C" int hspex_comp_pixel_format_get(int i_acqCont, int i_index, char* o_pPixelFormat) {
    return sdk::call("hspex_comp_pixel_format_get", {{o_pPixelFormat, "o_pPixelFormat"}}, [&] {
        auto const [context, id] = resolve(i_acqCont, i_index);
        sdk::copy_text(context->get_pixel_format(id), o_pPixelFormat);
    });
}

// Valid format indices run from 0 to this count minus 1: a count of 3 allows 0, 1 and 2.
extern "C" int hspex_comp_available_pixel_format_count_get(int i_acqCont, int i_index, int* o_pValue) {
    return query("hspex_comp_available_pixel_format_count_get", i_acqCont, i_index, o_pValue,
                 [](auto& c, auto const& id) { return sdk::as_int(c.get_available_pixel_formats(id).size()); });
}

extern "C" int hspex_comp_available_pixel_format_get(int i_acqCont, int i_index, int i_formatIndex,
                                                     char* o_pPixelFormat) {
    char const* const function = "hspex_comp_available_pixel_format_get";
    return sdk::call(function, {{o_pPixelFormat, "o_pPixelFormat"}}, [&] {
        auto const [context, id] = resolve(i_acqCont, i_index);
        // The list is fetched anew on each call, so an index is judged against the formats of this
        // moment and not against a count read earlier.
        auto const formats = context->get_available_pixel_formats(id);
        // The sign is tested before the cast, since -1 as size_t would be a huge number. With
        // three formats, index 2 is the last one accepted and 3 is refused.
        if (i_formatIndex < 0 || static_cast<std::size_t>(i_formatIndex) >= formats.size())
            throw sdk::argument_out_of_range("i_formatIndex", function);
        sdk::copy_text(formats[static_cast<std::size_t>(i_formatIndex)], o_pPixelFormat);
    });
}

extern "C" int hspex_comp_gain_set(int i_acqCont, int i_index, double i_value) {
    return set_and_wait("hspex_comp_gain_set", i_acqCont, i_index, [&](auto& c, auto const& id) {
        return c.set_gain(id, sdk::checked_finite(i_value, "hspex_comp_gain_set"));
    });
}

extern "C" int hspex_comp_integration_time_factor_set(int i_acqCont, int i_index, double i_value) {
    return set_and_wait("hspex_comp_integration_time_factor_set", i_acqCont, i_index, [&](auto& c, auto const& id) {
        return c.set_integration_time_multiplier(
            id, sdk::checked_finite(i_value, "hspex_comp_integration_time_factor_set"));
    });
}

// Opens its own frame in place of set_and_wait, which takes no argument list, so that a null text
// is refused by name before any lookup.
extern "C" int hspex_comp_pixel_format_set(int i_acqCont, int i_index, const char* i_pixelFormat) {
    return sdk::call("hspex_comp_pixel_format_set", {{i_pixelFormat, "i_pixelFormat"}}, [&] {
        auto const [context, id] = resolve(i_acqCont, i_index);
        auto const format = sdk::checked_utf8(i_pixelFormat, "i_pixelFormat", "hspex_comp_pixel_format_set");
        return sdk::wait_for_change(context->set_pixel_format(id, format));
    });
}

extern "C" int hspex_comp_gain_set_async(int i_acqCont, int i_index, int* o_pAsyncCall, double i_value) {
    // The value is checked before the change starts; a refused one leaves 0 in *o_pAsyncCall,
    // because set_async has cleared it by then.
    return set_async("hspex_comp_gain_set_async", i_acqCont, i_index, o_pAsyncCall, [&](auto& c, auto const& id) {
        return c.set_gain(id, sdk::checked_finite(i_value, "hspex_comp_gain_set_async"));
    });
}

extern "C" int hspex_comp_integration_time_factor_set_async(int i_acqCont, int i_index, int* o_pAsyncCall,
                                                            double i_value) {
    return set_async("hspex_comp_integration_time_factor_set_async", i_acqCont, i_index, o_pAsyncCall,
                     [&](auto& c, auto const& id) {
                         return c.set_integration_time_multiplier(
                             id, sdk::checked_finite(i_value, "hspex_comp_integration_time_factor_set_async"));
                     });
}

// Here the output handle comes before the device index, the other way round than in the
// asynchronous gain and integration time factor setters; the order is part of the C interface.
extern "C" int hspex_comp_pixel_format_set_async(int i_acqCont, int* o_pAsyncCall, int i_index,
                                                 const char* i_pixelFormat) {
    return sdk::call(
        "hspex_comp_pixel_format_set_async", {{o_pAsyncCall, "o_pAsyncCall"}, {i_pixelFormat, "i_pixelFormat"}}, [&] {
            *o_pAsyncCall = 0;
            // The output is already 0 at this point, so a failed lookup leaves 0 here, where
            // set_async would leave the old value.
            auto const [context, id] = resolve(i_acqCont, i_index);
            // The context is given this copy and not the caller's pointer, whose text may be gone
            // once the function returns while the change is still pending.
            auto const format = sdk::checked_utf8(i_pixelFormat, "i_pixelFormat", "hspex_comp_pixel_format_set_async");
            *o_pAsyncCall = sdk::keep_async_call(context->set_pixel_format(id, format));
        });
}
