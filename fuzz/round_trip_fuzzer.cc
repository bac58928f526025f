// Values built from the fuzz input, encoded and decoded again: every byte
// form of the system gives back exactly the value that went in.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <map>

#include "fuzz_support.h"
#include "gateway/http_interpreter.h"
#include "murkdb/murkdb.h"
#include "pairs/message.h"
#include "support_files.h"
#include "sync/delta.h"
#include "sync/incremental_delta.h"
#include "sync/response_delta.h"
#include "sync/response_frame.h"
#include "sync/state_machine.h"
#include "upstream/dns_resolver.h"

using namespace kvon;

namespace {

// Cap on each drawn string, so one field cannot swallow the whole input and later fields still get
// bytes.
constexpr size_t kMaxString = 256;

std::string text(FuzzedDataProvider& in) {
    return in.ConsumeRandomLengthString(kMaxString);
}

Bytes bytes(FuzzedDataProvider& in) {
    const std::string s = text(in);
    return Bytes(s.begin(), s.end());
}

// ConsumeData copies only as many bytes as remain, so the zero-initialised array keeps zeros in
// any tail the input could not fill.
template <size_t N>
std::array<uint8_t, N> array(FuzzedDataProvider& in) {
    std::array<uint8_t, N> out{};
    in.ConsumeData(out.data(), out.size());
    return out;
}

// C++ leaves the order in which these arguments draw from the input unspecified; that is harmless
// because the check compares against whatever value was built.
void delta(FuzzedDataProvider& in) {
    const Delta value(array<16>(in), in.ConsumeIntegral<uint64_t>(), text(in), text(in), text(in),
                      text(in), text(in), in.ConsumeIntegral<uint64_t>());
    FUZZ_CHECK(Delta::deserialize(value.serialize()) == value, "Delta");
}

// Each reply kind is checked twice: its body round trip, and its frame, whose first byte is the
// kind tag 1, 2 or 3 and whose rest must decode as the body.
void responses(FuzzedDataProvider& in) {
    const ResponseDelta full(in.ConsumeIntegral<uint64_t>(), in.ConsumeIntegral<uint16_t>(),
                             text(in), text(in));
    FUZZ_CHECK(ResponseDelta::deserialize(full.serialize()) == full, "ResponseDelta");
    const Bytes fullFrame = makeFullFrame(full);
    FUZZ_CHECK(fullFrame[0] == 1 && ResponseDelta::deserialize(
                                        Bytes(fullFrame.begin() + 1, fullFrame.end())) == full,
               "full frame");

    ItemMap entries;
    // Up to eight entries; a repeated key overwrites the earlier one, so the map may hold fewer
    // than were drawn.
    for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) entries[text(in)] = text(in);
    const IncrementalDelta incremental(
        in.ConsumeIntegral<uint64_t>(), in.ConsumeIntegral<uint64_t>(),
        in.ConsumeIntegral<uint64_t>(), in.ConsumeIntegral<uint16_t>(), text(in), entries);
    FUZZ_CHECK(IncrementalDelta::deserialize(incremental.serialize()) == incremental,
               "IncrementalDelta");
    const Bytes incrementalFrame = makeIncrementalFrame(incremental);
    FUZZ_CHECK(incrementalFrame[0] == 2 &&
                   IncrementalDelta::deserialize(
                       Bytes(incrementalFrame.begin() + 1, incrementalFrame.end())) == incremental,
               "incremental frame");

    const NoChangeNotice notice{in.ConsumeIntegral<uint64_t>(), in.ConsumeIntegral<uint64_t>()};
    const Bytes noChangeFrame = makeNoChangeFrame(notice);
    // A no-change frame has a fixed size: one tag byte plus the notice's two 64-bit fields, 1 + 8
    // + 8 = 17.
    FUZZ_CHECK(noChangeFrame.size() == 17 && noChangeFrame[0] == 3 &&
                   readNoChangeBody(ByteView(noChangeFrame).subspan(1)) == notice,
               "no-change frame");
}

// Templated because each message kind deserializes to its own type; the schema name is the failure
// message, so a mismatch names its kind.
template <typename M>
void sameHeader(const M& decoded, const Message& original) {
    FUZZ_CHECK(decoded.type == original.type && decoded.firstId == original.firstId &&
                   decoded.secondId == original.secondId && decoded.timestamp == original.timestamp,
               original.getSchema().name);
}

