// Measurement files and buffers: the writer, the two readers and saving.
#include "vexlar/data/Measurement.h"

#include "vexlar/common/file_safety.hpp"
#include "deferred_arrays.hpp"
#include "flatbuffer_text.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/file_type.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/tools.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/GenericDataFactory.h"
#include "vexlar/data/GenericDataOTP.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/StringData.h"
#include "vexlar/data/calib_file.hpp"

#include <snappy.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace vexlar::data {
namespace {

namespace fs = std::filesystem;

char const* const channel = "hspex_libs";
// Reading in rescue mode stores an unreadable entry "cube" as "missing_cube". A key that already
// starts with this prefix counts as a sign of corruption, so a rescued measurement that was saved
// still raises the warning when it is read again.
constexpr char missing_prefix[] = "missing_";

// Callers join the result with a name by plain string addition, so the separator has to be there:
// "" gives "./", "runs" gives "runs/", and "runs/" stays as it is.
std::string folder_with_separator(std::string folder) {
    if (folder.empty()) return "./";
    if (folder.back() != '/') folder += '/';
    return folder;
}

// Entries whose items may go to side files: arrays and cubes.
bool holds_arrays(Measurement::data_list const& items) {
    // One array or cube is enough to make the entire entry count, so an entry that mixes arrays
    // with other items still has its key checked as a file name in write().
    return std::ranges::any_of(items, [](auto const& item) {
        return std::dynamic_pointer_cast<IGenericData const>(item) || std::dynamic_pointer_cast<IProcData const>(item);
    });
}

// The verifier passes union codes it does not know; the format does not.
bool array_code_known(fb::GenericData_type const* array) {
    return array == nullptr || array->data_type() <= fb::GenericData_MAX;
}

// Walks every element of every entry and refuses the tree at the first code above the known
// maximum. The typed accessors return null when an element holds another type, so both array
// checks can run on each element, and a null array passes. The array inside a cube carries a code
// of its own and is checked as well. It follows offsets in the buffer, so it must run after the
// verifier.
bool union_codes_known(fb::Measurement const& root) {
    if (root.data() == nullptr) return true;
    for (auto const* entry : *root.data()) {
        if (entry->values() == nullptr) continue;
        for (auto const* element : *entry->values()) {
            if (element->data_type() > fb::Data_MAX) return false;
            if (!array_code_known(element->data_as_GenericData_type())) return false;
            auto const* cube = element->data_as_ProcDataGen();
            if (cube != nullptr && cube->cube() != nullptr && !array_code_known(cube->cube()->data())) return false;
        }
    }
    return true;
}

// The plain form: "VX3E" at bytes 4..7, a root inside the buffer, a verified tree and known union codes.
fb::Measurement const* verified_root(uint8_t const* bytes, std::size_t size) {
    // The size test comes first because the comparison reads bytes 4 to 7, which a buffer of fewer
    // than 8 bytes does not have.
    if (size < 8 || std::memcmp(bytes + 4, fb::MeasurementIdentifier(), 4) != 0) return nullptr;
    auto const root = flatbuffers::ReadScalar<int32_t>(bytes);
    // The offset is read as a signed number, so a stored value above 2147483647 turns negative and
    // is refused with the zero. In a buffer of 100 bytes an offset of 99 goes on to the verifier,
    // while 100 is refused here.
    if (root <= 0 || static_cast<std::size_t>(root) >= size) return nullptr;
    // The limits are a nesting depth of 64 and one million tables. The last argument turns on
    // alignment checks, which is why the buffer constructor copies bytes that are not aligned
    // before it calls this.
    flatbuffers::Verifier verifier(bytes, size, 64, 1'000'000, true);
    if (!fb::VerifyMeasurementBuffer(verifier)) return nullptr;
    auto const* measurement = fb::GetMeasurement(bytes);
    return union_codes_known(*measurement) ? measurement : nullptr;
}

// The specific reason goes to the debug log only; the caller of the constructor gets the same
// general message for each kind of failure. It does not return, so code after a call can rely on
// the tested condition.
[[noreturn]] void invalid_binary_data(char const* reason) {
    log_debug(reason);
    throw common::exception_corrupted_data(translate("Invalid measurement binary data."), 1);
}

// Integer parse of the characters at 1..3 of `text`, as strtol does: the value and whether it read digits.
struct numbered_prefix {
    long value = 0;
    bool numbered = false;
};

// When strtol reads no digits, `end` stays on the first character, which is text[1], and the
// comparison yields false. "V012_a.vx3" parses "012", stops at the terminating zero and gives 12
// and true; "cube.vx3" parses "ube", stops at 'u' and gives 0 and false. `text` must not be empty,
// or substr throws; read() ensures this by appending ".vx3".
numbered_prefix parse_video_number(std::string const& text) {
    std::string const digits = text.substr(1, 3);
    char* end = nullptr;
    long const value = std::strtol(digits.c_str(), &end, 10);
    return {value, *end != text[1]};
}

// The unsigned number at the start of `text` after blanks, as a stream extraction reads it; 0 without digits.
uint32_t leading_number(std::string const& text) {
    // Parsing stops at the first character that is not a digit, so "0007" gives 7 and "12ab" gives
    // 12. A number too large for 32 bits, such as 5000000000, gives 4294967295 instead of wrapping
    // round.
    auto const start = text.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string::npos) return 0;
    uint32_t value = 0;
    auto const [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) return std::numeric_limits<uint32_t>::max();
    return error == std::errc() ? value : 0;
}

