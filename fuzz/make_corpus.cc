// Writes the seed corpora under fuzz/corpus/<target>/: the byte examples of
// the tests (tests/sync, tests/pairs, tests/upstream, tests/link, tests/
// gateway) in the form each target reads. Run it again after changing an
// input format:  fuzz_make_corpus <repo>/fuzz/corpus
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "core/coding.h"
#include "fuzz_support.h"
#include "link/session_crypto.h"
#include "link_keys.h"
#include "pairs/message.h"
#include "support/byte_text.h"
#include "support_files.h"
#include "sync/delta.h"
#include "sync/incremental_delta.h"
#include "sync/response_delta.h"
#include "sync/response_frame.h"
#include "sync/session_state.h"
#include "upstream/dns_resolver.h"

using namespace kvon;

namespace {

// The corpus directory given on the command line. main assigns it before any seed function runs,
// and every path seed builds lies beneath it.
std::filesystem::path root;

using test::bytesOf;
using test::concat;
using test::fromHex;

// Keeps the first size bytes. Callers pass a size no larger than bytes.size(); for example,
// cut(worked, worked.size() - 8) drops the last eight bytes.
Bytes cut(const Bytes& bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + size);
}

// Writes one seed file as root/target/name. create_directories makes the target directory on the
// first seed and does nothing once it exists, so many seeds can share one target.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path dir = root / target;
    std::filesystem::create_directories(dir);
    fuzz::writeWholeFile((dir / name).string(), bytes);
}

// A fixed 16-byte identifier shared by the delta seeds and the identity record, so their bytes
// stay the same from run to run.
const Uuid kId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

void syncSeeds() {
    const Bytes worked = Delta(kId, 1, "", "/a", "http", "h", "/a", 7).serialize();
    seed("delta", "worked-example-61", worked);
    seed("delta", "empty-strings-52", Delta(kId, 0, "", "", "", "", "", 0).serialize());
    // The worked example with its final eight bytes removed, which the seed name ties to the
    // cached version field.
    seed("delta", "without-cached-version-53", cut(worked, worked.size() - 8));
    seed("delta", "binary-strings",
         Delta(kId, 3, std::string("a\0b", 3), std::string("\0", 1), "http", "h\xff", "/\r\n", 2)
             .serialize());
    // A 16-byte identifier, an eight-byte field, a four-byte little-endian length of 100 and then
    // only 32 bytes, so the old value's length runs past the end of the input.
    seed("delta", "old-value-overflow",
         concat({Bytes(16, 0xAB), fromHex("01 00 00 00 00 00 00 00"), fromHex("64 00 00 00"),
                 Bytes(32, 'x')}));
    seed("delta", "short-43", Bytes(43, 0xFF));

    const Bytes hi = ResponseDelta(202, 200, "text/plain", "hi").serialize();
    seed("response_delta", "worked-example-30", hi);
    seed("response_delta", "trailing-bytes", concat({hi, fromHex("01 02 03")}));
    seed("response_delta", "upstream-failure-49",
         ResponseDelta(7, 502, "text/plain", "Upstream fetch failed").serialize());
    seed("response_delta", "empty-18", Bytes(18, 0));
    // The fixed fields of a ResponseDelta with status 200 and an empty content type, then a body
    // length of 3 followed by only the two bytes "hi".
    seed("response_delta", "body-one-too-long",
         concat(
             {fromHex("CA 00 00 00 00 00 00 00  C8 00  00 00 00 00  03 00 00 00"), bytesOf("hi")}));

    const IncrementalDelta line3(202, 4, 5, 200, "text/plain", {{"line:3", "x"}});
    const Bytes line3Form = line3.serialize();
    seed("incremental_delta", "worked-example-59", line3Form);
    seed("incremental_delta", "byte-wise-key-order",
         IncrementalDelta(1, 1, 2, 200, "", {{"line:2", "b"}, {"line:10", "a"}}).serialize());
    seed("incremental_delta", "empty-34", IncrementalDelta(0, 0, 0, 0, "", {}).serialize());
    // The first 26 bytes are the state identifier, the two versions and the status (3 * 8 + 2).
    // They stop before the four-byte content type length, which the seeds below write themselves.
    const Bytes head = cut(line3Form, 26);
    // One entry: a key length of 1, the key "k", and a value length of 1. Each use appends its own
    // one-byte value after it.
    const Bytes entry = concat({fromHex("01 00 00 00"), bytesOf("k"), fromHex("01 00 00 00")});
    // A content type length of 0 and an entry count of 2, then two entries with the same key "k"
    // and values "1" and "2". The decoder must collapse the repeated key.
    seed("incremental_delta", "repeated-key",
         concat({head, fromHex("00 00 00 00  02 00 00 00"), entry, bytesOf("1"), entry,
                 bytesOf("2")}));
    // The count announces two entries but only one, "line:3" = "x", follows.
    seed("incremental_delta", "count-2-one-entry",
         concat({head, fromHex("00 00 00 00  02 00 00 00  06 00 00 00"), bytesOf("line:3"),
                 fromHex("01 00 00 00"), bytesOf("x")}));

    // Response frames are a type byte followed by the encoded delta: 01 for full, 02 for
    // incremental; 03 alone and the unknown type 07 test the edges.
    seed("response_frame", "full-hi", concat({fromHex("01"), hi}));
    seed("response_frame", "incremental-line3", concat({fromHex("02"), line3Form}));
    seed("response_frame", "no-change-17", makeNoChangeFrame({202, 5}));
    seed("response_frame", "no-change-bare", fromHex("03"));
    seed("response_frame", "unknown-type", fromHex("07 00"));

    // A 36-byte record of the daemon's machine, a 4-byte one, one that
    // announces 5 entries and holds 2, and a session state record.
    const Bytes machine = fromHex(
        "01 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"
        "01 00 00 00 01 00 00 00 00 00 00 00");
    seed("state_machine_record", "daemon-machine-36", machine);
    seed("state_machine_record", "machine-id-only-4", fromHex("01 00 00 00"));
    Bytes announcesFive = machine;
    // Raises byte 8 of the 36-byte machine record to 5, the count the comment above calls
    // announced, while the bytes after it still hold two entries.
    announcesFive[8] = 5;
    seed("state_machine_record", "announces-5-holds-2", announcesFive);
    seed("state_machine_record", "session-state-26", encodeSessionState(100, "http", "alpha", "/"));
}

