// Writes the sample calibration of the simulated camera with the test support's synthetic Baltora generator,
// on a sensor of the camera's 256 × 256 frames. Run it to renew examples/simulated_camera/init.xml:
//     make_sample_calibration <path of init.xml>
#include "hspex_test/baltora_calibration.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <path of init.xml>\n", argv[0]);
        return 2;
    }
    std::ofstream file(argv[1], std::ios::binary);
    file << hspex_test::baltora::simulated_camera_init_xml(256);
    file.close();
    if (!file) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
