// Cost of the peer link's cryptography next to bare OpenSSL doing the same
// work, measured in the same run:
//   Seal / Open           SessionCrypto::encrypt / decrypt (one debug line each)
//   BareGcmSeal / Open    one EVP AES-256-GCM context per payload, same sizes
//   Handshake             two fresh objects, message exchange and both derivations
//   BareX25519Pair        two raw X25519 derivations from prepared keys
//   HandshakeOverSockets  the handshake functions over a socket pair, two threads
//   DebugLine             one debug line alone, the fixed cost each seal and open carries
// The debug lines go to standard output and VESKCore.log; run this with
// standard output redirected and --benchmark_out for the figures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/log.h"
#include "core/unique_fd.h"
#include "link/handshake.h"
#include "link/openssl_holders.h"
#include "link/session_crypto.h"

namespace kvon {
namespace {

using Key = SessionCrypto::Key;

// Takes every byte of the object's handshake message after the first six as its public key. The
// copy writes message.size() - 6 bytes into the key, so the message must be exactly six bytes
// longer than a Key.
Key publicKeyOf(const SessionCrypto& crypto) {
    const Bytes message = crypto.buildHandshakeMessage();
    Key key{};
    std::copy(message.begin() + 6, message.end(), key.begin());
    return key;
}

// Two SessionCrypto objects keyed against each other: each one derives from the other's public
// key, with true marking the initiator and false the responder. What the initiator seals, the
// responder can open.
struct Session {
    Session() {
        initiator.deriveSessionKey(publicKeyOf(responder), true);
        responder.deriveSessionKey(publicKeyOf(initiator), false);
    }
    SessionCrypto initiator;
    SessionCrypto responder;
};

// Registers each size benchmark at 64 B, 1 KiB, 64 KiB and 1 MiB.
void applySizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {64, 1024, 64 * 1024, 1024 * 1024}) b->Arg(size);
}

// Seals the same 0xA5-filled plaintext on every round into one reused output vector. Bytes
// processed counts plaintext bytes, not sealed bytes, so the figure lines up with BM_BareGcmSeal
// at the same size.
void BM_Seal(benchmark::State& state) {
    Session s;
    const Bytes plaintext(static_cast<size_t>(state.range(0)), 0xA5);
    Bytes sealed;
    for (auto _ : state) {
        if (!s.initiator.encrypt(plaintext, &sealed)) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Apply(applySizes);

// The frame is sealed once before the loop and the responder opens that same frame on every round.
// Whether the responder takes a repeated frame is up to SessionCrypto::decrypt; if it refuses, the
// run ends with "open failed".
void BM_Open(benchmark::State& state) {
    Session s;
    const Bytes plaintext(static_cast<size_t>(state.range(0)), 0xA5);
    Bytes sealed, opened;
    s.initiator.encrypt(plaintext, &sealed);
    for (auto _ : state) {
        if (!s.responder.decrypt(sealed, &opened)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Apply(applySizes);

// The same AES-256-GCM work written straight against EVP: fixed key and
// nonce, a fresh context per payload, output buffers reused.
struct BareGcm {
    // The cipher is fetched once and reused by every run(); key, nonce and AAD are constants, so
    // every seal with the same input gives the same bytes.
    BareGcm() : cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) {
        key.fill(0x42);
        nonce.fill(0x07);
        aad.fill(0x01);
    }
    // encrypting is EVP's enc flag: 1 seals, 0 opens. The IV length is set between the two init
    // calls because it has to be fixed before the nonce is supplied. The AAD goes in through an
    // update with no output buffer. out needs size bytes, and tag needs 16. The call returns false
    // at the first step that fails.
    bool run(int encrypting, const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
        CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        int length = 0;
        if (!ctx ||
            EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, nullptr, nullptr, encrypting) !=
                1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypting) !=
                1 ||
            EVP_CipherUpdate(ctx.get(), nullptr, &length, aad.data(), 10) != 1 ||
            EVP_CipherUpdate(ctx.get(), out, &length, in, static_cast<int>(size)) != 1)
            return false;
        // When opening, the expected tag has to be set before EVP_CipherFinal_ex, which checks it;
        // a tag that does not match makes the final call fail.
        if (!encrypting && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1)
            return false;
        // GCM's final step writes no bytes, so out + size is only the end of the output and length
        // comes back 0.
        if (EVP_CipherFinal_ex(ctx.get(), out + size, &length) != 1) return false;
        // When sealing, the tag can only be read after the final step.
        return !encrypting || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    }
    CipherPtr cipher;
    // 32 bytes, the key size of AES-256.
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 12> nonce;
    // Ten bytes, matching the length passed to the AAD update in run().
    std::array<uint8_t, 10> aad;
};

// out is size + 28 bytes: 12 left free in front, then the ciphertext, then the 16-byte tag. For 64
// bytes that is 92 bytes: ciphertext at 12..75, tag at 76..91. The first 12 bytes are never
// written.
void BM_BareGcmSeal(benchmark::State& state) {
    BareGcm gcm;
    const size_t size = static_cast<size_t>(state.range(0));
    const Bytes plaintext(size, 0xA5);
    Bytes out(size + 28);
    for (auto _ : state) {
        if (!gcm.run(1, plaintext.data(), size, out.data() + 12, out.data() + 12 + size))
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareGcmSeal)->Apply(applySizes);

// sealed holds the ciphertext followed by its 16-byte tag and is made once. Each round opens it
// against that tag, and with the key and nonce fixed the check passes every time.
void BM_BareGcmOpen(benchmark::State& state) {
    BareGcm gcm;
    const size_t size = static_cast<size_t>(state.range(0));
    const Bytes plaintext(size, 0xA5);
    Bytes sealed(size + 16), opened(size);
    gcm.run(1, plaintext.data(), size, sealed.data(), sealed.data() + size);
    for (auto _ : state) {
        if (!gcm.run(0, sealed.data(), size, opened.data(), sealed.data() + size))
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareGcmOpen)->Apply(applySizes);

// A full handshake per round: two new objects, both messages built and parsed, both keys derived.
// The && chain stops at the first failure, so a failed parse skips the derivations.
void BM_Handshake(benchmark::State& state) {
    for (auto _ : state) {
        SessionCrypto initiator;
        SessionCrypto responder;
        Key initiatorKey{}, responderKey{};
        bool ok = SessionCrypto::parseHandshakeMessage(initiator.buildHandshakeMessage(),
                                                       &initiatorKey) &&
                  SessionCrypto::parseHandshakeMessage(responder.buildHandshakeMessage(),
                                                       &responderKey) &&
                  responder.deriveSessionKey(initiatorKey, false) &&
                  initiator.deriveSessionKey(responderKey, true);
        if (!ok) state.SkipWithError("handshake failed");
    }
}
BENCHMARK(BM_Handshake);

// Makes an X25519 key pair. It is called only outside timed loops.
PkeyPtr generatedKey() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &key);
    return PkeyPtr(key);
}

// A new context per call, one derivation for one side. length starts at 32, the size of the secret
// buffer and of an X25519 shared secret.
bool bareDerive(EVP_PKEY* local, EVP_PKEY* remote, uint8_t* secret) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(local, nullptr));
    size_t length = 32;
    return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
           EVP_PKEY_derive_set_peer(ctx.get(), remote) == 1 &&
           EVP_PKEY_derive(ctx.get(), secret, &length) == 1;
}