void messages(FuzzedDataProvider& in) {
    // The same two ids serve all six kinds; resync requests and heartbeats have no body, so only
    // their header is compared.
    const Uuid first = array<16>(in), second = array<16>(in);
    const MutationMessage mutation(first, second, bytes(in));
    const auto mutationBack = MutationMessage::deserialize(mutation.serialize());
    sameHeader(mutationBack, mutation);
    FUZZ_CHECK(mutationBack.delta == mutation.delta, "mutation body");
    const CollapseMessage collapse(first, second, bytes(in));
    const auto collapseBack = CollapseMessage::deserialize(collapse.serialize());
    sameHeader(collapseBack, collapse);
    FUZZ_CHECK(collapseBack.state == collapse.state, "collapse body");
    const ResyncStateMessage resync(first, second, bytes(in));
    const auto resyncBack = ResyncStateMessage::deserialize(resync.serialize());
    sameHeader(resyncBack, resync);
    FUZZ_CHECK(resyncBack.state == resync.state, "resync state body");
    const ResyncRequestMessage request(first, second);
    sameHeader(ResyncRequestMessage::deserialize(request.serialize()), request);
    const HeartbeatMessage heartbeat(first, second);
    sameHeader(HeartbeatMessage::deserialize(heartbeat.serialize()), heartbeat);
    const SessionHandshakeMessage handshake(first, second, array<16>(in));
    const auto handshakeBack = SessionHandshakeMessage::deserialize(handshake.serialize());
    sameHeader(handshakeBack, handshake);
    FUZZ_CHECK(handshakeBack.handshakeBytes == handshake.handshakeBytes, "handshake body");
}

// The file is removed at the end because opening a store on an existing file loads its records,
// and leftovers would not be in inserted.
void recordStore(FuzzedDataProvider& in) {
    const std::string path = fuzz::scratchDir() + "/round-trip.db";
    std::vector<std::pair<uint64_t, Bytes>> inserted;
    {
        murkdb::MurkDB db(path);
        for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
            Bytes data = bytes(in);
            // Each new record goes to the front, so inserted lists records newest first, and the
            // comparison after reloading requires for_each to yield that order.
            inserted.emplace(inserted.begin(), db.insert(data), data);
        }
        // Removal is drawn only when a record exists; with an empty list, size() - 1 would wrap to
        // the largest size_t.
        if (!inserted.empty() && in.ConsumeBool()) {
            const auto victim =
                inserted.begin() + in.ConsumeIntegralInRange<size_t>(0, inserted.size() - 1);
            FUZZ_CHECK(db.remove(victim->first), "remove");
            inserted.erase(victim);
        }
    }
    // The block above ends db's life before the reopen; no flush is called, so this check relies
    // on the store writing its file when destroyed.
    std::vector<std::pair<uint64_t, Bytes>> back;
    {
        const murkdb::MurkDB loaded(path);
        loaded.for_each([&](const murkdb::Record& r) { back.emplace_back(r.id, r.data); });
    }
    FUZZ_CHECK(back == inserted, "records after a save and a load");
    std::filesystem::remove(path);
}

// A saved record's entries, sorted: the order in the record carries no meaning.
std::map<std::pair<uint32_t, uint32_t>, uint32_t> entriesOf(const Bytes& record) {
    // Keyed by (from, trigger), so two saved entries with the same key fail the emplace check
    // instead of being merged silently.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> entries;
    ByteReader reader(record);
    uint32_t word = 0, count = 0;
    // The two leading words are skipped; the record-store target reads the owning machine's id
    // from the first and the current state from the second.
    reader.ReadFixed32(&word);
    reader.ReadFixed32(&word);
    reader.ReadFixed32(&count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t from = 0, trigger = 0, to = 0;
        FUZZ_CHECK(
            reader.ReadFixed32(&from) && reader.ReadFixed32(&trigger) && reader.ReadFixed32(&to),
            "record shorter than its count");
        FUZZ_CHECK(entries.emplace(std::pair(from, trigger), to).second, "entry saved twice");
    }
    FUZZ_CHECK(reader.empty(), "record longer than its count");
    return entries;
}

