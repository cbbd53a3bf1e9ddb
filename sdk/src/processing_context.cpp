/*
 * Implements the C functions that create, configure, query, run and free processing contexts
 * behind int handles. Each exported function runs its body inside sdk::call; the bodies turn
 * handles into shared pointers first, so no store lock is held while a context works. They report
 * failure by throwing, for instance when the context refuses a reference or cannot process a
 * measurement. The functions for references share one table of member pointers, picked by slot_of,
 * instead of a switch each. A context has to be created from a calibration, a measurement or a
 * session file before the other functions can name it.
 */
#include "call_frame.hpp"
#include "stores.hpp"
#include "text_field.hpp"

#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/processing/processing_arguments.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex.h"

#include <cmath>
#include <memory>

using namespace vexlar;
using processing::ProcessingContext;
using measurement_ptr = ProcessingContext::measurement_ptr;

namespace {

// The returned share keeps the context alive for the whole call, even if another thread frees the
// handle meanwhile. An unknown handle throws, so the callers test no pointer.
std::shared_ptr<ProcessingContext> look_up(int handle) { return sdk::vault_get(sdk::_procContVault, handle); }
measurement_ptr look_up_measurement(int handle) { return sdk::vault_get(sdk::_mesuVault, handle); }

// The context is built with no store lock held, then entered; a failed construction uses no handle.
template <class Source>
void create(Source const& source, int* context) {
    *context = 0;
    auto made = std::make_shared<ProcessingContext>(source);
    *context = sdk::vault_add(sdk::_procContVault, std::move(made));
    // A program may return from main without freeing the context; the exit handler then releases
    // it from the store. Only the first call registers the handler.
    sdk::end_threads_at_exit();
}

// A mode outside the enumeration is refused rather than cut to its low byte (256 would become Cube_Raw).
bool known_mode(hspex_proc_args_t const& args) {
    // Relies on Cube_Raw and Preview being the lowest and highest modes: one added outside them is
    // refused until these bounds move.
    return sdk::enum_has(sdk::raw_enum(args.processing_mode), Cube_Raw, Preview);
}

// Arguments whose mode is known.
processing::ProcessingArguments arguments_of(hspex_proc_args_t const& args) {
    // Callers test known_mode first, because the cast would cut a larger value. Any non-zero
    // allow_recalib counts as true.
    return processing::ProcessingArguments(
        static_cast<data::CaptureMode::CaptureMode>(sdk::raw_enum(args.processing_mode)), args.allow_recalib != 0);
}

// The operations of one reference slot.
struct reference_slot {
    // False means that the context refused the measurement; hspex_proc_cont_set_reference turns
    // that into an exception.
    bool (ProcessingContext::*set)(measurement_ptr);
    void (ProcessingContext::*clear)();
    bool (ProcessingContext::*has)() const;
    measurement_ptr (ProcessingContext::*get)(measurement_ptr) const;
};

// By hspex_reference_type_t; null for a value outside the enumeration.
reference_slot const* slot_of(int type) {
    // The enumeration value is the row number, so the rows must keep the order of
    // hspex_reference_type_t: reference_dark takes the first, reference_distance the fifth.
    static reference_slot const slots[] = {
        {&ProcessingContext::set_dark, &ProcessingContext::clear_dark, &ProcessingContext::has_dark,
         &ProcessingContext::get_dark},
        {&ProcessingContext::set_white, &ProcessingContext::clear_white, &ProcessingContext::has_white,
         &ProcessingContext::get_white},
        {&ProcessingContext::set_whiteDark, &ProcessingContext::clear_whiteDark, &ProcessingContext::has_whiteDark,
         &ProcessingContext::get_whiteDark},
        {&ProcessingContext::set_sprad, &ProcessingContext::clear_sprad, &ProcessingContext::has_sprad,
         &ProcessingContext::get_sprad},
        {&ProcessingContext::set_distance_calib, &ProcessingContext::clear_distance_calib,
         &ProcessingContext::has_distance_calib, &ProcessingContext::get_distance_calib},
    };
    // Has to precede the indexing: -1 or 99 would read outside the five rows. A new reference type
    // needs both a row and a wider bound.
    if (!sdk::enum_has(type, reference_dark, reference_distance)) return nullptr;
    return &slots[type];
}

}  // namespace

// The calibration is looked up before create is entered, so an unknown handle throws before a
// context is built or stored.
extern "C" int hspex_proc_cont_create_from_calib(int i_calib, int* o_pProcCont) {
    return sdk::call("hspex_proc_cont_create_from_calib", {{o_pProcCont, "o_pProcCont"}},
                     [&] { create(sdk::vault_get(sdk::_calibrationContVault, i_calib), o_pProcCont); });
}

extern "C" int hspex_proc_cont_create_from_mesu(int i_mesu, int* o_pProcCont) {
    return sdk::call("hspex_proc_cont_create_from_mesu", {{o_pProcCont, "o_pProcCont"}},
                     [&] { create(look_up_measurement(i_mesu), o_pProcCont); });
}

extern "C" int hspex_proc_cont_create_from_session_file(int i_sess, int* o_pProcCont) {
    return sdk::call("hspex_proc_cont_create_from_session_file", {{o_pProcCont, "o_pProcCont"}},
                     [&] { create(sdk::vault_get(sdk::_sessionFileVault, i_sess), o_pProcCont); });
}

