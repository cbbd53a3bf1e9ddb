#pragma once
// What the stand-in's tests share: a fresh world with one Baumer system, opening a camera the way the driver
// does, and a receiver of delivered buffers that tests wait on.
#include "vexlar/mods/baumer_sdk/bgapi2.hpp"
#include "vexlar/mods/baumer_sdk/sim_world.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sim = vexlar::mods::baumer::sim;

// What a delivered buffer held when it arrived.
struct delivered {
    std::thread::id thread;
    void* context = nullptr;
    BGAPI2::Buffer* buffer = nullptr;
    std::uint64_t frame_id = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t filled = 0;
    bool incomplete = false;
    std::string payload_type;
    std::string pixel_format;
    std::int64_t frame_id_min = -1;
    std::vector<std::uint8_t> bytes;
};

class receiver {
public:
    // Requeueing at once, or keeping every buffer (a consumer that never gives one back).
    explicit receiver(bool requeue) : requeue(requeue) {}

    static void on_buffer(void* context, BGAPI2::Buffer* buffer) {
        static_cast<receiver*>(context)->take(context, buffer);
    }

    // Waits (at most a minute, so that a fault fails instead of hanging) until `count` buffers came.
    std::vector<delivered> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::minutes(1), [&] { return buffers.size() >= count; });
        return buffers;
    }

    // Waits until every buffer of the list is queued again: none out, none awaiting delivery.
    std::vector<delivered> wait_until_all_queued(BGAPI2::BufferList* list) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::minutes(1),
                         [&] { return list->GetQueuedCount() == list->GetAnnouncedCount(); });
        return buffers;
    }

private:
    void take(void* context, BGAPI2::Buffer* buffer) {
        delivered record;
        record.thread = std::this_thread::get_id();
        record.context = context;
        record.buffer = buffer;
        record.frame_id = buffer->GetFrameID();
        record.timestamp = buffer->GetTimestamp();
        record.width = buffer->GetWidth();
        record.height = buffer->GetHeight();
        record.filled = buffer->GetFilledPayloadSize();
        record.incomplete = buffer->GetIsIncomplete();
        record.payload_type = buffer->GetPayloadType();
        record.pixel_format = buffer->GetPixelFormat();
        record.frame_id_min = buffer->GetNode("FrameIDMin")->GetInt();
        auto const* const memory = static_cast<std::uint8_t const*>(buffer->GetMemPtr());
        record.bytes.assign(memory, memory + record.filled);
        if (requeue) buffer->QueueBuffer();
        {
            std::lock_guard lock(mutex);
            buffers.push_back(std::move(record));
        }
        arrived.notify_all();
    }

    bool const requeue;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<delivered> buffers;
};

class SimWorld : public testing::Test {
protected:
    void SetUp() override {
        world().reset();
        world().add_system("Baumer", "baumer");
    }

    void TearDown() override { BGAPI2::SystemList::ReleaseInstance(); }

    static sim::world& world() { return sim::world::instance(); }

    static sim::camera camera(std::string serial) {
        sim::camera setup;
        setup.serial = std::move(serial);
        return setup;
    }

    // A camera "S1" on interface "if0" of the given transport.
    static void one_camera(std::string const& transport = "U3V", sim::camera setup = camera("S1")) {
        world().add_interface("baumer", "if0", transport);
        world().add_camera("if0", std::move(setup));
    }

    // The device by its serial number, its system and interface opened, as discovery finds it.
    static BGAPI2::Device* find_device(std::string const& serial) {
        auto* const systems = BGAPI2::SystemList::GetInstance();
        systems->Refresh();
        for (auto const& [system_id, system] : *systems) {
            if (!system->IsOpen()) system->Open();
            auto* const interfaces = system->GetInterfaces();
            interfaces->Refresh(100);
            for (auto const& [interface_id, interface] : *interfaces) {
                if (!interface->IsOpen()) interface->Open();
                auto* const devices = interface->GetDevices();
                devices->Refresh(100);
                for (auto const& [device_id, device] : *devices)
                    if (device->GetSerialNumber() == serial) return device;
            }
        }
        return nullptr;
    }

    static BGAPI2::Device* open_device(std::string const& serial) {
        auto* const device = find_device(serial);
        if (device) device->OpenExclusive();
        return device;
    }

    // The device's first stream, opened, with `count` buffers announced and queued and `handler` registered.
    BGAPI2::DataStream* open_stream(BGAPI2::Device* device, std::size_t count, receiver& handler) {
        auto* const streams = device->GetDataStreams();
        streams->Refresh();
        auto* const stream = streams->begin()->second;
        stream->Open();
        stream->RegisterNewBufferEventHandler(&handler, &receiver::on_buffer);
        auto* const list = stream->GetBufferList();
        for (std::size_t i = 0; i < count; ++i) {
            buffers.push_back(std::make_unique<BGAPI2::Buffer>());
            list->Add(buffers.back().get());
        }
        for (auto const& [key, buffer] : *list) buffer->QueueBuffer();
        return stream;
    }

    static void set(BGAPI2::Device* device, std::string const& node, std::string const& value) {
        device->GetRemoteNode(node)->SetValue(value);
    }

    static void execute(BGAPI2::Device* device, std::string const& node) { device->GetRemoteNode(node)->Execute(); }

    static void start_software_triggered(BGAPI2::Device* device, BGAPI2::DataStream* stream) {
        set(device, "TriggerMode", "On");
        set(device, "TriggerSource", "Software");
        stream->StartAcquisitionContinuous();
        execute(device, "AcquisitionStart");
    }

    struct opened {
        BGAPI2::Device* device;
        BGAPI2::DataStream* stream;
    };

    // Camera "S1" on USB, opened and acquiring on software triggers into `count` buffers.
    opened software_triggered_camera(std::size_t count, receiver& handler) {
        one_camera();
        auto* const device = open_device("S1");
        auto* const stream = open_stream(device, count, handler);
        start_software_triggered(device, stream);
        return {device, stream};
    }

    // Outlive the system list, whose release stops the delivery that calls the receivers.
    std::vector<std::unique_ptr<BGAPI2::Buffer>> buffers;
    receiver requeueing{true};
    receiver keeping{false};
};