// Turns a null result of a loader into the corrupted-data exception, so that no null item enters
// the data list; write() refuses such items.
template <class Item>
std::shared_ptr<IData const> item_or_throw(std::shared_ptr<Item> item) {
    if (!item) throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    return item;
}

// Builds one item from a union element, choosing the loader by the type code. A case that finds
// its table absent breaks out of the switch and reaches the throw at the end, while a code without
// a case throws from the default branch. `path` is the folder joined with the measurement name
// given by the caller, and `folder` is needed only for session references. Exceptions pass to
// read(), which decides whether the entry is skipped.
std::shared_ptr<IData const> read_element(fb::DataVectorElement const& element, std::string const& folder,
                                          std::string const& path) {
    switch (element.data_type()) {
    case fb::Data_GenericData_type: {
        auto const* table = element.data_as_GenericData_type();
        if (table == nullptr) break;
        return item_or_throw(GenericDataFactory::load(table, path));
    }
    case fb::Data_CamDataInfo: return CamDataInfo::load(element.data_as_CamDataInfo(), path);
    case fb::Data_StringData: {
        auto const* table = element.data_as_StringData();
        if (table == nullptr) break;
        // The deleter is part of the shared pointer, so the item is released through ForeignDelete
        // rather than by a plain delete, whoever drops the last reference.
        return std::shared_ptr<IData const>(new StringData(table->text()->str()), &ForeignDelete::static_release);
    }
    case fb::Data_ProcDataGen: {
        // A cube can load without its array. Such an item is treated as corrupted here instead of
        // being handed on with a null array.
        auto item = ProcDataGen::load(element.data_as_ProcDataGen(), path);
        if (!item->get_const_cube()->data) break;
        return item;
    }
    case fb::Data_MeasurementRef: {
        auto const* table = element.data_as_MeasurementRef();
        if (table == nullptr) break;
        // The sign of the index selects the kind of reference: zero and above is a session
        // reference and takes the folder, a negative index is a measurement reference and takes
        // the item path.
        if (table->index() >= 0) return SessionRefData::load(table, folder);
        return MeasurementRefData::load(table, path);
    }
    case fb::Data_GPSData: return GPSData::load(element.data_as_GPSData(), path);
    case fb::Data_PointSpectrumData: return PointSpectrumData::load(element.data_as_PointSpectrumData(), path);
    case fb::Data_ProfileData: return ProfileData::load(element.data_as_ProfileData());
    default: throw common::exception_enum_not_handled(translate("Unkown data type."), 1);
    }
    // The type code names a table that is not there.
    throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
}

// The element types that read() leaves out when it is called without loading data.
bool is_array_code(uint8_t code) { return code == fb::Data_GenericData_type || code == fb::Data_ProcDataGen; }

}  // namespace

// The flag is looked at on each dump, so a change affects the next dump or save and not bytes
// already produced. Reading does not depend on it, because the reader detects the form from the
// bytes.
void Measurement::activateCompression(bool on) {
    _compression = on;
    log_debug(on ? "File compression activated" : "File compression disabled");
}

