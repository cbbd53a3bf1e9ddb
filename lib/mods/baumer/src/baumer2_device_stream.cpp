// The data stream of a Baumer device link and the camera's acquisition commands.
#include "baumer2_link_common.hpp"

#include "vexlar/threads/mutex.hpp"

#include <optional>
#include <thread>
#include <vector>

namespace vexlar::mods::baumer {

using BGAPI2::Exceptions::IException;

namespace {

// How long closeStream waits for its buffers to come back before it discards them anyway.
constexpr auto buffer_return_limit = std::chrono::seconds(3);

// One transport option of a GigE Vision camera: written when configured, read back always.
struct gev_option {
    // The texts are fragments set around the device name and the value. With this one set to "
    // setting packet size of " and a value of 1500, the log reads: name, then " setting packet
    // size of 1500".
    char const* write_debug;  // after the name, before the value
    char const* failure;      // translated warning
    char const* write_lead;
    // The message opens a quotation mark before the name, so this fragment has to begin with the
    // closing one; the same holds for read_debug and read_debug_failed.
    char const* write_debug_failed;  // after the name; the value and ")" follow
    char const* read_debug;          // after the name; the value text follows
    char const* read_suffix;
    char const* read_lead;
    char const* read_debug_failed;  // after the name
};

// The node is passed as a function rather than a pointer, so its lookup happens inside the try
// blocks and a missing node is handled like a refused access. It also lets one option use a local
// node and another a remote one.
void write_gev_option(gev_option const& option, BGAPI2::Node* (*node)(BGAPI2::Device*), BGAPI2::Device* device,
                      std::optional<std::int64_t> value, std::string const& name) {
    if (value) {
        // A failed write ends here with a warning, and the read below still runs, so the log shows
        // which value remains in force.
        try {
            log_debug(name + option.write_debug + std::to_string(*value));
            node(device)->SetInt(*value);
        } catch (IException const& failure) {
            detail::warn(option.failure, name);
            log_debug(detail::details(failure, option.write_lead));
            log_debug("device \"" + name + option.write_debug_failed + std::to_string(*value) + ")");
        }
    }
    // Runs with or without a configured value: the log gets what the device reports after the
    // write, or its own setting when nothing was written.
    try {
        log_debug("device \"" + name + option.read_debug + node(device)->GetValue() + option.read_suffix);
    } catch (IException const& failure) {
        detail::warn(option.failure, name);
        log_debug(detail::details(failure, option.read_lead));
        log_debug("device \"" + name + option.read_debug_failed);
    }
}

}  // namespace

// Used as the deleter of a buffer handle, yet it frees nothing: it queues the buffer to the stream
// again so it can be filled anew. The memory is released in closeStream. Everything is caught
// because a deleter runs inside a destructor, possibly while another exception unwinds, where a
// second one would end the process.
void types::buffer_deleter(BGAPI2::Buffer* buffer) {
    try {
        buffer->QueueBuffer();
    } catch (...) {
        log_debug("failed to queue buffer. Connection lost?");
    }
}

// Opens the first data stream, allocates and queues its buffers, then applies the transport
// options. Failing to open, allocate or queue gives a warning and false. An SDK error in the GigE
// options or the plug-and-play wait time is merely reported, and the stream still counts as open.
bool Baumer2DeviceLink::openStream() {
    // The state before the SDK, as everywhere in the link.
    auto const locked = state->get_accessor();
    auto const lock = detail::lock_sdk();
    auto* const held = device.load();
    log_debug(name + " open stream");
    auto* const streams = held->GetDataStreams();
    // The list is refreshed before its size is tested. Its first entry is used; further streams of
    // the device are ignored.
    streams->Refresh();
    if (streams->size() == 0) {
        detail::warn(
            "Internal error in device node '{1}': memory stream could not be loaded. Try rebooting camera "
            "and host PC.",
            name);
        return false;
    }
    BGAPI2::DataStream* const stream = streams->begin()->second;
    try {
        data_stream = stream;
        stream->Open();
        log_debug(name + " stream opened");
        stream->StopAcquisition();
        // The link's address comes back as the handler's user argument and is cast to a link
        // there, so the link has to outlive the deliveries of this stream.
        stream->RegisterNewBufferEventHandler(this, &Baumer2DeviceLink::newBufferEventHandler);
        log_debug(name + " stream stopped (init)");
    } catch (IException const&) {
        data_stream = nullptr;
        detail::warn(
            "Internal error in device node '{1}': could not open data stream. Try rebooting camera and "
            "host PC.",
            name);
        return false;
    }
    // Shared exit for failures after the stream was opened: it closes the stream, clears
    // data_stream and returns false, so a caller can return its result directly. An error from
    // Close is swallowed, since the message about the original failure is the one that matters.
    auto const give_up = [&](char const* message) {
        try {
            // Under the locks: a stream whose acquisition never started has no buffer to deliver.
            stream->Close();
        } catch (IException const&) {}
        data_stream = nullptr;
        detail::warn(message, name);
        return false;
    };
    auto* const buffers = stream->GetBufferList();
    try {
        log_debug(name + " reserve stream buffers");
        log_debug("device \"" + name + "\" using " + std::to_string(locked->device_buffer_count.value) +
                  " device buffers");
        // The buffers are allocated here and stay in the stream's list until closeStream revokes
        // and deletes them. The count comes from device_buffer_count, which the state's
        // constructor limited.
        for (std::uint32_t i = 0; i < locked->device_buffer_count.value; ++i) buffers->Add(new BGAPI2::Buffer());
    } catch (IException const&) {
        return give_up(
            "Internal error in device node '{1}': failed to allocate buffers for memory stream. Try "
            "rebooting camera and host PC.");
    }
    try {
        log_debug(name + " queue stream buffers");
        // The stream fills queued buffers only, so all of them are queued up front. Afterwards
        // buffer_deleter puts each one back when its frame is done with.
        for (auto const& [key, buffer] : *buffers) buffer->QueueBuffer();
    } catch (IException const&) {
        return give_up(
            "Internal error in device node '{1}': failed to queue stream buffers. Try rebooting camera "
            "and host PC.");
    }

    // The transport type is asked of the device's parent. "GEV" stands for GigE Vision; other
    // transports skip the packet and delay options below.
    bool const gev = held->GetParent()->GetTLType() == "GEV";
    if (locked->stream_driver_model) {
        try {
            log_debug(name + " setting custom stream driver model");
            auto* const nodes = stream->GetNodeList();
            if (gev && nodes->GetNodePresent("StreamDriverModel")) {
                // The setting is compared with the entries the node offers before it is written.
                // An unknown name thus leads to a warning while the present driver model stays,
                // and opening goes on.
                bool found = false;
                for (auto const& [entry, node] : *nodes->GetNode("StreamDriverModel")->GetEnumNodeList()) {
                    if (entry != *locked->stream_driver_model) continue;
                    stream->GetNode("StreamDriverModel")->SetValue(*locked->stream_driver_model);
                    found = true;
                    break;
                }
                if (!found)
                    detail::warn(
                        "Internal error in device node '{1}': cannot use setting GevStreamDriverModel, "
                        "invalid value.",
                        name);
            } else {
                detail::warn(
                    "Internal error in device node '{1}': cannot use setting GevStreamDriverModel, not a GEV "
                    "device or node not present.",
                    name);
            }
        } catch (...) {
            detail::warn(
                "Internal error in device node '{1}': internal error while setting device-specific stream "
                "parameters (settings file valid?). Try reboot the camera.",
                name);
            return false;
        }
    }

    if (gev) {
        log_debug(name + " settings GEV-specific camera options");
        // The initialiser is positional: its strings have to follow the field order of gev_option.
        // Packet size is a node of the local device module, while the two delays below are
        // registers of the camera itself. Without a forced size nothing is written.
        write_gev_option(
            {" setting packet size of ", "Failed to set packet size on device {1}.",
             "Failed to set PacketSize. ExceptionType:    ", "\" cannot force Packet Size (value: ",
             "\" has Packet Size ", "",
             "Failed to get PacketSize.  ExceptionType:    ", "\" cannot retrieve Packet Size"},
            [](BGAPI2::Device* d) { return d->GetNode("DeviceStreamChannelPacketSize"); }, held,
            locked->forced_packet_size, name);
        // Keeps an absent setting absent. Turning it into 0 would make write_gev_option write 0 to
        // the camera, because it writes any value it is given.
        auto const optional_int = [](std::optional<std::uint32_t> value) -> std::optional<std::int64_t> {
            if (!value) return std::nullopt;
            return *value;
        };
        // Counted in device ticks, so the same setting means a different time on a camera with
        // another tick frequency.
        write_gev_option(
            {" setting packet delay of ", "Failed to set packet delay on device {1}.",
             "Failed to set PacketDelay. ExceptionType:    ", "\" cannot set Packet Delay (value: ",
             "\" has Packet Delay ", " (unit: device ticks)", "Failed to get PacketDelay. ExceptionType:    ",
             "\" cannot retrieve Packet Delay. This is unexpected. You should restart the camera and/or "
             "the computer."},
            [](BGAPI2::Device* d) { return d->GetRemoteNode("GevSCPD"); }, held, optional_int(locked->packet_delay),
            name);
        // Holds back the start of a whole frame, whereas the packet delay spaces the packets
        // within it; both are counted in device ticks.
        write_gev_option(
            {" setting frame transmission delay of ", "Failed to set frame transmission delay on device {1}.",
             "Failed to set FrameTransmissiondelay.  ExceptionType:    ",
             "\" cannot set Frame Transmission Daly (value: ", "\" has Frame Transmission Delay ",
             " (unit: device ticks)", "Failed to get FrameTransmissiondelay. ExceptionType:    ",
             "\" cannot retrieve Frame Transmission Delay."},
            [](BGAPI2::Device* d) { return d->GetRemoteNode("GevSCFTD"); }, held,
            optional_int(locked->transmission_delay), name);
    }

    // The node belongs to the parent, not to the camera, so the change reaches beyond this one
    // device. It is optional: where the node is missing or refuses the value, the stream stays
    // open.
    try {
        auto* const wait_time = held->GetParent()->GetNode("PnPWaitTime");
        wait_time->SetInt(wait_time->GetIntMin());
    } catch (IException const&) {
        log_debug("problems setting pnp delay time");
    }
    return true;
}

// Takes the stream down in a fixed order: wait for the buffers to return, drop those still waiting
// for a job, wait for running jobs, discard and revoke the buffers, then close. A job works on raw
// SDK buffers, so deleting them before it has finished would pull the memory from under it.
// data_stream ends up null, and a further call returns at once.
void Baumer2DeviceLink::closeStream() {
    log_debug(name + " close stream");
    auto* const stream = data_stream.load();
    if (!stream) {
        log_debug(name + " stream already closed");
        return;
    }
    try {
        if (!stream->IsOpen()) {
            data_stream = nullptr;
            return;
        }
        log_debug(name + " close stream -> stop Acquisition");
        auto* const buffers = stream->GetBufferList();
        // A try block of its own: an SDK error while clearing buffers still leads on to the Close
        // below.
        try {
            log_debug("device \"" + name + "\" clearing buffers.");
            // The target for the loop: with 5 announced buffers it ends once none awaits delivery
            // and 5 are queued. A queued count of 4 means that one is still being filled, waiting
            // for a job or held by one.
            auto const announced = buffers->GetAnnouncedCount();
            // Bounded: a buffer that the camera or a lost connection keeps must not hang the tear-down.
            auto const deadline = std::chrono::steady_clock::now() + buffer_return_limit;
            while (buffers->GetAwaitDeliveryCount() != 0 || buffers->GetQueuedCount() != announced) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    detail::warn("Could not clear buffers on device {1}.", name);
                    break;
                }
                // The SDK posts no event for a returned buffer: its counts are read every 20 ms until the limit.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // sleep: a poll of the returned buffers
            }
            {
                // Buffers still waiting for a job go with the stream; those a job holds come back first.
                std::unique_lock lock(processing_queue_mutex);
                // The entries are plain pointers with an arrival time, so clearing the queue does
                // not requeue the buffers. Jobs that now find it empty give up after job_wait.
                processing_queue.clear();
                // Woken by the in_process destructor in processBufferThreadFun. This wait has no
                // time limit, so the stream must not be closed from inside a job that still holds
                // its buffer: it would wait for itself.
                processing_queue_cv.wait(lock, [&] { return buffers_in_process == 0; });
            }
            // The pointers are copied first because revoking a buffer removes it from the list,
            // which would upset an iteration over that list.
            std::vector<BGAPI2::Buffer*> collected;
            for (auto const& [key, buffer] : *buffers) collected.push_back(buffer);
            log_debug("device \"" + name + "\" discarding buffers.");
            buffers->DiscardAllBuffers();
            log_debug("device \"" + name + "\" deleting buffers.");
            // One refusal does not end the loop: the remaining buffers are still revoked and
            // deleted, and a single warning follows for the lot.
            bool all_revoked = true;
            for (auto* const buffer : collected) {
                // Only a revoked buffer is ours to delete; one the stream refuses to give up stays with it.
                try {
                    delete buffers->RevokeBuffer(buffer);
                } catch (IException const& failure) {
                    log_debug(detail::details(failure));
                    all_revoked = false;
                }
            }
            if (!all_revoked) detail::warn("Could not clear buffers on device {1}.", name);
        } catch (IException const& failure) {
            log_debug(detail::details(failure));
            detail::warn("Could not clear buffers on device {1}.", name);
        }
        log_debug(name + " close stream -> close");
        // The close waits for the SDK's delivery thread to leave newBufferEventHandler.
        threads::lock_audit::wait("wait for the SDK's frame thread");
        stream->Close();
    } catch (IException const& failure) {
        log_debug(detail::details(failure));
        detail::warn("Could not close data stream on device {1}.", name);
    } catch (...) {
        detail::warn("Could not close data stream on device {1}.", name);
    }
    data_stream = nullptr;
}

