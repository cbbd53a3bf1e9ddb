// Writing a session file: records are queued in order, serialised ahead on a few threads into recycled
// buffers, and written one after another by the ordered writer.
#include "session_file_pimpl.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/future.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/threads/callbacks.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <utility>

namespace vexlar::data {

namespace {

using common::exception_filesystem;
using common::exception_invalid_argument;

}  // namespace

struct SessionFile::pimpl::serialiser_state {
    threads::mutex mutex;
    threads::condition_variable changed;
    // Records nobody has claimed, oldest first; dropped ones leave by themselves. A claimed record leaves at
    // once, so what is here holds no buffer and letting go of it under the lock never gives one back.
    std::deque<std::weak_ptr<pending_record>> waiting;
    std::vector<std::unique_ptr<record_buffer>> free_buffers;
    std::size_t buffers_lent = 0;
    std::size_t buffers_made = 0;
    std::unique_ptr<record_buffer> writer_buffer;  // made when first needed; used on the writer's thread only
    bool stopping = false;

    void give_back(std::unique_ptr<record_buffer> buffer) {
        buffer->memory.deferred.reset();  // a tree left unwritten lets its arrays go
        {
            std::lock_guard lock(mutex);
            free_buffers.push_back(std::move(buffer));
            --buffers_lent;
        }
        changed.notify_all();
    }

    std::unique_ptr<record_buffer> make_buffer_locked() {
        auto buffer = std::make_unique<record_buffer>();
        ++buffers_made;
        return buffer;
    }

    // A free or new buffer; the caller checked that fewer than serialised_ahead are lent.
    std::unique_ptr<record_buffer> lend_locked() {
        std::unique_ptr<record_buffer> buffer;
        if (free_buffers.empty()) {
            buffer = make_buffer_locked();
        } else {
            buffer = std::move(free_buffers.back());
            free_buffers.pop_back();
        }
        ++buffers_lent;
        return buffer;
    }

    std::shared_ptr<pending_record> oldest_waiting_locked() {
        while (!waiting.empty()) {
            if (auto record = waiting.front().lock()) return record;
            waiting.pop_front();
        }
        return nullptr;
    }

    // Claims a record for the caller; it leaves `waiting` with it.
    void claim_locked(std::shared_ptr<pending_record> const& record) {
        record->progress = pending_record::stage::serialising;
        auto const same = [&](std::weak_ptr<pending_record> const& entry) {
            return !entry.owner_before(record) && !record.owner_before(entry);
        };
        if (auto const entry = std::find_if(waiting.begin(), waiting.end(), same); entry != waiting.end())
            waiting.erase(entry);
    }

    // Serialises a record that was claimed, in `buffer`; a lent buffer goes with the record.
    void serialise_claimed(std::shared_ptr<serialiser_state> const& self, pending_record& record, record_buffer& buffer,
                           std::unique_ptr<record_buffer> lent) {
        std::exception_ptr failure;
        try {
            record.serialise(buffer);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            if (lent) {
                record.buffer = std::move(lent);
                record.lender = self;
            }
            record.failure = std::move(failure);
            record.progress = pending_record::stage::done;
        }
        changed.notify_all();
    }

    // One task of the pool: serialises the oldest record nobody has begun, once a buffer is free. Application
    // calls made meanwhile run once the record is done: the writer may be waiting for it.
    void serialise_next(std::shared_ptr<serialiser_state> const& self) {
        threads::callbacks_held const held;
        std::shared_ptr<pending_record> record;
        std::unique_ptr<record_buffer> buffer;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopping || !oldest_waiting_locked() || buffers_lent < serialised_ahead; });
            record = stopping ? nullptr : oldest_waiting_locked();
            if (!record) return;
            // Lent before the record is claimed: a failure leaves it to the writer.
            buffer = lend_locked();
            claim_locked(record);
        }
        auto& made_in = *buffer;
        serialise_claimed(self, *record, made_in, std::move(buffer));
    }
};

SessionFile::pimpl::pending_record::~pending_record() {
    if (!buffer) return;
    if (auto const state = lender.lock()) state->give_back(std::move(buffer));
}

SessionFile::pimpl::record_serialisers::record_serialisers() : state(std::make_shared<serialiser_state>()) {}

SessionFile::pimpl::record_serialisers::~record_serialisers() {
    {
        std::lock_guard lock(state->mutex);
        state->stopping = true;
    }
    state->changed.notify_all();
    if (pool) pool->join();
}