// The record store file format: next identifier and announced record count, eight bytes each, then
// for each record its identifier, its size in eight bytes, and its data. For example, storeFile(1,
// 0, {}) is 16 bytes, and one 16-byte record makes 16 + 8 + 8 + 16 = 48.
Bytes storeFile(uint64_t nextId, uint64_t announced,
                std::initializer_list<std::pair<uint64_t, Bytes>> records) {
    Bytes file;
    PutFixed64(&file, nextId);
    PutFixed64(&file, announced);
    for (const auto& [id, data] : records) {
        PutFixed64(&file, id);
        PutFixed64(&file, data.size());
        PutBytes(&file, data);
    }
    return file;
}

void recordStoreSeeds() {
    seed("record_store", "empty-16", storeFile(1, 0, {}));
    seed("record_store", "identity-48", storeFile(2, 1, {{1, Bytes(kId.begin(), kId.end())}}));
    seed("record_store", "identity-15-bytes", storeFile(2, 1, {{1, Bytes(15, 0x42)}}));
    // Ten bytes, shorter than the 16-byte header storeFile writes.
    seed("record_store", "corrupt-header-10", Bytes(10, 0));
    const Bytes three =
        storeFile(4, 3, {{3, bytesOf("c")}, {2, bytesOf("bb")}, {1, bytesOf("aaa")}});
    // The records are written with identifiers 3, 2 and 1, so the last one holds "aaa". Cutting
    // two bytes leaves only its first byte.
    seed("record_store", "ends-inside-third", cut(three, three.size() - 2));
    // The next identifier 10 lies above the highest stored identifier 3, and all three records are
    // empty.
    seed("record_store", "next-id-10", storeFile(10, 3, {{1, {}}, {2, {}}, {3, {}}}));
    seed("record_store", "stateregistry",
         storeFile(5, 2,
                   {{4, fromHex("01 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 "
                                "00 00")},
                    {3, encodeSessionState(100, "http", "alpha", "/")}}));
    // Announces ~0ull records while holding one.
    seed("record_store", "huge-count", storeFile(1, ~0ull, {{1, bytesOf("x")}}));
}

// A 44-byte pair message header: a four-byte type, two 16-byte fields and an eight-byte field set
// to 1.
Bytes header44(uint32_t type) {
    Bytes out;
    PutFixed32(&out, type);
    PutBytes(&out, Bytes(16, 0x11));
    PutBytes(&out, Bytes(16, 0x22));
    PutFixed64(&out, 1);
    return out;
}

