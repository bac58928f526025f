/*
 * Checks SessionCrypto's handshake message, key derivation and payload sealing against fixed
 * known-answer constants and against freshly generated key pairs. Each object builds a handshake
 * message carrying its public key, which publicKeyOf reads back. deriveSessionKey, given the
 * peer's key and the role, must succeed on both sides before encrypt or decrypt does anything. A
 * sealed payload is a 12-byte nonce (direction, then counter), then the ciphertext and a 16-byte
 * tag. The tests cover lengths, counters, additional data, tampering, reflection, malformed
 * handshakes, degenerate peer keys and the exact log lines produced.
 */
#include "link/session_crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "link/openssl_holders.h"
#include "link_test_util.h"

namespace kvon {
namespace {

using test::arrayFromHex;
using test::fromHex;
using test::hasLogLine;
using test::LogCapture;
using Key = SessionCrypto::Key;

// Known-answer vector. The private keys are those of RFC 7748, section 6.1.
// Computed independently of this code with the openssl command-line tool:
//   public keys:   raw key wrapped as PKCS#8 DER (302e020100300506032b656e04220420 | key),
//                  openssl pkey -inform DER -in k.der -pubout -outform DER | tail -c 32
//   shared secret: openssl pkeyutl -derive -inkey alice.pem -peerkey bob_pub.pem
//                  (the same from Bob's side; it equals RFC 7748's K)
//   session key:   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:<shared secret>
//                  -kdfopt hexsalt:5645534b2d3031 ("VESK-01") -kdfopt hexinfo:<kInfo> HKDF
// The sealed payloads were computed with Python's cryptography package
// (AESGCM(session key).encrypt(nonce, plaintext, aad)), nonce prepended.
constexpr std::string_view kAlicePrivate =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePublic =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPrivate =
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublic =
    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kSharedSecret =
    "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
// "VESK session key v0" | Alice's public key | Bob's (Alice's sorts first).
constexpr std::string_view kInfo =
    "5645534b2073657373696f6e206b6579207630"
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kSessionKey =
    "a383b10a7e61fa8996df626851a35ab727632790187067fdb5fa6090ecb02b02";
// First payload of each side: nonce = direction | counter 1; AAD = "VESK" 00 01 | direction.
constexpr std::string_view kInitiatorNonce = "000000000000000000000001";
constexpr std::string_view kInitiatorAad = "5645534b000100000000";
constexpr std::string_view kResponderNonce = "000000010000000000000001";
constexpr std::string_view kResponderAad = "5645534b000100000001";
// The initiator seals "VESK frame", the responder an empty plaintext.
constexpr std::string_view kInitiatorSealed =
    "000000000000000000000001"
    "6b51ef032d2d57a69a44"
    "b014ae8f232b0d3ff4a8e2af67faad7f";
constexpr std::string_view kResponderSealed =
    "000000010000000000000001"
    "c555bc86e26e936c5c270f11271e753f";

const std::string kFramePlaintext = "VESK frame";

// Views the string's bytes without copying, so the string must outlive the view.
ByteView asBytes(const std::string& text) {
    return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Skips the 6-byte magic-and-version header of the handshake message; the 32 bytes after it are
// the public key.
Key publicKeyOf(const SessionCrypto& crypto) {
    const Bytes message = crypto.buildHandshakeMessage();
    Key key{};
    std::copy(message.begin() + 6, message.end(), key.begin());
    return key;
}

// Two objects with fresh keys and a derived session, as after a handshake.
struct Session {
    // Each side derives with the other's public key; the second argument is true only for the
    // initiator.
    Session() {
        EXPECT_TRUE(initiator.deriveSessionKey(publicKeyOf(responder), true));
        EXPECT_TRUE(responder.deriveSessionKey(publicKeyOf(initiator), false));
    }
    SessionCrypto initiator;
    SessionCrypto responder;
};

// Recomputes the shared secret and the HKDF session key straight through OpenSSL, with no
// SessionCrypto code involved. A slip in the hex constants then fails here instead of only showing
// up as a mismatch in the sealing tests.
TEST(SessionCryptoVector, ConstantsAgreeWithOpenSsl) {
    // Guards the checked-in constants themselves against a slip.
    const Bytes alicePrivate = fromHex(kAlicePrivate);
    const Bytes bobPublic = fromHex(kBobPublic);
    PkeyPtr local(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, alicePrivate.data(), 32));
    PkeyPtr remote(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bobPublic.data(), 32));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(local.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), remote.get()), 1);
    // length is in/out: the buffer size on entry and the bytes written on return.
    Bytes secret(32);
    size_t length = secret.size();
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), secret.data(), &length), 1);
    EXPECT_EQ(secret, fromHex(kSharedSecret));

    KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtxPtr kctx(EVP_KDF_CTX_new(kdf.get()));
    Bytes salt = fromHex("5645534b2d3031");
    Bytes info = fromHex(kInfo);
    // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const buffer; the size
    // 0 passed with it means the length is taken from the terminating NUL.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end()};
    Bytes key(32);
    ASSERT_EQ(EVP_KDF_derive(kctx.get(), key.data(), key.size(), params), 1);
    EXPECT_EQ(key, fromHex(kSessionKey));
}