// In rescue mode read() replaces an entry that fails to load by a placeholder and goes on;
// otherwise the first failing entry ends the read with its exception.
void Measurement::activateRescureMode(bool on) {
    _rescuemode = on;
    if (on) log_info(translate("Activating rescue mode."), channel);
}

// Adds the measurement to `builder` and returns the offset of its table; getFBBinary() then
// finishes the buffer. FlatBuffers does not allow a string, vector or table to be created while
// another table is being built, so all children come first and the root table last. Checks that
// throw midway leave a partly filled builder, which has to be cleared before it is used again.
flatbuffers::Offset<fb::Measurement> Measurement::write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                        std::string name, std::string folder) const {
    // Both tables are required by the format.
    if (!assembly || !product)
        throw common::exception_invalid_state(translate("Measurement has no assembly or product data."), 1);
    folder = folder_with_separator(std::move(folder));
    // An unlocked GenericDataOTP has the same effect on the name checks and suffixes as a
    // fragmented write, even when `fragmented` is false. The items themselves still receive the
    // caller's `fragmented` value.
    bool const side_files = fragmented || GenericDataOTP::isUnlocked();
    // The name becomes part of the path handed to the items, so it must not lead to another
    // folder. An empty name is let through, so a measurement without a name can still be dumped.
    if (side_files && !name.empty() && !common::file_safety::is_plain_file_name(name))
        throw common::exception_invalid_argument(translate("Measurement name is not a plain file name."), 1);

    auto const version_text = builder.CreateString(measurement_version::get_string());
    auto const folder_text = builder.CreateString(folder);
    auto const name_text = builder.CreateString(name);
    // The strings of each table go into the buffer last field first, as files written so far have them.
    auto const operating_system_text = builder.CreateString(assembly->operating_system);
    auto const architecture_text = builder.CreateString(assembly->architecture);
    auto const assembly_version_text = builder.CreateString(assembly->version);
    auto const assembly_table =
        fb::CreateAssemblyData(builder, assembly_version_text, architecture_text, operating_system_text);
    auto const serial_number_text = builder.CreateString(product->serial_number);
    auto const product_name_text = builder.CreateString(product->name);
    auto const product_table = fb::CreateProductData(builder, product_name_text, serial_number_text);
    auto const capture = write_date_time(builder, capture_time);
    auto const factory_date = write_date_time(builder, factory_calibration_date);
    // A date that is not set yields a null offset, which leaves the field out of the table. read()
    // turns the absent field back into a null pointer, so "not set" survives a round trip.
    auto const optional_date = [&builder](std::shared_ptr<time_point> const& date) {
        return date ? write_date_time(builder, *date) : flatbuffers::Offset<fb::DateTime>();
    };
    auto const radiometric_date = optional_date(radiometric_calibration_date);
    auto const dark_date = optional_date(dark_calibration_date);
    auto const reflectance_date = optional_date(reflectance_calibration_date);
    auto const path_ff_text = builder.CreateString(path_ff);
    auto const comment_text = builder.CreateString(comment);

    // Each array of a fragmented entry gets a side file of its own: "_key", "_key_1", ...; a name that another
    // entry already took gets a further number, so that no side file overwrites another.
    std::set<std::string> side_file_suffixes;
    // If key "a" has two items, they take "_a" and "_a_1". When key "a_1" comes later, its first
    // item finds "_a_1" taken and gets "_a_1_1". The set is shared by all entries of one write,
    // which is what makes the check work across keys.
    auto const unique_suffix = [&side_file_suffixes](std::string const& key, std::size_t index) {
        std::string const base = "_" + key + (index == 0 ? std::string() : "_" + std::to_string(index));
        std::string suffix = base;
        for (std::size_t extra = 1; side_file_suffixes.contains(suffix); ++extra)
            suffix = base + "_" + std::to_string(extra);
        side_file_suffixes.insert(suffix);
        return suffix;
    };
    std::vector<flatbuffers::Offset<fb::DataMapEntry>> entries;
    for (auto const& [key, items] : data) {
        // The preview is left out of the output, so it is absent after the measurement is written
        // and read back.
        if (key == literals::preview_name) continue;
        bool const names_files = side_files && holds_arrays(items);
        if (names_files && !common::file_safety::is_plain_file_name(key))
            throw common::exception_invalid_argument(translate("Data item name is not a plain file name."), 1);
        std::vector<flatbuffers::Offset<fb::DataVectorElement>> values;
        for (std::size_t index = 0; index < items.size(); ++index) {
            if (!items[index]) throw common::exception_invalid_state(translate("invalid state exception"), 1);
            // Entries without arrays keep the plain suffix for all their items and reserve nothing
            // in the set, as no side file is named after them.
            std::string const suffix = names_files ? unique_suffix(key, index) : "_" + key;
            // `folder` ends in a separator by now, so the addition gives a path such as
            // "runs/scan", to which the suffix belongs. read() builds its item path by the same
            // rule.
            values.push_back(items[index]->write(builder, fragmented, suffix, folder + name));
        }
        auto const key_text = builder.CreateString(key);
        entries.push_back(fb::CreateDataMapEntry(builder, key_text, builder.CreateVector(values)));
    }
    auto const entry_vector = builder.CreateVector(entries);
    auto const session_text = builder.CreateString(session_name);
    std::vector<uint32_t> const capability_codes(capabilities.begin(), capabilities.end());
    auto const capability_vector = builder.CreateVector(capability_codes);
    auto const unique_text = builder.CreateString(unique_factory_filename);
    // The frame rate counts only in the internal operating mode. In the other modes, or when it is
    // not set, -1 is stored, and read() accepts only values above zero, so it comes back as not
    // set.
    double const stored_fps = operating_mode == OperatingMode::Internal && fps ? *fps : -1.0;
    // The arguments are matched by position, and several neighbours have the same offset type,
    // such as version, folder and name. Swapping two of them would compile and store them in each
    // other's fields.
    return fb::CreateMeasurement(builder, version_text, folder_text, name_text, assembly_table, product_table, capture,
                                 factory_date, radiometric_date, dark_date, reflectance_date, path_ff_text,
                                 comment_text, entry_vector, integration_time, session_text, sequence_no, video_no,
                                 static_cast<uint32_t>(averages), unique_text, capability_vector, operating_mode,
                                 stored_fps, frame_id);
}