void SessionFile::pimpl::record_serialisers::submit(std::shared_ptr<pending_record> const& record) {
    std::call_once(pool_started, [&] {
        pool = std::make_shared<common::VexlarThreadPool>(serialising_threads, 0, "SCHED_OTHER",
                                                          std::vector<unsigned int>{}, "vx3s_serialise");
    });
    {
        std::lock_guard lock(state->mutex);
        // The writer may have claimed it already.
        if (record->progress == pending_record::stage::waiting) state->waiting.push_back(record);
    }
    common::runSingleOnThreadPool([state = state] { state->serialise_next(state); }, pool, false);
}

SessionFile::pimpl::made_payload SessionFile::pimpl::record_serialisers::payload(
    std::shared_ptr<pending_record> const& claimed) {
    auto& record = *claimed;
    if (record.ready) return {*record.ready};
    std::unique_ptr<record_buffer> lent;
    bool own_turn = false;
    {
        std::unique_lock lock(state->mutex);
        if (record.progress == pending_record::stage::waiting) {
            // Serialisers are busy or wait for buffers held by later records: this one is made here, in a free
            // buffer while there is one.
            if (state->buffers_lent < serialised_ahead)
                lent = state->lend_locked();
            else if (!state->writer_buffer)
                state->writer_buffer = state->make_buffer_locked();
            state->claim_locked(claimed);
            own_turn = true;
        } else {
            state->changed.wait(lock, [&] { return record.progress == pending_record::stage::done; });
        }
    }
    if (own_turn) {
        auto& buffer = lent ? *lent : *state->writer_buffer;
        state->serialise_claimed(state, record, buffer, std::move(lent));
    }
    if (record.failure) std::rethrow_exception(record.failure);
    auto& made = record.buffer ? *record.buffer : *state->writer_buffer;
    return {made.payload, made.memory.deferred ? &made.memory : nullptr};
}

std::size_t SessionFile::pimpl::record_serialisers::buffers_made() const {
    std::lock_guard lock(state->mutex);
    return state->buffers_made;
}

bool SessionFile::pimpl::queue_record(long key, std::shared_ptr<pending_record> record, bool reference) {
    // Every record refused after a failed write says why, as every flush does.
    raise_stream_failure();
    // A reference never waits for room: the caller registers it under its own lock, and a file holds few.
    if (!(reference ? writer->insert_beyond_limit(key, record) : writer->insert(key, record))) {
        log_debug("SessionFile could not write frame.");
        return false;
    }
    if (record->serialise) serialisers.submit(record);
    return true;
}

bool SessionFile::pimpl::queue_measurement(std::uint32_t sequence, serialise_t serialise) {
    check_write_mode_throws();
    return queue_record(static_cast<long>(sequence),
                        std::make_shared<pending_record>(mesu_type_id, std::move(serialise), nullptr));
}

bool SessionFile::pimpl::queue_measurement(std::uint32_t sequence, std::shared_ptr<std::string const> payload) {
    check_write_mode_throws();
    return queue_record(static_cast<long>(sequence),
                        std::make_shared<pending_record>(mesu_type_id, nullptr, std::move(payload)));
}

int SessionFile::pimpl::queue_reference(std::shared_ptr<void const> const& identity, RefType type,
                                        serialise_t serialise) {
    if (auto const known = reference_registry.find(identity); known != reference_registry.end())
        return static_cast<int>(known->second.first);
    auto const type_id = ref_type_id(type);
    check_write_mode_throws();
    auto const index = reference_registry.size();
    if (index >= max_references) {
        log_error(translate("A session file holds at most ten references."), "hspex_libs");
        return -1;
    }
    if (!queue_record(static_cast<long>(index) - static_cast<long>(max_references),
                      std::make_shared<pending_record>(type_id, std::move(serialise), nullptr), true))
        return -1;
    reference_registry.emplace(identity, std::pair{index, type});
    return static_cast<int>(index);
}

bool SessionFile::pimpl::has_registered_reference(RefType type) const {
    return std::any_of(reference_registry.begin(), reference_registry.end(),
                       [&](auto const& entry) { return entry.second.second == type; });
}

