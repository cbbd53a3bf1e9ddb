#pragma once
// Synthetic calibrations of the Baltora family, written from the chunk and product formats alone: each chunk
// is a gzip OpenCV storage written by OpenCV's own writer, base64-encoded and wrapped as a product XML
// carries it. Deterministic: the same parameters give the same bytes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace hspex_test::baltora {

struct lens_model {
    std::string version = "0.1.0";
    std::vector<int> u, v;
    std::vector<cv::Rect> roi;
    std::vector<cv::Mat> intrinsics, distcoeff;  // empty: identity maps
    double angle = 0;                            // written from "0.2.0" on
};

struct homography_model {
    std::string version = "0.5.0";
    std::vector<cv::Mat> homographies;
    cv::Rect target_roi;
    double square_size = 1.0;
    double calib_distance = 1000, chn_distance = 2.0, displacement_fact = 0.001, displacement_offset = 0;
    double calib_distanceY = 1000, chn_distanceY = 2.0, displacement_factY = 0.001, displacement_offsetY = 0;
};

struct dispersion_model {
    std::string version = "0.3.0";
    int map_mode = 1;
    cv::Mat sensitivity;  // sensor-sized CV_32F
};

struct lattice_model {
    std::string version = "0.1.0";
    cv::Size target;
    struct channel {
        cv::Rect roi;
        std::vector<cv::Vec4f> vertices;  // cube x, cube y, sensor x, sensor y
        std::vector<cv::Vec3i> triangles;
    };
    std::vector<channel> channels;
};

struct geometry {
    cv::Size sensor;  // uint16 frames
    lens_model lens;
    homography_model homography;
    dispersion_model dispersion;
    std::optional<lattice_model> lattice;
    std::optional<lens_model> pan_lens;
    std::optional<homography_model> pan_homography;
    std::string display_name, calibration_date;
    // Scalar properties by id, written as "value" attributes in this order.
    std::vector<std::pair<std::string, std::string>> properties;

    void set_property(std::string const& id, std::string const& value);
};

// 18 × 14 sensor, four 8 × 6 channels; every value derivable by hand.
geometry b4();
// Variants of B4.
geometry b4_with_pan();  // an 8 × 6 pan sensor, identity pan homography with square size 2.0
geometry b4_with_lattice();
geometry b4_with_wavelengths(std::string const& wl_vec);
// 2048 × 1088, 16 channels in a 4 × 4 grid, target 400 × 300, 41 wavelengths, affine homographies with scale
// and shear, mild radial distortion unless `distortion` is false, a smooth sensitivity map.
geometry realistic(bool distortion = true);
// A `side` × `side` sensor tiled by grid × grid equal channels, lenses and homographies as in B4.
geometry square(int side, int grid = 2, int max_mean_dark = 300);

// The chunks: gzip storage (plain XML for `gzip` false), base64, wrapped every 60 characters with CR LF and
// `indent`.
std::string lens_chunk(lens_model const& model, std::string const& indent = "\t\t\t", bool gzip = true);
std::string homography_chunk(homography_model const& model, std::string const& indent = "\t\t\t");
std::string dispersion_chunk(dispersion_model const& model, std::string const& indent = "\t\t\t");
std::string lattice_chunk(lattice_model const& model, std::string const& indent = "\t\t\t");
// Base64 of `bytes`, wrapped as above when `wrap` is true, else on one line.
std::string encode(std::string const& bytes, bool wrap = true, std::string const& indent = "\t\t\t");

// The `product` element, and an `init.xml` around it carrying the caller's device elements and the
// children of its `operation` element (modes and start).
std::string product_xml(geometry const& g);
std::string init_xml(geometry const& g, std::string const& devices = "", std::string const& operation = "");
// The sample calibration of the simulated camera: `square(side, 4)` with the camera's id and a dark limit that
// admits its frames, one SimCam of `side` × `side` pixels as the required primary device, a Software start
// script that sets the integration time, Software mode with capture, raw and dark-subtracted cubes, Internal
// mode with continuous acquisition, setting a dark and a script for its clock at 20 frames per second.
std::string simulated_camera_init_xml(int side);

// B4's raw frame: 1000 + 100k + 10j + i at column i, row j of channel k, 500 elsewhere.
cv::Mat b4_raw_frame();
// B4's grid enlarged to 64 × 48 channels on a 134 × 102 sensor: room for edges to correlate.
geometry b4_enlarged();
// A uint16 frame of `g` (B4's grid, channels of at most 64 × 48) in which channel k shows one smooth random
// texture displaced by minus `offsets[k]`, rounded to whole pixels, so that measuring finds those offsets.
cv::Mat displaced_scene(geometry const& g, std::vector<cv::Point2f> const& offsets);
// The realistic scene: 100 + 2 column + 3 row + (wavelength − 400) / 2 at a cube element.
double realistic_scene(double column, double row, double wavelength);
// The realistic raw frame rendered from that scene through the forward geometry (lens, homography, cube grid,
// wavelength from the sensitivity map); 0 outside every channel and where the sensitivity is below 1. In uint16
// (rounded) or, with `depth` CV_32F, exactly.
cv::Mat render_realistic(geometry const& g, int depth = CV_16U);
// The same forward geometry for one position of channel k, in frame coordinates: where it lies on the cube grid
// (zoom 1, no offsets), with the lens correction iterated to full precision.
cv::Point2d cube_position(geometry const& g, std::size_t k, cv::Point2d sensor);

}  // namespace hspex_test::baltora
