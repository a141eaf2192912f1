// Whether this build runs under AddressSanitizer, whose stack frames are
// several times larger than plain ones: tests that run on a small thread stack
// size it by this. gcc defines __SANITIZE_ADDRESS__, clang answers through
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZORBEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORBEL_TEST_ASAN 1
#endif
#endif
#ifndef ZORBEL_TEST_ASAN
#define ZORBEL_TEST_ASAN 0
#endif
