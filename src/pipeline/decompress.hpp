#pragma once
// One packet through the receiver's road, shared by the decompress export and
// the batch receiver.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pipeline/context_cache.hpp"

namespace qv {

struct DecompressOptions {
    bool fact_check = false;  // verify the rebuilt fact text against the packet's body-check byte
};

// The context of a call, looked up only when a packet passes its checks (so a
// refused packet creates none). A single packet locks it around its learning
// or decoding; a batch keeps it locked from the first use to its end.
class ContextHold {
public:
    ContextHold(uint64_t ctx_id, bool keep_locked) : ctx_id_(ctx_id), keep_locked_(keep_locked) {}
    // Finds the context; false when the cache is unusable.
    bool find();
    // Locks the found context (once) and returns it.
    FusionContext& lock();
    // Releases the lock unless the whole call keeps it.
    void unlock();

private:
    uint64_t ctx_id_;
    bool keep_locked_;
    std::shared_ptr<FusionContext> ctx_;
    std::unique_lock<std::mutex> lock_;
};

// Appends the answer for one packet to out (a fixed error text, the checksum
// error object or the decoded fact object). False, with out unchanged, when
// the packet has no answer (the context cache is unusable).
bool decompress_packet(std::string_view packet, std::string_view root, ContextHold& hold,
                       const DecompressOptions& options, std::string& out);

}  // namespace qv