// The fixed-key constructor must give exactly the independently computed public keys.
TEST(SessionCryptoVector, FixedKeysGiveTheKnownPublicKeys) {
    SessionCrypto alice(arrayFromHex<32>(kAlicePrivate));
    SessionCrypto bob(arrayFromHex<32>(kBobPrivate));
    EXPECT_EQ(publicKeyOf(alice), (arrayFromHex<32>(kAlicePublic)));
    EXPECT_EQ(publicKeyOf(bob), (arrayFromHex<32>(kBobPublic)));
}

// The exact sealed bytes prove the session key, the nonce and the additional
// data at once: GCM's tag covers all three.
TEST(SessionCryptoVector, FirstPayloadOfEachSideIsTheKnownOne) {
    // Both iterations expect the same bytes. The key info orders the two public keys rather than
    // the roles, so only the role decides which nonce direction and additional data each side
    // uses.
    for (bool aliceInitiates : {true, false}) {
        SCOPED_TRACE(aliceInitiates ? "Alice initiates" : "Bob initiates");
        SessionCrypto alice(arrayFromHex<32>(kAlicePrivate));
        SessionCrypto bob(arrayFromHex<32>(kBobPrivate));
        SessionCrypto& initiator = aliceInitiates ? alice : bob;
        SessionCrypto& responder = aliceInitiates ? bob : alice;
        ASSERT_TRUE(initiator.deriveSessionKey(publicKeyOf(responder), true));
        ASSERT_TRUE(responder.deriveSessionKey(publicKeyOf(initiator), false));

        Bytes sealedByInitiator, sealedByResponder;
        ASSERT_TRUE(initiator.encrypt(asBytes(kFramePlaintext), &sealedByInitiator));
        // An empty plaintext still seals to a nonce and a tag.
        ASSERT_TRUE(responder.encrypt({}, &sealedByResponder));
        EXPECT_EQ(sealedByInitiator, fromHex(kInitiatorSealed));
        EXPECT_EQ(sealedByResponder, fromHex(kResponderSealed));
        EXPECT_EQ(Bytes(sealedByInitiator.begin(), sealedByInitiator.begin() + 12),
                  fromHex(kInitiatorNonce));
        EXPECT_EQ(Bytes(sealedByResponder.begin(), sealedByResponder.begin() + 12),
                  fromHex(kResponderNonce));
        // The argument is the direction: 0 for payloads the initiator sends, 1 for the
        // responder's.
        EXPECT_EQ(initiator.buildAAD(0), fromHex(kInitiatorAad));
        EXPECT_EQ(responder.buildAAD(1), fromHex(kResponderAad));

        Bytes opened;
        ASSERT_TRUE(responder.decrypt(sealedByInitiator, &opened));
        EXPECT_EQ(std::string(opened.begin(), opened.end()), kFramePlaintext);
        // opened still holds the earlier plaintext here; the empty result shows decrypt replaces
        // its output.
        ASSERT_TRUE(initiator.decrypt(sealedByResponder, &opened));
        EXPECT_TRUE(opened.empty());
    }
}

// The log shows the first 16 hex digits of the public key, so the constructor logs only a prefix
// of kAlicePublic.
TEST(SessionCrypto, ConstructionLogsThePublicKeyPrefix) {
    LogCapture log;
    SessionCrypto alice(arrayFromHex<32>(kAlicePrivate));
    EXPECT_TRUE(hasLogLine(log.stop(), "SessionCrypto",
                           "Generated ephemeral X25519 keypair (pk=8520f0098930a754...)"));
}

// The message is the 6-byte header followed by the 32-byte public key, 38 bytes in all.
TEST(SessionCrypto, HandshakeMessageHasMagicVersionAndKey) {
    SessionCrypto alice(arrayFromHex<32>(kAlicePrivate));
    EXPECT_EQ(alice.buildHandshakeMessage(),
              fromHex(std::string("5645534b0001") + std::string(kAlicePublic)));
}

