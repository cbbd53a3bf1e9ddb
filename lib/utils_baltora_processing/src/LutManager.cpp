#include "vexlar/baltora_processing/LutManager.hpp"

#include "vexlar/baltora_processing/BaltoraLutBuilder.hpp"
#include "vexlar/baltora_processing/CpuLutProcessor.hpp"
#include "vexlar/baltora_processing/GpuLutProcessor.hpp"
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/threads/thread_state.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace vexlar::baltora_processing {

using table_t = vexlar::data::GenericData<baltora_common::lut_data_t const>;

struct LutManager::pimpl {
    std::shared_ptr<table_t const> table;
    std::shared_ptr<baltora_common::prepared_table const> table_form;  // the processor's form of `table`, or null
    std::unique_ptr<BaltoraLutBuilder> builder;
    std::unique_ptr<baltora_common::ILutProcessor> processor;
    bool built = false;
    cv::Size sensor;  // the raw frame size the table was built for
    // Exclusive for a build, shared while a cubalization uses the table. Builds and processors may log, so
    // it holds back application callbacks while it is held.
    threads::shared_mutex table_mutex;
    threads::mutex gate_mutex;  // guards the two fields below
    std::deque<std::shared_ptr<threads::condition_variable>> waiting;
    int free_slots = 4;

    explicit pimpl(std::unique_ptr<BaltoraLutBuilder> builder) : builder(std::move(builder)) {}

    // Made once per table and processor, for frames of the sensor's size. table_mutex held exclusively, or no
    // cubalization running.
    void make_table_form_locked() {
        table_form = table && processor ? processor->prepareTable(table, static_cast<std::uint64_t>(sensor.width),
                                                                  static_cast<std::uint64_t>(sensor.height))
                                        : nullptr;
    }

    // One of the four processor slots, waited for in arrival order; given back when it ends. A thread that
    // holds a slot of this manager already shares it instead of waiting for another, so that a hold taken
    // before a lock (LutManager::hold_slot) covers the cubalizations made under it. Ends on its own thread.
    class slot {
    public:
        explicit slot(pimpl& owner) : owner(owner), shared(std::ranges::count(held_on_this_thread(), &owner) > 0) {
            if (!shared) take();
            held_on_this_thread().push_back(&owner);
        }
        ~slot() {
            auto& held = held_on_this_thread();
            held.erase(std::ranges::find(held, &owner));
            if (!shared) give_back();
        }
        slot(slot const&) = delete;
        slot& operator=(slot const&) = delete;

    private:
        // The managers whose slots this thread holds, once per hold.
        static std::vector<pimpl const*>& held_on_this_thread() {
            static threads::thread_state<std::vector<pimpl const*>> held;
            return held.get();
        }

        void take() {
            std::unique_lock gate(owner.gate_mutex);
            if (owner.free_slots == 0) {
                auto const turn = std::make_shared<threads::condition_variable>();
                owner.waiting.push_back(turn);
                turn->wait(gate, [&] { return owner.waiting.front() == turn && owner.free_slots > 0; });
                owner.waiting.pop_front();
            }
            --owner.free_slots;
            if (!owner.waiting.empty() && owner.free_slots > 0) owner.waiting.front()->notify_one();
        }
        void give_back() {
            std::lock_guard gate(owner.gate_mutex);
            ++owner.free_slots;
            if (!owner.waiting.empty()) owner.waiting.front()->notify_one();
        }

        pimpl& owner;
        bool const shared;
    };
};

using shared_table_lock = threads::callback_safe_lock<threads::shared_mutex, std::shared_lock>;
using exclusive_table_lock = threads::callback_safe_lock<threads::shared_mutex, std::unique_lock>;

LutManager::LutManager(baltora_common::lensCalib::data const& lens, baltora_common::homography::data const& homo,
                       baltora_common::dispersion const& disp, baltora_common::offsets const& offsets,
                       LutProcessorType type)
    : impl(std::make_unique<pimpl>(std::make_unique<BaltoraLutBuilder>(lens, homo))) {
    buildLut(offsets, disp);
    initLutProcessor(type);
}

LutManager::LutManager(baltora_common::latticeCalib::data const& lattice, baltora_common::dispersion const& disp,
                       baltora_common::offsets const& offsets, LutProcessorType type)
    : impl(std::make_unique<pimpl>(std::make_unique<BaltoraLutBuilder>(lattice))) {
    buildLut(offsets, disp);
    initLutProcessor(type);
}

LutManager::~LutManager() = default;

void LutManager::initLutProcessor(LutProcessorType type) {
    auto const value = static_cast<std::uint8_t>(type);
    if ((value == 0 || value == 16 || value == 17) && common::cudaUse(false)) {
        impl->processor = std::make_unique<cuda::baltora::GpuLutProcessor>();
        common::cudaPrepare();
        log_info(translate("LutManager is using GpuLutProcessor."), "hspex_libs");
    } else {
        impl->processor = std::make_unique<CpuLutProcessor>();
        log_info(translate("LutManager is using CpuLutProcessor."), "hspex_libs");
    }
    impl->make_table_form_locked();
}

void LutManager::use_processor(std::unique_ptr<baltora_common::ILutProcessor> processor) {
    impl->processor = std::move(processor);
    impl->make_table_form_locked();
}

void LutManager::buildLut(baltora_common::offsets const& offsets, baltora_common::dispersion const& disp) {
    {
        shared_table_lock const lock(impl->table_mutex);
        if (impl->built && !impl->builder->rebuildNeeded(offsets, disp)) return;
    }
    exclusive_table_lock const lock(impl->table_mutex);
    // Another call may have built for these offsets in between.
    if (impl->built && !impl->builder->rebuildNeeded(offsets, disp)) return;
    auto const fresh = impl->builder->buildLut(offsets, disp);
    // An array without memory cannot be frozen; freeze() logs that.
    auto frozen = fresh ? std::dynamic_pointer_cast<table_t const>(fresh->freeze()) : nullptr;
    impl->built = frozen != nullptr;
    impl->table = std::move(frozen);
    cv::Mat const sensitivity = disp.get_sensitivity_data();
    impl->sensor = sensitivity.size();
    impl->make_table_form_locked();
}

std::shared_ptr<void> LutManager::hold_slot() { return std::make_shared<pimpl::slot>(*impl); }

baltora_common::cubalize_return_t LutManager::cubalizePrepared(
    std::shared_ptr<vexlar::data::IGenericData const> raw, std::shared_ptr<vexlar::data::IGenericData const> info_in,
    std::shared_ptr<vexlar::data::IGenericData const> factors, baltora_common::offsets const& offsets,
    baltora_common::dispersion const& disp, baltora_common::ProcessingDataType type,
    std::optional<unsigned long> channel) {
    for (;;) {
        // The slot is waited for before any lock is taken, and the cubalization's application calls run once it
        // is free again.
        threads::callbacks_held const held;
        pimpl::slot const admitted(*impl);
        buildLut(offsets, disp);
        shared_table_lock const lock(impl->table_mutex);
        if (!impl->built) throw common::exception_invalid_state(translate("no lut set (LutManager::processLut)"), 1);
        // Another call may have built the table for its own offsets since: build again for ours, so that the
        // cube is assembled with the offsets the caller records.
        if (impl->builder->rebuildNeeded(offsets, disp)) continue;
        if (raw && (raw->getColumns() < static_cast<std::uint64_t>(impl->sensor.width) ||
                    raw->getRows() < static_cast<std::uint64_t>(impl->sensor.height)))
            throw common::exception_invalid_argument(
                translate("raw frame is smaller than the sensor of the look-up table (LutManager::processLut)"), 1);
        return impl->processor->processPreparedTable(raw, info_in, factors, impl->table, impl->table_form, offsets,
                                                     type, channel);
    }
}

baltora_common::cubalize_return_t LutManager::cubalize(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                                       baltora_common::offsets const& offsets,
                                                       baltora_common::dispersion const& disp,
                                                       baltora_common::ProcessingDataType type,
                                                       std::optional<unsigned long> channel) {
    return cubalizePrepared(std::move(raw), {}, {}, offsets, disp, type, channel);
}

}  // namespace vexlar::baltora_processing
