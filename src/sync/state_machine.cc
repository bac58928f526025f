/*
 * Runs a table-driven state machine whose state and table persist as one record in a store. A
 * state and a trigger map to a target state. transition runs the old state's exit callback, moves,
 * runs the new state's enter callback, then replaces the stored record. The constructor resumes
 * from the first record the store yields whose first four bytes are this machine's id. A record
 * holds the machine id, current state and entry count, then one (from, trigger, to) triple per
 * transition, all u32.
 */
#include "sync/state_machine.h"

#include <fmt/format.h>

#include "core/log.h"

namespace kvon {

namespace {
constexpr uint64_t kRecordHeaderSize = 12;
constexpr uint64_t kEntrySize = 12;
}  // namespace

StateMachine::StateMachine(uint32_t initialState, uint32_t machineId, murkdb::MurkDB& store)
    : machineId(machineId), currentState(initialState), db(store) {
    if (loadFromRegistry()) {
        resumed = true;
        printLine(fmt::format("[StateMachine:{}] Resumed from registry, state={}", machineId,
                              currentState));
    } else {
        printLine(fmt::format(
            "[StateMachine:{}] No existing state in registry, waiting for first transition",
            machineId));
    }
}

void StateMachine::addTransition(uint32_t from, uint32_t to, uint32_t trigger) {
    // A second transition for the same state and trigger overwrites the earlier target.
    transitions[from][trigger] = to;
}

bool StateMachine::canTransition(uint32_t trigger) const {
    auto state = transitions.find(currentState);
    return state != transitions.end() && state->second.contains(trigger);
}

bool StateMachine::isTerminal() const {
    auto state = transitions.find(currentState);
    // A state with no outgoing transitions, including one absent from the table, counts as
    // terminal.
    return state == transitions.end() || state->second.empty();
}

void StateMachine::onEnter(uint32_t state, Callback callback) {
    // Each state has one callback, and registering again replaces it.
    enterCallbacks[state] = std::move(callback);
}

void StateMachine::onExit(uint32_t state, Callback callback) {
    exitCallbacks[state] = std::move(callback);
}

bool StateMachine::transition(uint32_t trigger) {
    if (!canTransition(trigger)) return false;
    const uint32_t from = currentState;
    const uint32_t to = transitions.at(from).at(trigger);

    // Both callbacks run before saveToRegistry, so the record is rewritten only after they return.
    if (auto exit = exitCallbacks.find(from); exit != exitCallbacks.end()) exit->second();
    currentState = to;
    if (auto enter = enterCallbacks.find(to); enter != enterCallbacks.end()) enter->second();
    saveToRegistry();
    printLine(fmt::format("[StateMachine:{}] {} -> {} (trigger {})", machineId, from, to, trigger));
    return true;
}

Bytes StateMachine::serialize() const {
    uint32_t entries = 0;
    for (const auto& [state, table] : transitions) entries += static_cast<uint32_t>(table.size());

    Bytes out;
    out.reserve(kRecordHeaderSize + kEntrySize * entries);
    PutFixed32(&out, machineId);
    PutFixed32(&out, currentState);
    PutFixed32(&out, entries);
    for (const auto& [state, table] : transitions) {
        for (const auto& [trigger, target] : table) {
            PutFixed32(&out, state);
            PutFixed32(&out, trigger);
            PutFixed32(&out, target);
        }
    }
    return out;
}

void StateMachine::deserialize(const Bytes& bytes) {
    ByteReader in(bytes);
    uint32_t owner = 0, state = 0, entries = 0;
    if (bytes.size() < kRecordHeaderSize) return;
    in.ReadFixed32(&owner);
    if (owner != machineId) return;
    in.ReadFixed32(&state);
    in.ReadFixed32(&entries);
    // The state is taken even when the entry list is short, and the check below then keeps the
    // existing table. For example, a count of 2 needs 24 more bytes, so with 18 left only
    // currentState changes.
    currentState = state;
    // 64-bit arithmetic: E up to 2^32-1 times 12 cannot wrap.
    if (in.remaining() < kEntrySize * entries) return;

    transitions.clear();
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t from = 0, trigger = 0, to = 0;
        in.ReadFixed32(&from);
        in.ReadFixed32(&trigger);
        in.ReadFixed32(&to);
        transitions[from][trigger] = to;
    }
}

void StateMachine::saveToRegistry() {
    Bytes record = serialize();
    // A recordId of 0 means no record has been stored or loaded yet. Otherwise the earlier record
    // is removed, so it is replaced rather than left beside the new one.
    if (recordId != 0) db.remove(recordId);
    recordId = db.insert(std::move(record));
    db.flush();
}

bool StateMachine::loadFromRegistry() {
    // Only the first (newest) record whose first word is this machine's id.
    const murkdb::Record* match = nullptr;
    db.for_each([&](const murkdb::Record& record) {
        if (match || record.data.size() < 4) return;
        if (DecodeFixed32(record.data.data()) == machineId) match = &record;
    });
    if (!match) return false;
    deserialize(match->data);
    // Remembering the id makes the next save replace this record.
    recordId = match->id;
    return true;
}

}  // namespace kvon
