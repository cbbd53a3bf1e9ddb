#pragma once
// The look-up table of one processing calibration: built for the offsets of the frames being processed,
// rebuilt only when they change, and applied by a processor on the GPU while CUDA is in use, else on the CPU.
#include "vexlar/baltora_common/dispersion.hpp"
#include "vexlar/baltora_common/homography.hpp"
#include "vexlar/baltora_common/latticeCalib.hpp"
#include "vexlar/baltora_common/lensCalib.hpp"
#include "vexlar/baltora_common/offsets.hpp"
#include "vexlar/baltora_processing/ILutProcessor.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vexlar::baltora_processing {

// Chooses the processor: 0, 16 and 17 the GPU one while CUDA is in use, anything else the CPU one.
enum class LutProcessorType : std::uint8_t {};

// The processor's own form of the table (ILutProcessor::prepareTable; the CPU processor's takes 32 bytes per
// table entry, the GPU processor has none) is made with every table, for frames of the sensor's size.
// Safe from several threads at once: any number of cubalizations share the table while no rebuild runs, at
// most four run their processor at a time (the others start in arrival order), and every cube is assembled
// with a table built for the offsets it was asked with.
class LutManager {
public:
    // The first table is built here.
    LutManager(baltora_common::lensCalib::data const& lens, baltora_common::homography::data const& homo,
               baltora_common::dispersion const& disp, baltora_common::offsets const& offsets,
               LutProcessorType type = LutProcessorType{0});
    LutManager(baltora_common::latticeCalib::data const& lattice, baltora_common::dispersion const& disp,
               baltora_common::offsets const& offsets, LutProcessorType type = LutProcessorType{0});
    // No cubalization may be running.
    ~LutManager();
    LutManager(LutManager const&) = delete;
    LutManager& operator=(LutManager const&) = delete;

    // Replaces the processor; no cubalization may be running.
    void initLutProcessor(LutProcessorType type);
    // Builds the table when there is none or the offsets differ from those it was built for. A failed build
    // leaves the previous table in use.
    void buildLut(baltora_common::offsets const& offsets, baltora_common::dispersion const& disp);

    // Waits, in arrival order, for one of the four processor slots and keeps it for the calling thread while the
    // returned hold lives: the cubalizations of this thread meanwhile run in it instead of waiting for one of
    // their own. For a caller that cubalizes under a lock no thread may wait under: it takes the slot first, then
    // the lock. The hold ends on the thread that took it.
    [[nodiscard]] std::shared_ptr<void> hold_slot();

    // `info_in` and `factors` are given together or not at all (see ILutProcessor). A raw frame smaller than
    // the table's sensor raises exception_invalid_argument.
    baltora_common::cubalize_return_t cubalizePrepared(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                                       std::shared_ptr<vexlar::data::IGenericData const> info_in,
                                                       std::shared_ptr<vexlar::data::IGenericData const> factors,
                                                       baltora_common::offsets const& offsets,
                                                       baltora_common::dispersion const& disp,
                                                       baltora_common::ProcessingDataType type,
                                                       std::optional<unsigned long> channel);
    baltora_common::cubalize_return_t cubalize(std::shared_ptr<vexlar::data::IGenericData const> raw,
                                               baltora_common::offsets const& offsets,
                                               baltora_common::dispersion const& disp,
                                               baltora_common::ProcessingDataType type,
                                               std::optional<unsigned long> channel);

    // Internal switch for tests: serves later cubalizations with `processor`; no cubalization may be running.
    void use_processor(std::unique_ptr<baltora_common::ILutProcessor> processor);

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::baltora_processing
