#include "link/session_crypto.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "core/log.h"
#include "link/openssl_holders.h"

namespace kvon {

namespace {

const std::string kComponent = "SessionCrypto";

constexpr std::string_view kMagic = "VESK";
constexpr uint32_t kMagicValue = 0x5645534B;  // kMagic read as a big-endian number
constexpr uint16_t kVersion = 1;

// Both peers compile in the same salt; peers with different salts cannot talk.
constexpr std::string_view kHkdfSalt = "VESK-01";
constexpr std::string_view kHkdfLabel = "VESK session key v0";
constexpr size_t kHkdfInfoSize = kHkdfLabel.size() + 2 * SessionCrypto::kKeySize;

using Key = SessionCrypto::Key;

bool isAllZero(const Key& key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

std::string hexPrefix(const Key& key, size_t count) {
    std::string hex;
    for (size_t i = 0; i < count; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", key[i]);
    return hex;
}

// A secret held on the stack, wiped on every way out of its scope.
struct WipedKey {
    Key bytes{};
    WipedKey() = default;
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;
    ~WipedKey() { wipe(); }
    void wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Copies both halves of a generated or imported key pair out of OpenSSL.
void extractRawKeys(EVP_PKEY* key, Key* privateKey, Key* publicKey) {
    size_t length = privateKey->size();
    if (EVP_PKEY_get_raw_private_key(key, privateKey->data(), &length) != 1 ||
        length != privateKey->size())
        throw std::runtime_error("SessionCrypto: failed to extract private key");
    length = publicKey->size();
    if (EVP_PKEY_get_raw_public_key(key, publicKey->data(), &length) != 1 ||
        length != publicKey->size())
        throw std::runtime_error("SessionCrypto: failed to extract public key");
}

PkeyPtr generateX25519() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!ctx) throw std::runtime_error("SessionCrypto: failed to create PKEY_CTX");
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &generated) <= 0)
        throw std::runtime_error("SessionCrypto: keygen failed");
    return PkeyPtr(generated);
}

// Builds the key object for our own pair from its raw halves. Given only the
// private half, OpenSSL would recompute the public one, a scalar
// multiplication as costly as the key agreement itself.
PkeyPtr importKeyPair(Key& privateKey, Key& publicKey) {
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, privateKey.data(),
                                          privateKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                          publicKey.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, const_cast<OSSL_PARAM*>(params)) <= 0)
        return nullptr;
    return PkeyPtr(key);
}

// Fetched once per process, like the cipher below.
EVP_KDF* hkdfAlgorithm() {
    static const KdfPtr fetched(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    return fetched.get();
}

// Fetched once: an implicit fetch on every seal would cost a lookup per frame.
const EVP_CIPHER* aes256Gcm() {
    static const CipherPtr fetched(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    return fetched ? fetched.get() : EVP_aes_256_gcm();
}

// Starts an AES-256-GCM context with a 12-byte IV and feeds the additional
// data. encrypting is 1 for sealing, 0 for opening.
CipherCtxPtr startGcm(const Key& key, ByteView nonce, ByteView aad, int encrypting) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr, encrypting) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypting) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) !=
            1)
        return nullptr;
    return ctx;
}

// EVP takes int lengths; larger inputs go in pieces. GCM is a stream mode, so
// every piece yields exactly as many bytes as it takes.
bool gcmUpdate(EVP_CIPHER_CTX* ctx, ByteView in, uint8_t* out) {
    constexpr size_t kPiece = 1u << 30;
    for (size_t done = 0; done < in.size();) {
        const size_t piece = std::min(kPiece, in.size() - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done,
                             static_cast<int>(piece)) != 1 ||
            static_cast<size_t>(written) != piece)
            return false;
        done += piece;
    }
    return true;
}

}  // namespace

SessionCrypto::SessionCrypto() {
    PkeyPtr key = generateX25519();
    extractRawKeys(key.get(), &privateKey, &publicKey);
    logDebug(kComponent,
             fmt::format("Generated ephemeral X25519 keypair (pk={}...)", hexPrefix(publicKey, 8)));
}

SessionCrypto::SessionCrypto(const Key& fixedPrivateKey) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, fixedPrivateKey.data(),
                                             fixedPrivateKey.size()));
    if (!key) throw std::runtime_error("SessionCrypto: keygen failed");
    extractRawKeys(key.get(), &privateKey, &publicKey);
    logDebug(kComponent,
             fmt::format("Generated ephemeral X25519 keypair (pk={}...)", hexPrefix(publicKey, 8)));
}