// True means the command was carried out on the camera, not that a frame has come in. A missing
// device and an SDK error end alike, with the error message and false.
bool Baumer2DeviceLink::executeSoftwareTrigger() {
    auto const lock = detail::lock_sdk();
    log_debug(name + " updateParams -> perform soft-trigger");
    auto* const held = device.load();
    try {
        // Without a camera (before a connection, during a reconnection) the SDK is not reached.
        if (held) {
            held->GetRemoteNode("TriggerSoftware")->Execute();
            return true;
        }
    } catch (IException const& failure) {
        log_debug(detail::details(failure));
    }
    detail::error("Device {1} has major problems obtaining data (trigger failed).", name);
    return false;
}

// The camera is told to stop before the host's stream, so it is no longer asked to send frames
// when the stream stops taking them. Needs a device to be held; a missing stream is simply passed
// over.
bool Baumer2DeviceLink::stopAcquisition() {
    log_debug(name + " stop acquisition");
    try {
        device.load()->GetRemoteNode("AcquisitionStop")->Execute();
        if (auto* const stream = data_stream.load()) stream->StopAcquisition();
        return true;
    } catch (IException const& failure) {
        log_debug(detail::details(failure));
        detail::error("Could not stop acquisition on device {1}. Try reboot the camera.", name);
        return false;
    }
}

// Reads at most one event per call and does nothing but log a skipped trigger, so it has to be
// called repeatedly to keep up. Once processBuffer has set offline after a timestamp corruption,
// it returns at once.
void Baumer2DeviceLink::detectFrameDrop() {
    if (offline) return;
    auto* const held = device.load();
    try {
        // A device or parent that isn't open is a normal state during a connection change, so it
        // ends the poll quietly, before the SDK lock is asked for.
        if (!held || !held->IsOpen() || !held->GetParent()->IsOpen()) return;
        auto const lock = detail::lock_sdk();
        BGAPI2::DeviceEvent event;
        // Under the SDK lock: the poll waits at most 5 ms for an event the camera sent, and no thread that it
        // waits for runs the driver's code or takes that lock.
        if (held->GetDeviceEvent(&event, 5) && event.GetName() == "TriggerSkipped")
            log_debug(name + " detectFrameDrop -> detected a dropped frame. ");
    } catch (IException const& failure) {
        log_debug("Failed to poll device event. " + detail::details(failure));
        detail::error("Internal error on device {1}, could not poll interface's PNP event.", name);
    }
}

}  // namespace vexlar::mods::baumer