bool SessionFile::pimpl::write_calibration_locked(std::string const& stored, std::optional<std::string> const& delta) {
    check_write_mode_throws();
    if (calibration_entry) return false;
    auto const write_one = [&](std::string const& type, std::string const& bytes) {
        if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
            throw exception_invalid_argument(translate("A session file record must be smaller than 4 GiB."), 1);
        push_back_element(writeDataEntry(type, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    };
    write_one(calibration_type_id, stored);
    if (delta) write_one(calib_annotation_type_id, *delta);
    return true;
}

void SessionFile::pimpl::write_header(SessionFileHeader const& new_header) {
    threads::callback_safe_lock<threads::mutex> lock(file_mutex);
    if (!writing()) throw exception_filesystem(translate(opened_for_reading), 1);
    header = new_header;
    stream.clear();
    stream.seekp(0, std::ios::end);
    auto const position = static_cast<std::uint64_t>(stream.tellp());
    check_writable_throws();
    stream.write(meta_type_id, 4);
    char const mode_byte = static_cast<char>(header.operation_mode);
    stream.write(&mode_byte, 1);
    auto bits = std::bit_cast<std::uint64_t>(header.fps.value_or(-1.0));
    char bytes[8];
    for (auto& byte : bytes) {
        byte = static_cast<char>(bits & 0xff);
        bits >>= 8;
    }
    stream.write(bytes, 8);
    check_writable_throws();
    meta_position = position;
}

void SessionFile::pimpl::set_queue_performance(bool blocking, unsigned long soft_limit, unsigned long hard_limit,
                                               std::chrono::milliseconds max_wait) {
    if (!writer) return;
    if (!SessionFile::is_queue_limit(soft_limit) || !SessionFile::is_queue_limit(hard_limit))
        throw exception_invalid_argument(translate("Can't set buffers sizes with zero or smaller"), 1);
    writer->set_blocking(blocking);
    writer->set_soft_limit(soft_limit);
    writer->set_hard_limit(hard_limit);
    writer->set_max_wait(max_wait);
}

void SessionFile::pimpl::raise_pending_failure() {
    std::exception_ptr failure;
    {
        std::lock_guard lock(failure_mutex);
        std::swap(failure, write_failure);
    }
    if (failure) std::rethrow_exception(failure);
}

void SessionFile::pimpl::flush() {
    threads::lock_audit::wait("flush a session file");
    if (writer) threads::get_result(writer->flush());
    {
        threads::callback_safe_lock<threads::mutex> lock(file_mutex);
        errno = 0;
        stream.flush();
        if (writing()) note_stream_failure_locked(errno);
    }
    log_debug("SessionFile flushed!");
    raise_pending_failure();
    // A file that failed says so at every flush, not only at the first after the failure.
    raise_stream_failure();
}

void SessionFile::pimpl::mark_missing_locked(std::uint64_t sequence) {
    if (!highest_sequence) {
        sequence_offset = sequence;
        return;
    }
    auto const next = *highest_sequence + 1;
    if (sequence < next) {
        log_warning(translate("SessionFile sequence malfunction. Ignoring."), "hspex_libs");
        return;
    }
    if (sequence - next > max_missing_frames) {
        log_error(translate("SessionFile sequence malfunction. Too many missing frames, no drop records written."),
                  "hspex_libs");
        return;
    }
    for (auto missing = next; missing < sequence; ++missing) {
        push_back_element(writeDataEntry(mesu_missing_type_id, nullptr, 0));
        highest_sequence = missing;
        log_debug("marking dropped frame in SessionFile " + path.string());
    }
}

void SessionFile::pimpl::element_writer(std::pair<long, std::shared_ptr<pending_record>>&& element) {
    auto const key = element.first;
    auto& record = *element.second;
    log_debug("Session File write callback called (seq " + std::to_string(key) + ")");
    try {
        // Serialised before the file lock is taken: readers of the record lists need not wait for it. A tree
        // to compress is compressed while it is written, in pieces that stay in the caches; one whose compressed
        // form might not fit a record's length field is compressed whole first, so that its size is checked
        // before anything is written.
        made_payload payload;
        std::exception_ptr failure;
        try {
            payload = serialisers.payload(element.second);
            constexpr std::size_t largest_record = std::numeric_limits<std::uint32_t>::max();
            if (payload.compressing && payload.compressing->deferred_bound() > largest_record)
                payload = {payload.compressing->compress_deferred()};
        } catch (...) {
            failure = std::current_exception();
        }
        threads::callback_safe_lock<threads::mutex> lock(file_mutex);
        check_write_mode_throws();
        if (key >= 0) mark_missing_locked(static_cast<std::uint64_t>(key));
        if (failure) std::rethrow_exception(failure);
        if (payload.bytes.size() > std::numeric_limits<std::uint32_t>::max())
            throw exception_invalid_argument(translate("A session file record must be smaller than 4 GiB."), 1);
        auto const entry = payload.compressing ? write_compressing_entry(record.type, *payload.compressing)
                                               : writeDataEntry(record.type, payload.bytes.data(),
                                                                static_cast<std::uint32_t>(payload.bytes.size()));
        // The record leaves the process before the next one begins; a cut file keeps every complete record.
        stream.flush();
        check_writable_throws();
        push_back_element(entry);
        if (key >= 0) highest_sequence = std::max(highest_sequence.value_or(0), static_cast<std::uint64_t>(key));
    } catch (...) {
        {
            std::lock_guard lock(failure_mutex);
            if (!write_failure) write_failure = std::current_exception();
        }
        common::exception_handler(translate("A record could not be written to the session file."), common::level::error,
                                  false, "hspex_libs");
    }
}

}  // namespace vexlar::data
