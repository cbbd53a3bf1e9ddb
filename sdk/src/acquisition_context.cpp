// Acquisition contexts through the C interface: creating and freeing them, their properties and their
// devices. Contexts are built and destroyed with no store lock held: construction starts devices and threads.
#include "acquisition_calls.hpp"
#include "text_field.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/acquisition/session_acquisition_context.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/device.hpp"
#include "vexlar/threads/future.hpp"

#include "hspex.h"

#include <cmath>
#include <string>
#include <utility>

using namespace vexlar;
using acquisition::AcquisitionContext;
using acquisition::GenericAcquisitionContext;
using acquisition::SessionAcquisitionContext;

namespace vexlar::sdk {

acquisition_context look_up_acquisition(int handle) { return vault_get(_acqContVault, handle); }

// There are two ways to fail: get_device itself refuses an index past the end, and a null result
// for an index within the list becomes an exception here. The reference returned is borrowed from
// the context, so the caller has to hold its share of the context for as long as it uses the
// device.
mods::IDevice& device_at(GenericAcquisitionContext const& context, int index) {
    // The cast spares a separate check for negative values: -1 becomes 4294967295 and is refused
    // like any other index past the end.
    auto* const device = context.get_device(static_cast<unsigned>(index));
    if (!device) throw common::exception_invalid_value(translate("Device node does not exist"), 1);
    return *device;
}

int wait_for_change(update_future const& change) {
    // get_result blocks until the change has ended and rethrows its error. Being overwritten
    // arrives as an ordinary result, not as an exception, so the message has to be set by hand
    // before the status is returned.
    if (threads::get_result(change) == common::relayed_types::update_status::overwritten) {
        ErrorHandler::getInst().set_message(translate("Call overwritten by another call (race condition detected)."));
        return status_overwritten;
    }
    return status_ok;
}

// The change is already under way when it gets here; the store only keeps its result reachable. If
// adding it throws, set_async has already put 0 into the caller's handle, so no stale handle is
// left behind.
int keep_async_call(update_future change) { return vault_add(_asyncCallVault, std::move(change)); }

// The bounds are the C enumerators 1 and 4, so 0 and 5 are refused. The value passes over by
// number, not through a table, so both enumerations must keep the same numbering.
data::OperatingMode::OperatingMode checked_operation_mode(int value, char const* function) {
    return checked_enum<data::OperatingMode::OperatingMode>(value, operation_mode_software, operation_mode_changing,
                                                            "i_value", function);
}

double checked_finite(double value, char const* function) {
    // NaN compares false with every limit, so a later check such as value < minimum would let it
    // through. Zero, negative and very large finite values pass here; any narrower range is up to
    // the context.
    if (!std::isfinite(value)) throw argument_out_of_range("i_value", function);
    return value;
}

unsigned checked_count(int value, int minimum, char const* function) {
    // The comparison has to come before the cast, while the value is still signed: -1 would
    // otherwise turn into 4294967295. For the same reason minimum must not be negative.
    if (value < minimum) throw argument_out_of_range("i_value", function);
    return static_cast<unsigned>(value);
}

}  // namespace vexlar::sdk

namespace {

// The share the store holds, and with it every call and every worker that reaches the context through the
// handle: its own control block ends when the last of them goes, and then the context lets go of its devices
// at once, so that a new context of the calibration can take them; a teardown left to another thread (a worker
// freed from its own callback) may keep the context itself a while longer.
sdk::acquisition_context held_by_application(sdk::acquisition_context context) {
    // Copying is deleted so that one share releases the devices exactly once. The destructor body
    // runs before the member is destroyed, so the context still exists when release_devices is
    // called. Destructors are noexcept by default, so release_devices must not let an exception
    // out.
    struct application_share {
        explicit application_share(sdk::acquisition_context context) : context(std::move(context)) {}
        application_share(application_share const&) = delete;
        application_share& operator=(application_share const&) = delete;
        ~application_share() { context->release_devices(); }
        sdk::acquisition_context const context;
    };
    auto share = std::make_shared<application_share>(std::move(context));
    // The plain pointer is read first, so that the next line need not look into share while
    // handing it over.
    auto* const object = share->context.get();
    // This is the aliasing constructor of shared_ptr: the result points at the context but counts
    // on application_share. A copy of the original pointer held elsewhere therefore keeps the
    // context alive without delaying the release of the devices.
    return {std::move(share), object};
}

// A getter: looks the context up and writes what `read(context)` gives.
template <class T, class Read>
int get(char const* function, int handle, T* out, char const* name, Read&& read) {
    // The temporary share lasts to the end of the full expression, so the context outlives read.
    // The assignment comes last: if the look-up or read throws, this lambda has not touched *out.
    // The cast turns the library's own types, enumerations among them, into the C type.
    return sdk::call(function, {{out, name}}, [&] { *out = static_cast<T>(read(*sdk::look_up_acquisition(handle))); });
}

}  // namespace