void pairSeeds() {
    seed("pair_messages", "heartbeat-44", header44(5));
    // The header plus a four-byte zero length makes 48 bytes.
    seed("pair_messages", "empty-mutation-48", concat({header44(1), Bytes(4, 0)}));
    seed("pair_messages", "collapse-body-3",
         concat({header44(2), fromHex("03 00 00 00 01 02 03")}));
    seed("pair_messages", "resync-state-body-3",
         concat({header44(4), fromHex("03 00 00 00 01 02 03")}));
    // Announces a body length of 0x0A (10) but supplies 9 bytes.
    seed("pair_messages", "collapse-state-truncated",
         concat({header44(2), fromHex("0A 00 00 00"), Bytes(9, 0)}));
    // Type 6 followed by 16 more bytes makes 60. The cut below to 59 leaves the message one byte
    // short.
    Bytes handshake = header44(6);
    for (uint8_t i = 0; i < 16; ++i) handshake.push_back(static_cast<uint8_t>(0xA0 + i));
    seed("pair_messages", "handshake-60", handshake);
    seed("pair_messages", "handshake-59", cut(handshake, 59));
}

void linkSeeds() {
    const Bytes bob = SessionCrypto(fuzz::kBobPrivate).buildHandshakeMessage();
    const Bytes alice = SessionCrypto(fuzz::kAlicePrivate).buildHandshakeMessage();
    seed("handshake", "alice-38", alice);
    // The handshake fuzzer expects 38 bytes, the six header bytes and a 32-byte key. Two extra
    // bytes make 40, and the cut below to 37 is one short.
    seed("handshake", "bob-40", concat({bob, fromHex("EE FF")}));
    seed("handshake", "short-37", cut(alice, 37));
    Bytes wrongMagic = alice;
    std::fill_n(wrongMagic.begin(), 4, 0);
    seed("handshake", "wrong-magic", wrongMagic);
    Bytes swappedVersion = alice;
    // The fuzzer's header ends with version bytes 00 01; this seed swaps them to 01 00.
    swappedVersion[4] = 0x01;
    swappedVersion[5] = 0x00;
    seed("handshake", "swapped-version", swappedVersion);
    // Keeps the magic and version (first six bytes) and replaces the key with 32 zero bytes.
    seed("handshake", "zero-key", concat({cut(alice, 6), Bytes(32, 0)}));
    // A point of order 1 in little-endian form: agreement gives an all-zero secret.
    seed("handshake", "low-order-point", concat({cut(alice, 6), fromHex("01"), Bytes(31, 0)}));

    // Raw streams: the link tests' first initiator payload (it opens), a
    // zero length, one past the bound, the bound with nothing after it.
    const Bytes sealedByAlice =
        fromHex("000000000000000000000001 6b51ef032d2d57a69a44 b014ae8f232b0d3ff4a8e2af67faad7f");
    Bytes frame;
    PutFixed32(&frame, static_cast<uint32_t>(sealedByAlice.size()));
    PutBytes(&frame, sealedByAlice);
    // Mode byte 00 is even, so the fuzzer reads the rest as a raw stream: a four-byte length and
    // then the sealed payload.
    seed("frame_reader", "raw-vesk-frame", concat({fromHex("00"), frame}));
    seed("frame_reader", "raw-length-0", fromHex("00 00 00 00 00"));
    seed("frame_reader", "raw-length-over-bound", fromHex("00 01 00 A0 00"));
    seed("frame_reader", "raw-length-at-bound", fromHex("00 00 00 A0 00 AB CD"));
    // Sealed mode: mode, damage position and mask, bytes cut, plaintext.
    seed("frame_reader", "sealed-intact",
         concat({fromHex("01 00 00 00 00"), bytesOf("VESK frame")}));
    seed("frame_reader", "sealed-empty", fromHex("01 00 00 00 00"));
    // The mask 01 flips a single bit at the position given by the two bytes before it.
    seed("frame_reader", "sealed-flip-tag",
         concat({fromHex("01 25 00 01 00"), bytesOf("VESK frame")}));
    // Position 0 with mask 0x80 flips the top bit of the first byte of the four-byte length
    // prefix.
    seed("frame_reader", "sealed-flip-length",
         concat({fromHex("01 00 00 80 00"), bytesOf("VESK frame")}));
    // Cuts 0x13 (19) bytes from the end of the sealed frame, so the reader must refuse it.
    seed("frame_reader", "sealed-half", concat({fromHex("01 00 00 00 13"), bytesOf("VESK frame")}));
    seed("frame_reader", "sealed-delta",
         concat({fromHex("01 00 00 00 00"),
                 Delta(kId, 1, "", "/a", "http", "h", "/a", 7).serialize()}));
}

