// MurkDB: a small store of numbered byte records, held in memory and
// mirrored in one file that is rewritten whole on every save.
//
// File format (all integers unsigned 64-bit little-endian):
//   nextId, record count N, then N records of { id, length L, L bytes }
// in chain order, newest first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/coding.h"

namespace murkdb {

struct Record {
    uint64_t id = 0;
    kvon::Bytes data;
    std::unique_ptr<Record> next;
};

class MurkDB {
public:
    // Loads the file at path, if there is one.
    explicit MurkDB(const std::string& path);
    MurkDB(MurkDB&& other) noexcept;
    // Saves this store's contents to its own path before taking over other's.
    MurkDB& operator=(MurkDB&& other);
    MurkDB(const MurkDB&) = delete;
    MurkDB& operator=(const MurkDB&) = delete;
    // Saves, then releases the chain without recursion.
    ~MurkDB();

    // Puts a new record in front of the chain and returns its id.
    uint64_t insert(kvon::Bytes bytes);
    bool remove(uint64_t id);
    const Record* find(uint64_t id) const;
    // Visits every record from the newest to the oldest.
    void for_each(const std::function<void(const Record&)>& fn) const;
    uint64_t count() const { return recordCount; }
    const std::string& getPath() const { return path; }
    // Writes the whole store to its file. Returns false, after printing the
    // store's error line, when the file could not be written.
    bool flush() { return save(); }

private:
    void load();
    bool save();
    void releaseChain();
    void takeOver(MurkDB& other);
    static void write_record(kvon::Bytes* out, const Record& record);
    static bool read_record(kvon::ByteReader& in, uint64_t* id, kvon::Bytes* bytes);

    std::string path;
    std::unique_ptr<Record> head;
    uint64_t nextId = 1;
    uint64_t recordCount = 0;
};

// Construct a store in uninitialised storage, exactly as the constructor does.
void ledger_init(void* storage, const std::string& path);
void identity_init(void* storage, const std::string& path);
void stateregistry_init(void* storage, const std::string& path);

}  // namespace murkdb