// The returned pointer leads into `builder`, so the bytes last only until the builder is changed,
// cleared or destroyed. Finishing with the identifier puts it at bytes 4 to 7, where
// verified_root() looks for it.
void Measurement::getFBBinary(uint8_t** bytes, uint32_t* size, bool fragmented, std::string name, std::string folder,
                              flatbuffers::FlatBufferBuilder& builder) const {
    builder.Finish(write(builder, fragmented, std::move(name), std::move(folder)), fb::MeasurementIdentifier());
    *bytes = builder.GetBufferPointer();
    *size = builder.GetSize();
}

// Copies the bytes into a string, because the memory that the view refers to ends with this
// function.
std::string Measurement::dump(bool fragmented) const {
    dump_memory memory;
    return std::string(dump(fragmented, memory));
}

// Runs the dump in full: the tree is built first and, if arrays were deferred, the compression
// follows at once. The caller must keep `memory` alive, and not dump into it again, while it uses
// the view.
std::string_view Measurement::dump(bool fragmented, dump_memory& memory) const {
    std::string_view const plain = dump_deferred(fragmented, memory);
    return memory.deferred ? memory.compress_deferred() : plain;
}

// Does the part of a dump that needs the measurement. Without compression the finished bytes are
// returned. With compression the view is empty, and `memory` holds the tree and the deferred
// arrays for compress_deferred(). Tell the two cases apart by `memory.deferred`, not by the empty
// view.
std::string_view Measurement::dump_deferred(bool fragmented, dump_memory& memory) const {
    // `memory` may come from an earlier dump. The old deferred arrays must go as well, or an
    // uncompressed dump would look like a compressed one to dump().
    memory.builder.Clear();
    memory.deferred.reset();
    uint8_t* serialised = nullptr;
    uint32_t size = 0;
    if (!_compression) {
        getFBBinary(&serialised, &size, fragmented, name, folder, memory.builder);
        return {reinterpret_cast<char const*>(serialised), size};
    }
    auto arrays = std::make_shared<detail::deferred_arrays>();
    {
        // The scope refers to both the builder and the arrays, and the inner block ends it before
        // the arrays are handed over to `memory`.
        detail::deferred_arrays::scope const deferring(memory.builder, *arrays);
        getFBBinary(&serialised, &size, fragmented, name, folder, memory.builder);
    }
    // This refers to bytes inside `memory.builder`, so the builder has to stay untouched until the
    // compression is done.
    memory.tree = {serialised, size};
    memory.deferred = std::move(arrays);
    return {};
}

