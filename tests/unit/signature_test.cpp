#include "flash/image_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

// A maker's public key and its signature of "hello\n", made by openssl.
static const char MakerKey[] =
    "-----BEGIN PUBLIC KEY-----\r\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsMOdS0h5hAqNYD9xrxDw5wCYrVUA\r\n"
    "TOuXc7LtHOf1OujaAJL5yJz04ifub4YVOpY77e7reZnwCTO0uPLdm4w3jQ==\r\n"
    "-----END PUBLIC KEY-----\r\n";
static const std::vector<uint8_t> HelloSignature = {
    0x30, 0x45, 0x02, 0x21, 0x00, 0xe3, 0x1e, 0xd5, 0x3b, 0x9f, 0x63, 0xa1, 0x69, 0x92, 0x5c,
    0x55, 0xe2, 0x13, 0x43, 0xe5, 0xe4, 0x56, 0x82, 0x96, 0x91, 0x5b, 0x0f, 0xbe, 0x7f, 0x5d,
    0x79, 0xce, 0x4d, 0x40, 0x0d, 0x0d, 0xd5, 0x02, 0x20, 0x19, 0x8d, 0xbf, 0xcc, 0x78, 0xbc,
    0x8e, 0xa3, 0x5d, 0x2d, 0x12, 0x94, 0xe3, 0x7f, 0xa9, 0xb8, 0x99, 0x7f, 0x34, 0xfc, 0x45,
    0xe5, 0x30, 0xb8, 0x46, 0xf4, 0xf2, 0xbd, 0x41, 0x76, 0xfe, 0xd5};

static bool Parses(const std::vector<uint8_t>& der) {
    uint8_t r[P256_SCALAR_SIZE], s[P256_SCALAR_SIZE];
    return ParseSignatureDer(der.data(), der.size(), r, s);
}

// The key as PEM gives it, named by the SHA-256 of its DER form (as
// `openssl ec -pubin -outform DER | sha256sum` shows); anything else is no key.
TEST(Signature, APublicKeyIsTakenAndNothingElse) {
    TrustedKey key;
    ASSERT_TRUE(ParsePublicKeyPem(MakerKey, sizeof MakerKey - 1, &key));
    EXPECT_STREQ(key.fingerprint, "1b3fb7a093a529c0");
    EXPECT_EQ(key.point[0], 0x04);
    std::string privateKey =
        "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEI\n-----END EC PRIVATE KEY-----";
    EXPECT_FALSE(ParsePublicKeyPem(privateKey.c_str(), privateKey.size(), &key));
    std::string cut(MakerKey, 80);
    EXPECT_FALSE(ParsePublicKeyPem(cut.c_str(), cut.size(), &key));
    std::string changed = MakerKey;
    changed[40] = '!'; // no base64
    EXPECT_FALSE(ParsePublicKeyPem(changed.c_str(), changed.size(), &key));
}

// A DER signature: two positive integers in their shortest form, nothing
// after them.
TEST(Signature, DerSignaturesAreTakenStrictly) {
    EXPECT_TRUE(Parses(HelloSignature));
    std::vector<uint8_t> trailing = HelloSignature;
    trailing.push_back(0);
    EXPECT_FALSE(Parses(trailing));
    EXPECT_FALSE(Parses({0x30, 0x06, 0x02, 0x01, 0x80, 0x02, 0x01, 0x01}));       // negative r
    EXPECT_FALSE(Parses({0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01})); // not shortest
    EXPECT_TRUE(Parses({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}));
    std::vector<uint8_t> wide = {0x30, 0x26, 0x02, 0x21, 0x01};
    wide.resize(wide.size() + 32, 0x11); // 33 bytes without a sign's zero
    wide.insert(wide.end(), {0x02, 0x01, 0x01});
    EXPECT_FALSE(Parses(wide));
    EXPECT_FALSE(Parses({0x30}));
}

// The system's cryptography: the signature holds for its bytes only.
TEST(Signature, TheSystemVerifiesTheMakersSignature) {
    TrustedKey key;
    ASSERT_TRUE(ParsePublicKeyPem(MakerKey, sizeof MakerKey - 1, &key));
    uint8_t r[P256_SCALAR_SIZE], s[P256_SCALAR_SIZE], digest[32];
    ASSERT_TRUE(ParseSignatureDer(HelloSignature.data(), HelloSignature.size(), r, s));
    for (const char* text : {"hello\n", "hello!"}) {
        PlatformSha256* hash = PlatformSha256Begin();
        PlatformSha256Update(hash, reinterpret_cast<const uint8_t*>(text), 6);
        char hex[65];
        ASSERT_TRUE(PlatformSha256End(hash, hex));
        for (int i = 0; i < 32; i++) {
            digest[i] = (uint8_t)std::stoi(std::string(hex + 2 * i, 2), nullptr, 16);
        }
        EXPECT_EQ(PlatformVerifyP256(key.point, digest, r, s), text[5] == '\n') << text;
    }
}
