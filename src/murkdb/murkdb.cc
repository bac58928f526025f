/*
 * Keeps records in a singly linked chain owned through unique_ptr, newest at the head, mirrored in
 * one file. The constructor runs load() to rebuild the chain; save() rewrites the whole file
 * through replaceFileAtomically and runs from flush(), the destructor and move assignment. Moves
 * hand path, chain and counters over through takeOver, leaving the source with an empty path so
 * its later save does nothing. nextId and recordCount are kept beside the chain and written into
 * the file header.
 */
#include "murkdb/murkdb.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "core/log.h"
#include "murkdb/atomic_file.h"

namespace murkdb {

using kvon::printLine;

namespace {
// Two fixed 64-bit fields: nextId and the record count.
constexpr size_t kHeaderSize = 16;
}

MurkDB::MurkDB(const std::string& path) : path(path) { load(); }

MurkDB::MurkDB(MurkDB&& other) noexcept { takeOver(other); }

MurkDB& MurkDB::operator=(MurkDB&& other) {
    if (this != &other) {
        // This store's data goes to its old path before being dropped; the result of that save is
        // not passed to the caller.
        save();
        releaseChain();
        takeOver(other);
    }
    return *this;
}

MurkDB::~MurkDB() {
    // A save from a destructor must never end the process: save() reports
    // file-system failures as its error line, and nothing else is let out.
    try {
        save();
    } catch (...) {
    }
    releaseChain();
}

void MurkDB::takeOver(MurkDB& other) {
    // Clearing other's path makes its save() return at once, so the moved-from store never
    // overwrites the file.
    path = std::exchange(other.path, std::string());
    head = std::move(other.head);
    nextId = std::exchange(other.nextId, 1);
    recordCount = std::exchange(other.recordCount, 0);
}

void MurkDB::releaseChain() {
    // Unlink one record at a time so a long chain cannot exhaust the stack.
    while (head) head = std::move(head->next);
    recordCount = 0;
}

uint64_t MurkDB::insert(kvon::Bytes bytes) {
    auto record = std::make_unique<Record>();
    // Ids come from a counter that only grows, so a removed id is not handed out again by this
    // store.
    record->id = nextId++;
    record->data = std::move(bytes);
    record->next = std::move(head);
    head = std::move(record);
    ++recordCount;
    return head->id;
}

bool MurkDB::remove(uint64_t id) {
    // Walks pointers to the links, so the match is spliced out by reassigning the link that owns
    // it, with no special case for the head; only the first match is removed.
    for (std::unique_ptr<Record>* link = &head; *link; link = &(*link)->next) {
        if ((*link)->id == id) {
            *link = std::move((*link)->next);
            --recordCount;
            return true;
        }
    }
    return false;
}

// Linear scan from the newest record; cost grows with the chain.
const Record* MurkDB::find(uint64_t id) const {
    for (const Record* r = head.get(); r; r = r->next.get())
        if (r->id == id) return r;
    return nullptr;
}

void MurkDB::for_each(const std::function<void(const Record&)>& fn) const {
    for (const Record* r = head.get(); r; r = r->next.get()) fn(*r);
}

// Each record takes 16 + L bytes: a record with 3 data bytes writes 19.
void MurkDB::write_record(kvon::Bytes* out, const Record& record) {
    kvon::PutFixed64(out, record.id);
    kvon::PutFixed64(out, record.data.size());
    kvon::PutBytes(out, record.data);
}

bool MurkDB::read_record(kvon::ByteReader& in, uint64_t* id, kvon::Bytes* bytes) {
    uint64_t length = 0;
    // The length is checked against what the file holds before any memory
    // is taken for it.
    return in.ReadFixed64(id) && in.ReadFixed64(&length) && in.ReadBytes(length, bytes);
}

void MurkDB::load() {
    struct stat status {};
    // Only a missing file starts a new store quietly; any other stat failure falls through to the
    // read attempt.
    if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
        printLine(fmt::format("[MurkDB] No existing file '{}', creating new database.", path));
        return;
    }
    kvon::Bytes contents;
    if (!readWholeFile(path, &contents)) {
        printLine(fmt::format("[MurkDB] Warning: could not open '{}', starting empty.", path));
        return;
    }
    kvon::ByteReader in(contents);
    uint64_t announced = 0;
    // A file shorter than the 16-byte header is rejected, which is why the two header reads below
    // go unchecked.
    if (contents.size() < kHeaderSize) {
        printLine(fmt::format("[MurkDB] Warning: corrupt header in '{}', starting empty.", path));
        return;
    }
    // nextId comes straight from the header, so later inserts continue the file's numbering.
    in.ReadFixed64(&nextId);
    in.ReadFixed64(&announced);

    // Records are read in file order and linked at the tail, so the file's
    // first record becomes the head.
    std::unique_ptr<Record>* tail = &head;
    uint64_t loaded = 0;
    for (; loaded < announced; ++loaded) {
        auto record = std::make_unique<Record>();
        // On a short record the partly read record is discarded and the records already linked are
        // kept.
        if (!read_record(in, &record->id, &record->data)) {
            printLine(fmt::format("[MurkDB] Warning: truncated file at record {}, loaded {} records.",
                                  loaded, loaded));
            break;
        }
        *tail = std::move(record);
        tail = &(*tail)->next;
    }
    // The count is the records actually linked, not the announced one, so a save after truncation
    // writes a matching header.
    recordCount = loaded;
    printLine(fmt::format("[MurkDB] Loaded {} records from '{}'.", recordCount, path));
}

bool MurkDB::save() {
    // A moved-from store has an empty path and writes nothing.
    if (path.empty()) return true;
    kvon::Bytes out;
    kvon::PutFixed64(&out, nextId);
    kvon::PutFixed64(&out, recordCount);
    // Records are written head first and load() links them in file order at the tail, so chain
    // order survives a save and reload; an empty store saves a 16-byte file holding nextId and 0.
    for (const Record* r = head.get(); r; r = r->next.get()) write_record(&out, *r);

    if (!replaceFileAtomically(path, out)) {
        printLine(fmt::format("[MurkDB] Error: could not write '{}'.", path));
        return false;
    }
    printLine(fmt::format("[MurkDB] Saved {} records to '{}'.", recordCount, path));
    return true;
}

// Each one constructs with placement new; the caller owns the storage and must run ~MurkDB itself
// to get the final save.
void ledger_init(void* storage, const std::string& path) { new (storage) MurkDB(path); }
void identity_init(void* storage, const std::string& path) { new (storage) MurkDB(path); }
void stateregistry_init(void* storage, const std::string& path) { new (storage) MurkDB(path); }

}  // namespace murkdb