// The result is the number of bytes dumped. The stream's state is not looked at, so a caller who
// needs to know that the write succeeded must check the stream.
std::size_t Measurement::serialize(std::ostream& stream, bool fragmented) const {
    dump_memory memory;
    std::string_view const bytes = dump(fragmented, memory);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes.size();
}

// The extension is added to the text of the name, so a dot in it is kept: "run.1" becomes
// "run.1.vx3". With an empty folder the path is relative to the current directory.
fs::path Measurement::getFilePath() const { return fs::path(folder) / (name + ".vx3"); }

// Checks the name, the directory and an existing file before anything is serialised, then writes
// under temporary names and publishes at the end. Each refusal is logged and thrown as a
// file-system exception.
void Measurement::save(bool fragmented, bool overwrite) const {
    // It throws on every call, so the code after a use of it runs only when the tested condition
    // did not hold. The same goes for `no_directory`, which calls it.
    auto const refuse = [](format_t const& message, std::string const& reason = {}) {
        log_error(message, channel);
        std::string text = get_msgid(message);
        if (!reason.empty()) text += " (" + reason + ")";
        throw common::exception_filesystem(to_wmsg(text), 1);
    };
    if (!common::file_safety::is_plain_file_name(name))
        refuse(format_t(translate("Measurement name '{1}' is not a plain file name. Measurement is not stored.")) %
               to_valid_wstr(name));
    fs::path const file = getFilePath();
    fs::path const directory = folder.empty() ? fs::path(".") : fs::path(folder);
    auto const no_directory = [&](std::string const& reason) {
        refuse(format_t(translate("Measurement was supposed to be stored in '{1}' but the directory could not be "
                                  "created. Measurement is not stored.")) %
                   to_valid_wstr(common::file_safety::path_text(directory)),
               reason);
    };
    // File-system errors (a name too long, no permission) are reported with their reason, never raised as they are.
    std::error_code error;
    // Directories are created only if the status query itself gave no error; otherwise that error
    // is kept and reported below.
    if (!fs::is_directory(common::file_safety::status_of(directory, error)) && !error)
        fs::create_directories(directory, error);
    if (error) no_directory(error.message());
    // The absence of an error does not prove that a directory stands there, so the path is looked
    // at once more. If this query has no error of its own, the reason given is that the path is
    // not a directory.
    if (!fs::is_directory(common::file_safety::status_of(directory, error)))
        no_directory(error ? error.message() : common::file_safety::reason_of(std::errc::not_a_directory));
    // This looks at a link itself and not at its target, so a link that leads nowhere also counts
    // as existing and needs `overwrite`. A missing file is the normal case and not an error.
    auto const existing = fs::symlink_status(file, error);
    if (error && error != std::errc::no_such_file_or_directory)
        refuse(format_t(translate("Measurement could not be stored as '{1}'.")) %
                   to_valid_wstr(common::file_safety::path_text(file)),
               error.message());
    if (fs::exists(existing)) {
        if (!overwrite)
            refuse(format_t(translate("Measurement was supposed to be stored as '{1}' but that file already exists. "
                                      "The current measurement is not stored.")) %
                   to_valid_wstr(common::file_safety::path_text(file)));
        log_debug("Measurement was supposed to be stored as '" + file.string() +
                  "' but that file already exists. The current measurement is overwritten (as specifically "
                  "requested.).");
    }
    // A link standing at the name is replaced itself, never written through: in a folder that others may write
    // to, it could lead anywhere.
    bool const replacing = fs::exists(existing);

    // Every file of the save is written under a temporary name beside its target and takes its name only when
    // all bytes of all files are written: the side files first, then the measurement file. A failure before
    // that leaves the files that were there as they were and removes the temporaries (their destructors).
    std::string const write_failure = "Could not write measurement file";
    // It stands before the dump because the items are written during that call, and their side
    // files belong to this save.
    common::file_safety::side_file_staging side_files;
    dump_memory memory;
    std::string_view const bytes = dump(fragmented, memory);
    common::file_safety::temporary_file temporary(file, "Could not open stream for writing.");
    temporary.write_all(bytes, write_failure);
    // An existing file is replaced only by bytes that are on the disk.
    temporary.sync_and_close(replacing, write_failure);
    // The measurement file appears last, so it is not visible under its name before the side files
    // it relies on. If either step throws, the side files created by this save are removed and the
    // exception goes on to the caller.
    try {
        side_files.commit();
        temporary.publish(overwrite, write_failure);
    } catch (...) {
        side_files.remove_created();
        throw;
    }
}

