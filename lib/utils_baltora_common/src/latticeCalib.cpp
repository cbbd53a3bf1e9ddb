/*
 * Reads and writes the lattice calibration, a target size plus a triangle mesh per channel, as an
 * OpenCV file storage. Both data constructors, from an XML node and from a directory, end in
 * load_lattice, which checks the version first and then builds the channels one by one through
 * read_channel. Damaged mesh data throws, while an unknown version is logged and leaves the data
 * as constructed. The save method writes the layout that load_lattice expects, so the two must
 * change together.
 */
#include "vexlar/baltora_common/latticeCalib.hpp"

#include "vexlar/baltora_common/file_storage_wrapper.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include <filesystem>
#include <iostream>

#include <opencv2/core.hpp>

namespace vexlar::baltora_common {
namespace {

constexpr char file_name[] = "latticeCalib.xml.gz";

// The detail goes to the debug log, while the exception carries a general translated text. Being
// noreturn, it lets callers use the checked value straight after the call.
[[noreturn]] void corrupted(std::string const& what) {
    log_debug("lattice calibration: " + what);
    throw common::exception_corrupted_calibration(translate("corrupted calibration"), 1);
}

latticeCalib::ChannelData read_channel(cv::FileNode const& node, std::size_t index) {
    latticeCalib::ChannelData channel;
    // A missing node yields a default channel, which still takes its place in the list so that
    // later channels keep their index.
    if (node.empty()) return channel;
    std::vector<int> roi;
    node["roi"] >> roi;
    // The order is x, y, width, height, as save writes it. A list of another length leaves the
    // default rectangle.
    if (roi.size() == 4) channel.roi = cv::Rect(roi[0], roi[1], roi[2], roi[3]);
    cv::FileNode const vertices = node["meshVertices"];
    for (cv::FileNodeIterator it = vertices.begin(); it != vertices.end(); ++it) {
        cv::FileNode const vertex = *it;
        if (vertex.empty()) {
            // Triangles refer to vertices by position, so an empty entry must still fill a slot.
            // Dropping vertex 1 of 0, 1, 2 would make index 2 point past the end.
            channel.meshVertices.push_back({});
            continue;
        }
        std::vector<float> numbers;
        vertex >> numbers;
        if (numbers.size() < 4)
            corrupted("a vertex of channel " + std::to_string(index) + " has fewer than four numbers");
        channel.meshVertices.push_back({{numbers[0], numbers[1]}, {numbers[2], numbers[3]}});
    }
    node["meshTriangles"] >> channel.meshTriangles;
    for (cv::Vec<int, 3> const& triangle : channel.meshTriangles) {
        for (int const vertex : {triangle[0], triangle[1], triangle[2]}) {
            // The sign is tested before the cast, since -1 as size_t would be a huge number. With
            // 4 vertices the valid indices are 0 to 3.
            if (vertex < 0 || static_cast<std::size_t>(vertex) >= channel.meshVertices.size()) {
                corrupted("a triangle of channel " + std::to_string(index) + " names vertex " + std::to_string(vertex) +
                          " of " + std::to_string(channel.meshVertices.size()));
            }
        }
    }
    return channel;
}

void load_lattice(cv::FileStorage const& fs, latticeCalib::data& d) {
    log_debug("opencv file storage loaded (lattice). Copy variables...");
    std::string const version = read_version(fs);
    // The version must match exactly. On a mismatch nothing is read and no exception is thrown
    // here, so the caller gets data without channels.
    if (version != "0.1.0") {
        log_incompatible_version("0.1.0", version);
        return;
    }
    log_debug("opencv file version valid " + version);
    std::vector<int> target;
    fs["target_roi"] >> target;
    if (target.size() == 2) d.target_roi = cv::Size(target[0], target[1]);
    cv::FileNode const channels = fs["channels"];
    for (cv::FileNodeIterator it = channels.begin(); it != channels.end(); ++it) {
        // The size before the push is the index of the channel being read, which corrupted puts
        // into its message.
        d.channels.push_back(read_channel(*it, d.channels.size()));
    }
}

}  // namespace

latticeCalib::data::data(pugi::xml_node const& node) {
    log_debug("load lattice data");
    // The loaded storage is a temporary that lives until this statement ends, so nothing read from
    // it may be kept by reference.
    load_lattice(*load_encoded_via_file(node), *this);
}

latticeCalib::data::data(std::string const& directory) {
    cv::FileStorage opened;
    try {
        opened.open((std::filesystem::path(directory) / file_name).string(), cv::FileStorage::READ, std::string());
    } catch (cv::Exception const&) {
        // An unreadable file reads as a chunk without a version.
    }
    load_lattice(opened, *this);
}

void latticeCalib::data::save(std::string const& directory) const {
    std::cout << "write latticeCalib file" << std::endl;
    cv::FileStorage fs;
    try {
        // Both ways of failing to open, a false result and an OpenCV exception, end the save
        // without telling the caller.
        if (!fs.open((std::filesystem::path(directory) / file_name).string(), cv::FileStorage::WRITE)) return;
    } catch (cv::Exception const&) {
        return;
    }
    // This text must stay equal to the one load_lattice compares against, or saved files will not
    // load.
    fs << "version"
       << "0.1.0";
    fs << "target_roi"
       << "[:" << target_roi.width << target_roi.height << "]";
    fs << "channels"
       << "[";
    for (ChannelData const& channel : channels) {
        fs << "{";
        fs << "roi"
           << "[:" << channel.roi.x << channel.roi.y << channel.roi.width << channel.roi.height << "]";
        fs << "meshVertices"
           << "[";
        for (MeshVertex const& vertex : channel.meshVertices) {
            // Four numbers per vertex, cube point first, matching the indices 0 to 3 in
            // read_channel.
            fs << "[:" << vertex.cube_point.x << vertex.cube_point.y << vertex.sensor_point.x << vertex.sensor_point.y
               << "]";
        }
        fs << "]";
        fs << "meshTriangles"
           << "[:";
        // The indices form one flat run: triangles (0,1,2) and (2,1,3) are written as 0 1 2 2 1 3.
        for (cv::Vec<int, 3> const& triangle : channel.meshTriangles) fs << triangle[0] << triangle[1] << triangle[2];
        fs << "]";
        fs << "}";
    }
    fs << "]";
}

latticeCalib::latticeCalib(data const& d) : channels(d.channels), target_roi(d.target_roi) {}

latticeCalib::~latticeCalib() = default;

}  // namespace vexlar::baltora_common