extern "C" int hspex_acq_cont_create_from_calib(int i_calib, int* o_pAcqCont) {
    return sdk::call("hspex_acq_cont_create_from_calib", {{o_pAcqCont, "o_pAcqCont"}}, [&] {
        // The look-up comes before the output is set to 0: if it throws, the caller's variable
        // keeps its value, while a failure during construction leaves 0 there.
        auto calibration = sdk::vault_get(sdk::_calibrationContVault, i_calib);
        *o_pAcqCont = 0;
        // The context is wrapped before it enters the store. If adding it then throws, the wrapper
        // goes out of scope and the devices are released again.
        auto context = held_by_application(std::make_shared<AcquisitionContext>(std::move(calibration)));
        *o_pAcqCont = sdk::vault_add(sdk::_acqContVault, std::move(context));
        sdk::end_threads_at_exit();
    });
}

extern "C" int hspex_acq_cont_create_from_session_file(int i_sess, int i_simulate, int* o_pAcqCont) {
    return sdk::call("hspex_acq_cont_create_from_session_file", {{o_pAcqCont, "o_pAcqCont"}}, [&] {
        auto session = sdk::vault_get(sdk::_sessionFileVault, i_sess);
        *o_pAcqCont = 0;
        // The variable has the base type because the two branches make different classes, which a
        // conditional expression could not join without casts.
        sdk::acquisition_context context;
        // Any nonzero value selects SessionAcquisitionContext; 0 builds the same class as
        // hspex_acq_cont_create_from_calib does, only from the session file.
        if (i_simulate != 0)
            context = std::make_shared<SessionAcquisitionContext>(std::move(session));
        else
            context = std::make_shared<AcquisitionContext>(std::move(session));
        *o_pAcqCont = sdk::vault_add(sdk::_acqContVault, held_by_application(std::move(context)));
        sdk::end_threads_at_exit();
    });
}

// Only the store's share is dropped. If a setter on another thread is still waiting for its
// change, the devices stay taken until that call returns, and a new context of the same
// calibration may not get them before then.
extern "C" int hspex_acq_cont_free(int* io_pAcqCont) {
    return sdk::call("hspex_acq_cont_free", {{io_pAcqCont, "io_pAcqCont"}},
                     [&] { sdk::vault_free(sdk::_acqContVault, *io_pAcqCont); });
}

extern "C" int hspex_acq_cont_fps_get(int i_acqCont, double* o_pValue) {
    return get("hspex_acq_cont_fps_get", i_acqCont, o_pValue, "o_pValue", [](auto& c) { return c.get_fps(); });
}

extern "C" int hspex_acq_cont_fps_set(int i_acqCont, double i_value) {
    return sdk::set_and_wait("hspex_acq_cont_fps_set", i_acqCont, [&](auto& c) {
        // The check runs inside the starter, after the look-up and before set_fps: with a bad
        // handle and a NaN together the handle is reported, and a refused value changes nothing.
        return c.set_fps(sdk::checked_finite(i_value, "hspex_acq_cont_fps_set"));
    });
}