// Reads the file into memory and passes it to the buffer constructor, with folder and name taken
// from the path rather than from the file's contents. Renaming or moving a file therefore changes
// what the loaded measurement reports.
Measurement::Measurement(std::string const& path, bool load_data) {
    auto const not_found = [&path](std::string const& reason) {
        log_error(format_t(translate("Failed to locate file measurement '{1}'.")) % to_valid_wstr(path), channel);
        throw common::exception_file_not_found(
            common::file_safety::with_reason("file not found exception", path, reason), 1);
    };
    if (auto const reason = common::file_safety::not_a_file_reason(path); !reason.empty()) not_found(reason);
    std::ifstream stream;
    // Cleared so that a reason reported after a failed open cannot stem from an earlier, unrelated
    // call. The same is done before the read below.
    errno = 0;
    stream.open(path, std::ios::binary);
    if (!stream.is_open()) not_found(common::file_safety::errno_reason(errno, "the file could not be opened"));
    std::string const file_name = common::splitFilename(path, "/\\");
    // The last four characters are cut off as the extension further down. This check keeps that
    // subtraction from running below zero or into the directory part.
    if (file_name.size() < 4)
        throw common::exception_invalid_argument(translate("Measurement file name is shorter than its extension."), 1);
    // The whole file is read at once; the format cannot describe a buffer this large anyway.
    std::error_code size_error;
    auto const size = fs::file_size(path, size_error);
    if (size_error) not_found(size_error.message());
    if (size >= (uint64_t{1} << 32))
        throw common::exception_corrupted_data(
            common::file_safety::with_reason("Invalid measurement binary data.", path, "the file is 4 GiB or larger"),
            1);
    if (size == 0) {
        log_debug("cannot uncompress binary data");
        throw common::exception_corrupted_data(
            common::file_safety::with_reason("Invalid measurement binary data.", path, "the file is empty"), 1);
    }
    // The buffer has the size found before the read, so a file that shrinks in between delivers
    // fewer bytes and is reported by the count check below.
    std::vector<uint8_t> bytes(size);
    errno = 0;
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (static_cast<uint64_t>(stream.gcount()) != size)
        throw common::exception_filesystem(
            common::file_safety::with_reason(
                "Cannot read from file", path,
                common::file_safety::errno_reason(errno, "the file ended before its size")),
            1);
    std::string const folder_text = common::splitDirectoryName(path, "/\\");
    // Four characters are removed whatever they are: "runs/scan_1.vx3" is cut to "runs/scan_1", of
    // which the file name part is used.
    std::string const name_text = common::splitFilename(path.substr(0, path.size() - 4), "/\\");
    *this = Measurement(bytes.data(), bytes.size(), folder_text, name_text, load_data);
}

// Accepts both forms that dump() produces. The plain form is tried first, and only if that fails
// are the bytes taken as a Snappy stream, unpacked and checked in the same way. After that read()
// fills the members from the verified tree.
Measurement::Measurement(uint8_t const* data, uint64_t size, std::string const& folder, std::string const& name,
                         bool load_data) {
    // The verifier reads scalars in place; give it an aligned copy when the caller's bytes are not aligned.
    std::vector<uint8_t> aligned;
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::max_align_t) != 0) {
        aligned.assign(data, data + size);
        data = aligned.data();
    }
    fb::Measurement const* root = verified_root(data, size);
    // Declared outside the branch because `root` may point into it while read() runs. Both local
    // buffers end with the constructor, and `root` with them.
    std::vector<uint8_t> uncompressed;
    if (root == nullptr) {
        auto const* compressed = reinterpret_cast<char const*>(data);
        std::size_t length = 0;
        if (!snappy::GetUncompressedLength(compressed, size, &length))
            invalid_binary_data("cannot uncompress binary data");
        // A claimed length is trusted only after the whole stream proved to yield exactly that much, and
        // never beyond what a plain buffer can be.
        if (length > FLATBUFFERS_MAX_BUFFER_SIZE || !snappy::IsValidCompressedBuffer(compressed, size))
            invalid_binary_data("binary data integrity check failed");
        uncompressed.resize(length);
        if (!snappy::RawUncompress(compressed, size, reinterpret_cast<char*>(uncompressed.data())))
            invalid_binary_data("binary data integrity check failed");
        // Unpacked bytes go through the same checks as a plain buffer, since a valid Snappy stream
        // can hold anything. They are not unpacked a second time.
        root = verified_root(uncompressed.data(), uncompressed.size());
        if (root == nullptr) invalid_binary_data("binary data integrity check failed");
    }
    read(root, folder, name, load_data);
    // The mode is taken after read() because it belongs to the values that were just loaded;
    // before that the members still hold their defaults.
    recorded_mode = get_Mode();
    recorded_now = false;
}

