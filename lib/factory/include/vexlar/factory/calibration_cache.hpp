#pragma once
// Where every calibration comes from: a factory directory or init file, the file a measurement names, or the
// bytes a session file stores. A calibration is identified by a hash of its text; while anyone holds it, every
// further request for the same text yields the same object, so its lazily built parts exist once.
#include "vexlar/threads/immortal.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vexlar::factory {

class Calibration;

// Safe from any thread. Loading runs unlocked; only the look-up and the store of an identity are locked.
class CalibrationCache {
public:
    static CalibrationCache& get_instance();

    // A factory directory (its "init" files) or the path of an init file (its base name's files). The system's
    // refusals raise exception_filesystem "The calibration cannot be read (<reason>): <path>"; an init file that
    // is no regular file, exception_file_not_found.
    std::shared_ptr<Calibration> get_Calibration(std::filesystem::path path);
    // The file a measurement names (its calibration's unique id), searched from the measurement's folder.
    std::shared_ptr<Calibration> get_Calibration(std::string name, std::filesystem::path directory);
    // Stored bytes: an encrypted init file or plain XML, with the stored bytes of an encrypted delta.
    std::shared_ptr<Calibration> get_Calibration(std::string const& stored,
                                                 std::optional<std::string> const& stored_delta);

    CalibrationCache(CalibrationCache const&) = delete;
    CalibrationCache& operator=(CalibrationCache const&) = delete;

private:
    friend class threads::immortal<CalibrationCache>;
    CalibrationCache();
    ~CalibrationCache();
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::factory
