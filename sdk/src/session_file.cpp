#include "call_frame.hpp"
#include "stores.hpp"
#include "text_field.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/session_file.hpp"

#include "hspex.h"

#include <cstdint>
#include <memory>
#include <string>

using namespace vexlar;
using data::SessionFile;

namespace {

std::shared_ptr<SessionFile> look_up(int handle) { return sdk::vault_get(sdk::_sessionFileVault, handle); }

// The item type of a hspex_session_item_type_t value; any other value is refused (none is read as another
// through its low byte).
SessionFile::ReadType read_type(int type) {
    switch (type) {
    case session_item_frames: return SessionFile::ReadType::FramesWithGaps;
    case session_item_frames_no_gaps: return SessionFile::ReadType::FramesWithoutGaps;
    case session_item_references: return SessionFile::ReadType::References;
    }
    throw common::exception_invalid_argument(translate("Unkown read type"), 1);
}

// The reference slot of a hspex_reference_type_t value. The reader's "any type" (99) is none of them.
SessionFile::RefType reference_type(int type, char const* function) {
    switch (type) {
    case reference_dark: return SessionFile::RefType::Dark;
    case reference_white: return SessionFile::RefType::White;
    case reference_white_dark: return SessionFile::RefType::WhiteDark;
    case reference_spectral_radiance: return SessionFile::RefType::SpectralRadiance;
    case reference_distance: return SessionFile::RefType::Distance;
    }
    throw sdk::argument_out_of_range("i_type", function);
}

// Refuses a number that the bound does not allow; negative numbers are always too large.
void check_number(int number, std::size_t bound, message_t const& beyond) {
    if (number < 0 || static_cast<std::size_t>(number) >= bound) throw common::exception_invalid_argument(beyond, 1);
}

// Adds what was read as a new measurement handle; nothing there (a dropped frame, no such reference) is -20.
int hand_out(std::shared_ptr<data::Measurement> measurement, int& handle) {
    if (!measurement) return status_no_measurement;
    handle = sdk::vault_add(sdk::_mesuVault, std::move(measurement));
    return status_ok;
}

}  // namespace

extern "C" int hspex_session_file_load(const char* i_path, int* o_pSess) {
    return sdk::call("hspex_session_file_load", {{i_path, "i_path"}, {o_pSess, "o_pSess"}}, [&] {
        *o_pSess = 0;
        auto file = std::make_shared<SessionFile>(
            i_path, SessionFile::IOmode::Read,
            SessionFile::session_file_settings_t{.write_positions = true, .verify_index = false, .use_index = true});
        *o_pSess = sdk::vault_add(sdk::_sessionFileVault, std::move(file));
    });
}

extern "C" int hspex_session_file_free(int* io_pSess) {
    return sdk::call("hspex_session_file_free", {{io_pSess, "io_pSess"}},
                     [&] { sdk::vault_free(sdk::_sessionFileVault, *io_pSess); });
}

extern "C" int hspex_session_file_get_size(int i_sess, int i_type, int* o_pSize) {
    constexpr char const* function = "hspex_session_file_get_size";
    return sdk::call(function, {{i_sess, "i_sess"}, {o_pSize, "o_pSize"}}, [&] {
        *o_pSize = 0;
        auto const type = read_type(i_type);
        *o_pSize = static_cast<int>(look_up(i_sess)->frames(type));
    });
}

extern "C" int hspex_session_file_get_mesu(int i_sess, int i_frameNo, int i_type, int* o_pMesu) {
    constexpr char const* function = "hspex_session_file_get_mesu";
    return sdk::call(function, {{i_sess, "i_sess"}, {o_pMesu, "o_pMesu"}}, [&] {
        *o_pMesu = 0;
        auto const type = read_type(i_type);
        auto const file = look_up(i_sess);
        // Bounded by the frames with their gaps, whatever the item type: a number below that bound but past
        // the end of the frames without gaps reads nothing (-20), as a dropped frame does.
        check_number(i_frameNo, file->frames(SessionFile::ReadType::FramesWithGaps),
                     translate("Index exceeds number of frames."));
        return hand_out(file->read(static_cast<unsigned long>(i_frameNo), type, SessionFile::RefType::DontCare),
                        *o_pMesu);
    });
}

extern "C" int hspex_session_file_get_reference_mesu(int i_sess, int i_frameNo, int i_type, int* o_pMesu) {
    constexpr char const* function = "hspex_session_file_get_reference_mesu";
    return sdk::call(function, {{i_sess, "i_sess"}, {o_pMesu, "o_pMesu"}}, [&] {
        *o_pMesu = 0;
        auto const type = reference_type(i_type, function);
        auto const file = look_up(i_sess);
        // Bounded by all references, whatever the type: a number below that bound that the type does not
        // reach reads nothing (-20).
        check_number(i_frameNo, file->frames(SessionFile::ReadType::References),
                     translate("Index exceeds number of references."));
        return hand_out(file->read(static_cast<unsigned long>(i_frameNo), SessionFile::ReadType::References, type),
                        *o_pMesu);
    });
}

extern "C" int hspex_session_file_get_thumbnail(int i_sess, hspex_imbuffer_t* o_pBuf) {
    return sdk::call("hspex_session_file_get_thumbnail", {{i_sess, "i_sess"}, {o_pBuf, "o_pBuf"}}, [&] {
        *o_pBuf = hspex_imbuffer_t{};
        auto const file = look_up(i_sess);
        auto const thumbnail = file->get_thumbnail();
        o_pBuf->bytes = 1;
        o_pBuf->channels = 3;
        o_pBuf->format = imbuffer_format_uint8;
        if (thumbnail.empty()) return;
        // The pixels stay inside the session file object; the length counts pixels, not bytes.
        o_pBuf->data = thumbnail.data;
        o_pBuf->width = static_cast<uint32_t>(thumbnail.cols);
        o_pBuf->height = static_cast<uint32_t>(thumbnail.rows);
        o_pBuf->length = o_pBuf->width * o_pBuf->height;
    });
}

extern "C" int hspex_session_file_get_fps(int i_sess, double* o_pFps) {
    return sdk::call("hspex_session_file_get_fps", {{i_sess, "i_sess"}, {o_pFps, "o_pFps"}}, [&] {
        auto const file = look_up(i_sess);  // the header lives in the file object
        auto const* const header = file->get_header();
        if (!header || !header->fps) return int{status_not_available};
        *o_pFps = *header->fps;
        return int{status_ok};
    });
}

extern "C" int hspex_session_file_get_hash(int i_sess, char* o_pHash) {
    return sdk::call("hspex_session_file_get_hash", {{i_sess, "i_sess"}, {o_pHash, "o_pHash"}}, [&] {
        std::string const hash = look_up(i_sess)->get_hash();
        sdk::copy_text(hash, o_pHash);
        return hash.size() < 2 ? int{status_not_available} : int{status_ok};
    });
}

extern "C" int hspex_session_file_get_operation_mode(int i_sess, int* o_pMode) {
    return sdk::call("hspex_session_file_get_operation_mode", {{i_sess, "i_sess"}, {o_pMode, "o_pMode"}}, [&] {
        auto const file = look_up(i_sess);
        auto const* const header = file->get_header();
        *o_pMode = header ? header->operation_mode : 1;
    });
}
