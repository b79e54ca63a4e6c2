/* KAVO_EXPORT marks the functions the KAVO library exports; the library is
 * built with every other symbol hidden. */
#ifndef KAVO_KAVO_EXPORT_H
#define KAVO_KAVO_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KAVO_EXPORT __attribute__((visibility("default")))
#else
#define KAVO_EXPORT
#endif

#endif /* KAVO_KAVO_EXPORT_H */