// The comparison is std::array's lexicographic one, which decides which public key sorts first in
// the key info. The round trip must succeed in both directions for either order.
TEST(SessionCrypto, FreshKeysAgreeWhicheverKeySortsFirst) {
    bool sawOwnKeyFirst = false, sawPeerKeyFirst = false;
    for (int i = 0; i < 16; ++i) {
        Session s;
        const Key a = publicKeyOf(s.initiator), b = publicKeyOf(s.responder);
        (a < b ? sawOwnKeyFirst : sawPeerKeyFirst) = true;
        Bytes sealed, opened;
        ASSERT_TRUE(s.initiator.encrypt(asBytes(kFramePlaintext), &sealed));
        ASSERT_TRUE(s.responder.decrypt(sealed, &opened));
        EXPECT_EQ(std::string(opened.begin(), opened.end()), kFramePlaintext);
        ASSERT_TRUE(s.responder.encrypt(asBytes(kFramePlaintext), &sealed));
        ASSERT_TRUE(s.initiator.decrypt(sealed, &opened));
    }
    // With 16 random pairs both orders occur except with probability 2^-15.
    EXPECT_TRUE(sawOwnKeyFirst && sawPeerKeyFirst);
}

// The responder's counter starts at 1 and steps by one per payload. The receiver accepts payload 2
// without having seen payload 1. 31 bytes = 12 nonce + 3 plaintext + 16 tag.
TEST(SessionCrypto, CounterAdvancesPerPayloadAndLogsIt) {
    Session s;
    LogCapture log;
    Bytes first, second;
    ASSERT_TRUE(s.responder.encrypt(asBytes("abc"), &first));
    ASSERT_TRUE(s.responder.encrypt(asBytes("abc"), &second));
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), fromHex("000000010000000000000001"));
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 12), fromHex("000000010000000000000002"));
    Bytes opened;
    ASSERT_TRUE(s.initiator.decrypt(second, &opened));
    const std::string& out = log.stop();
    EXPECT_TRUE(
        hasLogLine(out, "SessionCrypto",
                   "Encrypted frame (plaintext=3 bytes -> ciphertext=31 bytes, counter=2)"));
    EXPECT_TRUE(hasLogLine(out, "SessionCrypto",
                           "Decrypted frame (ciphertext=31 bytes -> plaintext=3 bytes)"));
}

// 28 bytes is the 12-byte nonce plus the 16-byte tag. opened is prefilled to show that decrypt
// clears it.
TEST(SessionCrypto, EmptyPlaintextSealsTo28Bytes) {
    Session s;
    Bytes sealed, opened{1, 2, 3};
    ASSERT_TRUE(s.initiator.encrypt({}, &sealed));
    EXPECT_EQ(sealed.size(), 28u);
    ASSERT_TRUE(s.responder.decrypt(sealed, &opened));
    EXPECT_TRUE(opened.empty());
}