void stateMachine(FuzzedDataProvider& in) {
    murkdb::MurkDB store("");
    StateMachine machine(in.ConsumeIntegral<uint32_t>(), 7, store);
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> table;
    // States 0 to 4 and triggers 0 to 2 give only 15 keys for up to 16 additions, so repeats are
    // common: adding 1 to 2 on trigger 0, then 1 to 3 on trigger 0, must leave the single entry
    // (1, 0) to 3.
    for (int n = in.ConsumeIntegralInRange(0, 16); n > 0; --n) {
        const auto from = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        const auto to = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        const auto trigger = in.ConsumeIntegralInRange<uint32_t>(0, 2);
        machine.addTransition(from, to, trigger);
        table[{from, trigger}] = to;
    }
    const Bytes record = machine.serialize();
    FUZZ_CHECK(entriesOf(record) == table, "saved table");
    // A fresh machine built with 0 instead of the fuzzed value must take its current state and
    // whole table from the record alone.
    StateMachine loaded(0, 7, store);
    loaded.deserialize(record);
    FUZZ_CHECK(loaded.currentState == machine.currentState, "loaded state");
    FUZZ_CHECK(entriesOf(loaded.serialize()) == table, "loaded table");
}

// A query is answered by hand with one record of the asked type; the resolver must return the
// address in inet_ntop's text form, such as bytes 10, 0, 0, 1 as 10.0.0.1.
void dnsAnswer(FuzzedDataProvider& in) {
    const bool six = in.ConsumeBool();
    const uint16_t qtype = six ? DnsResolver::kTypeAAAA : DnsResolver::kTypeA;
    const uint16_t id = in.ConsumeIntegral<uint16_t>();
    const std::string name = in.ConsumeRandomLengthString(64);
    const Bytes query = DnsResolver::buildQuery(name, qtype, id);
    const auto address = array<16>(in);
    const size_t width = six ? 16 : 4;

    // The query echoed with QR set and one answer of the asked type.
    Bytes reply = query;
    reply[2] |= 0x80;
    reply[7] = 1;
    const uint8_t answer[] = {0xC0, 0x0C, 0, static_cast<uint8_t>(qtype), 0, 1, 0, 0,
                              0,    60,   0, static_cast<uint8_t>(width)};
    reply.insert(reply.end(), std::begin(answer), std::end(answer));
    reply.insert(reply.end(), address.begin(), address.begin() + width);

    // INET6_ADDRSTRLEN holds either text form; inet_ntop returns null on failure, which fails the
    // check.
    char expected[INET6_ADDRSTRLEN];
    FUZZ_CHECK(::inet_ntop(six ? AF_INET6 : AF_INET, address.data(), expected, sizeof(expected)),
               "inet_ntop");
    FUZZ_CHECK(DnsResolver::answersQuery(reply, query), "reply answers its query");
    FUZZ_CHECK(DnsResolver::parseResponse(reply, id, qtype) == std::string(expected), "DNS answer");
}

void localRequest(FuzzedDataProvider& in) {
    // A URI without delimiters and a host without a port or line break come
    // back from the request text built around them.
    auto clean = [](std::string s, std::string_view banned) {
        std::erase_if(s, [&](char c) { return banned.find(c) != std::string_view::npos; });
        return s;
    };
    const std::string uri = clean(text(in), std::string_view(" \r\n", 3));
    const std::string host = clean(text(in), std::string_view(":\r\n", 3));
    const std::string request = "GET " + uri + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    FUZZ_CHECK(HttpInterpreter::parseUri(request) == uri, "URI");
    // Unless the URI itself ends in "Host:", the header is the first match.
    const size_t header = 4 + uri.size() + std::string_view(" HTTP/1.1\r\n").size();
    if (request.find("Host: ") == header) {
        FUZZ_CHECK(HttpInterpreter::parseHost(request) == host, "host");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

// The first draw picks one of the seven checks and the rest of the input feeds it;
// FuzzedDataProvider takes integers from the end of the data and strings from the front.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0:
            delta(in);
            break;
        case 1:
            responses(in);
            break;
        case 2:
            messages(in);
            break;
        case 3:
            recordStore(in);
            break;
        case 4:
            stateMachine(in);
            break;
        case 5:
            dnsAnswer(in);
            break;
        case 6:
            localRequest(in);
            break;
    }
    return 0;
}
