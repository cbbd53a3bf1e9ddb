#pragma once
// One shot of a camera setup: named lists of data items, the shot's metadata, and shared links to the
// reference measurements it was processed with and to its calibration file.
// Thread safety: no lock of its own. Several threads may read one measurement at once; any change must not
// overlap with another access. Stored items are immutable (arrays are frozen), except the profiling item,
// which guards itself.
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/data_enums.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/DateTimeTable.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/IData.h"
#include "vexlar/data/dump_memory.hpp"

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexlar::calibfile {
struct CalibFile;
}

namespace vexlar::data {

// The version of the measurement format this library writes.
struct measurement_version {
    static constexpr unsigned int major = 3;
    static constexpr unsigned int minor = 3;
    static constexpr unsigned int patch = 0;
    // "measurement_3.3.0"
    static std::string get_string();
};

// The lock of one measurement object; a copy of the measurement gets a lock of its own.
class measurement_guard {
public:
    measurement_guard() = default;
    measurement_guard(measurement_guard const&) noexcept {}
    measurement_guard& operator=(measurement_guard const&) noexcept { return *this; }

    threads::shared_mutex& mutex() const { return value; }

private:
    mutable threads::shared_mutex value;
};

// The member functions take no lock. Code that shares a measurement between threads (the C interface,
// processing, workers) changes its name, comment, folder, items or references only while holding
// lock_for_changing(), and reads them while others may change them only while holding lock_for_reading().
class Measurement {
public:
    using reading_lock = threads::callback_safe_lock<threads::shared_mutex, std::shared_lock>;
    using changing_lock = threads::callback_safe_lock<threads::shared_mutex, std::unique_lock>;

    using data_list = std::vector<std::shared_ptr<IData const>>;
    // Ordered by plain byte-wise comparison of the names.
    using data_map = std::map<std::string, data_list>;
    using capability_set = std::set<OperatingModeCapabilities::OperatingModeCapabilities>;

    // The data map and the five links start empty; a null calibration date means none.
    Measurement(std::string const& folder, std::string const& name, double integration_time,
                std::shared_ptr<AssemblyData const> assembly, std::shared_ptr<ProductData const> product,
                time_point const& capture_time, time_point const& factory_calibration_date,
                std::string const& unique_factory_filename, std::shared_ptr<calibfile::CalibFile> calib_file,
                time_point const* radiometric_calibration_date, time_point const* dark_calibration_date,
                time_point const* reflectance_calibration_date, std::string const& path_ff, std::string const& comment,
                std::string const& session_name, uint32_t const& sequence_no, uint32_t const& video_no,
                uint64_t averages, uint64_t frame_id, capability_set const& capabilities, bool recorded_now,
                OperatingMode::OperatingMode operating_mode, std::optional<double> fps);
    // Reads a measurement file (name = file name without ".vx3"). Raises exception_file_not_found for a file
    // that cannot be opened, exception_corrupted_data for bytes that are no measurement.
    Measurement(std::string const& path, bool load_data);
    // Reads plain or snappy-compressed bytes; the bytes are not kept. An empty name takes the stored one.
    Measurement(uint8_t const* data, uint64_t size, std::string const& folder, std::string const& name, bool load_data);

    Measurement(Measurement const&) = default;
    Measurement& operator=(Measurement const&) = default;
    Measurement(Measurement&&) noexcept = default;
    Measurement& operator=(Measurement&&) noexcept = default;
    virtual ~Measurement() = default;

    // Held only to copy fields or items out or to change them.
    reading_lock lock_for_reading() const { return reading_lock(guard.mutex()); }
    changing_lock lock_for_changing() const { return changing_lock(guard.mutex()); }

    // Same metadata, links and (with `copy_data`) the same items; no item is copied.
    virtual std::shared_ptr<Measurement> makeFlatCopy(bool copy_data) const;
    // Every item copied (arrays into new host memory); links and calibration file stay shared.
    virtual std::shared_ptr<Measurement> clone() const;

