/* One digest fetched by name: the first use of OpenSSL's providers reads
 * its configuration and loads the default provider, which is what any
 * program pays that brings OpenSSL up. */
#include <openssl/evp.h>

int main(void)
{
  EVP_MD *md = EVP_MD_fetch(NULL, "SHA256", NULL);
  int ok = md != NULL;
  EVP_MD_free(md);
  return ok ? 0 : 1;
}