// Reply pieces as tests/upstream builds them: identifier 0x1234, QR RD RA.
Bytes dnsHeader(uint8_t rcode, uint8_t answers, uint8_t questions = 1) {
    // Byte 3 carries the response code in its low four bits, which checkReply requires to be zero
    // before an address counts. Bytes 4 and 5 hold the question count that answersByHand compares
    // with 1.
    return {0x12, 0x34,      0x81, static_cast<uint8_t>(0x80 | rcode),
            0x00, questions, 0x00, answers,
            0x00, 0x00,      0x00, 0x00};
}

Bytes dnsQuestion(const std::string& name, uint16_t qtype) {
    // Drops the 12-byte header of a built query, leaving the encoded name, type and class.
    const Bytes query = DnsResolver::buildQuery(name, qtype, 0x1234);
    return Bytes(query.begin() + 12, query.end());
}

// An answer record: owner name, a two-byte type, class 1, a fixed four-byte TTL and a one-byte
// data length. The data must therefore stay under 256 bytes.
Bytes dnsRecord(const Bytes& owner, uint8_t type, const Bytes& data) {
    return concat(
        {owner,
         {0x00, type, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, static_cast<uint8_t>(data.size())},
         data});
}

void dnsSeeds() {
    // A DNS compression pointer to offset 12, where the question name begins right after the
    // header.
    const Bytes pointer = {0xC0, 0x0C};
    const Bytes cname = {3, 'w', 'w', 'w', 0xC0, 0x0C};
    const Bytes v6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes q = dnsQuestion("test.example", 1);
    // Prefixes the control byte. 0 means an A reply checked as a reply, 1 means AAAA, and bit 2
    // (used by the name seeds) switches to name mode.
    auto reply = [](uint8_t control, const Bytes& bytes) { return concat({{control}, bytes}); };
    seed("dns_reply", "cname-then-a",
         reply(0, concat({dnsHeader(0, 2), q, dnsRecord(pointer, 5, cname),
                          dnsRecord({0xC0, 0x1E}, 1, {10, 1, 2, 3})})));
    seed("dns_reply", "aaaa",
         reply(1, concat({dnsHeader(0, 1), dnsQuestion("test.example", 28),
                          dnsRecord(pointer, 28, v6)})));
    // Response code 3 with an A record. parseResponse must yield no address, because checkReply
    // refuses any address when the code bits are nonzero.
    seed("dns_reply", "name-error",
         reply(0, concat({dnsHeader(3, 1), q, dnsRecord(pointer, 1, {10, 1, 2, 3})})));
    seed("dns_reply", "no-answers", reply(0, concat({dnsHeader(0, 0), q})));
    seed("dns_reply", "five-byte-a-passed-over",
         reply(0, concat({dnsHeader(0, 2), q, dnsRecord(pointer, 1, {9, 9, 9, 9, 9}),
                          dnsRecord(pointer, 1, {10, 1, 2, 3})})));
    seed(
        "dns_reply", "owner-in-labels",
        reply(0, concat({dnsHeader(0, 1), q,
                         dnsRecord({4, 't', 'e', 's', 't', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0},
                                   1, {192, 0, 2, 1})})));
    // A question count of 0xFFFF against one question actually present.
    seed("dns_reply", "huge-question-count",
         reply(0, concat({{0x12, 0x34, 0x81, 0x80, 0xFF, 0xFF, 0, 1, 0, 0, 0, 0}, q})));
    // A label that announces 63 bytes, followed by only two.
    seed("dns_reply", "label-past-the-end",
         reply(0, concat({dnsHeader(0, 1), q, Bytes{63, 'a', 'b'}})));
    // The question name is a pointer to offset 12, its own position. The record's owner points to
    // offset 18, where that record itself begins (12 + 2 + 4).
    seed("dns_reply", "pointer-to-itself",
         reply(0, concat({dnsHeader(0, 1), Bytes{0xC0, 0x0C, 0, 1, 0, 1},
                          dnsRecord({0xC0, 0x12}, 1, {5, 6, 7, 8})})));
    // The header's identifier 0x1234 is left unchanged under control 0. The question differs from
    // kAskedName only in ASCII case, so answersQuery must accept it as answersByHand does.
    seed("dns_reply", "answers-our-query",
         reply(0, concat({dnsHeader(0, 1), dnsQuestion("FUZZ.example", 1),
                          dnsRecord(pointer, 1, {1, 2, 3, 4})})));
    seed("dns_reply", "name-a-bc", concat({fromHex("04"), bytesOf("a.bc")}));
    seed("dns_reply", "name-trailing-dot", concat({fromHex("04"), bytesOf("test.example.")}));
    // Control 05 selects a host name with AAAA. A 64-byte label is one over the 63 that checkName
    // allows.
    seed("dns_reply", "name-64-byte-label", concat({fromHex("05"), Bytes(64, 'a'), bytesOf(".b")}));
}

