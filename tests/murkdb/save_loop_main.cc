// Saves one store again and again, alternating between two known contents:
// generation g holds `records` records whose bytes all equal g % 2 + 1.
#include <cstdlib>
#include <string>

#include "murkdb/murkdb.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string path = argv[1];
    const int records = std::atoi(argv[2]);
    murkdb::MurkDB store(path);
    for (unsigned generation = 0;; ++generation) {
        while (store.count() > 0) {
            uint64_t newest = 0;
            store.for_each([&](const murkdb::Record& r) { newest = newest ? newest : r.id; });
            store.remove(newest);
        }
        const uint8_t fill = static_cast<uint8_t>(generation % 2 + 1);
        for (int i = 0; i < records; ++i) store.insert(kvon::Bytes(64, fill));
        store.flush();
    }
}
