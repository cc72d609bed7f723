#pragma once
// The process-wide cache of fusion contexts named by caller-chosen ids. It
// forgets contexts idle for more than an hour and, beyond 2048 entries, the
// least recently used one. The cache only drops its own reference: a call
// that still holds a context keeps it alive until the call ends.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fusion/fusion_state.hpp"
#include "packet/packet.hpp"

namespace qv {

// Contexts feed wire packets, whose template id is one byte: a source that
// has used every such id recycles its least recently sent one.
inline constexpr IdPolicy kContextIds{kMaxPacketTid};

inline constexpr size_t kContextCacheCapacity = 2048;
inline constexpr uint64_t kContextIdleSeconds = 3600;

// The context of ctx_id (0 names the same context as 1), created empty when
// the id is unknown. Never null.
std::shared_ptr<FusionContext> context_lookup(uint64_t ctx_id);

// Test seams, not exported.
// Replaces the wall clock (Unix seconds); nullptr restores it.
void context_cache_set_clock(uint64_t (*now_seconds)());
size_t context_cache_size();
void context_cache_clear();

}  // namespace qv
