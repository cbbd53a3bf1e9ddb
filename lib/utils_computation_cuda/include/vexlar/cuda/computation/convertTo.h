#pragma once
// Type conversion of arrays on the GPU. Narrowing stores saturate to the destination's range and truncate
// toward zero (NaN gives 0), as the host conversion of the arrays saturates; a scale other than exactly 1
// makes the conversion compute in single precision.
#include "vexlar/data/GenericData.h"

#include <cstdint>
#include <memory>

namespace vexlar::cuda::computation {

// convert_<S>_to_<D>: converts elements 0 to n - 1 of `source` into `destination` (device addresses), each
// multiplied by `scale` unless it is 1. Queued on the destination stream behind the work queued so far on
// the source stream, which in turn waits for the conversion; returns without waiting.
void convert_uint8_t_to_uint8_t(uint8_t const* source, uint8_t* destination, uint32_t n, float scale,
                                cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint8_t_to_uint16_t(uint8_t const* source, uint16_t* destination, uint32_t n, float scale,
                                 cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint8_t_to_uint32_t(uint8_t const* source, uint32_t* destination, uint32_t n, float scale,
                                 cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint8_t_to_float(uint8_t const* source, float* destination, uint32_t n, float scale,
                              cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint8_t_to_double(uint8_t const* source, double* destination, uint32_t n, float scale,
                               cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint16_t_to_uint8_t(uint16_t const* source, uint8_t* destination, uint32_t n, float scale,
                                 cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint16_t_to_uint16_t(uint16_t const* source, uint16_t* destination, uint32_t n, float scale,
                                  cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint16_t_to_uint32_t(uint16_t const* source, uint32_t* destination, uint32_t n, float scale,
                                  cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint16_t_to_float(uint16_t const* source, float* destination, uint32_t n, float scale,
                               cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint16_t_to_double(uint16_t const* source, double* destination, uint32_t n, float scale,
                                cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint32_t_to_uint8_t(uint32_t const* source, uint8_t* destination, uint32_t n, float scale,
                                 cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint32_t_to_uint16_t(uint32_t const* source, uint16_t* destination, uint32_t n, float scale,
                                  cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint32_t_to_uint32_t(uint32_t const* source, uint32_t* destination, uint32_t n, float scale,
                                  cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint32_t_to_float(uint32_t const* source, float* destination, uint32_t n, float scale,
                               cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_uint32_t_to_double(uint32_t const* source, double* destination, uint32_t n, float scale,
                                cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_float_to_uint8_t(float const* source, uint8_t* destination, uint32_t n, float scale,
                              cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_float_to_uint16_t(float const* source, uint16_t* destination, uint32_t n, float scale,
                               cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_float_to_uint32_t(float const* source, uint32_t* destination, uint32_t n, float scale,
                               cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_float_to_float(float const* source, float* destination, uint32_t n, float scale,
                            cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_float_to_double(float const* source, double* destination, uint32_t n, float scale,
                             cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_double_to_uint8_t(double const* source, uint8_t* destination, uint32_t n, float scale,
                               cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_double_to_uint16_t(double const* source, uint16_t* destination, uint32_t n, float scale,
                                cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_double_to_uint32_t(double const* source, uint32_t* destination, uint32_t n, float scale,
                                cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_double_to_float(double const* source, float* destination, uint32_t n, float scale,
                             cudaStream_t source_stream, cudaStream_t destination_stream);
void convert_double_to_double(double const* source, double* destination, uint32_t n, float scale,
                              cudaStream_t source_stream, cudaStream_t destination_stream);

// A new array of T with the source's shape. A source in CUDA-optimised memory (kind 2) is converted on the
// GPU into kind-2 memory, truncating like convert_<S>_to_<D>; any other source gets its own host conversion
// (convert_to_float / convert_to_uint8, rounding) in memory of its kind. A source whose element type is none
// of uint8, uint16, uint32, float and double gives an empty pointer, with nothing queued.
// Instances: T = float and T = unsigned char.
template <class T>
std::shared_ptr<vexlar::data::IGenericData> convertTo(std::shared_ptr<vexlar::data::IGenericData const> source,
                                                      float scale);

// Converts `source` into `destination`, an existing writable array of T with the source's columns, rows and
// channels, as convert_<S>_to_<D> converts (truncating), without making an array: for callers that convert
// frame after frame. Both arrays must give device addresses (host memory raises
// exception_implementation_error). Refused before anything is queued: a source whose element type is none of
// the five, or none, with exception_cast_error_dynamic, then a destination of another shape, or none, with
// exception_invalid_argument. Instances: T = float and T = unsigned char.
template <class T>
void convertTo(std::shared_ptr<vexlar::data::IGenericData const> source,
               std::shared_ptr<vexlar::data::GenericData<T>> destination, float scale);

}  // namespace vexlar::cuda::computation
