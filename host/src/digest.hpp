// A fast 64-bit streaming hash of byte runs (the xxHash64 construction), for telling whether the
// input rows a resumed run reads again are those the killed run read. Not cryptographic: it
// catches a changed input, not a forged one. Bytes added in any pieces hash alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace host_detail {

class hash64 {
  public:
    explicit hash64(std::uint64_t seed = 0) { reset(seed); }

    void reset(std::uint64_t seed = 0) {
        lanes_[0] = seed + k_prime1 + k_prime2;
        lanes_[1] = seed + k_prime2;
        lanes_[2] = seed;
        lanes_[3] = seed - k_prime1;
        seed_ = seed;
        total_ = 0;
        held_ = 0;
    }

    void update(const void *data, std::size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        total_ += size;
        if (held_ > 0) {
            const std::size_t take = size < k_stripe - held_ ? size : k_stripe - held_;
            std::memcpy(buffer_ + held_, bytes, take);
            held_ += take;
            bytes += take;
            size -= take;
            if (held_ < k_stripe) {
                return;
            }
            stripe(buffer_);
            held_ = 0;
        }
        for (; size >= k_stripe; bytes += k_stripe, size -= k_stripe) {
            stripe(bytes);
        }
        std::memcpy(buffer_, bytes, size);
        held_ = size;
    }

    void update_word(std::uint64_t word) { update(&word, sizeof word); }

    /// The hash of every byte so far; more may be added after.
    std::uint64_t digest() const {
        std::uint64_t h = 0;
        if (total_ >= k_stripe) {
            h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
            for (const std::uint64_t lane : lanes_) {
                h = (h ^ round(0, lane)) * k_prime1 + k_prime4;
            }
        } else {
            h = seed_ + k_prime5;
        }
        h += total_;
        const unsigned char *p = buffer_;
        std::size_t left = held_;
        for (; left >= 8; p += 8, left -= 8) {
            h ^= round(0, read64(p));
            h = rotl(h, 27) * k_prime1 + k_prime4;
        }
        if (left >= 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, p, 4);
            h ^= std::uint64_t{word} * k_prime1;
            h = rotl(h, 23) * k_prime2 + k_prime3;
            p += 4;
            left -= 4;
        }
        for (; left > 0; ++p, --left) {
            h ^= *p * k_prime5;
            h = rotl(h, 11) * k_prime1;
        }
        h ^= h >> 33;
        h *= k_prime2;
        h ^= h >> 29;
        h *= k_prime3;
        h ^= h >> 32;
        return h;
    }

  private:
    static constexpr std::uint64_t k_prime1 = 0x9E3779B185EBCA87ULL;
    static constexpr std::uint64_t k_prime2 = 0xC2B2AE3D27D4EB4FULL;
    static constexpr std::uint64_t k_prime3 = 0x165667B19E3779F9ULL;
    static constexpr std::uint64_t k_prime4 = 0x85EBCA77C2B2AE63ULL;
    static constexpr std::uint64_t k_prime5 = 0x27D4EB2F165667C5ULL;
    static constexpr std::size_t k_stripe = 32;

    static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
    static std::uint64_t read64(const unsigned char *p) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        return word;
    }
    static std::uint64_t round(std::uint64_t lane, std::uint64_t input) {
        lane += input * k_prime2;
        return rotl(lane, 31) * k_prime1;
    }

    void stripe(const unsigned char *p) {
        for (int i = 0; i < 4; ++i) {
            lanes_[i] = round(lanes_[i], read64(p + 8 * i));
        }
    }

    std::uint64_t lanes_[4]{};
    std::uint64_t seed_ = 0;
    std::uint64_t total_ = 0;
    unsigned char buffer_[k_stripe]{};
    std::size_t held_ = 0;
};

}  // namespace host_detail
