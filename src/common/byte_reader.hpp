#pragma once
// The one bounds-checked big-endian reader for every blob the library accepts.
// Every read checks the bytes that remain before touching them; a failed read
// leaves the position where it was.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv {

class ByteReader {
public:
    ByteReader(const void* data, size_t len) noexcept
        : p_(static_cast<const unsigned char*>(data)), n_(len) {}
    explicit ByteReader(std::string_view s) noexcept : ByteReader(s.data(), s.size()) {}

    size_t pos() const noexcept { return pos_; }
    size_t remaining() const noexcept { return n_ - pos_; }
    bool at_end() const noexcept { return pos_ == n_; }

    [[nodiscard]] bool u8(uint8_t& v) noexcept {
        if (remaining() < 1) return false;
        v = p_[pos_++];
        return true;
    }
    // The unsigned big-endian integer of the next `bytes` bytes (at most 8).
    [[nodiscard]] bool be(uint64_t& v, size_t bytes) noexcept {
        if (remaining() < bytes) return false;
        uint64_t acc = 0;
        for (size_t i = 0; i < bytes; ++i) acc = (acc << 8) | p_[pos_ + i];
        pos_ += bytes;
        v = acc;
        return true;
    }
    [[nodiscard]] bool u16(uint16_t& v) noexcept { return narrow(v, 2); }
    [[nodiscard]] bool u32(uint32_t& v) noexcept { return narrow(v, 4); }
    // The 6-byte time of packets and fact texts.
    [[nodiscard]] bool u48(uint64_t& v) noexcept { return be(v, 6); }
    [[nodiscard]] bool u64(uint64_t& v) noexcept { return be(v, 8); }
    [[nodiscard]] bool f64(double& v) noexcept {
        uint64_t bits = 0;
        if (!u64(bits)) return false;
        v = std::bit_cast<double>(bits);
        return true;
    }
    // Exactly len raw bytes, viewed in place.
    [[nodiscard]] bool bytes(size_t len, std::string_view& out) noexcept {
        if (remaining() < len) return false;
        out = std::string_view(reinterpret_cast<const char*>(p_ + pos_), len);
        pos_ += len;
        return true;
    }
    // A 32-bit length followed by that many bytes. Restores the position on failure.
    [[nodiscard]] bool lp_bytes(std::string_view& out) noexcept {
        size_t start = pos_;
        uint32_t len = 0;
        if (!u32(len) || !bytes(len, out)) {
            pos_ = start;
            return false;
        }
        return true;
    }
    [[nodiscard]] bool skip(size_t len) noexcept {
        if (remaining() < len) return false;
        pos_ += len;
        return true;
    }

private:
    template <typename T>
    bool narrow(T& v, size_t bytes) noexcept {
        uint64_t wide = 0;
        if (!be(wide, bytes)) return false;
        v = static_cast<T>(wide);
        return true;
    }

    const unsigned char* p_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace qv