    // Data map.
    data_map const& getData() const { return data; }
    void set_Data(data_map const& items) { data = items; }
    // Replaces the list under `name`; typed arrays are stored frozen.
    void addDataElement(std::string name, data_list const& items);
    void del_Data(std::string const& name) { data.erase(name); }
    bool has_tag(std::string const& name) const { return data.contains(name); }
    bool has_cube() const;
    bool hasPreview() const;
    // The capture mode of the cube under "cube"; Preview without one.
    CaptureMode::CaptureMode get_Mode() const;
    // How many times larger the pan image is than the cube; 1.0 without either.
    double getMaxPanFactor() const;
    // The first element of the float array under "DISTANCE_DATA".
    std::optional<double> getDistance() const;
    static std::shared_ptr<GenericData<float const> const> pan_ratio_from_measurement(
        std::shared_ptr<Measurement> const& measurement);
    // Whether any quality flag name is present.
    bool getIsPoorMeasurement() const;
    void clear_cube();

    // Profiling: steps go to the profiling item under "profiling", when there is one.
    void addProfilePoint(std::string name, time_point time);
    void addProfileStep(std::string const& name, time_point enter, time_point leave);

    // Reference links.
    std::shared_ptr<Measurement> getWhitePtr() const { return white; }
    std::shared_ptr<Measurement> getWhiteDarkPtr() const { return white_dark; }
    std::shared_ptr<Measurement> getDarkPtr() const { return dark; }
    std::shared_ptr<Measurement> getSpradPtr() const { return sprad; }
    std::shared_ptr<Measurement> getDistPtr() const { return distance; }
    void setWhitePtr(std::shared_ptr<Measurement> link) { white = std::move(link); }
    void setWhiteDarkPtr(std::shared_ptr<Measurement> link) { white_dark = std::move(link); }
    void setDarkPtr(std::shared_ptr<Measurement> link) { dark = std::move(link); }
    void setSpradPtr(std::shared_ptr<Measurement> link) { sprad = std::move(link); }
    void setDistPtr(std::shared_ptr<Measurement> link) { distance = std::move(link); }
    // Each unsets the link and removes its reference item.
    void clear_implicit_white();
    void clear_implicit_whitedark();
    void clear_implicit_dark();
    void clear_implicit_sprad();
    // Also removes "DISTANCE_DATA".
    void clear_implicit_distance();
    std::shared_ptr<calibfile::CalibFile> getCalibFile() const { return calib_file; }
    void setCalibFile(std::shared_ptr<calibfile::CalibFile> file) { calib_file = std::move(file); }

    // The capture mode recorded at loading (or set here); get_Mode follows the data map instead.
    void setCaptureMode(CaptureMode::CaptureMode mode) { recorded_mode = mode; }
    CaptureMode::CaptureMode get_Mode_orig() const { return recorded_mode; }

    std::string const& getName() const { return name; }
    void setName(std::string value) { name = std::move(value); }
    std::string const& getContainingFolderPath() const { return folder; }
    void setPath(std::string value) { folder = std::move(value); }
    std::string const& getComment() const { return comment; }
    void setComment(std::string value) { comment = std::move(value); }
    std::string const& getPathFF() const { return path_ff; }
    std::string get_sessionName() const { return session_name; }
    void set_sessionName(std::string value) { session_name = std::move(value); }
    std::string getUniqueFactoryFilename() const { return unique_factory_filename; }
    void setUniqueFactoryFilename(std::string value) { unique_factory_filename = std::move(value); }
    uint32_t get_sequenceNo() const { return sequence_no; }
    void set_sequenceNo(uint32_t value) { sequence_no = value; }
    uint32_t get_videoNo() const { return video_no; }
    void set_videoNo(uint32_t value) { video_no = value; }
    double get_integrationTime() const { return integration_time; }
    uint64_t get_numAvg() const { return averages; }
    uint64_t getFrameID() const { return frame_id; }
    time_point const& getCaptureTime() const { return capture_time; }
    int64_t get_capture_timestamp() const { return capture_time.time_since_epoch().count(); }
    time_point const& getFactoryCalibrationDate() const { return factory_calibration_date; }
    void setFactoryCalibrationDate(time_point value) { factory_calibration_date = value; }
    time_point const* getRadiometricCalibration() const { return radiometric_calibration_date.get(); }
    time_point const* getDarkCalibrationDate() const { return dark_calibration_date.get(); }
    time_point const* getReflectanceCalibration() const { return reflectance_calibration_date.get(); }
    AssemblyData const* getAssemblyData() const { return assembly.get(); }
    ProductData const* getProductData() const { return product.get(); }
    void setProductData(std::shared_ptr<ProductData const> value) { product = std::move(value); }
    capability_set const& get_Capabilities() const { return capabilities; }
    void setCapabilities(capability_set value) { capabilities = std::move(value); }
    OperatingMode::OperatingMode const& getOperatingMode() const { return operating_mode; }
    std::optional<double> const& getFPS() const { return fps; }
    bool isRecordedNow() const { return recorded_now; }

