#pragma once
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/processing/measurement_holder.hpp"
#include "vexlar/processing/processing_context.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexlar::mods {
class IProduct;
}

namespace vexlar::processing {

inline constexpr char channel[] = "hspex_libs";

struct ProcessingContext::pimpl {
    using time_point = std::chrono::system_clock::time_point;
    using reference_lock = threads::callback_safe_lock<threads::recursive_mutex, std::unique_lock>;

    // Whether a measurement and its counterpart (a calibration or a candidate reference) belong together.
    struct measurement_verifier {
        struct args_t {
            bool check_calibration_id;
            bool check_serial_number;
            bool check_calibration_date;
            bool full_serial_number;
        };
        template <class M, class C>
        static bool verify(std::shared_ptr<M> const& measurement, std::shared_ptr<C> const& counterpart, args_t args);
    };

    // Built from a calibration; `load_sprad` loads "SpRad.vx3" beside it.
    pimpl(std::shared_ptr<factory::Calibration> calibration, bool load_sprad);
    // Built from a measurement's calibration; `for_session` leaves the references to the caller.
    pimpl(measurement_ptr const& measurement, bool for_session);
    explicit pimpl(std::shared_ptr<data::SessionFile> session_file);
    ~pimpl();

    [[nodiscard]] bool set_white(measurement_ptr const& measurement);
    [[nodiscard]] bool set_dark(measurement_ptr const& measurement);
    [[nodiscard]] bool set_whiteDark(measurement_ptr const& measurement);
    [[nodiscard]] bool set_sprad(measurement_ptr const& measurement);
    [[nodiscard]] bool set_distance_calib(measurement_ptr const& measurement);

    bool is_capable(measurement_ptr const& measurement, ProcessingArguments const& arguments) const;
    void apply_references(measurement_ptr const& measurement, ProcessingArguments const& arguments) const;
    // The processing step of apply, run on the global pool: it reserves the product's processing, then takes the
    // measurement's changing lock.
    bool process(measurement_ptr measurement, ProcessingArguments const& arguments, time_point start) const;
    ProcessingArguments arguments_copy() const;
    // Links the references in effect for the measurement and sets the calibration file.
    void link_references(measurement_ptr const& measurement) const;

    static void add_data_vector(measurement_ptr const& measurement, std::string const& name,
                                std::vector<std::pair<bool, std::string>> const& flags);
    static measurement_verifier::args_t processing_flags(ProcessingArguments const& arguments);

    std::shared_ptr<factory::Calibration> calibration;
    std::shared_ptr<data::SessionFile> session_file;
    ProcessingArguments arguments;
    mutable threads::mutex arguments_mutex;  // guards `arguments` against concurrent applies
    threads::recursive_mutex reference_mutex;
    std::shared_ptr<MeasurementHolder> white;
    std::shared_ptr<MeasurementHolder> white_dark;
    std::shared_ptr<MeasurementHolder> dark;
    std::shared_ptr<MeasurementHolder> sprad;
    std::shared_ptr<MeasurementHolder> distance;
    std::atomic<bool> preview{true};
    std::atomic<std::uint64_t> fingerprint{0};

    static inline std::atomic<bool> unlocked_{false};

private:
    void build_slots();
    void load_sprad_file();
    void take_references_of(measurement_ptr const& measurement);
    [[nodiscard]] bool set_slot(MeasurementHolder& slot,
                                data::OperatingModeCapabilities::OperatingModeCapabilities needed,
                                measurement_ptr const& measurement);
};

// The calibration a measurement was taken with: from its session file's stored calibration, or by its id
// from the calibration cache; empty without an id.
std::shared_ptr<factory::Calibration> calibration_of(ProcessingContext::measurement_ptr const& measurement);

// The calibration's product module; exception_invalid_state when the registry could not build it.
std::shared_ptr<mods::IProduct> product_of(factory::Calibration const& calibration);

// The process-wide registry of open session files, by path.
void register_session_file(std::shared_ptr<data::SessionFile> const& file);

}  // namespace vexlar::processing
