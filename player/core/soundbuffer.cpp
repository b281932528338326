/*
 * Plays 16-bit PCM from a ring of bytes and reports the marked offsets that the play cursor
 * passes. Create sizes the ring and comes first; the owner then writes data, sets the marks and
 * starts play, while the device side calls Render to copy bytes out. One mutex guards the ring,
 * cursor, table, volume and flags between the two sides. Render posts the passed marks as queued
 * calls, and a changed epoch makes calls posted earlier drop out.
 */
#include "soundbuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cvn::halvin {

float volume_gain(std::int32_t hundredths_db) {
    if (hundredths_db <= kVolumeMin) return 0.0f;
    if (hundredths_db >= kVolumeMax) return 1.0f;
    // The input is in hundredths of a decibel of amplitude, hence 2000: -600 gives about 0.5 and
    // -2000 gives 0.1.
    return static_cast<float>(std::pow(10.0, hundredths_db / 2000.0));
}

RingSoundBuffer::RingSoundBuffer(Poster poster, NotifySink sink)
    : poster_(std::move(poster)), sink_(std::move(sink)) {}

RingSoundBuffer::~RingSoundBuffer() = default;

bool RingSoundBuffer::Create(std::int32_t rate, std::int32_t channels, std::uint32_t bytes) {
    if (rate <= 0 || channels < 1 || channels > 8) return false;
    {
        std::lock_guard g(lock_);
        align_ = static_cast<std::uint32_t>(channels) * 2;
        // Rounds down to whole sample frames: 10 bytes in stereo (align_ 4) become 8. Less than
        // one frame leaves the ring empty, and Create returns false.
        ring_.assign(bytes / align_ * align_, 0);
        table_.clear();
        cursor_ = 0;
        playing_ = looping_ = false;
        // Notifications of the buffer before are none of this one's.
        ++epoch_;
    }
    // The lock is released before the device opens, because Render takes the same non-recursive
    // mutex.
    return !ring_.empty() && open_output(rate, channels);
}

std::uint32_t RingSoundBuffer::Size() const {
    std::lock_guard g(lock_);
    return static_cast<std::uint32_t>(ring_.size());
}

void RingSoundBuffer::SetNotificationPositions(std::vector<PositionNotify> table) {
    std::lock_guard g(lock_);
    // Create clears the table and sets the size tested here, so the marks are set after it.
    std::erase_if(table, [&](const PositionNotify& n) { return n.offset >= ring_.size(); });
    table_ = std::move(table);
}

void RingSoundBuffer::Play(bool looping) {
    std::lock_guard g(lock_);
    playing_ = !ring_.empty();
    looping_ = looping;
}

void RingSoundBuffer::Stop() {
    std::lock_guard g(lock_);
    playing_ = false;
}

bool RingSoundBuffer::playing() const {
    std::lock_guard g(lock_);
    return playing_;
}

void RingSoundBuffer::SetCurrentPosition(std::uint32_t offset) {
    std::lock_guard g(lock_);
    // Wraps first, then rounds down to a frame start: with 16 bytes and align_ 4, offset 22
    // becomes 6 and then 4.
    cursor_ = ring_.empty() ? 0 : offset % ring_.size() / align_ * align_;
    ++epoch_;
}

std::uint32_t RingSoundBuffer::CurrentPosition() const {
    std::lock_guard g(lock_);
    return cursor_;
}

void RingSoundBuffer::WriteBuffer(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    std::lock_guard g(lock_);
    const std::size_t size = ring_.size();
    if (size == 0) return;
    // More than the buffer holds: only the last buffer-full would survive.
    if (bytes.size() > size) {
        // Moves the start to where the surviving tail belongs: 12 bytes at offset 6 of an 8-byte
        // ring become the last 8 at offset 2, copied as 6 bytes up to the end and 2 at the front.
        offset = static_cast<std::uint32_t>((offset + bytes.size() - size) % size);
        bytes = bytes.last(size);
    }
    const std::size_t at = offset % size;
    const std::size_t first = std::min(bytes.size(), size - at);
    std::memcpy(ring_.data() + at, bytes.data(), first);
    std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
}

void RingSoundBuffer::SetVolume(std::int32_t hundredths_db) {
    std::lock_guard g(lock_);
    volume_ = std::clamp(hundredths_db, kVolumeMin, kVolumeMax);
    gain_ = volume_gain(volume_);
}

std::int32_t RingSoundBuffer::GetVolume() const {
    std::lock_guard g(lock_);
    return volume_;
}

void RingSoundBuffer::Render(std::uint8_t* out, std::size_t len) {
    // Event ids with how far ahead of the cursor their offsets lay.
    std::vector<std::pair<std::size_t, std::int32_t>> passed;
    std::uint64_t epoch = 0;
    {
        std::lock_guard g(lock_);
        epoch = epoch_;
        const std::size_t size = ring_.size();
        std::size_t played = 0;
        if (playing_ && size > 0) {
            // Looping: the cursor wraps; otherwise it stops at the end.
            played = looping_ ? len : std::min(len, size - cursor_);
            for (const PositionNotify& n : table_) {
                // Distance from the cursor with wrapping; adding size keeps the unsigned
                // subtraction from going below zero. Size 16, cursor 12 and offset 4 give 8.
                const std::size_t ahead = (n.offset + size - cursor_) % size;
                if (ahead < played) passed.emplace_back(ahead, n.event_id);
            }
            for (std::size_t done = 0; done < played;) {
                const std::size_t part = std::min(played - done, size - cursor_);
                std::memcpy(out + done, ring_.data() + cursor_, part);
                done += part;
                cursor_ = static_cast<std::uint32_t>((cursor_ + part) % size);
            }
            if (!looping_ && played < len) {
                playing_ = false;
                cursor_ = 0;
            }
            if (gain_ != 1.0f) {
                for (std::size_t i = 0; i + 1 < played; i += 2) {
                    std::int16_t s;
                    std::memcpy(&s, out + i, 2);
                    // The gain is at most 1, so the rounded sample still fits 16 bits.
                    s = static_cast<std::int16_t>(std::lround(s * gain_));
                    std::memcpy(out + i, &s, 2);
                }
            }
        }
        std::memset(out + played, 0, len - played);
    }
    if (passed.empty() || !poster_) return;
    // Table order is free, so sorting by distance posts the ids in the order they are passed.
    std::sort(passed.begin(), passed.end());
    std::weak_ptr<int> alive = alive_;
    for (const auto& entry : passed) {
        poster_([alive, id = entry.second, epoch, this] {
            // The weak pointer is tested before any member is read, so a call that runs after the
            // buffer is gone does nothing.
            if (!alive.lock() || !sink_) return;
            {
                std::lock_guard g(lock_);
                if (epoch != epoch_) return;
            }
            // Called with the lock released, so the sink may call Stop, WriteBuffer or the other
            // locking methods without deadlock.
            sink_(id);
        });
    }
}

}  // namespace cvn::halvin
