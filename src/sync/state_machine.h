// A small finite-state machine whose state and transition table persist as
// one record in a record store, so that it resumes where it stopped.
//
// Record: little-endian 32-bit words machineId, currentState, entry count E,
// then E entries of (source, trigger, target).
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "core/coding.h"
#include "murkdb/murkdb.h"

namespace kvon {

class StateMachine {
public:
    using Callback = std::function<void()>;

    StateMachine(uint32_t initialState, uint32_t machineId, murkdb::MurkDB& store);

    void addTransition(uint32_t from, uint32_t to, uint32_t trigger);
    // Carries out the current state's transition for trigger, runs the exit
    // and enter callbacks, persists the new state; false when there is none.
    bool transition(uint32_t trigger);
    bool canTransition(uint32_t trigger) const;
    bool isTerminal() const;
    void onEnter(uint32_t state, Callback callback);
    void onExit(uint32_t state, Callback callback);

    Bytes serialize() const;
    // Loads a record of this machine; data that is short or belongs to
    // another machine changes nothing.
    void deserialize(const Bytes& bytes);
    void saveToRegistry();
    bool loadFromRegistry();

    uint32_t machineId;
    uint32_t currentState;
    bool resumed = false;

private:
    murkdb::MurkDB& db;
    uint64_t recordId = 0;
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, uint32_t>> transitions;
    std::unordered_map<uint32_t, Callback> enterCallbacks;
    std::unordered_map<uint32_t, Callback> exitCallbacks;
};

}  // namespace kvon
