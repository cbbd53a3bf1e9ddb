#pragma once
// The state of one Baltora module and the operations its slots share. Private to the module's sources.
#include "vexlar/baltora_common/offsets.hpp"
#include "vexlar/baltora_processing/calibration.hpp"
#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/MemoryFactory.h"
#include "vexlar/mods/baltora/baltora1.hpp"
#include "vexlar/threads/mutex.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <pugixml.hpp>

namespace vexlar::mods::baltora {

// The library's log channel, on which the module's translated messages go.
inline constexpr char log_channel[] = "hspex_libs";

// The measurement items of offsets, in the order the offsets reader and writer take them: cube offsets, zoom,
// pan offset, factory flag, pan distance zoom, distance, cube info layer, pan info layer.
using offsets_item_names = std::array<char const*, 8>;
// What a distance reference holds, as written.
inline constexpr offsets_item_names reference_offsets_items{
    "DISTANCE_CHANNEL_OFFSETS", "DISTANCE_ZOOM",         "DISTANCE_PAN_OFFSETS",
    "DISTANCE_IS_FACTORY",      "PAN_DIST_ZOOM",         "DISTANCE_DATA",
    "OFFSETS_CUBE_INFO_LAYER",  "OFFSETS_PAN_INFO_LAYER"};
// The same read for use: found offsets never carry the factory flag.
inline constexpr offsets_item_names reference_lookup_offsets_items{
    "DISTANCE_CHANNEL_OFFSETS", "DISTANCE_ZOOM",         "DISTANCE_PAN_OFFSETS", "", "PAN_DIST_ZOOM", "DISTANCE_DATA",
    "OFFSETS_CUBE_INFO_LAYER",  "OFFSETS_PAN_INFO_LAYER"};
// What every processed cube records of the offsets it was assembled with.
inline constexpr offsets_item_names used_offsets_items{"DISTANCE_CHANNEL_OFFSETS_USED",
                                                       "DISTANCE_ZOOM_USED",
                                                       "DISTANCE_PAN_OFFSETS_USED",
                                                       "",
                                                       "PAN_DIST_ZOOM",
                                                       "DISTANCE_DATA",
                                                       "OFFSETS_CUBE_INFO_LAYER",
                                                       "OFFSETS_PAN_INFO_LAYER"};

// Offsets read from a measurement (may be null) with one set of item names.
baltora_common::offsets read_offsets(data::Measurement const* measurement, offsets_item_names const& names);

// The CPU reflectance arithmetic for one combination of reference element types (uint8 or uint16 each):
// `cube` becomes reflectance in 1/10000 in place, `info` gains the references' flags and its own. The size is
// {columns, rows, channels}; every array and info layer has that shape.
template <class TDark, class TWhite, class TWhiteDark>
void reflectance_calculus_generic(std::array<unsigned long, 3>& size, cv::Mat& info, cv::Mat& darkInfo,
                                  cv::Mat whiteInfo, cv::Mat& whiteDarkInfo, std::uint16_t* cube, TDark const* dark,
                                  TWhite const* white, TWhiteDark const* whiteDark, double s0, double s1, double s2);

struct Baltora1::pimpl {
    using time_point = std::chrono::system_clock::time_point;
    using cube_and_info = std::pair<std::shared_ptr<data::IGenericData const>, cv::Mat>;

    // Reads every field from the product node, in the order of the fields.
    explicit pimpl(pugi::xml_node const& product);
    ~pimpl();
    pimpl(pimpl const&) = delete;
    pimpl& operator=(pimpl const&) = delete;

    std::uint32_t bitDepth;
    std::uint32_t maxOverIlluminated;
    std::string displayName;
    std::string serialNumber;
    time_point calibrationDate;
    std::optional<time_point> radiometricDate;
    std::string channelId;
    std::optional<std::string> channelIdPan;
    std::uint32_t principalChannel;
    baltora_processing::calibration calibration;
    double distanceCalibZoom;
    std::uint32_t distanceMaxOffsetX;
    std::uint32_t distanceMaxOffsetY;
    std::uint32_t autoExpInterval;
    std::uint32_t autoExpTarget;
    std::uint32_t autoExpMax;
    double crossCorrelZoom;
    double crossCorrelResize;
    std::uint16_t maxMeanDark;
    std::shared_ptr<data::ProductData> productData;
    // The forward spectral-radiance correction of the last reference and offsets. The cache holds shares of the
    // reference's "SpRad" and "SpRadDark" arrays: held, they cannot be freed and replaced at the same address.
    mutable std::shared_ptr<data::IGenericData const> correctionSpRad;
    mutable std::shared_ptr<data::IGenericData const> correctionSpRadDark;
    mutable baltora_common::offsets correctionOffsets;
    mutable std::vector<cv::Mat> correction;
    mutable threads::mutex
        correctionMutex;  // guards correctionSpRad, correctionSpRadDark, correctionOffsets, correction
    mutable std::optional<baltora_common::offsets> factoryOffsets;  // replaced by a factory distance reference
    mutable threads::mutex factoryOffsetsMutex;                     // guards factoryOffsets
    // Each warning not logged yet; cleared by one atomic exchange.
    mutable std::atomic<bool> warnIntegrationTime{true};
    mutable std::atomic<bool> warnTemperature{true};
    mutable std::atomic<bool> warnDarkRatio{true};  // an unusable integration-time ratio for the dark

