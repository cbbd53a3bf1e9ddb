/*
 * Forwards the public calls of SessionFile to its pimpl, which owns the stream, the record lists
 * and the writer. Methods that read the record lists, the hash or the thumbnail take file_mutex
 * before they call the pimpl's _locked methods or touch its members. A file opened for reading has
 * no writer, so the queue and thread queries also answer for a null one. A thumbnail that is set
 * stays in memory until the pimpl writes its thumbnail record.
 */
#include "session_file_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/immortal.hpp"

#include <opencv2/imgproc.hpp>

namespace vexlar::data {

threads::immortal<std::map<SessionFile::RefType, std::string>> const SessionFile::dict_reftype_to_str({
    {RefType::Dark, "Dark"},
    {RefType::White, "White"},
    {RefType::WhiteDark, "WhiteDark"},
    {RefType::SpectralRadiance, "SpectralRadiance"},
    {RefType::Distance, "Distance"},
    {RefType::DontCare, "DontCare"},
});

SessionFile::SessionFile(std::filesystem::path const& path, IOmode mode, session_file_settings_t settings)
    : impl(std::make_unique<pimpl>(path, mode, settings)) {}

// Defined here, where pimpl is a complete type, as std::unique_ptr needs to delete it. For a file
// being written, this runs the closing steps: flush, thumbnail, then index and positions if the
// settings ask for them.
SessionFile::~SessionFile() = default;

std::size_t SessionFile::frames(ReadType type) const {
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    return impl->list_locked(type).size();
}

bool SessionFile::has_reference(RefType type) const {
    // DontCare names no type, so the answer is false even when the file holds references.
    if (type == RefType::DontCare) return false;
    if (impl->has_registered_reference(type)) return true;
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    // An entry with an unknown type id gives an empty optional, which equals no type.
    return std::any_of(impl->references.begin(), impl->references.end(),
                       [&](auto const& entry) { return pimpl::ref_type_of(entry.type) == type; });
}

// The header belongs to the pimpl: the pointer is valid only as long as this SessionFile.
SessionFileHeader const* SessionFile::get_header() const { return &impl->header; }

std::string SessionFile::get_hash() {
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    return impl->read_hash_locked();
}

cv::Mat SessionFile::get_thumbnail() const {
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    impl->read_thumbnail_locked();
    // Empty unless the thumbnail came from the file. The returned cv::Mat shares its pixels with
    // the stored one, as copies of a cv::Mat do, so clone it before changing it.
    return impl->thumbnail_from_file ? impl->thumbnail : cv::Mat();
}

// The steps depend on their order: depth first, then channels, then the square cut and the
// scaling. Sixteen-bit values are divided by 257 because 65535 / 257 is exactly 255, so the full
// range maps onto 8 bits.
void SessionFile::set_thumbnail(cv::Mat image) {
    if (image.empty()) throw common::exception_invalid_argument(translate("The thumbnail image is empty."), 1);
    // The record holds exactly 256 × 256 × 3 bytes: every image becomes 8-bit BGR first.
    if (image.depth() == CV_16U)
        image.convertTo(image, CV_8U, 1.0 / 257.0);
    else if (image.depth() != CV_8U)
        throw common::exception_invalid_argument(translate("The thumbnail must have 8 or 16 bits per channel."), 1);
    if (image.channels() == 1)
        cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
    else if (image.channels() == 4)
        cv::cvtColor(image, image, cv::COLOR_BGRA2BGR);
    else if (image.channels() != 3)
        throw common::exception_invalid_argument(translate("The thumbnail must have 1, 3 or 4 channels."), 1);
    // The largest centred square is cut out so that scaling does not distort the image: 640 × 480
    // gives x = 80, y = 0 and side 480. A square image takes the second branch with both offsets
    // 0.
    cv::Rect square;
    if (static_cast<float>(image.cols) / static_cast<float>(image.rows) > 1.0f)
        square = cv::Rect((image.cols - image.rows) / 2, 0, image.rows, image.rows);
    else
        square = cv::Rect(0, (image.rows - image.cols) / 2, image.cols, image.cols);
    cv::Mat scaled;
    cv::resize(image(square), scaled, cv::Size(pimpl::thumbnail_side, pimpl::thumbnail_side), 0, 0, cv::INTER_LINEAR);
    // Taken only now, so that the conversion and scaling do not hold up other users of the file.
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    impl->thumbnail = scaled.clone();
}

bool SessionFile::has_calib_saved() const {
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    return impl->calibration_entry.has_value();
}

std::filesystem::path const& SessionFile::get_path() const { return impl->path; }

SessionFile::IOmode SessionFile::get_iomode() const { return impl->mode; }

std::size_t SessionFile::get_queue_used() const { return impl->writer ? impl->writer->size() : 0; }

void SessionFile::write(SessionFileHeader const* header) {
    if (!header) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    impl->write_header(*header);
}

void SessionFile::set_queue_performance(bool blocking, unsigned long soft_limit, unsigned long hard_limit,
                                        std::chrono::milliseconds max_wait) {
    impl->set_queue_performance(blocking, soft_limit, hard_limit, max_wait);
}

void SessionFile::flush() { impl->flush(); }

void SessionFile::refuse_on_writer_thread() const {
    if (impl->writer) impl->writer->refuse_on_worker_thread();
}

std::thread::id SessionFile::writer_thread() const {
    // A default-constructed id belongs to no running thread, so comparing it with the current
    // thread's id gives false.
    return impl->writer ? impl->writer->worker_thread() : std::thread::id{};
}

}  // namespace vexlar::data
