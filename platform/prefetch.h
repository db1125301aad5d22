// Starts fetching the cache line of an address that will be read soon.
#pragma once

// g++ 12 drops __builtin_prefetch as dead code when its address comes out of
// a multiplicative hash; an asm statement it has to keep.
inline void PLATFORM_Prefetch(const void* address)
{
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address);
#endif
}