void httpSeeds() {
    const char* requests[] = {
        "GET /a/b?x=1 HTTP/1.1\r\n",
        "GET /x",
        "GET  / HTTP/1.1\r\n",
        "GET /x HTTP/1.1\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: localhost:8080\r\n\r\n",
        "GET / HTTP/1.1\r\nhost: a\r\nHost: b\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Forwarded-Host: a\r\nHost: b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
        "GET / HTTP/1.1\nHost: alpha\nX: b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: ",
        "POST /x HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET",
    };
    int n = 0;
    for (const char* request : requests)
        seed("http_request", "request-" + std::to_string(n++), bytesOf(request));
    // The explicit length of 21 keeps the embedded NUL and everything after it. A plain C string
    // would end at the NUL.
    seed("http_request", "request-nul",
         bytesOf(std::string_view("GET /a\0b HTTP/1.1\r\n\r\n", 21)));

    // Read size, body limit, header limit, response.
    const struct {
        const char* name;
        std::string_view response;
    } responses[] = {
        {"hello", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"no-content", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"no-blank-line", "HTTP/1.1 200 OK\r\nX-A: b\r\n"},
        {"three-bytes", "abc"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"not-found", "HTTP/1.1 404 Not Found\r\n\r\n<h1>404 Not Found</h1>"},
    };
    for (const auto& r : responses) {
        // 0x11 gives a read size of 1 + 17 % 64 = 18, and FF FF set both limits to 255, so every
        // response here fits.
        seed("http_response", r.name, concat({fromHex("11 FF FF"), bytesOf(r.response)}));
    }
    // Read size 4, body limit 4 and header limit 32. The five-byte body "hello" exceeds the body
    // limit, so the expected outcome is nothing.
    seed("http_response", "body-over-cap",
         concat({fromHex("03 04 20"), bytesOf("HTTP/1.1 200 OK\r\n\r\nhello")}));
    // A read size of 1 + 16 = 17 ends the first read right after "HTTP/1.1 200 OK\r\n", between
    // the two CRLFs of the blank line.
    seed("http_response", "separator-split",
         concat({fromHex("10 FF FF"), bytesOf("HTTP/1.1 200 OK\r\n\r\nbody")}));
}

// FuzzedDataProvider strings: bytes up to a lone backslash, which ends one.
Bytes providerStrings(std::initializer_list<std::string_view> strings) {
    // A doubled backslash stands for one, and a backslash followed by 'x' ends the string,
    // consuming the 'x'. Each string therefore comes back whole, backslashes included.
    Bytes out;
    for (std::string_view s : strings) {
        for (char c : s) {
            out.push_back(static_cast<uint8_t>(c));
            if (c == '\\') out.push_back('\\');
        }
        out.push_back('\\');
        out.push_back('x');
    }
    return out;
}

void payloadSeeds() {
    // Cached body, new body, the peer's change entries (key, value, ...).
    seed("payload_items", "one-line-changed",
         providerStrings({"a\nb\nc\n", "a\nB\nc\n", "line:1", "B"}));
    seed("payload_items", "line-removed", providerStrings({"a\nb\nc", "a\nc", "line:2", ""}));
    seed("payload_items", "blank-lines", providerStrings({"\n\nx\n\n", "\n", "line:0", "y"}));
    // Keys with a leading zero, the largest uint64_t, one above it, and an empty key.
    seed("payload_items", "odd-keys",
         providerStrings({"x\n", "", "line:01", "a", "line:18446744073709551615", "b",
                          "line:18446744073709551616", "c", "", "d"}));
    std::string many;
    for (int i = 0; i < 25; ++i) many += std::to_string(i) + "\n";
    seed("payload_items", "twenty-five-lines",
         providerStrings({many, many + "x", "line:10", "ten"}));
}

