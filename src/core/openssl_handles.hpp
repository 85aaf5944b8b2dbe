#pragma once

// Owning handles for every OpenSSL object we create. Each is freed by its
// own function when the handle goes, on every path: a parser that throws
// between two allocations leaks neither. Nothing else calls a *_free.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace brackwen::openssl {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, Deleter<Free>>;

// OPENSSL_free is a macro that records the caller's file and line.
inline void free_bytes(unsigned char* p) { OPENSSL_free(p); }

using Bignum = Handle<BIGNUM, BN_free>;
using SecretBignum = Handle<BIGNUM, BN_clear_free>; // wiped before it is freed
using BignumContext = Handle<BN_CTX, BN_CTX_free>;
using Pkey = Handle<EVP_PKEY, EVP_PKEY_free>;
using PkeyContext = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Digest = Handle<EVP_MD, EVP_MD_free>;
using DigestContext = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherContext = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using ParamBuilder = Handle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Handle<OSSL_PARAM, OSSL_PARAM_free>;
using EcdsaSignature = Handle<ECDSA_SIG, ECDSA_SIG_free>;
using EcGroup = Handle<EC_GROUP, EC_GROUP_free>;
using EcPoint = Handle<EC_POINT, EC_POINT_free>;
using Bio = Handle<BIO, BIO_free>;
using X509Certificate = Handle<X509, X509_free>;
using X509Store = Handle<X509_STORE, X509_STORE_free>;
using TlsSession = Handle<SSL_SESSION, SSL_SESSION_free>;
using Bytes = Handle<unsigned char, free_bytes>; // what i2d_* and friends allocate

} // namespace brackwen::openssl