// Both directions of the exchange each round, into one buffer; both give the same secret. Keys are
// made beforehand, so this leaves out the key generation and messages that BM_Handshake includes.
void BM_BareX25519Pair(benchmark::State& state) {
    const PkeyPtr a = generatedKey();
    const PkeyPtr b = generatedKey();
    uint8_t secret[32];
    for (auto _ : state) {
        if (!bareDerive(a.get(), b.get(), secret) || !bareDerive(b.get(), a.get(), secret))
            state.SkipWithError("derive failed");
        benchmark::DoNotOptimize(secret);
    }
}
BENCHMARK(BM_BareX25519Pair);

// The handshake functions over a UNIX stream socket pair, with a responder thread answering each
// initiator round. Real time is used because the work is split over two threads and the main
// thread's CPU time alone would miss the responder's.
void BM_HandshakeOverSockets(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    UniqueFd initiatorEnd(fds[0]), responderEnd(fds[1]);
    std::atomic<bool> running{true};
    // The responder answers handshakes until the initiator's end closes.
    std::thread responder([&] {
        // running is read only between handshakes; while the responder waits inside
        // handshakeAsResponder, clearing it has no effect.
        while (running) {
            SessionCrypto crypto;
            if (!handshakeAsResponder(responderEnd.get(), crypto,
                                      deadlineAfter(std::chrono::seconds(10)), "PeerListener"))
                break;
        }
    });
    for (auto _ : state) {
        SessionCrypto crypto;
        if (!handshakeAsInitiator(initiatorEnd.get(), crypto,
                                  deadlineAfter(std::chrono::seconds(10)), "RemoteTransport"))
            state.SkipWithError("handshake failed");
    }
    running = false;
    // Closing the initiator's end is what ends the responder's wait for the next handshake, so it
    // has to come before join(). Without it, join would wait on the responder's deadline.
    initiatorEnd.reset();
    responder.join();
}
BENCHMARK(BM_HandshakeOverSockets)->UseRealTime();

// Formats the line a 64 KiB seal logs: 65536 bytes in, 65564 (65536 + 28) out, with a counter that
// changes each round.
void BM_DebugLine(benchmark::State& state) {
    for (auto _ : state)
        logDebug(
            "SessionCrypto",
            fmt::format("Encrypted frame (plaintext={} bytes -> ciphertext={} bytes, counter={})",
                        65536, 65564, state.iterations()));
}
BENCHMARK(BM_DebugLine);

}  // namespace
}  // namespace kvon
