// Socket-address helpers. Addresses are byte buffers (up to 128 bytes) starting with a 16-bit
// family in host order; family and port are read and written a byte at a time, so no buffer
// needs any alignment.
#pragma once

constexpr int sockaddr_store_bytes = 128;

// Parses "a.b.c.d" or "a.b.c.d:port" (decimal) into an IPv4 address. *len is the buffer size
// (at least 16), read only. 0, or -1 with addr untouched.
int sock_aton(const char* text, void* addr, const int* len);
// 112 for AF_UNIX, 16 for AF_INET and any other family.
int socklen(const void* addr);
// AF_INET port in host order, or -1 for other families.
int getsockport(const void* addr);
// Stores the low 16 bits of port (AF_INET only): port, or -1.
int setsockport(void* addr, int port);
// -1 when families differ, else the memcmp of socklen(a) bytes.
int sockcmp(const void* a, const void* b);
// Copies socklen(src) bytes when src is valid: that length, or -1.
int sockcpy(void* dst, const void* src);
// As sockcpy, also -1 when dstlen is below socklen(src) or src fails is_valid_addr(src, srclen).
int sockncpy(void* dst, int dstlen, const void* src, int srclen);
// "a.b.c.d" or "a.b.c.d:port" (port not 0) in a static buffer that the next call overwrites;
// null for other families.
const char* sock_ntop_host(const void* addr);
// 1 for AF_INET with len 0 (unchecked) or at least 16; 0 otherwise (len 1 to 15 logs a failure).
int is_valid_addr(const void* addr, int len);
// -1 for an invalid address, 1 for 224.0.0.0 to 239.255.255.255, else 0.
int is_multicast_addr(const void* addr);