// With the 10-byte plaintext, bytes 0-11 are the nonce, 12-21 the ciphertext and 22-37 the tag.
// Each case flips one bit at the edge of a region, or hands the payload back to its own sender.
// All of them must fail with the tag message.
TEST(SessionCrypto, TamperedOrReflectedPayloadFailsWithTheTagMessage) {
    Session s;
    Bytes sealed;
    ASSERT_TRUE(s.initiator.encrypt(asBytes(kFramePlaintext), &sealed));
    ASSERT_EQ(sealed.size(), 38u);
    struct Case {
        const char* what;
        size_t offset;  // byte to flip; npos for none
        bool reflect;   // hand the payload back to its sender
    };
    const Case cases[] = {
        {"nonce first byte", 0, false},
        {"nonce last byte", 11, false},
        {"ciphertext", 12, false},
        {"ciphertext last byte", 21, false},
        {"tag first byte", 22, false},
        {"tag last byte", 37, false},
        {"reflected to sender", std::string::npos, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes input = sealed;
        // XOR with 0x01 flips only the lowest bit of the chosen byte.
        if (c.offset != std::string::npos) input[c.offset] ^= 0x01;
        // Prefilled so the test shows that a failed decrypt leaves the output empty.
        Bytes opened{9, 9};
        LogCapture log;
        EXPECT_FALSE((c.reflect ? s.initiator : s.responder).decrypt(input, &opened));
        EXPECT_TRUE(opened.empty());
        EXPECT_TRUE(hasLogLine(log.stop(), "SessionCrypto",
                               "Auth tag verification failed — rejecting frame"))
            << log.stop();
    }
    // The untouched payload still opens after all the rejections, so failed attempts do not
    // disturb the responder.
    Bytes opened;
    EXPECT_TRUE(s.responder.decrypt(sealed, &opened));
}

// 27 bytes is one short of the 28-byte minimum. A too-short payload, or a call before any key is
// derived, returns false and writes no log line at all.
TEST(SessionCrypto, RefusesSilentlyBeforeKeyOrWhenTooShort) {
    Session s;
    SessionCrypto fresh;
    Bytes sealed, out;
    ASSERT_TRUE(s.initiator.encrypt({}, &sealed));
    LogCapture log;
    EXPECT_FALSE(s.responder.decrypt(ByteView(sealed).first(27), &out));
    EXPECT_FALSE(fresh.encrypt(asBytes("x"), &out));
    EXPECT_FALSE(fresh.decrypt(sealed, &out));
    EXPECT_EQ(log.stop(), "");
}

// A message must be at least the 6-byte header plus the 32-byte key. Extra bytes are ignored;
// short ones are refused without a log line. Magic and version mismatches log the expected and the
// received values. peer stays all-zero unless the message is accepted.
TEST(SessionCrypto, ParsesHandshakeMessages) {
    const Bytes good = fromHex(std::string("5645534b0001") + std::string(kBobPublic));
    struct Case {
        const char* what;
        Bytes message;
        bool accepted;
        std::string logLine;  // empty: nothing logged
    };
    Bytes zeroMagic = good;
    std::fill_n(zeroMagic.begin(), 4, 0);
    Bytes swappedVersion = good;
    // Swapping the two version bytes is reported as 0x0100, so the version is read big-endian.
    swappedVersion[4] = 0x01;
    swappedVersion[5] = 0x00;
    Bytes longer = good;
    longer.push_back(0xEE);
    longer.push_back(0xFF);
    const Case cases[] = {
        {"38 bytes", good, true, ""},
        {"40 bytes, tail ignored", longer, true, ""},
        {"37 bytes", Bytes(good.begin(), good.end() - 1), false, ""},
        {"empty", Bytes{}, false, ""},
        {"wrong magic", zeroMagic, false,
         "Handshake magic mismatch: expected 0x5645534B, got 0x00000000"},
        {"wrong version", swappedVersion, false,
         "Handshake version mismatch: expected 0x0001, got 0x0100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key peer{};
        LogCapture log;
        EXPECT_EQ(SessionCrypto::parseHandshakeMessage(c.message, &peer), c.accepted);
        const std::string& out = log.stop();
        if (c.logLine.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_TRUE(hasLogLine(out, "SessionCrypto", c.logLine)) << out;
        }
        EXPECT_EQ(peer, c.accepted ? arrayFromHex<32>(kBobPublic) : Key{});
    }
}

// An all-zero peer key is refused before any derivation, with its own message. For the two
// low-order points either refusal point is acceptable. Afterwards the object must not count as
// established and must refuse to encrypt.
TEST(SessionCrypto, RefusesDegeneratePeerKeys) {
    struct Case {
        const char* what;
        std::string_view peerKey;
        std::vector<std::string> acceptedLines;  // one of these must be logged
    };
    // OpenSSL's X25519 itself refuses a derivation whose result is all zero,
    // so a low-order point is caught there; the all-zero check after it is the
    // second line of defence.
    const std::vector<std::string> degenerate = {
        "ECDH derive failed", "ECDH produced all-zero shared secret (degenerate key)"};
    const Case cases[] = {
        {"all-zero key",
         "0000000000000000000000000000000000000000000000000000000000000000",
         {"Rejected all-zero remote public key"}},
        {"point u=1 (order 1)", "0100000000000000000000000000000000000000000000000000000000000000",
         degenerate},
        {"point of order 8", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
         degenerate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionCrypto crypto;
        LogCapture log;
        EXPECT_FALSE(crypto.deriveSessionKey(arrayFromHex<32>(c.peerKey), false));
        const std::string& out = log.stop();
        bool logged = false;
        for (const std::string& line : c.acceptedLines)
            logged = logged || hasLogLine(out, "SessionCrypto", line);
        EXPECT_TRUE(logged) << out;
        EXPECT_FALSE(crypto.isEstablished());
        Bytes sealed;
        EXPECT_FALSE(crypto.encrypt(asBytes("x"), &sealed));
    }
}

// A refused derivation on an established session keeps the old key, so the initiator's next
// payload still opens.
TEST(SessionCrypto, FailedDerivationKeepsAnEstablishedSession) {
    Session s;
    EXPECT_FALSE(s.responder.deriveSessionKey(Key{}, false));
    EXPECT_TRUE(s.responder.isEstablished());
    Bytes sealed, opened;
    ASSERT_TRUE(s.initiator.encrypt(asBytes("still"), &sealed));
    EXPECT_TRUE(s.responder.decrypt(sealed, &opened));
}

// Each derivation logs its role, so both role values must appear in one capture.
TEST(SessionCrypto, DerivationLogsTheRole) {
    SessionCrypto a, b;
    LogCapture log;
    ASSERT_TRUE(a.deriveSessionKey(publicKeyOf(b), true));
    ASSERT_TRUE(b.deriveSessionKey(publicKeyOf(a), false));
    const std::string& out = log.stop();
    EXPECT_TRUE(hasLogLine(out, "SessionCrypto", "Derived session key (initiator=true)"));
    EXPECT_TRUE(hasLogLine(out, "SessionCrypto", "Derived session key (initiator=false)"));
}

}  // namespace
}  // namespace kvon