    // Serialisation. `write` returns the root table; the folder must exist when `fragmented` is set, as the
    // arrays then go to TIFF side files named folder + name + "_" + key + ".tiff".
    flatbuffers::Offset<fb::Measurement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                               std::string name, std::string folder) const;
    // Finishes the buffer with the identifier "VX3E"; the bytes live as long as the builder.
    void getFBBinary(uint8_t** bytes, uint32_t* size, bool fragmented, std::string name, std::string folder,
                     flatbuffers::FlatBufferBuilder& builder) const;
    // The bytes of a measurement file, compressed while compression is on.
    std::string dump(bool fragmented) const;
    // The same bytes, made in `memory`, which keeps its memory for the next measurement; valid until `memory` is
    // used again. Compressed, each array is read once from its own memory and never copied into the tree.
    std::string_view dump(bool fragmented, dump_memory& memory) const;
    // The same up to the compression: stored uncompressed, the bytes as dump() gives them; stored compressed,
    // nothing, and `memory` keeps the tree for one of its compressions (dump_memory::deferred set), which read the
    // arrays from their own memory, kept alive until then.
    std::string_view dump_deferred(bool fragmented, dump_memory& memory) const;
    std::size_t serialize(std::ostream& stream, bool fragmented) const;
    // Writes getFilePath(), creating the folder. Raises exception_filesystem when the measurement is not
    // stored (file exists without `overwrite`, folder unusable, unsafe name, stream failure).
    void save(bool fragmented, bool overwrite) const;
    std::filesystem::path getFilePath() const;
    // Fills the record from a verified buffer.
    void read(fb::Measurement const* root, std::string folder, std::string const& name, bool load_data);
    // Loads the calibration file named by the unique factory file name, when the link is empty.
    void read_calib_file();

    static void activateCompression(bool on);
    static void activateRescureMode(bool on);

private:
    Measurement() = default;

    data_map data;
    std::string folder;
    std::string name;
    double integration_time = -1.0;
    CaptureMode::CaptureMode recorded_mode = CaptureMode::Preview;
    std::shared_ptr<AssemblyData const> assembly;
    std::shared_ptr<ProductData const> product;
    time_point capture_time{};
    time_point factory_calibration_date{};
    std::shared_ptr<time_point> radiometric_calibration_date;
    std::shared_ptr<time_point> dark_calibration_date;
    std::shared_ptr<time_point> reflectance_calibration_date;
    std::string path_ff;
    std::string comment;
    std::string session_name;
    uint32_t sequence_no = 0;
    uint32_t video_no = 0;
    std::string unique_factory_filename;
    uint64_t averages = 1;
    uint64_t frame_id = 0;
    capability_set capabilities;
    bool recorded_now = false;
    std::optional<double> fps;
    std::shared_ptr<Measurement> white;
    std::shared_ptr<Measurement> white_dark;
    std::shared_ptr<Measurement> dark;
    std::shared_ptr<Measurement> sprad;
    std::shared_ptr<Measurement> distance;
    OperatingMode::OperatingMode operating_mode = OperatingMode::Software;
    std::shared_ptr<calibfile::CalibFile> calib_file;
    measurement_guard guard;

    // Process-wide: serialised measurements are compressed; unreadable entries fail the whole read.
    static inline std::atomic<bool> _compression{true};
    static inline std::atomic<bool> _rescuemode{false};
};

}  // namespace vexlar::data
