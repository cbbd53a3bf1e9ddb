#ifndef HSPEX_H
#define HSPEX_H
/* libhspex: the C interface of the hyperspectral camera library. Every function returns an int status
 * (1 on success, negative on failure) unless it says otherwise. */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define HSPEX_API __attribute__((visibility("default")))
#else
#define HSPEX_API
#endif

/* Writes "VEXLAR SDK v. <major>.<minor>.<patch> build: <build id>" into a buffer of 256 chars. */
HSPEX_API int hspex_version(char* buffer);

#ifdef __cplusplus
}
#endif

#endif /* HSPEX_H */
