// Scripts of the live context: the start script, one script per operating mode, and their commands, each run
// on a thread of its own through the context's own setters.
#include "change_waits.hpp"
#include "live_acquisition_context_impl.hpp"
#include "script_commands.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/threads/future.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace vexlar::acquisition {

namespace {

using update_status = common::relayed_types::update_status;
using update_future = AcquisitionContext::update_future;
using OperatingMode = data::OperatingMode::OperatingMode;
using pimpl = AcquisitionContext::pimpl;

// The auto-exposure limit that a script leaves: in Internal mode this share of the frame period, else the
// largest limit, which the context took from the settings when it was built. The share is read once per
// process.
void limit_auto_exposure(common::clampy<double>& limit, OperatingMode mode, double fps) {
    static double const share = common::settings_file::instance("").get<double>("autoexp_max_fps_factor", 0.5);
    limit.set(mode == data::OperatingMode::Internal ? 1000 * share / fps : limit.maximum);
}

std::string what_of(std::exception_ptr const& error) {
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& known) {
        return known.what();
    } catch (...) {
        return "unknown exception";
    }
}

// A running script, counted in the intake's `busy` (whose triggers are discarded) until released: at the latest
// when its thread leaves, and before its change ends when it runs to its end, so that a frame that follows the
// change's end is taken.
class script_count {
public:
    explicit script_count(pimpl& context) : context(context) { ++context.intake->busy; }
    ~script_count() { release(); }
    script_count(script_count const&) = delete;
    script_count& operator=(script_count const&) = delete;
    void release() {
        if (counted) --context.intake->busy;
        counted = false;
    }

private:
    pimpl& context;
    bool counted = true;
};

// Ends the script: the trigger bookkeeping starts afresh, the auto-exposure limit follows the mode, the script
// no longer counts as running, and the mode's change still pending ends with the script's errors, or as
// overwritten when a command was.
void finish_script(pimpl& context, std::vector<std::exception_ptr> errors, bool overwritten, script_count& count) {
    try {
        context.init_datahandler();
    } catch (...) {
        errors.push_back(std::current_exception());
    }
    auto mode = context.operation_mode->get_mutable_accessor();
    {
        auto state = context.state->get_mutable_accessor();
        limit_auto_exposure(state->auto_exp_max_time, mode->value, state->fps.value.value);
    }
    count.release();
    end_change(*mode, std::move(errors), overwritten);
}

// The script thread's body: every command in order, each awaited; a failing command is kept and the next
// follows. Returns at once when the context stops.
void run_script(pimpl& context, std::vector<factory::command_wrapper> const& commands, script_count& count) {
    std::vector<std::exception_ptr> errors;
    bool overwritten = false;
    for (auto const& command : commands) {
        try {
            auto const ended = context.execute_command(command);
            if (!wait_unless_stopped(ended, context.stop)) return;
            if (threads::get_result(ended) == update_status::overwritten) overwritten = true;
        } catch (...) {
            errors.push_back(std::current_exception());
            log_debug("command failed: " + command.command);
            log_error(format_t(translate("Exception while executing script. Inner exception: '{1}'.")) %
                          to_valid_wstr(what_of(errors.back())),
                      "hspex_libs");
        }
    }
    finish_script(context, std::move(errors), overwritten, count);
}

// Counts the script as running before its thread starts, so that no trigger slips in before it does.
void start_script(pimpl& context, std::vector<factory::command_wrapper> commands) {
    auto count = std::make_shared<script_count>(context);
    context.operation_threads.start([&context, commands = std::move(commands), count = std::move(count)] {
        run_script(context, commands, *count);
    });
}

void empty_queues(pimpl& context) {
    context.intake->trigger_queue.clear();
    context.measurement_queue.clear();
}

}  // namespace

void AcquisitionContext::pimpl::execute_start_script() {
    update_future ended;
    {
        auto mode = operation_mode->get_mutable_accessor();
        ended = mode->set(data::OperatingMode::Changing);
    }
    start_script(*this, scripts.start_script);
    if (!wait_unless_stopped(ended, stop)) return;
    try {
        threads::get_result(ended);
    } catch (...) {
        common::exception_handler(translate("Error while running start-up sequence"), common::level::error, false,
                                  "hspex_libs");
    }
}

update_future AcquisitionContext::pimpl::execute_script(OperatingMode mode) {
    empty_queues(*this);
    update_future ended;
    {
        auto current = operation_mode->get_mutable_accessor();
        ended = current->set(mode);
    }
    auto const found = scripts.mode_scripts.find(mode);
    start_script(*this, found == scripts.mode_scripts.end() ? std::vector<factory::command_wrapper>{} : found->second);
    empty_queues(*this);
    return ended;
}

update_future AcquisitionContext::pimpl::set_operation_mode(OperatingMode mode) { return execute_script(mode); }

update_future AcquisitionContext::pimpl::execute_command(factory::command_wrapper command) {
    return script::commands<pimpl>::execute_command(*this, command);
}

update_future AcquisitionContext::set_operation_mode(OperatingMode mode) { return impl->set_operation_mode(mode); }

}  // namespace vexlar::acquisition
