/* Lets h2load speak HTTP/2 to a server that negotiates no application
 * protocol over TLS (corvane sets no ALPN list and takes HTTP/2 from a
 * client that opens with the connection preface): preloaded into h2load, it
 * reports "h2" as negotiated where the server chose nothing. Against a server
 * that does choose (nginx), it changes nothing. Built and preloaded by
 * bench/compare for its HTTP/2 rows. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>

void SSL_get0_alpn_selected(const SSL* ssl, const unsigned char** data, unsigned int* len) {
  static void (*real)(const SSL*, const unsigned char**, unsigned int*);
  if (!real)
    real = (void (*)(const SSL*, const unsigned char**, unsigned int*))dlsym(RTLD_NEXT,
                                                                             "SSL_get0_alpn_selected");
  real(ssl, data, len);
  if (*data == NULL || *len == 0) {
    *data = (const unsigned char*)"h2";
    *len = 2;
  }
}
