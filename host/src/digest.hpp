// A fast 64-bit streaming hash of byte runs (xxHash's XXH64), for telling whether the input rows
// a resumed run reads again are those the killed run read. Not cryptographic: it catches a
// changed input, not a forged one. Bytes added in any pieces hash alike.
#pragma once

#include <cstddef>
#include <cstdint>

#define XXH_INLINE_ALL  // header only: nothing to link, nothing for a wheel to carry
#include <xxhash.h>

namespace host_detail {

class hash64 {
  public:
    hash64() { XXH64_reset(&state_, 0); }

    void update(const void *data, std::size_t size) { XXH64_update(&state_, data, size); }

    /// The hash of every byte so far; more may be added after.
    std::uint64_t digest() const { return XXH64_digest(&state_); }

  private:
    XXH64_state_t state_{};
};

}  // namespace host_detail