SessionCrypto::~SessionCrypto() {
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
}

Bytes SessionCrypto::buildHandshakeMessage() const {
    Bytes message;
    message.reserve(kHandshakeSize);
    PutBytes(&message, kMagic);
    PutFixed16BE(&message, kVersion);
    PutBytes(&message, publicKey);
    return message;
}

bool SessionCrypto::parseHandshakeMessage(ByteView data, Key* peerKey) {
    if (data.size() < kHandshakeSize) return false;
    ByteReader reader(data);
    uint32_t magic = 0;
    uint16_t version = 0;
    ByteView key;
    reader.ReadFixed32BE(&magic);
    reader.ReadFixed16BE(&version);
    reader.ReadBytes(kKeySize, &key);
    if (magic != kMagicValue) {
        logDebug(kComponent,
                 fmt::format("Handshake magic mismatch: expected 0x{:08X}, got 0x{:08X}",
                             kMagicValue, magic));
        return false;
    }
    if (version != kVersion) {
        logDebug(kComponent,
                 fmt::format("Handshake version mismatch: expected 0x{:04X}, got 0x{:04X}",
                             kVersion, version));
        return false;
    }
    std::copy(key.begin(), key.end(), peerKey->begin());
    return true;
}

// The key schedule, in the order a reader checks it. The peer's key comes
// from its handshake message, already checked by parseHandshakeMessage.
//   1. refuse an all-zero peer key before any arithmetic;
//   2. X25519(privateKey, peerKey) -> shared secret (32 bytes);
//   3. refuse an all-zero shared secret (a low-order peer point);
//   4. info = "VESK session key v0" | lower public key | higher public key;
//   5. sessionKey = HKDF-SHA256(ikm = secret, salt = "VESK-01", info), 32 bytes;
//   6. wipe the secret (also on every failure after step 2).
bool SessionCrypto::deriveSessionKey(const Key& peerKey, bool initiator) {
    // 1. A zero key is the one degenerate point we can see without arithmetic.
    if (isAllZero(peerKey)) {
        logDebug(kComponent, "Rejected all-zero remote public key");
        return false;
    }

    // 2. Key agreement.
    PkeyPtr local = importKeyPair(privateKey, publicKey);
    if (!local) {
        logDebug(kComponent, "Failed to create local PKEY");
        return false;
    }
    PkeyPtr remote(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerKey.data(), peerKey.size()));
    if (!remote) {
        logDebug(kComponent, "Failed to create remote PKEY");
        return false;
    }
    PkeyCtxPtr agreement(EVP_PKEY_CTX_new(local.get(), nullptr));
    if (!agreement || EVP_PKEY_derive_init(agreement.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(agreement.get(), remote.get()) <= 0) {
        logDebug(kComponent, "ECDH derive init failed");
        return false;
    }
    WipedKey secret;
    size_t secretLength = secret.bytes.size();
    if (EVP_PKEY_derive(agreement.get(), secret.bytes.data(), &secretLength) <= 0 ||
        secretLength != secret.bytes.size()) {
        logDebug(kComponent, "ECDH derive failed");
        return false;
    }
    agreement.reset();
    remote.reset();
    local.reset();

    // 3. OpenSSL's X25519 already refuses an all-zero result; this check keeps
    // the guarantee whatever provider does the arithmetic.
    if (isAllZero(secret.bytes)) {
        logDebug(kComponent, "ECDH produced all-zero shared secret (degenerate key)");
        return false;
    }

    // 4. Both sides sort the two public keys the same way, so the info block,
    // and with it the key, does not depend on who initiated.
    const bool ownKeyFirst = std::lexicographical_compare(publicKey.begin(), publicKey.end(),
                                                          peerKey.begin(), peerKey.end());
    Bytes info;
    info.reserve(kHkdfInfoSize);
    PutBytes(&info, kHkdfLabel);
    PutBytes(&info, ownKeyFirst ? ByteView(publicKey) : ByteView(peerKey));
    PutBytes(&info, ownKeyFirst ? ByteView(peerKey) : ByteView(publicKey));

    // 5. HKDF extract-then-expand. The output lands in a temporary first, so
    // that a failure leaves the object as it was.
    EVP_KDF* hkdf = hkdfAlgorithm();
    if (!hkdf) {
        secret.wipe();
        logDebug(kComponent, "Failed to fetch HKDF");
        return false;
    }
    KdfCtxPtr hkdfCtx(EVP_KDF_CTX_new(hkdf));
    if (!hkdfCtx) {
        secret.wipe();
        logDebug(kComponent, "Failed to create HKDF context");
        return false;
    }
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.bytes.data(),
                                          secret.bytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kHkdfSalt.data()),
                                          kHkdfSalt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    WipedKey derived;
    if (EVP_KDF_derive(hkdfCtx.get(), derived.bytes.data(), derived.bytes.size(), params) <= 0) {
        hkdfCtx.reset();
        secret.wipe();
        logDebug(kComponent, "HKDF derive failed");
        return false;
    }

    // 6. The context holds its own copy of the secret and wipes it when freed.
    hkdfCtx.reset();
    secret.wipe();

    sessionKey = derived.bytes;
    sendCounter = 0;
    established = true;
    direction = initiator ? 0 : 1;
    logDebug(kComponent, fmt::format("Derived session key (initiator={})", initiator));
    return true;
}

