// Single entry point for the matrix library: header-only use, bounds checks kept on.
#pragma once

// No BLAS or LAPACK routine is called anywhere, so the runtime wrapper library is not needed.
#ifndef ARMA_DONT_USE_WRAPPER
#define ARMA_DONT_USE_WRAPPER
#endif
#ifndef ARMA_DONT_USE_BLAS
#define ARMA_DONT_USE_BLAS
#endif
#ifndef ARMA_DONT_USE_LAPACK
#define ARMA_DONT_USE_LAPACK
#endif
#ifndef ARMA_DONT_USE_OPENMP
#define ARMA_DONT_USE_OPENMP
#endif

#include <armadillo>
