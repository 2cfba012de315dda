// A getaddrinfo for tests, preloaded: a lookup of HUNG_NAME hangs for HUNG_SECONDS and
// then fails, as with a resolver that never answers; every other name goes to the
// system's. Tests read tovalin_hung_lookups to know the hang is in place.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#define HUNG_NAME "hung.test"
#define HUNG_SECONDS 30

// Lookups of HUNG_NAME begun so far.
int tovalin_hung_lookups = 0;

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*,
                              struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  if (node && strcmp(node, HUNG_NAME) == 0) {
    __atomic_add_fetch(&tovalin_hung_lookups, 1, __ATOMIC_SEQ_CST);
    sleep(HUNG_SECONDS);
    return EAI_AGAIN;
  }
  static getaddrinfo_fn real = NULL;
  if (!real) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}
