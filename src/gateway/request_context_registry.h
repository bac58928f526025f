// One PendingRequest per StateID: a place where the outcome of a request can
// be deposited and waited for. The registry's table is guarded by its own
// lock, so several threads may create, look up and remove entries at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kvon {

// The holder of a pointer guards the fields with the object's own mutex and
// waits on its condition until completed is set.
struct PendingRequest {
    std::mutex mutex;
    std::condition_variable condition;
    bool completed = false;
    uint16_t status = 0;
    std::string contentType;
    std::string body;
};

class RequestContextRegistry {
  public:
    // The entry for stateId, made with its initial values when there is none;
    // an existing entry is returned unchanged.
    PendingRequest* create(uint64_t stateId);
    // The entry, or null.
    PendingRequest* get(uint64_t stateId);
    // Destroys the entry, if there is one; pointers to it become invalid.
    void remove(uint64_t stateId);

  private:
    std::unordered_map<uint64_t, std::unique_ptr<PendingRequest>> pending;
    std::mutex registryMutex;
};

}  // namespace kvon
