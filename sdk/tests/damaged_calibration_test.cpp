// Calibrations whose product section is damaged open, and every use of their product module then fails with
// -1 and a text saying that the module could not be loaded and why: in a folder, stored in a session file,
// and for the contexts made from them.
#include "last_error.hpp"

#include "vexlar/common/base64.hpp"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/factory/calibration_cache.hpp"

#include "hspex.h"
#include "hspex_test/baltora_calibration.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;
namespace fs = std::filesystem;

namespace {

fs::path const example_calibration = fs::path(HSPEX_SAMPLE_CALIBRATION) / "init.xml";

std::string read_file(fs::path const& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The example calibration with the payload of property `id` replaced by what `damage` makes of its bytes. Plain
// searches rather than a regular expression: libstdc++'s matcher recurses once per character of the long payload.
template <class Damage>
std::string with_damaged_chunk(std::string const& id, Damage&& damage) {
    std::string const text = read_file(example_calibration);
    std::string const open = "<property id=\"" + id + "\">";
    auto const begin = text.find(open);
    auto const end = begin == std::string::npos ? begin : text.find("</property>", begin);
    if (end == std::string::npos) throw std::runtime_error("no chunk " + id);
    auto const payload = begin + open.size();
    auto const decoded = common::base64_decode(text.substr(payload, end - payload));
    std::string const bytes = damage(std::string(decoded.begin(), decoded.end()));
    return text.substr(0, payload) + hspex_test::baltora::encode(bytes) + text.substr(end);
}

std::string with_property_value(std::string const& id, std::string const& value) {
    std::string const text = read_file(example_calibration);
    return std::regex_replace(text, std::regex("<property id=\"" + id + "\" value=\"[^\"]*\"/>"),
                              "<property id=\"" + id + "\" value=\"" + value + "\"/>");
}

struct damage_case {
    std::string name;
    std::string init_xml;
    std::string reason;  // what the text says after "could not be loaded: "
};

void PrintTo(damage_case const& c, std::ostream* stream) { *stream << c.name; }

std::vector<damage_case> damage_cases() {
    return {
        // The fuzzer's reproducer: the lens chunk's gzip stream cut after 59 bytes, whose text ends inside the
        // XML declaration. OpenCV's parser dereferenced a null pointer on it and took the process down.
        {"CutLensChunk",
         with_damaged_chunk("lensCalibration", [](std::string const& bytes) { return bytes.substr(0, 59); }),
         "The calibration chunk 'lensCalibration' is damaged: its gzip stream ends early."},
        {"DispersionChunkFailingItsCheckSum",
         with_damaged_chunk("dispersion",
                            [](std::string bytes) {
                                bytes[bytes.size() - 8] ^= 0x01;
                                return bytes;
                            }),
         "The calibration chunk 'dispersion' is damaged: its gzip stream is invalid (incorrect data check)."},
        {"HomographyChunkThatIsNoStorage",
         with_damaged_chunk("homography", [](std::string const&) { return std::string("<?xml version="); }),
         "The calibration chunk 'homography' is damaged: its text is no XML document ("},
        // No wavelength list, and none of the properties it falls back on.
        {"NoWavelengths", with_property_value("wl_vec", "none"), "xml error exception"},
    };
}

class DamagedCalibration : public ::testing::TestWithParam<damage_case> {
protected:
    fs::path const folder = fs::temp_directory_path() /
                            ("hspex_sdk_damaged_calibration_" + std::to_string(::getpid()) + "_" + GetParam().name);

    void SetUp() override {
        fs::create_directories(folder);
        std::ofstream(folder / "init.xml", std::ios::binary) << GetParam().init_xml;
    }
    void TearDown() override { fs::remove_all(folder); }

    // The last error of a failed use of the product module.
    void expect_refused(std::string const& what) {
        std::string const text = last_error();
        std::string const expected = "The calibration's product module could not be loaded: " + GetParam().reason;
        EXPECT_EQ(text.rfind(expected, 0), 0u) << what << ": " << text;
        EXPECT_GT(text.size(), std::string("The calibration's product module could not be loaded: ").size()) << what;
    }

    void expect_every_use_refused(int calibration, std::string const& from) {
        hspex_calibration_info_t info{};
        EXPECT_EQ(hspex_calib_get_info(calibration, &info), status_error) << from;
        expect_refused(from + ", hspex_calib_get_info");
        int context = 0;
        EXPECT_EQ(hspex_proc_cont_create_from_calib(calibration, &context), status_error) << from;
        expect_refused(from + ", hspex_proc_cont_create_from_calib");
        EXPECT_EQ(hspex_acq_cont_create_from_calib(calibration, &context), status_error) << from;
        expect_refused(from + ", hspex_acq_cont_create_from_calib");
        EXPECT_EQ(context, 0);
    }
};

}  // namespace

TEST_P(DamagedCalibration, OpensAndEveryUseOfItsProductModuleSaysWhyItCannot) {
    int calibration = 0;
    ASSERT_EQ(hspex_calib_create_from_path(folder.c_str(), &calibration), status_ok) << last_error();
    expect_every_use_refused(calibration, "folder");
    EXPECT_EQ(hspex_calib_free(&calibration), status_ok);
}

TEST_P(DamagedCalibration, StoredInASessionFileItIsRefusedTheSameWay) {
    fs::path const stored = folder / "stored.vx3s";
    {
        auto const opened = factory::CalibrationCache::get_instance().get_Calibration(folder);
        data::SessionFile file(stored, data::SessionFile::IOmode::Create, {});
        ASSERT_TRUE(file.write(opened->get_calib_file()));
    }
    int session = 0;
    ASSERT_EQ(hspex_session_file_load(stored.c_str(), &session), status_ok) << last_error();
    int calibration = 0;
    ASSERT_EQ(hspex_calib_create_from_session_file(session, &calibration), status_ok) << last_error();
    expect_every_use_refused(calibration, "session file");
    EXPECT_EQ(hspex_calib_free(&calibration), status_ok);
    EXPECT_EQ(hspex_session_file_free(&session), status_ok);
}

INSTANTIATE_TEST_SUITE_P(Sections, DamagedCalibration, ::testing::ValuesIn(damage_cases()),
                         [](auto const& info) { return info.param.name; });