SessionCrypto::Nonce SessionCrypto::buildNonce(uint32_t direction, uint64_t counter) const {
    Nonce nonce;
    EncodeFixed32BE(nonce.data(), direction);
    EncodeFixed64BE(nonce.data() + 4, counter);
    return nonce;
}

Bytes SessionCrypto::buildAAD(uint32_t direction) const {
    Bytes aad;
    aad.reserve(kAadSize);
    PutBytes(&aad, kMagic);
    PutFixed16BE(&aad, kVersion);
    PutFixed32BE(&aad, direction);
    return aad;
}

bool SessionCrypto::encrypt(ByteView plaintext, Bytes* out) {
    if (!established) return false;
    // A wrapped counter would repeat a nonce under the same key.
    if (sendCounter == std::numeric_limits<uint64_t>::max()) return false;
    const uint64_t counter = ++sendCounter;
    const Nonce nonce = buildNonce(direction, counter);
    const Bytes aad = buildAAD(direction);

    CipherCtxPtr ctx = startGcm(sessionKey, nonce, aad, 1);
    if (!ctx) return false;
    const size_t n = plaintext.size();
    out->resize(n + kSealOverhead);
    uint8_t* sealed = out->data();
    std::copy(nonce.begin(), nonce.end(), sealed);
    int finalLength = 0;
    if (!gcmUpdate(ctx.get(), plaintext, sealed + kNonceSize) ||
        EVP_EncryptFinal_ex(ctx.get(), sealed + kNonceSize + n, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            sealed + kNonceSize + n) != 1)
        return false;
    ctx.reset();
    logDebug(kComponent,
             fmt::format("Encrypted frame (plaintext={} bytes -> ciphertext={} bytes, counter={})",
                         n, n + kSealOverhead, counter));
    return true;
}

bool SessionCrypto::decrypt(ByteView sealed, Bytes* out) {
    if (!established || sealed.size() < kSealOverhead) {
        out->clear();
        return false;
    }
    ByteReader reader(sealed);
    ByteView nonce, ciphertext, tag;
    reader.ReadBytes(kNonceSize, &nonce);
    reader.ReadBytes(reader.remaining() - kTagSize, &ciphertext);
    reader.ReadBytes(kTagSize, &tag);
    // The peer seals with the other direction; the nonce itself is taken as
    // received, and the tag covers it.
    const Bytes aad = buildAAD(direction == 0 ? 1 : 0);

    CipherCtxPtr ctx = startGcm(sessionKey, nonce, aad, 0);
    if (!ctx) {
        out->clear();
        return false;
    }
    // Not cleared first: a buffer the caller reuses is then not zero-filled
    // again before being overwritten.
    out->resize(ciphertext.size());
    if (!gcmUpdate(ctx.get(), ciphertext, out->data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            const_cast<uint8_t*>(tag.data())) != 1) {
        out->clear();
        return false;
    }
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out->data() + out->size(), &finalLength) != 1) {
        OPENSSL_cleanse(out->data(), out->size());
        out->clear();
        ctx.reset();
        logDebug(kComponent, "Auth tag verification failed — rejecting frame");
        return false;
    }
    ctx.reset();
    logDebug(kComponent, fmt::format("Decrypted frame (ciphertext={} bytes -> plaintext={} bytes)",
                                     sealed.size(), out->size()));
    return true;
}

}  // namespace kvon