extern "C" int hspex_acq_cont_average_get(int i_acqCont, int* o_pValue) {
    return get("hspex_acq_cont_average_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return sdk::as_int(c.get_average()); });
}

extern "C" int hspex_acq_cont_average_set(int i_acqCont, int i_value) {
    return sdk::set_and_wait("hspex_acq_cont_average_set", i_acqCont, [&](auto& c) {
        return c.set_average(sdk::checked_count(i_value, 1, "hspex_acq_cont_average_set"));
    });
}

// The result is 1 or 0, not the number given to the setter, which takes any nonzero value as true.
extern "C" int hspex_acq_cont_binning_get(int i_acqCont, int* o_pValue) {
    return get("hspex_acq_cont_binning_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return c.get_binning() ? 1 : 0; });
}

extern "C" int hspex_acq_cont_binning_set(int i_acqCont, int i_value) {
    return sdk::set_and_wait("hspex_acq_cont_binning_set", i_acqCont,
                             [&](auto& c) { return c.set_binning(i_value != 0); });
}

extern "C" int hspex_acq_cont_integration_time_get(int i_acqCont, double* o_pValue) {
    return get("hspex_acq_cont_integration_time_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return c.get_integration_time(); });
}

extern "C" int hspex_acq_cont_integration_time_set(int i_acqCont, double i_value) {
    return sdk::set_and_wait("hspex_acq_cont_integration_time_set", i_acqCont, [&](auto& c) {
        return c.set_integration_time(sdk::checked_finite(i_value, "hspex_acq_cont_integration_time_set"));
    });
}

extern "C" int hspex_acq_cont_continuous_set(int i_acqCont, int i_value) {
    return sdk::set_and_wait("hspex_acq_cont_continuous_set", i_acqCont,
                             [&](auto& c) { return c.continuous(i_value != 0); });
}

extern "C" int hspex_acq_cont_operation_mode_set(int i_acqCont, hspex_operation_mode_t i_value) {
    return sdk::set_and_wait("hspex_acq_cont_operation_mode_set", i_acqCont, [&](auto& c) {
        // The value is checked as a plain integer because a C caller can pass a number that is no
        // enumerator.
        return c.set_operation_mode(
            sdk::checked_operation_mode(sdk::raw_enum(i_value), "hspex_acq_cont_operation_mode_set"));
    });
}

extern "C" int hspex_acq_cont_operation_mode_get(int i_acqCont, hspex_operation_mode_t* o_pValue) {
    return get("hspex_acq_cont_operation_mode_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return c.get_operation_mode(); });
}

extern "C" int hspex_acq_cont_bandwidth_get(int i_acqCont, int* o_pValue) {
    return get("hspex_acq_cont_bandwidth_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return c.get_bandwidth(); });
}

extern "C" int hspex_acq_cont_queue_size_get(int i_acqCont, int* o_pValue) {
    return get("hspex_acq_cont_queue_size_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return sdk::as_int(c.get_measurement_queue_size()); });
}

extern "C" int hspex_acq_cont_queue_used_get(int i_acqCont, int* o_pValue) {
    return get("hspex_acq_cont_queue_used_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return sdk::as_int(c.get_measurement_queue_used()); });
}

extern "C" int hspex_acq_cont_queue_size_set(int i_acqCont, int i_value) {
    // A negative limit would turn into an unbounded queue that a free-running camera fills.
    return sdk::call("hspex_acq_cont_queue_size_set", [&] {
        auto const context = sdk::look_up_acquisition(i_acqCont);
        // There is no future to wait for here, so unlike the setters built on set_and_wait this
        // one does not report status_overwritten. A limit of 0 is accepted.
        context->set_measurement_queue_size(sdk::checked_count(i_value, 0, "hspex_acq_cont_queue_size_set"));
    });
}

extern "C" int hspex_acq_cont_auto_exp_set(int i_acqCont, int i_value) {
    return sdk::set_and_wait("hspex_acq_cont_auto_exp_set", i_acqCont,
                             [&](auto& c) { return c.set_auto_exp(i_value != 0); });
}

extern "C" int hspex_acq_cont_auto_exp_get(int i_acqCont, int* o_pValue) {
    return get("hspex_acq_cont_auto_exp_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return c.get_auto_exp() ? 1 : 0; });
}

extern "C" int hspex_acq_cont_auto_exp_comp_set(int i_acqCont, double i_value) {
    return sdk::set_and_wait("hspex_acq_cont_auto_exp_comp_set", i_acqCont, [&](auto& c) {
        // Negative values pass as well, since only NaN and the infinities are turned away.
        return c.set_auto_exp_comp(sdk::checked_finite(i_value, "hspex_acq_cont_auto_exp_comp_set"));
    });
}

extern "C" int hspex_acq_cont_auto_exp_comp_get(int i_acqCont, double* o_pValue) {
    return get("hspex_acq_cont_auto_exp_comp_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return c.get_auto_exp_comp(); });
}

// The answer is a reading of one moment: nothing is locked between this call and the caller's next
// one, so with several threads taking measurements it may no longer hold.
extern "C" int hspex_acq_cont_has_next_measurement(int i_acqCont, int* o_pValue) {
    return get("hspex_acq_cont_has_next_measurement", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return c.has_next_measurement() ? 1 : 0; });
}

extern "C" int hspex_acq_cont_ready_get(int i_acqCont, int* o_pValue) {
    return get("hspex_acq_cont_ready_get", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return c.get_isReady() ? 1 : 0; });
}

extern "C" int hspex_acq_cont_get_state(int i_acqCont, hspex_hardware_state_t* o_pValue) {
    return get("hspex_acq_cont_get_state", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return c.get_hardware_state(); });
}

extern "C" int hspex_acq_cont_get_component_count(int i_acqCont, int* o_pValue) {
    return get("hspex_acq_cont_get_component_count", i_acqCont, o_pValue, "o_pValue",
               [](auto& c) { return sdk::as_int(c.get_device_cnt()); });
}

extern "C" int hspex_acq_cont_get_component_info(int i_acqCont, int i_index, hspex_component_info_t* o_pInfo) {
    return sdk::call("hspex_acq_cont_get_component_info", {{o_pInfo, "o_pInfo"}}, [&] {
        // The share needs a name here: device is a reference into the context, and a temporary
        // share would end with its statement, before the texts are read.
        auto const context = sdk::look_up_acquisition(i_acqCont);
        auto& device = sdk::device_at(*context, i_index);
        sdk::copy_text(device.get_DisplayName(), o_pInfo->displayname);
        sdk::copy_text(device.get_SensorInfo(), o_pInfo->sensorinfo);
        sdk::copy_text(device.get_UserField(), o_pInfo->userfield);
        // Only cameras have a pixel format. The cast of a pointer gives null for other devices
        // instead of throwing, which also decides the type reported.
        if (auto const* camera = dynamic_cast<mods::ICam const*>(&device)) {
            sdk::copy_text(camera->get_pixelFormat(), o_pInfo->pixelformat);
            o_pInfo->type = component_type_camera;
        } else {
            // The field is emptied so that a structure used for several components in turn does
            // not keep the pixel format of the camera before.
            sdk::copy_text("", o_pInfo->pixelformat);
            o_pInfo->type = component_type_other;
        }
    });
}

extern "C" int hspex_acq_cont_get_session_info(int i_acqCont, hspex_session_info_t* o_pInfo) {
    return sdk::call("hspex_acq_cont_get_session_info", {{o_pInfo, "o_pInfo"}}, [&] {
        // One copy is taken and all three fields are filled from it, so they belong together even
        // if another thread sets new session information meanwhile.
        auto const info = sdk::look_up_acquisition(i_acqCont)->get_session_info();
        sdk::copy_text(info.name, o_pInfo->name);
        o_pInfo->session_no = info.session_no;
        o_pInfo->sequence_no = info.sequence_no;
    });
}

extern "C" int hspex_acq_cont_set_session_info(int i_acqCont, const hspex_session_info_t* i_pInfo) {
    return sdk::call("hspex_acq_cont_set_session_info", {{i_pInfo, "i_pInfo"}}, [&] {
        auto const context = sdk::look_up_acquisition(i_acqCont);
        GenericAcquisitionContext::session_info_t info;
        info.name = sdk::field_text(i_pInfo->name);
        info.session_no = i_pInfo->session_no;
        info.sequence_no = i_pInfo->sequence_no;
        // The three fields are replaced as a whole. To change only one, read the current values
        // first and pass the others back.
        context->set_session_info(info);
    });
}
