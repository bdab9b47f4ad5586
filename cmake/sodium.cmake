# libsodium (Debian's libsodium-dev): ed25519 base-point multiplication for onion-service ids, and
# SipHash-2-4 for the hash tables keyed per process.
find_path(VEKO_SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(VEKO_SODIUM_LIBRARY sodium REQUIRED)
add_library(Sodium::sodium INTERFACE IMPORTED)
target_include_directories(Sodium::sodium INTERFACE ${VEKO_SODIUM_INCLUDE_DIR})
target_link_libraries(Sodium::sodium INTERFACE ${VEKO_SODIUM_LIBRARY})
