/*
 * Builds synthetic calibrations as geometry values, turns them into init.xml text, and renders
 * sensor frames that fit them. A builder fills the geometry, the chunk functions write its parts
 * through OpenCV's file storage and encode the bytes as base64, and product_xml and init_xml put
 * the text together. The frame makers and cube_position work from the same geometry, so frames and
 * expected positions agree with the calibration as written. The per-channel lists (u, v, roi,
 * homographies and, where filled, intrinsics and distcoeff) share one index k, so they must keep
 * the same order and length.
 */
#include "hspex_test/baltora_calibration.hpp"

#include "hspex_test/calibration_document.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <crypto++/base64.h>
#include <crypto++/filters.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace hspex_test::baltora {
namespace {

namespace fs = std::filesystem;

// OpenCV writes gzip only to files: write one of our own, read its bytes back, remove it.
std::string storage_bytes(std::function<void(cv::FileStorage&)> const& write, bool gzip) {
    // The process id keeps names apart between test processes running at once, the atomic counter
    // between threads and calls within one process.
    static std::atomic<int> counter{0};
    // OpenCV picks the format and the compression from the file name's ending, so the suffix is
    // what turns gzip on.
    fs::path const path = fs::temp_directory_path() / ("hspex_generated_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(counter++) + (gzip ? ".xml.gz" : ".xml"));
    {
        // The inner scope closes the storage before the file is read: its destructor writes the
        // end of the document, without which the bytes would be cut short.
        cv::FileStorage storage(path.string(), cv::FileStorage::WRITE);
        write(storage);
    }
    std::ifstream file(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    fs::remove(path);
    return bytes;
}

// Writes the values as one sequence under `key`; an empty list still writes the key, with an empty
// sequence.
void write_ints(cv::FileStorage& fs, char const* key, std::vector<int> const& values) {
    fs << key << "[:";
    for (int const value : values) fs << value;
    fs << "]";
}

// The rectangles go out as one flat list, four numbers per channel: the first two channels of b4
// give 0 0 8 6 10 0 8 6. Intrinsics and distortion are left out when empty, as in b4, and the
// angle is left out for version 0.1.0.
void write_lens(cv::FileStorage& fs, lens_model const& m) {
    fs << "version" << m.version;
    write_ints(fs, "u", m.u);
    write_ints(fs, "v", m.v);
    std::vector<int> roi;
    for (cv::Rect const& r : m.roi) roi.insert(roi.end(), {r.x, r.y, r.width, r.height});
    write_ints(fs, "roi", roi);
    if (!m.intrinsics.empty()) fs << "intrinsics" << m.intrinsics;
    if (!m.distcoeff.empty()) fs << "distcoeff" << m.distcoeff;
    if (m.version != "0.1.0") fs << "angle" << m.angle;
}

// Makes a new matrix per call, because copies of a cv::Mat share their pixels and one channel's
// change would otherwise show in all.
cv::Mat identity() { return cv::Mat::eye(3, 3, CV_64F); }

// B4's layout for a grid × grid sensor of channels `channel`, spaced by `pitch`.
void tile(geometry& g, int grid, cv::Size channel, cv::Size pitch) {
    // Channels are numbered row by row, k = row * grid + column. For b4 (grid 2, pitch 10 × 8)
    // channel 2 has u 0 and v 1 and starts at pixel (0, 8).
    for (int row = 0; row < grid; ++row) {
        for (int column = 0; column < grid; ++column) {
            g.lens.u.push_back(column);
            g.lens.v.push_back(row);
            g.lens.roi.emplace_back(column * pitch.width, row * pitch.height, channel.width, channel.height);
            g.homography.homographies.push_back(identity());
        }
    }
    // With identity homographies the common plane is the channel picture itself, so the target is
    // exactly one channel in size.
    g.homography.target_roi = cv::Rect(0, 0, channel.width, channel.height);
}

}  // namespace

// Replaces the value in place, or appends the property when the id is new. This keeps the order of
// the list and avoids a second entry for an id that a builder already set.
void geometry::set_property(std::string const& id, std::string const& value) {
    for (auto& property : properties) {
        if (property.first == id) {
            property.second = value;
            return;
        }
    }
    properties.emplace_back(id, value);
}

// Returns plain base64, or with `wrap` lines of 60 characters, each after a line break and
// `indent`. 130 characters become lines of 60, 60 and 10, and a last break and indent put the
// closing tag on its own line.
std::string encode(std::string const& bytes, bool wrap, std::string const& indent) {
    std::string base64;
    // The source owns the encoder and the encoder owns the sink, so nothing is deleted here. The
    // `true` pumps all the input within the constructor, so `base64` is complete on the next line;
    // the `false` keeps the encoder from adding its own line breaks.
    CryptoPP::StringSource source(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(base64), false));
    if (!wrap) return base64;
    std::string wrapped;
    for (std::size_t at = 0; at < base64.size(); at += 60) wrapped += "\r\n" + indent + base64.substr(at, 60);
    return wrapped + "\r\n" + indent;
}

std::string lens_chunk(lens_model const& model, std::string const& indent, bool gzip) {
    return encode(storage_bytes([&](cv::FileStorage& fs) { write_lens(fs, model); }, gzip), true, indent);
}

// The fields grow with the version: each early return below ends the document at what that version
// holds, and any version not named there gets all fields. The returns leave only the lambda; the
// storage is still closed and encoded.
std::string homography_chunk(homography_model const& m, std::string const& indent) {
    return encode(
        storage_bytes(
            [&](cv::FileStorage& fs) {
                fs << "version" << m.version << "homographies" << m.homographies;
                write_ints(fs, "target_roi", {m.target_roi.x, m.target_roi.y, m.target_roi.width, m.target_roi.height});
                if (m.version == "0.2.0") return;
                fs << "square_size" << m.square_size;
                if (m.version == "0.3.0") return;
                fs << "calib_distance" << m.calib_distance << "chn_distance" << m.chn_distance << "displacement_fact"
                   << m.displacement_fact << "displacement_offset" << m.displacement_offset;
                if (m.version == "0.4.0") return;
                fs << "calib_distanceY" << m.calib_distanceY << "chn_distanceY" << m.chn_distanceY
                   << "displacement_factY" << m.displacement_factY << "displacement_offsetY" << m.displacement_offsetY;
            },
            true),
        true, indent);
}

std::string dispersion_chunk(dispersion_model const& m, std::string const& indent) {
    return encode(storage_bytes(
                      [&](cv::FileStorage& fs) {
                          fs << "version" << m.version;
                          // Version 0.2.0 goes without the map mode, and only 0.3.1 carries the
                          // additional value after the matrix.
                          if (m.version != "0.2.0") fs << "mapMode" << m.map_mode;
                          fs << "sensitivityData" << m.sensitivity;
                          if (m.version == "0.3.1") fs << "sensitivityFixCommaValue" << 1.0;
                      },
                      true),
                  true, indent);
}

std::string lattice_chunk(lattice_model const& m, std::string const& indent) {
    return encode(
        storage_bytes(
            [&](cv::FileStorage& fs) {
                fs << "version" << m.version;
                // Two numbers here, width and height, whereas the homography's target_roi has
                // four.
                write_ints(fs, "target_roi", {m.target.width, m.target.height});
                fs << "channels"
                   << "[";
                for (auto const& channel : m.channels) {
                    fs << "{";
                    write_ints(fs, "roi", {channel.roi.x, channel.roi.y, channel.roi.width, channel.roi.height});
                    fs << "meshVertices"
                       << "[";
                    // Each vertex is a sequence of its own with four numbers, while the triangles
                    // below are flattened to three vertex indices each.
                    for (cv::Vec4f const& vertex : channel.vertices) {
                        fs << "[:" << vertex[0] << vertex[1] << vertex[2] << vertex[3] << "]";
                    }
                    fs << "]";
                    std::vector<int> indices;
                    for (cv::Vec3i const& t : channel.triangles) indices.insert(indices.end(), {t[0], t[1], t[2]});
                    write_ints(fs, "meshTriangles", indices);
                    fs << "}";
                }
                fs << "]";
            },
            true),
        true, indent);
}

// The smallest geometry: four channels of 8 × 6 with 2 pixels between them, which fill the sensor
// exactly (10 + 8 = 18 and 8 + 6 = 14). There are no intrinsics or distortion, so it does not suit
// render_realistic or cube_position, which index both.
geometry b4() {
    geometry g;
    g.sensor = cv::Size(18, 14);
    tile(g, 2, cv::Size(8, 6), cv::Size(10, 8));
    g.dispersion.sensitivity = cv::Mat::zeros(14, 18, CV_32F);
    // Fills through a view into the one matrix, giving the channels 500, 550, 600 and 650; the
    // gaps between them keep 0. Of the wavelengths in wl_vec, 525 lies halfway between channels 0
    // and 1.
    for (std::size_t k = 0; k < 4; ++k) g.dispersion.sensitivity(g.lens.roi[k]).setTo(500.0 + 50.0 * k);
    g.display_name = "B4";
    g.calibration_date = "2024-01-02";
    g.properties = {{"serialNumber", "SN-0001"},   {"channelId", "raw"},         {"principalChannel", "0"},
                    {"wl_vec", "500;525;550;650"}, {"MaxOverIlluminated", "3"},  {"distanceCalibZoom", "1.0"},
                    {"distanceMaxOffsetX", "10"},  {"distanceMaxOffsetY", "10"}, {"autoExpInterval", "4"},
                    {"autoExpTarget", "2000"},     {"autoExpMax", "4000"},       {"MaxMeanDark", "300"}};
    return g;
}

geometry b4_with_pan() {
    geometry g = b4();
    // One pan channel of the target's size with an identity homography, so pan pixels and cube
    // pixels coincide.
    g.pan_lens = lens_model{"0.1.0", {0}, {0}, {cv::Rect(0, 0, 8, 6)}, {}, {}, 0};
    homography_model pan;
    pan.homographies = {identity()};
    pan.target_roi = cv::Rect(0, 0, 8, 6);
    pan.square_size = 2.0;
    g.pan_homography = pan;
    g.set_property("channelIdPan", "pan");
    return g;
}

geometry b4_with_lattice() {
    geometry g = b4();
    // The corners run to 7 and 5, the last pixel indices of an 8 × 6 channel, and the two
    // triangles share the diagonal from vertex 0 to vertex 2.
    lattice_model lattice;
    lattice.target = cv::Size(8, 6);
    for (cv::Rect const& roi : g.lens.roi) {
        // Two triangles covering the channel, cube grid = channel picture.
        lattice.channels.push_back(
            {roi, {{0, 0, 0, 0}, {7, 0, 7, 0}, {7, 5, 7, 5}, {0, 5, 0, 5}}, {{0, 1, 2}, {0, 2, 3}}});
    }
    g.lattice = lattice;
    return g;
}

// Changes the requested wavelengths only; the channels stay at 500, 550, 600 and 650.
geometry b4_with_wavelengths(std::string const& wl_vec) {
    geometry g = b4();
    g.set_property("wl_vec", wl_vec);
    return g;
}

// Sixteen channels in a 4 × 4 grid, with lens and homography differing from channel to channel.
// The last channel ends at x = 12 + 3 * 508 + 500 = 2036 and y = 4 + 3 * 271 + 270 = 1087, inside
// the 2048 × 1088 sensor.
geometry realistic(bool distortion) {
    geometry g;
    g.sensor = cv::Size(2048, 1088);
    cv::Size const channel(500, 270);
    g.homography.target_roi = cv::Rect(40, 0, 400, 300);
    for (int k = 0; k < 16; ++k) {
        int const column = k % 4, row = k / 4;
        g.lens.u.push_back(column);
        g.lens.v.push_back(row);
        g.lens.roi.emplace_back(12 + column * 508, 4 + row * 271, channel.width, channel.height);
        // The principal point is the centre of the channel, (250, 135), so points must be given
        // relative to the channel's corner and not to the sensor's.
        g.lens.intrinsics.push_back(
            (cv::Mat_<double>(3, 3) << 900, 0, channel.width / 2.0, 0, 900, channel.height / 2.0, 0, 0, 1));
        // The first coefficient runs from -0.02 for channel 0 to -0.005 for channel 15; without
        // distortion all are 0 and the lens correction leaves points where they are. The cv::Mat
        // copies the temporary's numbers, so it stays valid after this statement.
        g.lens.distcoeff.push_back(
            cv::Mat(cv::Matx<double, 1, 5>(distortion ? -0.02 + 0.001 * k : 0, distortion ? 0.005 : 0, 0, 0, 0)));
        // Scale and shear that differ a little per channel, the shift centring the target.
        double const scale = 0.97 + 0.002 * k, shear = 0.01 * (column - 1.5);
        g.homography.homographies.push_back(
            (cv::Mat_<double>(3, 3) << scale, shear, 8.0 - column, 0.005 * (row - 1.5), scale, 2.0 + row, 0, 0, 1));
    }
    // The drift within a channel reaches at most 4.99 + 1.345, about 6.3, well below the step of
    // 25 between channels, so their wavelength ranges do not overlap.
    g.dispersion.sensitivity = cv::Mat::zeros(1088, 2048, CV_32F);
    for (int k = 0; k < 16; ++k) {
        cv::Rect const& roi = g.lens.roi[k];
        for (int y = 0; y < roi.height; ++y) {
            for (int x = 0; x < roi.width; ++x) {
                // A smooth drift of the centre wavelength across each channel.
                g.dispersion.sensitivity.at<float>(roi.y + y, roi.x + x) =
                    static_cast<float>(450.0 + 25.0 * k + 0.01 * x + 0.005 * y);
            }
        }
    }
    g.display_name = "R16";
    g.calibration_date = "2024-03-04";
    g.properties = {{"serialNumber", "SN-R16"},
                    {"channelId", "raw"},
                    {"principalChannel", "5"},
                    {"wl_min", "450"},
                    {"wl_max", "850"},
                    {"channels", "41"},
                    {"MaxOverIlluminated", "100"},
                    {"distanceCalibZoom", "1.0"},
                    {"distanceMaxOffsetX", "20"},
                    {"distanceMaxOffsetY", "20"},
                    {"autoExpInterval", "4"},
                    {"autoExpTarget", "2000"},
                    {"autoExpMax", "4000"},
                    {"MaxMeanDark", "300"}};
    return g;
}

// A sensor of grid × grid square channels that touch each other. `side` should be a multiple of
// `grid`: the division drops the remainder, and a strip left over at the right and bottom would
// belong to no channel and keep wavelength 0.
geometry square(int side, int grid, int max_mean_dark) {
    geometry g;
    g.sensor = cv::Size(side, side);
    int const pitch = side / grid;
    tile(g, grid, cv::Size(pitch, pitch), cv::Size(pitch, pitch));
    g.dispersion.sensitivity = cv::Mat::zeros(side, side, CV_32F);
    std::string wavelengths;
    for (int k = 0; k < grid * grid; ++k) {
        g.dispersion.sensitivity(g.lens.roi[k]).setTo(500.0 + 50.0 * k);
        // Lists exactly the channels' own wavelengths, in channel order: a grid of 4 gives 500 to
        // 1250 in steps of 50.
        wavelengths += (k ? ";" : "") + std::to_string(500 + 50 * k);
    }
    g.display_name = "SQ" + std::to_string(side);
    g.calibration_date = "2024-01-02";
    g.properties = {
        {"serialNumber", "SN-SQ"},    {"channelId", "raw"},         {"principalChannel", "0"},
        {"wl_vec", wavelengths},      {"MaxOverIlluminated", "3"},  {"distanceCalibZoom", "1.0"},
        {"distanceMaxOffsetX", "10"}, {"distanceMaxOffsetY", "10"}, {"autoExpInterval", "4"},
        {"autoExpTarget", "2000"},    {"autoExpMax", "4000"},       {"MaxMeanDark", std::to_string(max_mean_dark)}};
    return g;
}

// The plain properties come first, then the encoded parts. Lattice and pan parts are written only
// when the geometry has them.
std::string product_xml(geometry const& g) {
    std::ostringstream xml;
    xml << "\t<product plugin=\"Baltora1\" displayName=\"" << xml_escape(g.display_name) << "\" calibration_date=\""
        << xml_escape(g.calibration_date) << "\">\r\n";
    for (auto const& [id, value] : g.properties) {
        xml << "\t\t<property id=\"" << xml_escape(id) << "\" value=\"" << xml_escape(value) << "\"/>\r\n";
    }
    // Inserts the text without escaping, which base64 allows since its alphabet has no character
    // that XML reserves.
    auto const chunk = [&](char const* id, std::string const& text) {
        xml << "\t\t<property id=\"" << id << "\">" << text << "</property>\r\n";
    };
    chunk("dispersion", dispersion_chunk(g.dispersion));
    chunk("homography", homography_chunk(g.homography));
    chunk("lensCalibration", lens_chunk(g.lens));
    if (g.lattice) chunk("latticeCalibration", lattice_chunk(*g.lattice));
    if (g.pan_homography) chunk("pan_homography", homography_chunk(*g.pan_homography));
    if (g.pan_lens) chunk("pan_lensCalibration", lens_chunk(*g.pan_lens));
    xml << "\t</product>\r\n";
    return xml.str();
}

std::string init_xml(geometry const& g, std::string const& devices, std::string const& operation) {
    // The qualified name is needed: the function defined here hides the one of the same name in
    // the enclosing namespace.
    return hspex_test::init_xml(product_xml(g), devices, operation);
}

std::string simulated_camera_init_xml(int side) {
    // The camera draws its text at 16 × 255 on black: any of its frames is dark enough to serve as a dark.
    geometry g = square(side, 4, 4096);
    g.display_name = "Simulated camera";
    g.set_property("serialNumber", "SIM-0001");
    std::string const device =
        "<device plugin=\"SimCam\" displayName=\"SimCam\" id=\"cam\" primary=\"yes\" link=\"required\">\r\n"
        "\t\t<property id=\"model\" value=\"sim\"/>\r\n"
        "\t\t<property id=\"res_x\" value=\"" +
        std::to_string(side) +
        "\"/>\r\n"
        "\t\t<property id=\"init_running\" value=\"true\"/>\r\n"
        "\t\t<node gain=\"1\" integrationTimeFact=\"1\"><channel id=\"raw\"/></node>\r\n"
        "\t</device>\r\n";
    // Without a set integration time the camera's frames would carry its lower limit.
    std::string const operation =
        "\r\n\t\t<start mode=\"Software\"><script><acquisition_setIntegrationTime value=\"10\"/></script></start>\r\n"
        "\t\t<mode name=\"Software\">\r\n"
        "\t\t\t<capability>ACQUISITION_CAPTURE</capability>\r\n"
        "\t\t\t<capability>PROCESSING_CUBE_RAW</capability>\r\n"
        "\t\t\t<capability>PROCESSING_CUBE_DARKSUBTRACT</capability>\r\n"
        "\t\t</mode>\r\n"
        "\t\t<mode name=\"Internal\">\r\n"
        "\t\t\t<capability>ACQUISITION_CONTINUOUS</capability>\r\n"
        "\t\t\t<capability>PROCESSING_SET_DARK</capability>\r\n"
        "\t\t\t<script><acquisition_setTriggerMode deviceID=\"cam\" value=\"InternalClock\"/>"
        "<acquisition_setFPS value=\"20\"/></script>\r\n"
        "\t\t</mode>\r\n\t";
    // The document starts in Software mode, whose start script sets the integration time;
    // switching to Internal runs the script that selects the internal clock and 20 frames per
    // second.
    return init_xml(g, device, operation);
}

// Each channel pixel's value tells where it came from: channel 3, row 2, column 5 holds 1000 + 300
// + 20 + 5 = 1325. Columns stay below 10 and a channel spans 57, so no value occurs twice; the
// gaps hold 500.
cv::Mat b4_raw_frame() {
    geometry const g = b4();
    cv::Mat frame(g.sensor, CV_16UC1, cv::Scalar(500));
    for (std::size_t k = 0; k < g.lens.roi.size(); ++k) {
        cv::Rect const& roi = g.lens.roi[k];
        for (int j = 0; j < roi.height; ++j) {
            for (int i = 0; i < roi.width; ++i) {
                frame.at<std::uint16_t>(roi.y + j, roi.x + i) = static_cast<std::uint16_t>(1000 + 100 * k + 10 * j + i);
            }
        }
    }
    return frame;
}

// Channels of 64 × 48 at a pitch of 70 × 54 need 70 + 64 = 134 by 54 + 48 = 102 pixels. The
// sensitivity matrix has to be rebuilt to the new size, while the identity homographies and the
// properties stay valid.
geometry b4_enlarged() {
    geometry g = b4();
    g.sensor = cv::Size(134, 102);
    for (std::size_t k = 0; k < g.lens.roi.size(); ++k)
        g.lens.roi[k] = cv::Rect(g.lens.u[k] * 70, g.lens.v[k] * 54, 64, 48);
    g.homography.target_roi = cv::Rect(0, 0, 64, 48);
    g.dispersion.sensitivity = cv::Mat::zeros(g.sensor, CV_32F);
    for (std::size_t k = 0; k < g.lens.roi.size(); ++k) g.dispersion.sensitivity(g.lens.roi[k]).setTo(500.0 + 50.0 * k);
    return g;
}

// Cuts each channel's picture out of one common scene, moved by that channel's offset. A positive
// x offset takes the window further right, so the content appears further left in the channel. Too
// few offsets raise an exception from at().
cv::Mat displaced_scene(geometry const& g, std::vector<cv::Point2f> const& offsets) {
    // A margin of 6 pixels around the largest channel leaves room for displacements of up to 6.
    cv::Mat scene(60, 76, CV_16UC1);
    // The fixed seed makes the scene the same on every run.
    cv::RNG rng(7);
    rng.fill(scene, cv::RNG::UNIFORM, 0, 4000);
    cv::GaussianBlur(scene, scene, cv::Size(5, 5), 1.5);
    cv::Mat frame(g.sensor, CV_16UC1, cv::Scalar(0));
    for (std::size_t k = 0; k < g.lens.roi.size(); ++k) {
        cv::Rect const roi = g.lens.roi[k];
        // Offsets are rounded to whole pixels, 1.5 to 2. At the largest shift of 6, a channel 64
        // wide covers columns 12 to 75, the scene's last; a larger shift makes OpenCV refuse the
        // window.
        cv::Rect const window(6 + static_cast<int>(std::lround(offsets.at(k).x)),
                              6 + static_cast<int>(std::lround(offsets.at(k).y)), roi.width, roi.height);
        scene(window).copyTo(frame(roi));
    }
    return frame;
}

// Linear in all three arguments, so linear interpolation between samples gives back the exact
// value. Column 10, row 20 and wavelength 500 give 100 + 20 + 60 + 50 = 230.
double realistic_scene(double column, double row, double wavelength) {
    return 100 + 2 * column + 3 * row + (wavelength - 400) / 2;
}

// Paints the frame a sensor would record of realistic_scene, by following each sensor pixel
// forward to its place in the cube. `depth` is CV_32F or CV_16U, since anything but CV_32F is
// written as 16-bit values. The geometry needs intrinsics and distortion for every channel.
cv::Mat render_realistic(geometry const& g, int depth) {
    cv::Mat frame(g.sensor, CV_MAKETYPE(depth, 1), cv::Scalar(0));
    cv::Rect const target = g.homography.target_roi;
    for (std::size_t k = 0; k < g.lens.roi.size(); ++k) {
        cv::Rect const& roi = g.lens.roi[k];
        std::vector<cv::Point2f> sensor, corrected, plane;
        for (int y = 0; y < roi.height; ++y) {
            for (int x = 0; x < roi.width; ++x) sensor.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
        // Sensor pixel → lens-corrected channel picture (same camera matrix) → common plane.
        cv::undistortPoints(sensor, corrected, g.lens.intrinsics[k], g.lens.distcoeff[k], cv::noArray(),
                            g.lens.intrinsics[k]);
        cv::perspectiveTransform(corrected, plane, g.homography.homographies[k]);
        for (std::size_t p = 0; p < sensor.size(); ++p) {
            int const x = roi.x + static_cast<int>(sensor[p].x), y = roi.y + static_cast<int>(sensor[p].y);
            double const wavelength = g.dispersion.sensitivity.at<float>(y, x);
            double const column = plane[p].x - target.x, row = plane[p].y - target.y;
            // Pixels without a wavelength or landing outside the target keep the 0 the frame was
            // filled with.
            if (wavelength < 1 || column < 0 || row < 0 || column >= target.width || row >= target.height) continue;
            double const value = realistic_scene(column, row, wavelength);
            if (depth == CV_32F)
                frame.at<float>(y, x) = static_cast<float>(value);
            else
                frame.at<std::uint16_t>(y, x) = cv::saturate_cast<std::uint16_t>(value);
        }
    }
    return frame;
}

// Takes one sensor position in channel k through the same steps as render_realistic, in double
// precision. With realistic(false), channel 0 and (112, 54): relative to the channel (100, 50), on
// the plane (104.25, 49.75), in the cube (64.25, 49.75). The result is not clipped, so it can lie
// outside the cube.
cv::Point2d cube_position(geometry const& g, std::size_t k, cv::Point2d sensor) {
    cv::Rect const& roi = g.lens.roi[k];
    std::vector<cv::Point2d> const from{{sensor.x - roi.x, sensor.y - roi.y}};
    std::vector<cv::Point2d> corrected, plane;
    // Undoing the distortion is iterative; up to 200 rounds or a change below 1e-12 gives a far
    // closer result than the default criteria used for rendering.
    cv::undistortPoints(from, corrected, g.lens.intrinsics[k], g.lens.distcoeff[k], cv::noArray(), g.lens.intrinsics[k],
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-12));
    cv::perspectiveTransform(corrected, plane, g.homography.homographies[k]);
    return {plane[0].x - g.homography.target_roi.x, plane[0].y - g.homography.target_roi.y};
}

}  // namespace hspex_test::baltora
