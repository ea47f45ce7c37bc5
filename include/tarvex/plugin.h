/*
 * tarvex native plug-in interface, version 1.
 *
 * A plug-in is a shared library that decides, term by term, whether a term survives
 * truncation (the tarvex_truncator_ family, loaded by tarvex's NativeTruncator) or by what
 * factor noise damps it (the tarvex_noise_ family, loaded by NativeNoiseModel). A library
 * exports one family; symbols marked optional below may be left out.
 *
 * Threading: keep, keep_batch, factor and factor_batch are called from every worker thread
 * of a run at once, with the same state and without any lock: they must be thread-safe.
 * create, depends, abi_version and the test helpers run on the Python thread; destroy runs
 * on the thread that releases the last holder of the plug-in.
 *
 * A plug-in runs inside the Python process with all of its rights: load only code you trust.
 */
#ifndef TARVEX_PLUGIN_H
#define TARVEX_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

/* The interface version this header describes; abi_version() must return it. */
#define TARVEX_PLUGIN_ABI_VERSION 1u

/* Dependency bits returned by depends(); any other bit makes the host refuse the plug-in. */
#define TARVEX_DEPENDS_KEY_WORDS 1u /* reads the term's key words */
#define TARVEX_DEPENDS_LAYER 2u     /* reads the layer index */

/* basis_kind values. */
#define TARVEX_BASIS_PAULI 0u
#define TARVEX_BASIS_MAJORANA 1u

#if defined(__GNUC__) || defined(__clang__)
#define TARVEX_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define TARVEX_PLUGIN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Parameters shared by the entries:
 *   state        what create returned (NULL without create); never dereferenced by the host.
 *   basis_kind   TARVEX_BASIS_PAULI or TARVEX_BASIS_MAJORANA.
 *   words        the term's basis-string words (two bits per unit, unit k in bits 2k and
 *                2k+1 of the 64-bit words, little-endian); NULL, with n_words / stride 0,
 *                unless depends() declares TARVEX_DEPENDS_KEY_WORDS.
 *   n_units      register size: qubits, or sites for Majorana terms. The single-term
 *                entries receive its low 32 bits, the batch entries the full value.
 *   weight       the term's weight under its algebra.
 *   layer_index  index of the layer being processed, 0 for the circuit's last layer
 *                (propagation runs backwards); 0 together with n_layers while a run loads
 *                its initial terms.
 *   batch        n terms (at most 1024); term i's key is words[i*stride .. i*stride+stride-1];
 *                the plug-in writes out[i] for every i < n and returns 0, or returns nonzero
 *                to decline, and the host then asks keep / factor term by term.
 */

/* ---- truncation plug-ins ---- */

typedef uint32_t (*tarvex_truncator_abi_version_fn)(void);
typedef uint32_t (*tarvex_truncator_depends_fn)(void);
/* Nonzero keeps the term. */
typedef int32_t (*tarvex_truncator_keep_fn)(void* state, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                                            uint32_t n_units, uint32_t weight, double coeff_magnitude,
                                            uint32_t layer_index, uint32_t n_layers);
/* 0 when out[0..n) holds the verdicts (nonzero keeps), nonzero to decline the batch. */
typedef int32_t (*tarvex_truncator_keep_batch_fn)(void* state, uint32_t basis_kind, const uint64_t* words,
                                                  size_t stride, size_t n_units, const uint32_t* weights,
                                                  const double* coeff_magnitudes, uint32_t layer_index,
                                                  uint32_t n_layers, uint8_t* out, size_t n);
/* config: the user's configuration string (NUL-terminated), or NULL. */
typedef void* (*tarvex_truncator_create_fn)(const char* config);
typedef void (*tarvex_truncator_destroy_fn)(void* state);

TARVEX_PLUGIN_EXPORT uint32_t tarvex_truncator_abi_version(void);                     /* required */
TARVEX_PLUGIN_EXPORT uint32_t tarvex_truncator_depends(void);                         /* optional */
TARVEX_PLUGIN_EXPORT int32_t tarvex_truncator_keep(void* state, uint32_t basis_kind, /* required */
                                                   const uint64_t* words, size_t n_words, uint32_t n_units,
                                                   uint32_t weight, double coeff_magnitude, uint32_t layer_index,
                                                   uint32_t n_layers);
TARVEX_PLUGIN_EXPORT int32_t tarvex_truncator_keep_batch(void* state, uint32_t basis_kind, /* optional */
                                                         const uint64_t* words, size_t stride, size_t n_units,
                                                         const uint32_t* weights, const double* coeff_magnitudes,
                                                         uint32_t layer_index, uint32_t n_layers, uint8_t* out,
                                                         size_t n);
TARVEX_PLUGIN_EXPORT void* tarvex_truncator_create(const char* config); /* optional, only with destroy */
TARVEX_PLUGIN_EXPORT void tarvex_truncator_destroy(void* state);        /* optional, only with create */

/* ---- noise plug-ins ---- */

typedef uint32_t (*tarvex_noise_abi_version_fn)(void);
typedef uint32_t (*tarvex_noise_depends_fn)(void);
/* The factor the term's coefficient is multiplied by. */
typedef double (*tarvex_noise_factor_fn)(void* state, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                                         uint32_t n_units, uint32_t weight, uint32_t layer_index, uint32_t n_layers);
/* 0 when out[0..n) holds the factors, nonzero to decline the batch. */
typedef int32_t (*tarvex_noise_factor_batch_fn)(void* state, uint32_t basis_kind, const uint64_t* words,
                                                size_t stride, size_t n_units, const uint32_t* weights,
                                                uint32_t layer_index, uint32_t n_layers, double* out, size_t n);
typedef void* (*tarvex_noise_create_fn)(const char* config);
typedef void (*tarvex_noise_destroy_fn)(void* state);

TARVEX_PLUGIN_EXPORT uint32_t tarvex_noise_abi_version(void); /* required */
TARVEX_PLUGIN_EXPORT uint32_t tarvex_noise_depends(void);     /* optional */
TARVEX_PLUGIN_EXPORT double tarvex_noise_factor(void* state, uint32_t basis_kind, const uint64_t* words, /* required */
                                                size_t n_words, uint32_t n_units, uint32_t weight,
                                                uint32_t layer_index, uint32_t n_layers);
TARVEX_PLUGIN_EXPORT int32_t tarvex_noise_factor_batch(void* state, uint32_t basis_kind, /* optional */
                                                       const uint64_t* words, size_t stride, size_t n_units,
                                                       const uint32_t* weights, uint32_t layer_index,
                                                       uint32_t n_layers, double* out, size_t n);
TARVEX_PLUGIN_EXPORT void* tarvex_noise_create(const char* config); /* optional, only with destroy */
TARVEX_PLUGIN_EXPORT void tarvex_noise_destroy(void* state);        /* optional, only with create */

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_PLUGIN_H */