    // Loading.
    static baltora_processing::calibration load_calibration(pugi::xml_node const& product);
    static baltora_common::offsets load_factoryOffsets(pugi::xml_node const& product);
    static std::optional<std::string> get_value_or_text_from_xml_node(pugi::xpath_node const& node);

    // The offsets in effect: the distance reference's, else those the measurement's cube used, else the
    // factory offsets. Either pointer may be null.
    baltora_common::offsets getOffsets(data::Measurement const* distance, data::Measurement const* measurement) const;
    // The distance calibration. A measurement becomes a distance reference with offsets measured from its raw
    // frame (false when it has none or the measuring fails; one that already holds offsets is kept, and one
    // flagged as factory becomes the factory offsets), or with the model offsets of an object distance.
    bool processCalibration_distance(measurement_ptr& measurement) const;
    bool calcDistanceCalib(double distance, measurement_ptr& measurement) const;
    // Flags the measurement as a poor reference when a channel offset exceeds the limits or a channel leaves
    // cube pixels of a constant frame of `frame`'s size uncovered; false only when no 16-bit cube results.
    bool verify_distanceCalib(baltora_common::offsets const& offsets, measurement_ptr& measurement,
                              cv::Mat const& frame) const;

    // Compares the reference's integration time and device temperature with the current measurement's;
    // differences are flagged in `target`. {times differ, temperatures differ}.
    std::pair<bool, bool> ref_consistency(data::Measurement* target, data::Measurement const* current,
                                          data::Measurement const* reference, std::string const& name,
                                          std::string const& timeFlag, std::string const& temperatureFlag) const;

    // Cubes, stored images and flags.
    static void remove_flags_on_cube_assignment(measurement_ptr& measurement);
    void assign_cube(measurement_ptr& measurement, std::string const& name, data::CaptureMode::CaptureMode mode,
                     int bitDepth, std::shared_ptr<data::IGenericData const> array, std::array<unsigned long, 3> size,
                     std::shared_ptr<std::vector<std::uint32_t>> wavelengths, cv::Mat const& info) const;
    void store_as_image(cv::Mat const& image, measurement_ptr& measurement, std::string const& name,
                        bool persistent) const;
    cube_and_info load_cube(data::Measurement const* measurement) const;
    static data::IGenericData const* get_measurement_raw_ptr(data::Measurement const& measurement,
                                                             std::string const& tag);

    // Reference processing: a dark becomes a raw cube and is judged by its mean level; a spectral-radiance
    // reference gets its calibration spectrum at the cube's wavelengths.
    bool processCalibration_dark(Baltora1 const& module, measurement_ptr& measurement,
                                 data::Measurement const* distance) const;
    bool processCalibration_sprad(measurement_ptr& measurement) const;

    // Per projected channel of the spectral-radiance reference at `offsets`, the reciprocal of its
    // dark-subtracted radiance-source frame; cached, so the matrices share their pixels with the cache and are
    // only to be read. Raises exception_corrupted_calibration when "SpRad" or "SpRadDark" is missing.
    std::vector<cv::Mat> calc_correction(data::Measurement const* sprad, baltora_common::offsets const& offsets) const;

    // Previews.
    void calcPreview(measurement_ptr& measurement, data::Measurement const* distance, bool pan) const;
    void extractPreviewFromCube(measurement_ptr& measurement, std::shared_ptr<data::IGenericData const>& cube,
                                data::Measurement const* distance, bool normalise,
                                data::CaptureMode::CaptureMode mode) const;
    // The cube channel nearest the principal physical channel, inside the cube's channels.
    static unsigned preview_channel(std::uint64_t cubeChannels, std::uint64_t physicalChannels,
                                    std::uint32_t principal);
};

// Steps every cube mode shares.
// Brings a fresh cube and info layer to the host while the next frame is assembled, when so configured.
void prefetch(baltora_common::cubalize_return_t const& result);
// The common end of every mode: preview, cube with its flags, offsets used, info layer.
void store_results(Baltora1::pimpl const& module, Baltora1::measurement_ptr& measurement,
                   baltora_common::cubalize_return_t const& result, data::CaptureMode::CaptureMode mode,
                   data::CaptureMode::CaptureMode previewMode, baltora_common::offsets const& offsets,
                   data::Measurement const* distance, bool normalisedPreview = false);
// A reference cube and its info layer have the cube's shape and layout.
bool reference_fits(data::IGenericData const& cube, data::IGenericData const& reference, cv::Mat const& info);
// Arguments of arrays in CUDA memory with a pinned host side.
data::MemoryFactory::FactoryArgs cuda_optimised();

}  // namespace vexlar::mods::baltora
