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

    bool u8(uint8_t& v) noexcept {
        if (remaining() < 1) return false;
        v = p_[pos_++];
        return true;
    }
    bool u32(uint32_t& v) noexcept {
        if (remaining() < 4) return false;
        v = (uint32_t(p_[pos_]) << 24) | (uint32_t(p_[pos_ + 1]) << 16) | (uint32_t(p_[pos_ + 2]) << 8) |
            uint32_t(p_[pos_ + 3]);
        pos_ += 4;
        return true;
    }
    bool u64(uint64_t& v) noexcept {
        if (remaining() < 8) return false;
        uint32_t hi = 0, lo = 0;
        u32(hi);
        u32(lo);
        v = (uint64_t(hi) << 32) | lo;
        return true;
    }
    bool f64(double& v) noexcept {
        uint64_t bits = 0;
        if (!u64(bits)) return false;
        v = std::bit_cast<double>(bits);
        return true;
    }
    // Exactly len raw bytes, viewed in place.
    bool bytes(size_t len, std::string_view& out) noexcept {
        if (remaining() < len) return false;
        out = std::string_view(reinterpret_cast<const char*>(p_ + pos_), len);
        pos_ += len;
        return true;
    }
    // A 32-bit length followed by that many bytes. Restores the position on failure.
    bool lp_bytes(std::string_view& out) noexcept {
        size_t start = pos_;
        uint32_t len = 0;
        if (!u32(len) || !bytes(len, out)) {
            pos_ = start;
            return false;
        }
        return true;
    }
    bool skip(size_t len) noexcept {
        if (remaining() < len) return false;
        pos_ += len;
        return true;
    }

private:
    const unsigned char* p_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace qv
