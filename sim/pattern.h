/*
 * The pattern of `quarnsim stream`: byte n of a stream (n counted from 0 at
 * the stream's start) is the low byte of Mix(n), with Mix a 32-bit integer
 * hash. Any 8 consecutive bytes tell where in the stream they stand, so a
 * reader can tell a loss from a duplicate or a reordering.
 */
#ifndef QUARNSIM_PATTERN_H
#define QUARNSIM_PATTERN_H

#ifdef __cplusplus
extern "C" {
#endif

static inline unsigned char SimPatternByte(unsigned long position)
{
    unsigned long x = position;
    x ^= x >> 16;
    x *= 0x7feb352dUL;
    x ^= x >> 15;
    x *= 0x846ca68bUL;
    x ^= x >> 16;
    return (unsigned char)(x & 0xFFu);
}

#ifdef __cplusplus
}
#endif

#endif