void relaySeeds() {
    // The request, the first reply, then the second reply as the rest.
    const std::string request = "GET /p HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    auto asText = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    const std::string full =
        asText(makeFullFrame(ResponseDelta(202, 200, "text/html; charset=utf-8", "a\nb\nc\n")));
    const std::string incremental = asText(makeIncrementalFrame(IncrementalDelta(
        203, 1, 2, 200, "text/html; charset=utf-8", {{"line:1", "B"}, {"line:2", ""}})));
    const std::string noChange = asText(makeNoChangeFrame({203, 1}));
    auto relay = [&](const std::string& first, const std::string& second) {
        // The request and the first reply are terminated provider strings. The second reply is
        // appended raw and becomes the rest of the input.
        Bytes input = providerStrings({request, first});
        PutBytes(&input, std::string_view(second));
        return input;
    };
    seed("relay_reply", "full-then-no-change", relay(full, noChange));
    seed("relay_reply", "full-then-incremental", relay(full, incremental));
    seed("relay_reply", "incremental-without-cache", relay(incremental, noChange));
    // The second reply is the single byte 0x07.
    seed("relay_reply", "upstream-failure",
         relay(asText(makeFullFrame(ResponseDelta(7, 502, "text/plain", "Upstream fetch failed"))),
               "\x07"));
    seed("relay_reply", "empty-reply", relay("", full));
}

void peerRequestSeeds() {
    // FuzzedDataProvider takes the mode and the honesty flag from the end.
    auto delta = [](std::initializer_list<std::string_view> parts, uint8_t honest) {
        Bytes input = providerStrings(parts);
        // FuzzedDataProvider consumes integers and booleans from the end, so the last byte (mode
        // 0) is read first and the honesty flag second.
        input.push_back(honest);
        input.push_back(0);  // delta mode
        return input;
    };
    seed("peer_request", "line-changed", delta({"/page", "a\nb\nc\n", "a\nB\nc\n"}, 1));
    // Long enough for the changed lines to cost less than the whole page.
    std::string page;
    for (int i = 0; i < 40; ++i) page += fmt::format("<p>line {} of the page</p>\n", i);
    std::string changed = page;
    changed.replace(changed.find("line 7"), 6, "LINE 7");
    seed("peer_request", "incremental", delta({"/page", page, changed}, 1));
    seed("peer_request", "incremental-then-no-change", delta({"/page", changed, changed}, 1));
    seed("peer_request", "unchanged", delta({"/page", "same\n", "same\n"}, 1));
    seed("peer_request", "final-lf-dropped", delta({"/p", "x\ny\n", "x\ny"}, 1));
    seed("peer_request", "blank-line-added", delta({"/p", "x\ny\n", "x\n\ny\n"}, 1));
    seed("peer_request", "unsafe-path", delta({"/a b", "x", "y"}, 1));
    seed("peer_request", "claims-a-version", delta({"/p", "a\n", "b\n"}, 0));
    Bytes handshake = SessionCrypto(fuzz::kAlicePrivate).buildHandshakeMessage();
    // After a whole handshake message comes a four-byte value and three stray bytes, then raw mode
    // 1 as the last byte.
    handshake.insert(handshake.end(), {40, 0, 0, 0, 1, 2, 3});
    handshake.push_back(1);  // raw mode
    seed("peer_request", "raw-handshake-then-garbage", handshake);
    seed("peer_request", "raw-short", fromHex("56 45 53 01"));
}

void roundTripSeeds() {
    // The last byte picks the value kind; the rest feeds its fields.
    for (uint8_t kind = 0; kind < 7; ++kind) {
        Bytes input = bytesOf(
            "\x10/a\x04http\x01h\x02/a"
            "0123456789abcdef0123456789abcdef");
        // The seven kinds 0 to 6 each get a seed with the same field bytes.
        input.push_back(kind);
        seed("round_trip", "kind-" + std::to_string(kind), input);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    // Silencing first sets up the scratch directory and its removal at exit, and routes the log to
    // /dev/null before any seed-building code can write to it.
    fuzz::silenceLogs();
    root = argv[1];
    syncSeeds();
    recordStoreSeeds();
    pairSeeds();
    linkSeeds();
    dnsSeeds();
    httpSeeds();
    payloadSeeds();
    relaySeeds();
    peerRequestSeeds();
    roundTripSeeds();
    return 0;
}