// A call still running on another thread holds its own share, so the context is destroyed only
// when that call lets go of it.
extern "C" int hspex_proc_cont_free(int* io_pProcCont) {
    return sdk::call("hspex_proc_cont_free", {{io_pProcCont, "io_pProcCont"}},
                     [&] { sdk::vault_free(sdk::_procContVault, *io_pProcCont); });
}

extern "C" int hspex_proc_cont_apply(int i_procCont, int i_mesu) {
    return sdk::call("hspex_proc_cont_apply", [&] {
        auto const measurement = look_up_measurement(i_mesu);
        auto const context = look_up(i_procCont);
        // The context takes the measurement's lock itself: the application may read the measurement through its
        // handle on another thread meanwhile.
        if (!context->apply(measurement))
            throw common::exception_invalid_state(translate("Could not process measurement."), 1);
    });
}

extern "C" int hspex_proc_cont_set_args(int i_procCont, hspex_proc_args_t i_args) {
    return sdk::call("hspex_proc_cont_set_args", [&] {
        auto const context = look_up(i_procCont);
        // Thrown before set_arguments, so the context keeps its earlier arguments when the mode is
        // refused.
        if (!known_mode(i_args)) throw sdk::argument_out_of_range("i_args", "hspex_proc_cont_set_args");
        context->set_arguments(arguments_of(i_args));
    });
}

// An unknown mode answers 0 instead of failing as in hspex_proc_cont_set_args, and the && keeps it
// away from arguments_of. Both handles are resolved first, so a bad one is an error whatever the
// mode.
extern "C" int hspex_proc_cont_is_capable(int i_procCont, int i_mesu, hspex_proc_args_t i_args, int* o_pValue) {
    return sdk::call("hspex_proc_cont_is_capable", {{o_pValue, "o_pValue"}}, [&] {
        auto const context = look_up(i_procCont);
        auto const measurement = look_up_measurement(i_mesu);
        // No context can serve a mode that does not exist.
        *o_pValue = known_mode(i_args) && context->is_capable(measurement, arguments_of(i_args)) ? 1 : 0;
    });
}

extern "C" int hspex_proc_cont_set_reference(int i_procCont, int i_mesu, int i_type) {
    return sdk::call("hspex_proc_cont_set_reference", [&] {
        auto const measurement = look_up_measurement(i_mesu);
        auto const context = look_up(i_procCont);
        auto const* slot = slot_of(i_type);
        // The slot test comes first because the call dereferences it; an unknown type and a
        // refused measurement give the same error.
        if (!slot || !((*context).*slot->set)(measurement))
            throw common::exception_invalid_state(translate("Reference could not be set."), 1);
    });
}

extern "C" int hspex_proc_cont_clear_reference(int i_procCont, int i_type) {
    return sdk::call("hspex_proc_cont_clear_reference", [&] {
        auto const context = look_up(i_procCont);
        // A type outside the enumeration clears nothing and is no error.
        if (auto const* slot = slot_of(i_type)) ((*context).*slot->clear)();
    });
}

extern "C" int hspex_proc_cont_has_reference(int i_procCont, int i_type, int* o_pValue) {
    return sdk::call("hspex_proc_cont_has_reference", {{o_pValue, "o_pValue"}}, [&] {
        auto const context = look_up(i_procCont);
        *o_pValue = 0;
        if (auto const* slot = slot_of(i_type)) *o_pValue = ((*context).*slot->has)() ? 1 : 0;
    });
}

// Each successful call issues a new handle that the caller frees separately; freeing it drops only
// that handle's share, not the context's.
extern "C" int hspex_proc_cont_get_reference(int i_procCont, int* o_pMesu, int i_type) {
    return sdk::call("hspex_proc_cont_get_reference", {{o_pMesu, "o_pMesu"}}, [&] {
        *o_pMesu = 0;
        auto const context = look_up(i_procCont);
        auto const* slot = slot_of(i_type);
        if (!slot) throw common::exception_enum_not_handled(translate("unkown reference type"), 1);
        // Shared with the context, not copied: the handle sees the context's own reference object.
        auto reference = ((*context).*slot->get)(nullptr);
        // Checked before vault_add, so that no handle is issued for an empty slot.
        if (!reference) throw common::exception_invalid_state(translate("Reference of this type is not set."), 1);
        *o_pMesu = sdk::vault_add(sdk::_mesuVault, std::move(reference));
    });
}

// The distance test is written as !(i_distance > 0) so that NaN fails it along with 0 and -1.5;
// isfinite then refuses infinity.
extern "C" int hspex_proc_cont_calc_distance(int i_procCont, double i_distance) {
    char const* const function = "hspex_proc_cont_calc_distance";
    return sdk::call(function, [&] {
        auto const context = look_up(i_procCont);
        // The object stands in front of the camera: the parallax model divides by its distance.
        if (!(i_distance > 0) || !std::isfinite(i_distance)) throw sdk::argument_out_of_range("i_distance", function);
        if (!context->calc_distance_calib(i_distance))
            throw common::exception_invalid_state(translate("Not possible to set distance by value."), 1);
    });
}

// The caller's buffer must hold 256 bytes, since copy_text fills it to the end: a 10-byte id is
// followed by 246 zeros.
extern "C" int hspex_proc_cont_get_calib_id(int i_procCont, char* o_pCalibId) {
    return sdk::call("hspex_proc_cont_get_calib_id", {{o_pCalibId, "o_pCalibId"}},
                     [&] { sdk::copy_text(look_up(i_procCont)->get_calib_id(), o_pCalibId, sdk::text_field_size); });
}
