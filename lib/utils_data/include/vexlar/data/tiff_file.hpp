#pragma once
// Opening TIFF files with libtiff per file, its messages collected for the caller instead of printed: the
// errors become the reason of a failure, the warnings go to the debug log.
#include <memory>
#include <string>

typedef struct tiff TIFF;
typedef struct TIFFOpenOptions TIFFOpenOptions;

namespace vexlar::data::tiff_file {

// What libtiff said about one file; `last_error` is empty while nothing failed.
struct messages {
    std::string last_error;
};

struct closer {
    void operator()(TIFF* tiff) const;
};
using handle = std::unique_ptr<TIFF, closer>;

struct options_deleter {
    void operator()(TIFFOpenOptions* options) const;
};
using options = std::unique_ptr<TIFFOpenOptions, options_deleter>;

// Options that send libtiff's messages about the file into `into` (which must outlive the handle), for
// openings of libtiff's own (TIFFClientOpenExt).
options collecting_options(messages& into);

// Opens `path` (libtiff's modes "r", "w", ...); null on failure, the reason in `into`.
handle open(std::string const& path, char const* mode, messages& into);

}  // namespace vexlar::data::tiff_file
