// Reads the example's exported files with independent readers and says whether each finds what the example
// wrote: a multi-page TIFF of 16 bands of 64 x 64 at 16 bits with its wavelengths in XMP, and an ENVI pair of
// the same cube. A reader that is not installed is named and left out.
//
//   check_exported_files <TIFF file> <ENVI header>
#include "hspex_test/tool_runner.hpp"

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

int failed = 0;

std::ptrdiff_t occurrences(std::string const& text, std::regex const& pattern) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
}

struct verdict {
    std::string reader;
    std::vector<std::string> arguments;
    std::function<bool(std::string const&)> holds;
    char const* finding;
};

void check(verdict const& item) {
    if (auto const missing = hspex_test::missing_tools({item.reader}); !missing.empty()) {
        std::printf("reader left out: %s\n", missing.c_str());
        return;
    }
    auto const run = hspex_test::run_tool(item.reader, item.arguments);
    bool const holds = run && run->status == 0 && item.holds(run->output);
    std::printf("%s %s: %s\n", item.reader.c_str(), item.arguments.back().c_str(),
                holds ? item.finding : "does NOT find it");
    if (!holds) {
        ++failed;
        if (run) std::printf("%s%s\n", run->output.c_str(), run->errors.c_str());
    }
}

bool gdal_sees_the_size(std::string const& output) { return output.find("Size is 64, 64") != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !std::string(argv[2]).ends_with(".hdr")) {
        std::printf("usage: check_exported_files <TIFF file> <ENVI header>\n");
        return 2;
    }
    std::string const tiff = argv[1], envi = argv[2];
    std::string const envi_data = envi.substr(0, envi.size() - std::string(".hdr").size());
    std::vector<verdict> const verdicts{
        {"tiffinfo",
         {tiff},
         [](std::string const& out) {
             return occurrences(out, std::regex(R"(=== TIFF directory \d+ ===)")) == 16 &&
                    occurrences(out, std::regex(R"(Image Width: 64 Image Length: 64)")) == 16 &&
                    occurrences(out, std::regex(R"(Bits/Sample: 16)")) == 16;
         },
         "16 band pages of 64 x 64, 16 bits"},
        {"tiffdump",
         {tiff},
         [](std::string const& out) {
             return occurrences(out, std::regex(R"(ImageWidth \(256\) \w+ \(\d+\) 1<64>)")) == 16 &&
                    occurrences(out, std::regex(R"(ImageLength \(257\) \w+ \(\d+\) 1<64>)")) == 16 &&
                    occurrences(out, std::regex(R"(BitsPerSample \(258\) SHORT \(3\) 1<16>)")) == 16;
         },
         "16 directories of 64 x 64, 16 bits"},
        {"exiftool",
         {"-XMP:DataType", "-XMP:Wavelength", "-s", "-s", "-s", "-sep", ",", tiff},
         [](std::string const& out) { return std::regex_search(out, std::regex(R"(^cube\n500(,\d+){14},1250\n$)")); },
         "XMP DataType \"cube\", 16 wavelengths from 500 to 1250"},
        // A multi-page TIFF is one data set per page.
        {"gdalinfo",
         {tiff},
         [](std::string const& out) {
             return gdal_sees_the_size(out) &&
                    occurrences(out, std::regex(R"(SUBDATASET_\d+_DESC=Page \d+ \(64P x 64L x 1B\))")) == 16 &&
                    out.find("Type=UInt16") != std::string::npos;
         },
         "16 pages of 64 x 64, UInt16"},
        // gdalinfo opens the data file and reads the header beside it.
        {"gdalinfo",
         {envi_data},
         [](std::string const& out) {
             return out.find("Driver: ENVI/ENVI .hdr Labelled") != std::string::npos && gdal_sees_the_size(out) &&
                    occurrences(out, std::regex(R"(Band \d+ Block=\d+x\d+ Type=UInt16)")) == 16;
         },
         "ENVI, 64 x 64, 16 UInt16 bands"},
    };
    for (auto const& item : verdicts) check(item);
    return failed == 0 ? 0 : 1;
}
