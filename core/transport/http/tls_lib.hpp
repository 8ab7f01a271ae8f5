// The TLS library, loaded when a process first needs it.
//
// Most runs of the program never open a TLS connection, yet a library
// linked in is mapped and relocated at every start: libssl and libcrypto
// carry some twenty thousand relocations, and on the virtual machines this
// runs on the pages they dirty cost a few milliseconds per process. So they
// are opened with dlopen(3) on first use, and every call goes through the
// table below. OpenSSL's function-like macros (SSL_set_tlsext_host_name and
// the like) expand to calls of the functions they wrap, so written after
// `lib().` they call this table's entries too.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/base/values/err.hpp"

namespace morvelin_core::transport::tls_lib {

#define MV_TLS_LIB_FUNCTIONS(X)                                                                                      \
  X(BIO_ctrl) X(BIO_ctrl_pending) X(BIO_free) X(BIO_new) X(BIO_new_mem_buf) X(BIO_read) X(BIO_s_mem) X(BIO_write)    \
  X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error) X(ERR_peek_error) X(ERR_peek_last_error)                 \
  X(PEM_read_bio_X509) X(SSL_CTX_ctrl) X(SSL_CTX_free) X(SSL_CTX_get_cert_store) X(SSL_CTX_new) X(SSL_CTX_set_verify) \
  X(SSL_ctrl) X(SSL_do_handshake) X(SSL_free) X(SSL_get0_param) X(SSL_get_error) X(SSL_get_rbio)                     \
  X(SSL_get_verify_result) X(SSL_get_wbio) X(SSL_new) X(SSL_peek) X(SSL_read) X(SSL_set1_host) X(SSL_set_bio)        \
  X(SSL_set_connect_state) X(SSL_write) X(TLS_client_method) X(X509_STORE_add_cert) X(X509_STORE_free)              \
  X(X509_STORE_new) X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_check_ca) X(X509_free) X(X509_verify_cert_error_string) \
  X(X509_self_signed) X(d2i_X509) X(i2d_X509)

struct Api {
#define MV_TLS_LIB_MEMBER(name) decltype(&::name) name = nullptr;
  MV_TLS_LIB_FUNCTIONS(MV_TLS_LIB_MEMBER)
#undef MV_TLS_LIB_MEMBER
};

// Opens the library and looks every function up, once per process; later
// calls return the first outcome. IO_FAILED "TLS library: {error}" when the
// library or one of its functions cannot be had.
err::Result<void> load();

// The table; only after load() has succeeded.
const Api& lib() noexcept;

}  // namespace morvelin_core::transport::tls_lib