// Fills the members from a tree that must have passed verified_root(). Table fields that the
// format requires are used without a null check, while optional ones are tested. A different
// stored version is only logged and does not stop the load.
void Measurement::read(fb::Measurement const* root, std::string folder_text, std::string const& given_name,
                       bool load_data) {
    std::string const stored_version = root->version()->str();
    if (stored_version != measurement_version::get_string())
        log_debug("data from a different version (" + stored_version + ", expected: " +
                  measurement_version::get_string() + "). Appears to be a valid measurement, loading anyway ");

    // The folder stored in the file is not used, only the caller's. The path of a session file is
    // kept without a trailing slash, since it names a file and not a directory.
    if (folder_text.empty())
        folder_text = "./";
    else if (!common::is_session_file(folder_text) && folder_text.back() != '/')
        folder_text += '/';
    folder = folder_text;
    name = given_name.empty() ? root->name()->str() : given_name;

    assembly = std::make_shared<AssemblyData const>(AssemblyData{root->assembly()->version()->str(),
                                                                 root->assembly()->architecture()->str(),
                                                                 root->assembly()->operating_system()->str()});
    product = std::make_shared<ProductData const>(
        ProductData{root->product()->name()->str(), root->product()->serial_number()->str()});
    capture_time = read_date_time(root->capture_time());
    factory_calibration_date = read_date_time(root->factory_calibration_date());
    auto const optional_date = [](fb::DateTime const* table) {
        return table ? std::make_shared<time_point>(read_date_time(table)) : nullptr;
    };
    radiometric_calibration_date = optional_date(root->radiometric_calibration_date());
    dark_calibration_date = optional_date(root->dark_calibration_date());
    reflectance_calibration_date = optional_date(root->reflectance_calibration_date());
    path_ff = text_of(root->path_ff());
    comment = text_of(root->comment());
    operating_mode = static_cast<OperatingMode::OperatingMode>(root->operating_mode());
    fps.reset();
    if (root->fps() > 0 && operating_mode == OperatingMode::Internal) fps = root->fps();
    frame_id = root->frame_id();

    data.clear();
    // Uses the name given by the caller, not the stored one that `name` may have fallen back to.
    // With folder "runs/" and name "scan" the items get "runs/scan"; without a given name they get
    // just "runs/".
    std::string const item_path = folder + given_name;
    // Limits the warning to one for each read, however many entries are damaged.
    bool corruption_reported = false;
    auto const report_corruption = [&corruption_reported] {
        if (corruption_reported) return;
        log_warning(translate("Measurement data is corrupted."), channel);
        corruption_reported = true;
    };
    if (root->data() != nullptr) {
        for (auto const* entry : *root->data()) {
            std::string const key = entry->key()->str();
            if (key.starts_with(missing_prefix)) report_corruption();
            // The list is local to the block, so when one element fails the elements already read
            // from that entry are dropped too. An entry is added either whole or as a placeholder.
            try {
                data_list items;
                if (entry->values() != nullptr)
                    for (auto const* element : *entry->values()) {
                        // Without data loading the key is still added, possibly with an empty
                        // list, so callers can see that the entry exists. Code that takes the
                        // first item has to allow for this.
                        if (!load_data && is_array_code(element->data_type())) continue;
                        items.push_back(read_element(*element, folder, item_path));
                    }
                addDataElement(key, items);
            } catch (...) {
                report_corruption();
                if (!_rescuemode) throw;
                common::exception_handler(translate("Can't read entry"), common::level::warning, false, channel);
                log_warning(
                    format_t(translate("Problems reading entry '{1}' - skipping (rescue mode)")) % to_valid_wstr(key),
                    channel);
                // The placeholder keeps the original key as text: a failed "cube" becomes
                // "missing_cube" holding the string "cube".
                addDataElement(missing_prefix + key,
                               {std::shared_ptr<IData const>(new StringData(key), &ForeignDelete::static_release)});
            }
        }
    }

    integration_time = root->integration_time();
    // An absent number reads as zero, so a value this small is taken as missing. The largest
    // integration time among the entries that begin with a CamDataInfo is used: with 2.0 and 5.0
    // the result is 5.0. If there is none, the value stays as stored.
    if (integration_time < 1e-10) {
        log_debug("integrationTime field missing. Recovering from data.");
        for (auto const& [key, items] : data) {
            if (items.empty()) continue;
            if (auto const info = std::dynamic_pointer_cast<CamDataInfo const>(items.front());
                info && info->integration_time > integration_time)
                integration_time = info->integration_time;
        }
    }

    // Session name, sequence number and video number are taken together. If no session name is
    // stored, all three are derived from the given file name and stored numbers are ignored.
    if (root->session_name() != nullptr && root->session_name()->size() > 0) {
        session_name = root->session_name()->str();
        sequence_no = root->sequence_no();
        video_no = root->video_no();
    } else {
        std::string const text = given_name + ".vx3";
        auto const [value, numbered] = parse_video_number(text);
        auto const first = text.find('_');
        auto const last = text.rfind('_');
        // "V012_cube_0007" yields video number 12, the session "cube" between the first and last
        // underscore, and sequence number 7. "cube_0007" has no number at characters 1 to 3, so
        // the video number is 0 and the session is everything before the last underscore, again
        // "cube".
        if (numbered) {
            video_no = static_cast<uint32_t>(value);
            session_name = first == std::string::npos ? text
                           : first == last            ? text.substr(first + 1)
                                                      : text.substr(first + 1, last - first - 1);
        } else {
            video_no = 0;
            session_name = last == std::string::npos ? text : text.substr(0, last);
        }
        // The search runs on the name without the extension, and a name with no underscore is
        // parsed from its start. Text without leading digits gives 0.
        auto const name_last = given_name.rfind('_');
        sequence_no = leading_number(name_last == std::string::npos ? given_name : given_name.substr(name_last + 1));
    }

    if (root->unique_factory_filename() != nullptr) unique_factory_filename = root->unique_factory_filename()->str();
    capabilities.clear();
    // Only the low 16 bits of each stored code are kept, so 0x10002 is read as 0x0002.
    if (root->capabilities() != nullptr)
        for (uint32_t const code : *root->capabilities())
            capabilities.insert(static_cast<OperatingModeCapabilities::OperatingModeCapabilities>(code & 0xFFFFu));
    // A stored count of zero is read as one, so a loaded measurement has at least one average.
    averages = root->num_avg() == 0 ? 1 : root->num_avg();
}

// Loads the calibration file on first use and keeps it; later calls return at once. The member is
// set in the last step, so a call that throws leaves it empty and the next call tries again.
void Measurement::read_calib_file() {
    if (calib_file) return;
    fs::path file;
    try {
        file = find_calib_file_path(unique_factory_filename, folder);
    } catch (fs::filesystem_error const& error) {
        // The paths involved go to the debug log, while the exception carries a general hint. Only
        // file-system errors are translated here; other exceptions of the search pass through
        // unchanged.
        log_debug(format_t(translate("Could not locate factory file {1} from directory {2}!")) %
                      to_valid_wstr(error.path1().string()) % to_valid_wstr(error.path2().string()),
                  channel);
        throw common::exception_file_not_found(
            translate("Factory context could not be located. Missing \"Calibration\" directory?"), 1);
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw common::exception_file_not_found(translate("file not found exception"), 1);
    std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    // Factory files are named by a five-character prefix and the calibration's id.
    std::string const id = file.stem().string().substr(5);
    calib_file = std::make_shared<calibfile::CalibFile>(calibfile::CalibFile{std::move(bytes), id, std::nullopt});
}

}  // namespace vexlar::data
